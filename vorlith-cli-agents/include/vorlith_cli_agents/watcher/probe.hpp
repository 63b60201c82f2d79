#pragma once
// Which coding agent runs in a terminal, found by walking the process tree
// below the terminal's shell with pgrep and ps. Every command is bounded in
// time and output so a hung or chatty program only reads as "no agent".
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlith_cli_agents::watcher {

inline constexpr std::chrono::milliseconds kBoundedCommandDeadline{750};
// More output than this on either stream gives no outcome.
inline constexpr std::size_t kBoundedCommandOutputCap = 256 * 1024;
// The walk looks at most this many levels below the caller's process.
inline constexpr int kProbeDepthLimit = 4;

struct CommandOutcome {
  int status = 0;  // exit code, or -signal once killed at the deadline
  std::string out;
  std::string err;
};

// Runs `program` (found through PATH) with one to four arguments, standard
// input on /dev/null; none when it cannot be started or prints too much.
std::optional<CommandOutcome> run_bounded_command(std::string_view program, const std::vector<std::string>& args);

// "claude", "codex", "amp" or "opencode" when one runs as a child of `pid`
// or below it behind at most three shells or package runners; `depth` is 0
// for the caller.
std::optional<std::string> detect_agent_process(const std::string& pid, int depth = 0);

// The agent below the active pane process of the tmux session `session`.
std::optional<std::string> tmux_pane_pid(std::string_view session);

}  // namespace vorlith_cli_agents::watcher
