/*
 * Runs the tmux command-line client under a deadline and an output cap, and builds session lookups
 * and kills on its answers. A run that fails, times out or prints too much is an error, while a
 * nonzero exit status goes back to the caller, who decides from the message whether the session is
 * absent or the query failed. Sessions to be killed are found by incarnation and addressed by id,
 * never by name alone. A kill succeeds only after the incarnation has left the list and the
 * session's name no longer answers.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_pty/tmux.hpp"
#include "vorlith_pty/tmux_turns.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_pty {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Applies separately to each of the two waits in kill_tmux_session_exact, so together they can
// take about four seconds plus the time of the commands.
constexpr auto kGoneWaitLimit = 2s;
constexpr auto kGonePollPeriod = 25ms;

#ifdef VORLITH_TEST_SEAMS
std::atomic<std::chrono::milliseconds::rep> deadline_for_tests{
    std::chrono::duration_cast<std::chrono::milliseconds>(kTmuxCommandDeadline).count()};
// Read anew for each command, so a deadline set by a test holds from the next command on.
std::chrono::milliseconds command_deadline() { return std::chrono::milliseconds(deadline_for_tests.load()); }
#else
std::chrono::milliseconds command_deadline() { return kTmuxCommandDeadline; }
#endif

// tmux's messages are meant to be read, not trusted to be UTF-8.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto decoded = vorlith_core::utf8::decode(bytes);
    if (decoded) {
      out.append(bytes.substr(0, decoded->length));
      bytes.remove_prefix(decoded->length);
    } else {
      // Each undecodable stretch becomes one U+FFFD replacement character. The loop ends only
      // because the decoder's lengths, on success and on error, move it forward by at least one
      // byte.
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(decoded.error().length);
    }
  }
  return out;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into its argument. Giving it a temporary, as the callers that pass
// lossy_text(...) directly do, works only within that one full expression; storing the result
// would leave it dangling.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  return text;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// No server, no socket or no such session: the thing asked about is not there.
// A server that goes away while answering took every session with it; it is
// what a query right after killing the last session meets, and reading it as
// a failure would report a kill that worked as one that did not.
bool says_absent(std::string_view err, bool session_lookup) {
  // A missing session counts as absence only when one session was asked for. A connection error
  // counts only together with the missing socket file, so "error connecting to" followed by
  // "Permission denied" stays a failure.
  return (session_lookup && contains(err, "can't find session")) || contains(err, "no server running on") ||
         contains(err, "no current target") || contains(err, "no sessions") ||
         (contains(err, "error connecting to") && contains(err, "No such file or directory")) ||
         contains(err, "server exited unexpectedly") || contains(err, "lost server");
}

// The leading "=" asks tmux for an exact name. Without it, a lookup of "web" could match a session
// called "web-2" by its prefix.
std::string exact_target(std::string_view name) { return fmt::format("={}", name); }

}  // namespace

#ifdef VORLITH_TEST_SEAMS
void set_tmux_command_deadline_for_tests(std::chrono::milliseconds deadline) {
  deadline_for_tests.store(deadline.count());
}
#endif

namespace {

std::expected<vorlith_platform::RunResult, std::string> run_tmux_limited(const std::vector<std::string>& args,
                                                                         std::size_t max_stdout) {
  vorlith_platform::ProcessSpec launch;
  launch.program = "tmux";
  launch.search_path = true;
  launch.argv.reserve(args.size() + 1);
  launch.argv.emplace_back("tmux");
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  vorlith_platform::RunLimits limits;
  limits.timeout = command_deadline();
  limits.max_stdout = max_stdout;
  auto run = vorlith_platform::run_process(launch, limits);
  if (!run) return std::unexpected(vorlith_platform::describe_os_error(run.error()));
  if (run->timed_out) return std::unexpected(std::string("timed out"));
  return std::move(*run);
}

}  // namespace

std::expected<TmuxOutput, std::string> run_tmux(const std::vector<std::string>& args, std::size_t max_stdout) {
  auto run = run_tmux_limited(args, max_stdout);
  if (!run) return std::unexpected(std::move(run.error()));
  // The excess was read and dropped while tmux ran, so tmux never blocked on
  // a full pipe; what is left is only a prefix and must not pass for the whole.
  if (run->out_truncated) return std::unexpected(fmt::format("output exceeds {} bytes", max_stdout));
  return TmuxOutput{run->status, std::move(run->out), std::move(run->err)};
}

// Accepts 36 characters with dashes at 8, 13, 18 and 23, that is hex groups of 8-4-4-4-12. Both
// letter cases pass, but find_tmux_incarnation compares byte for byte, so the case must match what
// tmux lists.
bool is_valid_incarnation(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash_place ? c != '-' : !hex) return false;
  }
  return true;
}

// Only ASCII passes, so the limit of 128 bytes is also one of 128 characters. The "|" that
// separates the fields read by find_tmux_incarnation is not allowed, so an accepted name cannot
// add a field to a line.
bool is_safe_tmux_session_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-' && c != '_' && c != '.' && c != ':' && c != '@') return false;
  }
  return true;
}

std::string unsafe_tmux_session_name_error(std::string_view name) {
  std::string quoted = "\"";
  while (!name.empty()) {
    auto decoded = vorlith_core::utf8::decode(name);
    if (!decoded) {
      quoted += "\xEF\xBF\xBD";
      name.remove_prefix(decoded.error().length);
      continue;
    }
    char32_t c = decoded->value;
    switch (c) {
      case U'"': quoted += "\\\""; break;
      case U'\\': quoted += "\\\\"; break;
      case U'\n': quoted += "\\n"; break;
      case U'\t': quoted += "\\t"; break;
      case U'\r': quoted += "\\r"; break;
      case U'\0': quoted += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) quoted += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else quoted.append(name.substr(0, decoded->length));
    }
    name.remove_prefix(decoded->length);
  }
  quoted += '"';
  return fmt::format(
      "Refusing to spawn: unsafe tmux session name {}. Names must be alphanumeric with -_.:@ only, up to 128 chars.",
      quoted);
}

bool detect_tmux() {
  vorlith_platform::ProcessSpec launch;
  launch.program = "which";
  launch.search_path = true;
  launch.argv = {"which", "tmux"};
  vorlith_platform::RunLimits limits;
  limits.timeout = command_deadline();
  auto run = vorlith_platform::run_process(launch, limits);
  // A lookup that cannot run or times out counts the same as tmux not being installed.
  return run && !run->timed_out && run->status == 0;
}

std::expected<std::optional<FoundTmuxSession>, std::string> find_tmux_incarnation(std::string_view incarnation) {
  auto run = run_tmux({"list-sessions", "-F", std::string(kTmuxIncarnationListFormat)});
  if (!run) return std::unexpected(fmt::format("Failed to list tmux sessions: {}", run.error()));
  if (run->status != 0) {
    std::string err = lossy_text(run->err);
    // With no server running the listing exits nonzero, which means not found; any other nonzero
    // exit stays an error, so a failed query is never read as a session that is gone.
    if (says_absent(err, false)) return std::nullopt;
    return std::unexpected(fmt::format("cannot locate exact tmux incarnation: {}", trimmed(err)));
  }
  std::string out = lossy_text(run->out);
  std::optional<FoundTmuxSession> found;
  std::string_view rest = out;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto first = line.find('|');
    if (first == std::string_view::npos) continue;
    auto second = line.find('|', first + 1);
    if (second == std::string_view::npos) continue;
    // The third field runs to the next "|" or to the end of the line. In "a|b|c" the separators
    // are at 1 and 3, so it starts at 4 and yields "c"; lines with fewer than three fields were
    // skipped above.
    auto third_end = line.find('|', second + 1);
    std::string_view third = line.substr(second + 1, third_end == std::string_view::npos ? third_end
                                                                                          : third_end - second - 1);
    if (third != incarnation) continue;
    // The scan goes on after a match to catch a second one. Two sessions with the same incarnation
    // give an error, so a kill never has to choose between them.
    if (found) return std::unexpected(std::string("tmux incarnation is not unique"));
    found = FoundTmuxSession{std::string(line.substr(0, first)),
                             std::string(line.substr(first + 1, second - first - 1))};
  }
  return found;
}

// Takes the result of a has-session run. Exit 0 means present and a known absence message means
// gone; everything else is an error, so callers cannot mistake a broken query for an answer.
std::expected<bool, std::string> tmux_has_session(std::string_view name, const TmuxOutput& output) {
  if (output.status == 0) return true;
  std::string err = lossy_text(output.err);
  if (says_absent(err, true)) return false;
  return std::unexpected(fmt::format("Failed to inspect tmux session {}: {}", name, trimmed(err)));
}

std::expected<bool, std::string> tmux_has_session_exact(std::string_view name) {
  auto run = run_tmux({"has-session", "-t", exact_target(name)});
  if (!run) return std::unexpected(fmt::format("Failed to inspect tmux session {}: {}", name, run.error()));
  return tmux_has_session(name, *run);
}

std::expected<void, std::string> kill_tmux_session_exact(bool tmux_available, std::string_view name,
                                                         std::string_view incarnation) {
  if (!tmux_available) return std::unexpected(std::string("tmux is unavailable for incarnation-safe termination"));
  if (!is_valid_incarnation(incarnation)) return std::unexpected(std::string("invalid tmux incarnation"));
  auto found = find_tmux_incarnation(incarnation);
  if (!found) return std::unexpected(found.error());
  // Nothing carries the incarnation any more, so the goal is already met; this makes a repeated
  // call succeed.
  if (!*found) return {};
  const FoundTmuxSession session = **found;

  // By id: a name may already belong to another session than the one that
  // carries the incarnation.
  auto change = TmuxChange::begin();
  auto kill = run_tmux({"kill-session", "-t", session.id});
  // Ended whatever the kill returned, so the lookups and waits below run outside the change.
  change.end();
  if (!kill) return std::unexpected(fmt::format("Failed to kill tmux session {}: {}", session.name, kill.error()));
  if (kill->status != 0) {
    // Killing a server's last session ends the server, and the client can
    // see it go before the answer ("server exited unexpectedly"): the kill
    // failed only if the incarnation is still there.
    auto after = find_tmux_incarnation(incarnation);
    // A second lookup that fails proves nothing, so it is treated like a session that is still
    // there, and the kill's own message is reported.
    if (!after || *after)
      return std::unexpected(
          fmt::format("tmux failed to kill session {}: {}", session.name, trimmed(lossy_text(kill->err))));
  }

  const auto start = Clock::now();
  // Runs even when the kill reported success, since only the listing proves the end. A lookup
  // error ends the wait as a failure.
  for (;;) {
    auto still = find_tmux_incarnation(incarnation);
    if (!still) return std::unexpected(still.error());
    if (!*still) break;
    if (Clock::now() - start >= kGoneWaitLimit)
      return std::unexpected(fmt::format("tmux session {} did not exit", name));
    std::this_thread::sleep_for(kGonePollPeriod);
  }

  // A name that is still, or again, there is never killed: it may be a new
  // session someone made with the same name.
  const auto deadline = Clock::now() + kGoneWaitLimit;
  for (;;) {
    // Asks for the name taken from the listing, which may differ from the caller's name. If it
    // still answers after the limit, the call fails even though the incarnation is gone.
    auto present = tmux_has_session_exact(session.name);
    if (!present) return std::unexpected(present.error());
    if (!*present) return {};
    if (Clock::now() >= deadline)
      return std::unexpected(
          fmt::format("tmux session name {} remained or was reused after termination", session.name));
    std::this_thread::sleep_for(kGonePollPeriod);
  }
}

}  // namespace vorlith_pty
