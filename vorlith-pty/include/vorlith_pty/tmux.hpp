#pragma once
// tmux sessions the host created, found and killed by their incarnation (a
// UUID in the session's `@vorlith_incarnation` option), never by a name
// alone. Every short tmux command here has a deadline, so a hung tmux server
// never freezes the host.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlith_pty {

// How long a short tmux command may run before it is killed and reaped.
inline constexpr std::chrono::seconds kTmuxCommandDeadline{5};

struct TmuxOutput {
  int status = 0;  // exit code, or -signal
  std::string out;
  std::string err;
};

// What a short tmux command may print.
inline constexpr std::size_t kTmuxDefaultOutputLimit = 1 << 20;

// Runs "tmux" (through PATH, with this process's environment) with `args`.
// An error is the cause alone, to go after a caller's "...: {}": the system
// error text, "timed out" once the deadline passed, or "output exceeds
// {max_stdout} bytes": a longer output is refused rather than handed back
// cut short.
std::expected<TmuxOutput, std::string> run_tmux(const std::vector<std::string>& args,
                                                std::size_t max_stdout = kTmuxDefaultOutputLimit);

// Replaces kTmuxCommandDeadline until called again, so a test of a hung tmux
// does not wait the whole deadline out.
void set_tmux_command_deadline_for_tests(std::chrono::milliseconds deadline);

// Gives every tmux command `deadline` while it lives, for tests whose
// subject is not that deadline (a loaded machine can slow tmux past it).
class ScopedTmuxCommandDeadlineForTests {
 public:
  explicit ScopedTmuxCommandDeadlineForTests(std::chrono::milliseconds deadline) {
    set_tmux_command_deadline_for_tests(deadline);
  }
  ~ScopedTmuxCommandDeadlineForTests() { set_tmux_command_deadline_for_tests(kTmuxCommandDeadline); }
  ScopedTmuxCommandDeadlineForTests(const ScopedTmuxCommandDeadlineForTests&) = delete;
  ScopedTmuxCommandDeadlineForTests& operator=(const ScopedTmuxCommandDeadlineForTests&) = delete;
};

// 36 bytes: "-" at 8, 13, 18 and 23, hexadecimal digits (either case) elsewhere.
bool is_valid_incarnation(std::string_view text);

// 1 to 128 characters, each an ASCII letter or digit or one of "-_.:@".
bool is_safe_tmux_session_name(std::string_view name);
// The text that refuses an unsafe name. The name is shown quoted: in double
// quotes, with '"' and '\' escaped by a backslash and control characters
// written as "\n", "\t", "\r", "\0" or "\u{1b}".
std::string unsafe_tmux_session_name_error(std::string_view name);

// True when `which tmux` ran and exited with status 0.
bool detect_tmux();

// The list-sessions format find_tmux_incarnation reads: a line per session
// of its name, its id and its incarnation, split at "|".
inline constexpr std::string_view kTmuxIncarnationListFormat =
    "#{session_name}|#{session_id}|#{@vorlith_incarnation}";

struct FoundTmuxSession {
  std::string name;
  std::string id;  // tmux's "$N"
  bool operator==(const FoundTmuxSession&) const = default;
};

std::expected<std::optional<FoundTmuxSession>, std::string> find_tmux_incarnation(std::string_view incarnation);

// Classifies a finished has-session run.
std::expected<bool, std::string> tmux_has_session(std::string_view name, const TmuxOutput& output);
// Runs has-session on the exact name and classifies it.
std::expected<bool, std::string> tmux_has_session_exact(std::string_view name);

// Kills the session carrying `incarnation` and waits until both the
// incarnation and the name are gone.
std::expected<void, std::string> kill_tmux_session_exact(bool tmux_available, std::string_view name,
                                                         std::string_view incarnation);

}  // namespace vorlith_pty
