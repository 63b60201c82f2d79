#pragma once
// Git for the work the supervisor relies on: the "git" found on PATH with
// the host's environment, but hardened so that neither the user's
// configuration nor the environment can change what git reads or prints
// (line endings, hooks, file system monitors, attribute and exclude files,
// external diff drivers, pagers, colours, replace objects, redirected
// repository paths). Each run keeps a caller-chosen cap of standard output
// and 8,192 bytes of standard error, and git is killed as soon as either is
// passed. Beside it, the plain runner starts git exactly as the user would,
// for identity queries that need no bounds.
//
// Failures are plain messages, which callers embed in their own or pass on.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace vorlith_git {

// What a finished run leaves.
struct GitRunOutput {
  // At most the caller's cap.
  std::string out;
  // At most kGitStderrCap bytes.
  std::string err;
  // The exit code (0 to 255), or minus the signal that ended git.
  int status = 0;

  bool exited_normally() const { return status >= 0; }
  bool operator==(const GitRunOutput&) const = default;
};

inline constexpr std::size_t kGitStderrCap = 8'192;
// The failures of a run whose output passed its cap, which callers that
// read again in smaller steps tell apart from every other failure.
inline constexpr std::string_view kGitStdoutOverCap = "git stdout exceeded configured cap";
inline constexpr std::string_view kGitStderrOverCap = "git stderr exceeded configured cap";
// The cap of every single value read from git.
inline constexpr std::size_t kGitValueCap = 8'192;

// The settings given before every hardened subcommand, each after a "-c".
// The last two keep the user's apply settings from reshaping or loosening
// what a patch lands as: no whitespace fixing (nor warnings, which would
// fill standard error), and context matched exactly.
inline constexpr std::string_view kHardenedSettings[] = {"core.autocrlf=false",
                                                         "core.safecrlf=false",
                                                         "diff.noprefix=false",
                                                         "color.ui=false",
                                                         "core.fsmonitor=false",
                                                         "core.hooksPath=/dev/null",
                                                         "core.excludesFile=/dev/null",
                                                         "core.attributesFile=/dev/null",
                                                         "diff.external=",
                                                         "core.pager=cat",
                                                         "apply.whitespace=nowarn",
                                                         "apply.ignoreWhitespace=no"};

// Variables of the host's environment a hardened git never sees: each could
// point git at another repository, index or object store, or inject
// configuration or a diff program. The last one is how `git -c` hands its
// settings to the programs git starts: a host started from a hook or a
// wrapper would otherwise pass them (filter drivers, an ssh command) to
// every hardened run.
inline constexpr std::string_view kHardenedRemovedVariables[] = {"GIT_DIR",
                                                                 "GIT_WORK_TREE",
                                                                 "GIT_COMMON_DIR",
                                                                 "GIT_OBJECT_DIRECTORY",
                                                                 "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                                 "GIT_NAMESPACE",
                                                                 "GIT_PREFIX",
                                                                 "GIT_INDEX_FILE",
                                                                 "GIT_CONFIG",
                                                                 "GIT_CONFIG_COUNT",
                                                                 "GIT_CONFIG_KEY_0",
                                                                 "GIT_CONFIG_VALUE_0",
                                                                 "GIT_EXTERNAL_DIFF",
                                                                 "GIT_DIFF_OPTS",
                                                                 "GIT_CONFIG_PARAMETERS"};

// A git command ready to run: the arguments after the program's own name
// (the hardening settings first) and the child's whole environment as
// "NAME=VALUE" entries. Callers append their subcommand and arguments, and
// may set or remove further variables.
struct GitCommand {
  std::string directory;
  std::vector<std::string> args;
  std::vector<std::string> env;

  GitCommand& arg(std::string_view value);
  GitCommand& args_from(std::span<const std::string_view> values);
  // Replaces the variable's entry, or adds one.
  GitCommand& set_env(std::string_view name, std::string_view value);
  GitCommand& remove_env(std::string_view name);
};

// The hardened command for `directory`: git from PATH, the host's
// environment taken now without the removed variables and with
// GIT_NO_REPLACE_OBJECTS=1, the setting arguments. With
// `private_index`, GIT_INDEX_FILE names it.
GitCommand hardened_command(std::string_view directory, std::optional<std::string_view> private_index = std::nullopt);

// How `command` is started: git from PATH with its arguments, environment
// and directory; for a caller that wires git's streams itself.
vorlith_platform::ProcessSpec git_process(const GitCommand& command);

// The deadline and cancellation shared by every git call of one task:
// made once with start() and passed by reference to each call.
class GitSupervision {
 public:
  using Clock = std::chrono::steady_clock;
  // Returns true once the caller's work has been cancelled. Usually a small
  // lambda reading the caller's flag; the caller keeps that flag alive for
  // as long as the supervised calls last.
  using CancelCheck = std::function<bool()>;

  // The deadline is now plus `timeout` ("supervised snapshot timeout is out
  // of range" when that cannot be represented); work that is already
  // cancelled or late is refused at once with check()'s message.
  static std::expected<GitSupervision, std::string> start(CancelCheck cancelled, Clock::duration timeout);

  // "supervised snapshot cancelled" when the check returns true (looked at
  // first), "supervised snapshot timed out" once the deadline is reached.
  std::expected<void, std::string> check() const;

  Clock::time_point deadline() const { return deadline_; }

 private:
  GitSupervision(CancelCheck cancelled, Clock::time_point deadline)
      : cancelled_(std::move(cancelled)), deadline_(deadline) {}

  CancelCheck cancelled_;
  Clock::time_point deadline_;
};

// What becomes git's standard input: bytes held in memory (object contents,
// ref transactions, patches, path lists) or an open file, read from its
// current position. The run owns it and lets go of it when it ends.
using GitInput = std::variant<std::string, vorlith_platform::UniqueFd>;

// The size of the chunks an input is streamed in.
inline constexpr std::size_t kGitInputChunk = 8'192;

// Runs `command` with standard output kept up to `stdout_cap` bytes and
// standard error up to kGitStderrCap; git (its whole process group) is
// killed the moment either is passed, the supervision is cancelled or its
// deadline is reached. Standard input is `input`, streamed in chunks, or
// else /dev/null (never the host's own, which carries the front end's
// requests). The exit code is not judged. Messages, the first that holds
// winning: a failed start "failed to execute git: {}"; a failed wait "failed
// waiting for git: {}" (or "... for capped git command: {}", "... for
// interrupted git command: {}"); a failed read "failed reading git output:
// {}"; "supervised snapshot cancelled" / "supervised snapshot timed out";
// "failed writing git input: {}" (also when git ends before reading all
// of it); "git stdout exceeded configured cap", then "git stderr exceeded
// configured cap".
std::expected<GitRunOutput, std::string> run_supervised(const GitCommand& command, std::size_t stdout_cap,
                                                        std::optional<GitInput> input = std::nullopt,
                                                        const GitSupervision* supervision = nullptr);

// A failed run as a code callers decide on, its message beside it.
struct GitRunError {
  enum class Code {
    StdoutOverCap,  // kGitStdoutOverCap
    StderrOverCap,  // kGitStderrOverCap
    Other,
  };
  Code code = Code::Other;
  std::string message;

  const std::string& display() const { return message; }
};
using GitRunResult = std::expected<GitRunOutput, GitRunError>;

// run_supervised, its failure coded.
GitRunResult run_supervised_coded(const GitCommand& command, std::size_t stdout_cap,
                                  std::optional<GitInput> input = std::nullopt,
                                  const GitSupervision* supervision = nullptr);

// The hardened command (with `private_index` when given) with `args`, run
// without input; accepted only when git exited normally with one of
// `allowed_exits`, else "git command failed: {}" with the whole standard
// error (decoded with replacement, not trimmed).
std::expected<GitRunOutput, std::string> run_checked(std::string_view directory,
                                                     std::optional<std::string_view> private_index,
                                                     std::span<const std::string_view> args,
                                                     std::span<const int> allowed_exits, std::size_t stdout_cap,
                                                     const GitSupervision* supervision = nullptr);
// run_checked, its failure coded (a refused exit is Other).
GitRunResult run_checked_coded(std::string_view directory, std::optional<std::string_view> private_index,
                               std::span<const std::string_view> args, std::span<const int> allowed_exits,
                               std::size_t stdout_cap, const GitSupervision* supervision = nullptr);

// run_checked with two to seven arguments, no private index and no
// supervision: its only bounds are the caps.
std::expected<GitRunOutput, std::string> run_hardened(std::string_view directory,
                                                      std::initializer_list<std::string_view> args,
                                                      std::initializer_list<int> allowed_exits, std::size_t stdout_cap);

// The object id git printed: valid UTF-8 ("Git returned invalid identity
// text"), trimmed, exactly 40 or 64 hexadecimal digits of either case
// ("invalid frozen snapshot object id"), returned as printed.
std::expected<std::string, std::string> parse_object_id(std::string_view out);

// A value git printed on a line of its own: the output without the one
// line feed git ends it with. Any other white space belongs to the value: a
// folder's name may begin or end with a space.
std::string_view without_line_ending(std::string_view out);

// One value through the hardened runner (exit 0, kGitValueCap): standard
// output without its line ending; "Git returned non-UTF-8 identity data"
// when it is not UTF-8.
std::expected<std::string, std::string> read_git_text(std::string_view directory,
                                                      std::initializer_list<std::string_view> args);

// Git exactly as the user runs it (no settings, the environment unchanged,
// no caps, no time limit of its own) with two or three arguments: standard
// output decoded with replacement, without its line ending. "failed to run
// git: {}" when it cannot be started or `cancel` was set while it ran (its
// process group is then killed; it also ends with the host); a non-zero exit
// fails with failure_text of the run.
std::expected<std::string, std::string> run_plain(std::string_view directory,
                                                  std::initializer_list<std::string_view> args,
                                                  const std::atomic<bool>* cancel = nullptr);

// Git as the user runs it with any arguments, bounded as run_plain is, its
// exit status left to the caller: the run's outputs (each kept up to 16 MiB)
// and status, or the error that kept it from ending on its own
// (operation_canceled once `cancel` was set).
std::expected<vorlith_platform::RunResult, std::error_code> run_plain_command(
    std::string_view directory, const std::vector<std::string>& args, const std::atomic<bool>* cancel = nullptr);

// The command git as the user runs it starts from: no settings and the
// host's environment taken now. Callers append their arguments and may set
// or remove variables.
GitCommand plain_command(std::string_view directory);

// `command` with the caller's own limits, as run_process takes them, for a
// caller that judges the whole run itself: a cancelled or timed-out run is
// a result that says so. Git runs in a process group of its own, which also
// ends when the host ends.
std::expected<vorlith_platform::RunResult, std::error_code> run_git_with_limits(
    const GitCommand& command, const vorlith_platform::RunLimits& limits);

// A single value of an identity query: without supervision the plain
// runner's answer; with one, the hardened run (exit 0, kGitValueCap) under
// it, its standard output decoded with replacement, without its line ending.
std::expected<std::string, std::string> read_git_value(std::string_view directory,
                                                       std::initializer_list<std::string_view> args,
                                                       const GitSupervision* supervision = nullptr);

}  // namespace vorlith_git
