#pragma once
// run_shell_command: one command line through "sh -c" in a process group of
// its own, bounded to 30 seconds, stopped by the turn's cancel flag, and
// answered with at most 5,000 characters of output. The group ends when the
// command does, and with the host should the host die first.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "vorlith_agent/tools/result.hpp"

namespace vorlith_agent::tools::builtin::shell {

inline constexpr std::chrono::seconds kCommandTimeout{30};
inline constexpr std::size_t kMaxOutputChars = 5000;
// How much of each output is kept; the rest is read and dropped.
inline constexpr std::size_t kKeptOutputBytes = 64 * 1024;
// How long output is still read once the command itself has exited; then
// what is left of its process group is killed.
inline constexpr std::chrono::milliseconds kOutputGrace{500};

// Commands are killed after `timeout` instead of kCommandTimeout (the
// answer still names kCommandTimeout): the kill is the same at any length,
// and a short one spares a test the thirty seconds. Zero restores it.
void set_command_timeout_for_tests(std::chrono::milliseconds timeout);

// Input is empty; the environment is the host's without any model API key.
// `cancel` (read with acquire ordering) may be null and must outlive the call.
ToolResult run_shell_command(std::string_view command, std::string_view cwd, std::string call_id,
                             const std::atomic<bool>* cancel);

}  // namespace vorlith_agent::tools::builtin::shell
