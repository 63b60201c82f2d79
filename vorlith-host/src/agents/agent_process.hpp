#pragma once
// Which coding agent runs in a terminal.
#include <optional>
#include <string>

namespace vorlith_host::watcher {

// The coding agent ("claude", "codex", "amp", "opencode") running below the
// process `pid`, looking through shells and package runners.
std::optional<std::string> detect_agent_process(const std::string& pid);
// The agent running in the pane of the tmux session `name`.
std::optional<std::string> tmux_pane_pid(const std::string& name);

}  // namespace vorlith_host::watcher
