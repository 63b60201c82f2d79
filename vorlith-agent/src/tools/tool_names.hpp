#pragma once
// The names of the catalogue's tools that code outside the table decides on
// by name, or that a tool's body spells (its action, its error texts); their
// rows spell them with these. A leaf, so a tool's own body
// can branch on its name without reaching up to the table.
#include <string_view>

namespace vorlith_agent::tools::catalogue {

inline constexpr std::string_view kReadFile = "read_file";
inline constexpr std::string_view kRunShellCommand = "run_shell_command";
inline constexpr std::string_view kOperateTerminal = "operate_terminal";
inline constexpr std::string_view kCreateTerminal = "create_terminal";
inline constexpr std::string_view kInspectAgent = "inspect_agent";
inline constexpr std::string_view kRestartAgent = "restart_agent";
inline constexpr std::string_view kCloseTerminal = "close_terminal";
inline constexpr std::string_view kReadTerminalOutput = "read_terminal_output";
inline constexpr std::string_view kSendToTerminal = "send_to_terminal";
inline constexpr std::string_view kSendKeys = "send_keys";
inline constexpr std::string_view kGetTerminalStatus = "get_terminal_status";
inline constexpr std::string_view kReadAgentOutput = "read_agent_output";
inline constexpr std::string_view kCreateFrame = "create_frame";
inline constexpr std::string_view kOpenFile = "open_file";
inline constexpr std::string_view kCloseTile = "close_tile";
inline constexpr std::string_view kNavigateToTile = "navigate_to_tile";
inline constexpr std::string_view kCreateConnection = "create_connection";
inline constexpr std::string_view kRemoveConnection = "remove_connection";
inline constexpr std::string_view kUpdateConnection = "update_connection";
inline constexpr std::string_view kGitCommit = "git_commit";
inline constexpr std::string_view kGitPush = "git_push";
inline constexpr std::string_view kGitPull = "git_pull";
inline constexpr std::string_view kGitCreateBranch = "git_create_branch";
inline constexpr std::string_view kWriteFile = "write_file";
inline constexpr std::string_view kEditFile = "edit_file";
inline constexpr std::string_view kSearchContent = "search_content";
inline constexpr std::string_view kDispatchCodex = "dispatch_codex";
inline constexpr std::string_view kCollectWorker = "collect_worker";
inline constexpr std::string_view kAwaitAgents = "await_agents";
inline constexpr std::string_view kListRuns = "list_runs";
inline constexpr std::string_view kInspectRun = "inspect_run";
inline constexpr std::string_view kSteerRun = "steer_run";
inline constexpr std::string_view kRetryRunBranch = "retry_run_branch";
inline constexpr std::string_view kCancelRun = "cancel_run";
inline constexpr std::string_view kRequestRunFix = "request_run_fix";
inline constexpr std::string_view kForkExplore = "fork_explore";
inline constexpr std::string_view kWaitForAgent = "wait_for_agent";
// The delegation tools whose bodies name their own action or errors.
inline constexpr std::string_view kSpawnAgent = "spawn_agent";
inline constexpr std::string_view kAssignTask = "assign_task";
inline constexpr std::string_view kAssignTasks = "assign_tasks";
inline constexpr std::string_view kBroadcastToAgents = "broadcast_to_agents";
inline constexpr std::string_view kCreateNote = "create_note";
inline constexpr std::string_view kSetupDevEnv = "setup_dev_env";
// Other tools whose bodies name themselves.
inline constexpr std::string_view kSessionSearch = "session_search";
inline constexpr std::string_view kToolCallSearch = "tool_call_search";
inline constexpr std::string_view kSwitchPersona = "switch_persona";

}  // namespace vorlith_agent::tools::catalogue
