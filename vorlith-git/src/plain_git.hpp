#pragma once
// Git as the user runs it (git from PATH, the host's environment, no
// settings, no time limit of its own) for the commands that create and
// retire worktrees and branches, where the exit status matters and not only
// a value. The user's hooks run, as git runs them, but bounded by the
// command the run serves: once its cancel flag is set (its deadline, a
// cancel, the host's stop) git's whole process group, hooks included, is
// ended and the run fails with operation_canceled. The group also ends
// when the host ends, however it ends.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process.hpp"

namespace vorlith_git {

// Enough for any failure text or listing; a hook that prints without end
// cannot grow the host with it.
inline constexpr std::size_t kPlainOutputCap = 16u << 20;

// How long git has, once its run is ended, to remove its lock files (git
// does on SIGTERM) before everything left of its group is killed.
inline constexpr std::chrono::milliseconds kPlainStopGrace{2'000};

// The outputs are captured (at most kPlainOutputCap each, the rest read and
// dropped), never the host's own streams; `input`, when given, becomes
// standard input. `cancel`, when given, ends the run as above.
std::expected<vorlith_platform::RunResult, std::error_code> run_plain_git(
    std::string_view directory, const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
    const std::atomic<bool>* cancel = nullptr);

// Only the exit status (or -signal) counts; the outputs are dropped.
std::expected<int, std::error_code> run_plain_git_status(std::string_view directory,
                                                         const std::vector<std::string>& args,
                                                         const std::atomic<bool>* cancel = nullptr);

// The lines of a run's output when every one ends with its own '\n', each
// without its break and otherwise as printed (a '\r' or blanks stay, an empty
// line is kept); none when the output ends inside a line, as a run cut short
// would. An empty output is no lines.
std::optional<std::vector<std::string_view>> split_terminated_lines(std::string_view text);

}  // namespace vorlith_git
