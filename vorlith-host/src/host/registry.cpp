#include "vorlith_host/registry.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "vorlith_core/hex.hpp"
#include "agents/agent_api_key_methods.hpp"
#include "agents/agent_insight_methods.hpp"
#include "agents/cli_inventory_methods.hpp"
#include "claude/claude_methods.hpp"
#include "agents/agent_watcher_methods.hpp"
#include "vorlith_host/host_methods.hpp"
#include "panes/pane_methods.hpp"
#include "persistence/persistence.hpp"
#include "persistence/profile_methods.hpp"
#include "project_memory/memory_policy_methods.hpp"
#include "project_memory/feedback_methods.hpp"
#include "project_memory/project_memory_methods.hpp"
#include "project_memory/session_search_methods.hpp"
#include "team/team_discovery_methods.hpp"
#include "team/team_state_methods.hpp"
#include "terminals/terminal_methods.hpp"
#include "workspace/workspace_methods.hpp"
#include "agents/params.hpp"
#include "backend/backend_invoke.hpp"
#include "cloud/cloud_methods.hpp"
#include "companion/companion_methods.hpp"
#include "git/git_methods.hpp"
#include "git/params.hpp"
#include "project_memory/params.hpp"
#include "team/params.hpp"
#include "terminals/params.hpp"

namespace vorlith_host::router {
namespace {

using F = Family;
using C = Catalogue;

MethodRow sync(std::string_view name, Catalogue catalogue, std::string_view operation, Binding binding,
                 std::uint16_t services) {
  return MethodRow{name, F::Sync, catalogue, operation, binding, services};
}

MethodRow family(std::string_view name, Family f, std::string_view operation, Binding binding,
                 std::uint16_t services, std::string_view thread_name = {},
                 BusyOverride busy = BusyOverride::None) {
  return MethodRow{name, f, family_info(f).catalogue, operation, binding, services, thread_name, busy};
}

// A method whose subsystem is not part of the host yet: it reads its
// params as its handler will, then refuses.
template <class P>
constexpr Binding stub() {
  return bind_not_built<P>();
}

// The team discovery methods copy the routed terminal ids and read the
// team authority made with the router; test builds may hold their workers.
constexpr std::uint16_t kTeamDiscovery = kRouter | kWorkers | kTestSeams;

// Terminal read workers can be held at the test latch in test builds.
#ifdef VORLITH_TEST_SEAMS
constexpr std::uint16_t kTerminalReadSeams = kTestSeams;
#else
constexpr std::uint16_t kTerminalReadSeams = kNoServices;
#endif

// The Claude integration reads the authority the handshake built.
constexpr std::uint16_t kClaudeServices = kRouter | kWorkers;
// The watcher methods hold the lease set and the watcher in the router, and
// check the profile session and the team authority.
constexpr std::uint16_t kAgentWatcher = kRouter | kProfile | kChecks;
// The Project Memory, session search and feedback workers take the
// profile's session database (or, for a workspace's memory namespace, its
// grants).
constexpr std::uint16_t kStoreWorkers = kProfile | kSessionDb | kWorkers;

// The git methods take a grant snapshot from the profile, the pinned git
// from the checks, and the cancellation flag and the watcher from the
// router; test builds may hold their workers.
constexpr std::uint16_t kGitServices = kRouter | kProfile | kChecks | kWorkers | kTestSeams;

// A sign-in or a refresh uses the profile's token store, reads the origin
// checked at start and runs on its family's workers.
constexpr std::uint16_t kCloudAuth = kProfile | kChecks | kWorkers;

// The companion methods reach the manager and the host's output (for the
// events of the runs they start) through the router.
constexpr std::uint16_t kCompanion = kRouter;

// Pane workers reach the registry; test builds may hold them too.
constexpr std::uint16_t kPaneServices = kWorkers | kPanes | kTestSeams;

#ifdef VORLITH_TEST_SEAMS
MethodRow test_row(MethodRow row) {
  row.test_only = true;
  return row;
}
#endif

// Built on first use: the bindings it refers to live in the subsystems'
// own files.
const std::vector<MethodRow>& rows() {
  static const auto* table = new std::vector<MethodRow>{
      sync("handshake", C::Host, "handshake", bindings::handshake, kRouter),
      family("backend_invoke", F::Backend, "invoke", bindings::backend_invoke,
             kRouter | kProfile | kWorkers | kChecks | kTestSeams),
      sync("host_status", C::Host, "host_status", bindings::host_status, kRouter),
      sync("prepare_shutdown", C::Host, "prepare_shutdown", bindings::prepare_shutdown, kRouter),
      sync("cloud_session_token_present", C::CloudSession, "token_present", bindings::cloud_session_token_present,
           kProfile),
      sync("cloud_refresh_token_reserve", C::CloudSession, "reserve", bindings::cloud_refresh_token_reserve, kProfile),
      sync("cloud_refresh_token_store", C::CloudSession, "store", bindings::cloud_refresh_token_store, kProfile),
      sync("cloud_session_clear", C::CloudSession, "clear", bindings::cloud_session_clear, kProfile),
      family("cloud_session_refresh", F::CloudSessionRefresh, "refresh", bindings::cloud_session_refresh,
             kCloudAuth),
      family("cloud_auth_login", F::CloudAuth, "login", bindings::cloud_auth_login, kCloudAuth),
      family("cloud_auth_google", F::CloudAuth, "google", bindings::cloud_auth_google, kCloudAuth),
      family("cloud_auth_apple", F::CloudAuth, "apple", bindings::cloud_auth_apple, kCloudAuth),
      family("cloud_auth_register", F::CloudAuth, "register", bindings::cloud_auth_register, kCloudAuth),
      family("cloud_auth_verify_email", F::CloudAuth, "verify_email", bindings::cloud_auth_verify_email, kCloudAuth),
      family("cloud_auth_resend_verification", F::CloudAuth, "resend_verification",
             bindings::cloud_auth_resend_verification, kCloudAuth),
      family("persistence_canvas_save", F::Persistence, "canvas_save", bindings::persistence_canvas_save,
             kProfile | kPersistence),
      family("persistence_canvas_load", F::Persistence, "canvas_load", bindings::persistence_canvas_load,
             kProfile | kPersistence),
      sync("persistence_config_save", C::Persistence, "config_save", bindings::persistence_config_save, kProfile),
      sync("persistence_config_load", C::Persistence, "config_load", bindings::persistence_config_load, kProfile),
      family("persistence_chat_save", F::Persistence, "chat_save", bindings::persistence_chat_save,
             kProfile | kPersistence),
      family("persistence_chat_load", F::Persistence, "chat_load", bindings::persistence_chat_load,
             kProfile | kPersistence),
      sync("persistence_template_list_page", C::Persistence, "template_list_page",
           bindings::persistence_template_list_page, kProfile),
      sync("persistence_template_read", C::Persistence, "template_read", bindings::persistence_template_read, kProfile),
      sync("persistence_template_save", C::Persistence, "template_save", bindings::persistence_template_save, kProfile),
      sync("persistence_template_delete", C::Persistence, "template_delete", bindings::persistence_template_delete,
           kProfile),
      sync("persistence_flow_save", C::Persistence, "flow_save", bindings::persistence_flow_save, kProfile),
      sync("persistence_flow_load", C::Persistence, "flow_load", bindings::persistence_flow_load, kProfile),
      sync("persistence_flow_list_page", C::Persistence, "flow_list_page", bindings::persistence_flow_list_page,
           kProfile),
      sync("persistence_flow_delete", C::Persistence, "flow_delete", bindings::persistence_flow_delete, kProfile),
      sync("agent_api_key_read", C::AgentApiKey, "read", bindings::agent_api_key_read, kProfile),
      sync("agent_api_key_write", C::AgentApiKey, "write", bindings::agent_api_key_write, kProfile),
      sync("agent_api_key_delete", C::AgentApiKey, "delete", bindings::agent_api_key_delete, kProfile),
      sync("analytics_get_enabled", C::Analytics, "get_enabled", bindings::analytics_get_enabled, kProfile),
      sync("analytics_get_device_id", C::Analytics, "get_device_id", bindings::analytics_get_device_id, kProfile),
      sync("frontend_log", C::Diagnostics, "frontend_log", bindings::frontend_log, kProfile),
      sync("workspace_register_open", C::Workspace, "register_open", bindings::workspace_register_open, kProfile),
      sync("workspace_register_save", C::Workspace, "register_save", bindings::workspace_register_save, kProfile),
      sync("workspace_register_drop", C::Workspace, "register_drop", bindings::workspace_register_drop, kProfile),
      sync("workspace_list_directory", C::Workspace, "list_directory", bindings::workspace_list_directory, kProfile),
      sync("workspace_read_text_file", C::Workspace, "read_text_file", bindings::workspace_read_text_file, kProfile),
      sync("workspace_read_binary_file", C::Workspace, "read_binary_file", bindings::workspace_read_binary_file,
           kProfile),
      sync("workspace_save_text_file", C::Workspace, "save_text_file", bindings::workspace_save_text_file, kProfile),
      sync("workspace_ensure_demo", C::Workspace, "ensure_demo", bindings::workspace_ensure_demo, kProfile),
      sync("workspace_register_git", C::Workspace, "register_git", bindings::workspace_register_git, kProfile),
      family("git_status", F::Git, "status", bindings::git_status, kGitServices),
      family("git_commit", F::Git, "commit", bindings::git_commit, kGitServices),
      family("git_push", F::Git, "push", bindings::git_push, kGitServices),
      family("git_pull", F::Git, "pull", bindings::git_pull, kGitServices),
      family("git_create_branch", F::Git, "create_branch", bindings::git_create_branch, kGitServices),
      family("git_watch_start", F::Git, "watch_start", bindings::git_watch_start, kGitServices,
             "vorlith-git-watch-register", BusyOverride::FailureTextOperationBusy),
      sync("git_watch_stop", C::Git, "watch_stop", bindings::git_watch_stop, kRouter),
      sync("cli_discovery_enabled", C::CliInventory, "cli_discovery_enabled", bindings::cli_discovery_enabled, kChecks),
      family("list_cli_inventory", F::CliInventory, "list_cli_inventory", bindings::list_cli_inventory,
             kProfile | kChecks | kWorkers),
      family("team_detect_tmux_sessions", F::TeamDiscovery, "detect_tmux_sessions",
             bindings::team_detect_tmux_sessions, kTeamDiscovery),
      family("team_get_tmux_session_cwd", F::TeamDiscovery, "get_tmux_session_cwd",
             bindings::team_get_tmux_session_cwd, kTeamDiscovery),
      family("team_detect_claude_teams", F::TeamDiscovery, "detect_claude_teams", bindings::team_detect_claude_teams,
             kTeamDiscovery),
      family("team_read_messages", F::TeamState, "read_messages", bindings::team_read_messages, kChecks | kWorkers),
      family("team_read_tasks", F::TeamState, "read_tasks", bindings::team_read_tasks, kChecks | kWorkers),
      family("team_get_pane_activity", F::TeamState, "get_pane_activity", bindings::team_get_pane_activity,
             kChecks | kWorkers),
      sync("agent_watcher_start", C::AgentWatcher, "start", bindings::agent_watcher_start, kAgentWatcher),
      sync("agent_watcher_stop", C::AgentWatcher, "stop", bindings::agent_watcher_stop, kAgentWatcher),
      sync("agent_watcher_nudge", C::AgentWatcher, "nudge", bindings::agent_watcher_nudge, kAgentWatcher),
      family("read_project_rules", F::AgentInsight, "read_project_rules", bindings::read_project_rules,
             kRouter | kProfile | kChecks | kWorkers),
      family("list_resumable_claude_sessions", F::AgentInsight, "list_resumable_claude_sessions",
             bindings::list_resumable_claude_sessions, kProfile | kChecks | kWorkers),
      family("agent_session_stats", F::AgentInsight, "agent_session_stats", bindings::agent_session_stats,
             kRouter | kProfile | kChecks | kWorkers),
      family("claude_hook_install", F::Claude, "install_hook", bindings::claude_hook_install, kClaudeServices),
      family("claude_hook_remove", F::Claude, "remove_hook", bindings::claude_hook_remove, kClaudeServices),
      family("claude_scan_notifications", F::Claude, "scan_notifications", bindings::claude_scan_notifications,
             kClaudeServices),
      family("claude_cross_session_status", F::Claude, "cross_session_status", bindings::claude_cross_session_status,
             kClaudeServices),
      family("project_memory_workspace_namespace", F::ProjectMemory, "workspace_namespace",
             bindings::project_memory_workspace_namespace, kStoreWorkers),
      family("project_memory_list_namespaces", F::ProjectMemory, "list_namespaces",
             bindings::project_memory_list_namespaces, kStoreWorkers),
      family("project_memory_candidate_counts", F::ProjectMemory, "candidate_counts",
             bindings::project_memory_candidate_counts, kStoreWorkers),
      sync("project_memory_get_auto_approve_policy", C::ProjectMemory, "get_auto_approve_policy",
           bindings::project_memory_get_auto_approve_policy, kNoServices),
      sync("project_memory_set_auto_approve_policy", C::ProjectMemory, "set_auto_approve_policy",
           bindings::project_memory_set_auto_approve_policy, kProfile),
      sync("project_memory_get_sync_turn_policy", C::ProjectMemory, "get_sync_turn_policy",
           bindings::project_memory_get_sync_turn_policy, kNoServices),
      sync("project_memory_set_sync_turn_policy", C::ProjectMemory, "set_sync_turn_policy",
           bindings::project_memory_set_sync_turn_policy, kProfile),
      sync("project_memory_get_semantic_dedupe_policy", C::ProjectMemory, "get_semantic_dedupe_policy",
           bindings::project_memory_get_semantic_dedupe_policy, kNoServices),
      sync("project_memory_set_semantic_dedupe_policy", C::ProjectMemory, "set_semantic_dedupe_policy",
           bindings::project_memory_set_semantic_dedupe_policy, kProfile),
      family("project_memory_list_candidates", F::ProjectMemory, "list_candidates",
             bindings::project_memory_list_candidates, kStoreWorkers),
      family("project_memory_approve_candidate", F::ProjectMemory, "approve_candidate",
             bindings::project_memory_approve_candidate, kStoreWorkers),
      family("project_memory_reject_candidate", F::ProjectMemory, "reject_candidate",
             bindings::project_memory_reject_candidate, kStoreWorkers),
      family("project_memory_fetch_candidate_source", F::ProjectMemory, "fetch_candidate_source",
             bindings::project_memory_fetch_candidate_source, kStoreWorkers),
      family("project_memory_list_entries", F::ProjectMemory, "list_entries",
             bindings::project_memory_list_entries, kStoreWorkers),
      family("project_memory_list_observations", F::ProjectMemory, "list_observations",
             bindings::project_memory_list_observations, kStoreWorkers),
      family("project_memory_observation_source", F::ProjectMemory, "observation_source",
             bindings::project_memory_observation_source, kStoreWorkers),
      family("project_memory_delete_observation", F::ProjectMemory, "delete_observation",
             bindings::project_memory_delete_observation, kStoreWorkers),
      family("project_memory_clear_observations", F::ProjectMemory, "clear_observations",
             bindings::project_memory_clear_observations, kStoreWorkers),
      family("project_memory_delete_entry", F::ProjectMemory, "delete_entry",
             bindings::project_memory_delete_entry, kStoreWorkers),
      family("project_memory_update_entry", F::ProjectMemory, "update_entry",
             bindings::project_memory_update_entry, kStoreWorkers),
      family("project_memory_create_manual", F::ProjectMemory, "create_manual",
             bindings::project_memory_create_manual, kStoreWorkers),
      family("feedback_summary", F::Feedback, "summary", bindings::feedback_summary, kStoreWorkers),
      family("list_recent_compactions", F::Feedback, "list_recent_compactions", bindings::list_recent_compactions,
             kStoreWorkers),
      family("list_feedback_recent", F::Feedback, "list_recent", bindings::list_feedback_recent, kStoreWorkers),
      family("list_memory_entries_for_review", F::Feedback, "list_memory_entries",
             bindings::list_memory_entries_for_review, kStoreWorkers),
      family("submit_feedback", F::Feedback, "submit", bindings::submit_feedback, kStoreWorkers),
      family("auto_metric_series", F::Feedback, "auto_metric_series", bindings::auto_metric_series, kStoreWorkers),
      family("session_list_recent", F::SessionSearch, "list_recent", bindings::session_list_recent, kStoreWorkers),
      family("session_search_messages", F::SessionSearch, "search_messages", bindings::session_search_messages,
             kStoreWorkers),
      family("session_search_tool_calls", F::SessionSearch, "search_tool_calls", bindings::session_search_tool_calls,
             kStoreWorkers),
      sync("companion_pairing_info", C::Companion, "companion_pairing_info", bindings::companion_pairing_info,
           kCompanion),
      sync("companion_start", C::Companion, "companion_start", bindings::companion_start, kCompanion),
      sync("companion_restart", C::Companion, "companion_restart", bindings::companion_restart, kCompanion),
      family("companion_verify_pairing", F::CompanionPairing, "verify_pairing", bindings::companion_verify_pairing,
             kCompanion | kProfile | kChecks | kWorkers),
      sync("companion_approve_pairing", C::Companion, "companion_approve_pairing", bindings::companion_approve_pairing,
           kCompanion | kProfile),
      sync("companion_reject_pairing", C::Companion, "companion_reject_pairing", bindings::companion_reject_pairing,
           kCompanion),
      sync("companion_reset_token", C::Companion, "companion_reset_token", bindings::companion_reset_token,
           kCompanion),
      sync("companion_list_trusted_devices", C::Companion, "companion_list_trusted_devices",
           bindings::companion_list_trusted_devices, kCompanion),
      sync("companion_remove_trusted_device", C::Companion, "companion_remove_trusted_device",
           bindings::companion_remove_trusted_device, kCompanion),
      sync("companion_forget_all_trusted_devices", C::Companion, "companion_forget_all_trusted_devices",
           bindings::companion_forget_all_trusted_devices, kCompanion),
      sync("companion_status", C::Companion, "companion_status", bindings::companion_status, kCompanion),
      sync("companion_stop", C::Companion, "companion_stop", bindings::companion_stop, kCompanion),
      sync("companion_push_state", C::Companion, "companion_push_state", bindings::companion_push_state, kCompanion),
      sync("companion_push_action_result", C::Companion, "companion_push_action_result",
           bindings::companion_push_action_result, kCompanion),
      // kRouter: the terminals whose tmux identity a terminal tail reads.
      family("companion_capture_tail", F::TeamState, "capture_tail", bindings::companion_capture_tail,
             kChecks | kWorkers | kRouter),
      family("terminal_search_scrollback", F::TerminalRead, "search_scrollback", bindings::terminal_search_scrollback,
             kRouter | kChecks | kWorkers | kTerminalReadSeams),
      family("terminal_detect_ports", F::TerminalRead, "detect_ports", bindings::terminal_detect_ports,
             kRouter | kChecks | kWorkers | kTerminalReadSeams),
      sync("pty_cancel_all_supervised", C::Pty, "pty_cancel_all_supervised", bindings::pty_cancel_all_supervised,
           kRouter),
      sync("pty_detach_all", C::Pty, "pty_detach_all", bindings::pty_detach_all, kRouter),
      sync("pty_create", C::Pty, "pty_create", bindings::pty_create, kRouter),
      sync("pty_write", C::Pty, "pty_write", bindings::pty_write, kRouter),
      sync("pty_resize", C::Pty, "pty_resize", bindings::pty_resize, kRouter),
      sync("pty_detach", C::Pty, "pty_detach", bindings::pty_detach, kRouter),
      sync("pty_kill", C::Pty, "pty_kill", bindings::pty_kill, kRouter),
      sync("pty_get_pid", C::Pty, "pty_get_pid", bindings::pty_get_pid, kRouter),
      sync("pty_get_generation", C::Pty, "pty_get_generation", bindings::pty_get_generation, kRouter),
      sync("pty_get_agent_kind", C::Pty, "pty_get_agent_kind", bindings::pty_get_agent_kind, kRouter),
      family("pane_start", F::Pane, "start", bindings::pane_start, kPaneServices | kProfile | kChecks),
      family("pane_send_keys", F::Pane, "send_keys", bindings::pane_send_keys, kPaneServices | kProfile),
      family("pane_stop", F::Pane, "stop", bindings::pane_stop, kPaneServices),
#ifdef VORLITH_TEST_SEAMS
      test_row(family("test_latch_wait", F::TestLatch, "wait", bindings::test_latch_wait, kWorkers | kTestSeams)),
      test_row(family("test_worker_throw", F::TestLatch, "throw", bindings::test_worker_throw, kWorkers)),
      test_row(family("test_team_state_hold", F::TeamState, "test_hold", bindings::test_team_state_hold,
                      kWorkers | kTestSeams)),
      test_row(family("test_project_memory_hold", F::ProjectMemory, "test_hold", bindings::test_project_memory_hold,
                      kWorkers | kTestSeams)),
      test_row(family("test_session_search_hold", F::SessionSearch, "test_hold", bindings::test_session_search_hold,
                      kWorkers | kTestSeams)),
      test_row(family("test_feedback_hold", F::Feedback, "test_hold", bindings::test_feedback_hold,
                      kWorkers | kTestSeams)),
      test_row(family("test_persistence_hold", F::Persistence, "test_hold", bindings::test_persistence_hold,
                      kPersistence | kTestSeams)),
      test_row(family("test_git_hold", F::Git, "test_hold", bindings::test_git_hold, kWorkers | kTestSeams)),
      test_row(sync("test_git_operation_hold", C::Test, "git_operation_hold", bindings::test_git_operation_hold,
                    kNoServices)),
      test_row(sync("test_latch_release", C::Test, "latch_release", bindings::test_latch_release, kTestSeams)),
      test_row(sync("test_cli_inventory_hold", C::Test, "cli_inventory_hold", bindings::test_cli_inventory_hold,
                    kTestSeams)),
      test_row(sync("test_agent_watcher_hold", C::Test, "agent_watcher_hold", bindings::test_agent_watcher_hold,
                    kTestSeams)),
      test_row(sync("test_agent_insight_hold", C::Test, "agent_insight_hold", bindings::test_agent_insight_hold,
                    kTestSeams)),
      test_row(sync("test_latch_entered", C::Test, "latch_entered", bindings::test_latch_entered, kTestSeams)),
      test_row(sync("test_workers_ended", C::Test, "workers_ended", bindings::test_workers_ended, kRouter)),
      test_row(sync("test_result_of_size", C::Test, "result_of_size", bindings::test_result_of_size, kNoServices)),
      test_row(sync("test_press_voice_shortcut", C::Test, "press_voice_shortcut", bindings::test_press_voice_shortcut,
                    kRouter)),
      test_row(sync("test_panic", C::Test, "panic", bindings::test_panic, kNoServices)),
      test_row(sync("test_track", C::Test, "track", bindings::test_track, kNoServices)),
      test_row(sync("test_emit_event", C::Test, "emit_event", bindings::test_emit_event, kNoServices)),
      test_row(sync("test_emit_burst", C::Test, "emit_burst", bindings::test_emit_burst, kNoServices)),
      test_row(sync("test_pane_captures", C::Test, "pane_captures", bindings::test_pane_captures, kNoServices)),
      test_row(sync("test_voice", C::Test, "voice", bindings::test_voice, kRouter | kTestSeams)),
#endif
  };
  return *table;
}

// Method names to rows, looked up for every request: an open-addressed
// table of a power-of-two size at most a quarter full, probed from a mix of
// the name's length and its first and last eight bytes, which is cheaper
// than a general hash map's hashing of every byte and its division.
class MethodIndex {
 public:
  explicit MethodIndex(std::span<const MethodRow> rows) {
    std::size_t size = 64;
    while (size < 4 * rows.size()) size *= 2;
    slots_.assign(size, nullptr);
    // The first row of a name is the one found.
    for (const auto& row : rows) {
      std::size_t i = slot_of(row.name);
      while (slots_[i] != nullptr && slots_[i]->name != row.name) i = (i + 1) & (slots_.size() - 1);
      if (slots_[i] == nullptr) slots_[i] = &row;
    }
  }

  const MethodRow* find(std::string_view name) const {
    for (std::size_t i = slot_of(name);; i = (i + 1) & (slots_.size() - 1)) {
      const MethodRow* row = slots_[i];
      if (row == nullptr || row->name == name) return row;
    }
  }

 private:
  std::size_t slot_of(std::string_view name) const {
    std::uint64_t head = 0, tail = 0;
    if (!name.empty()) std::memcpy(&head, name.data(), std::min<std::size_t>(8, name.size()));
    if (name.size() > 8) std::memcpy(&tail, name.data() + name.size() - 8, 8);
    std::uint64_t h = head * 0x9E3779B97F4A7C15ULL ^ (tail + name.size()) * 0xC2B2AE3D27D4EB4FULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & (slots_.size() - 1);
  }

  std::vector<const MethodRow*> slots_;
};

const MethodIndex& index() {
  static const auto* methods = new MethodIndex(rows());
  return *methods;
}

}  // namespace

std::span<const MethodRow> method_registry() { return rows(); }

const MethodRow* find_method(std::string_view name) { return index().find(name); }

std::string capability_digest() {
  // The method table is fixed for the life of the binary.
  static const std::string digest = [] {
    std::string input = "vorlith-host-v" + std::to_string(kProtocolVersion) + "\n";
    for (const auto& row : rows()) {
      if (row.test_only) continue;
      input += row.name;
      input += '\n';
    }
    return "sha256:" + vorlith_core::sha256_hex(input);
  }();
  return digest;
}

std::string worker_thread_name(const MethodRow& row) {
  if (!row.thread_name.empty()) return std::string(row.thread_name);
  const auto& info = family_info(row.family);
  std::string name(info.thread_name);
  if (info.thread_name_takes_operation) name += row.operation;
  return name;
}

ResponseError busy_error(const MethodRow& row, std::string_view backend_command) {
  const auto& info = family_info(row.family);
  if (row.busy == BusyOverride::FailureTextOperationBusy) {
    const auto& t = catalogue_texts(info.catalogue);
    return ResponseError::make(std::string(t.error_code), std::string(t.error_message), true).with_operation("busy");
  }
  switch (info.busy_details) {
    case BusyDetails::Operation: return catalogue_busy(info.catalogue, row.operation);
    case BusyDetails::ClaudeHost: return catalogue_busy(info.catalogue, "claude_host");
    case BusyDetails::Busy: return catalogue_busy(info.catalogue, "busy");
    case BusyDetails::Git: return catalogue_busy(info.catalogue, "git");
    case BusyDetails::Command: {
      const auto& t = catalogue_texts(info.catalogue);
      return ResponseError::make(std::string(t.busy_code), std::string(t.busy_message), true)
          .with_details({{"command", std::string(backend_command)}});
    }
  }
  return catalogue_busy(info.catalogue, row.operation);
}

ResponseError not_built_error(const MethodRow& row) {
  if (row.family == F::Sync && catalogue_texts(row.catalogue).not_built_is_error)
    return catalogue_error(row.catalogue, row.operation);
  return catalogue_unavailable(row.catalogue, row.operation);
}

}  // namespace vorlith_host::router
