/*
 * Holds the tables that tell the host how its asynchronous methods run and which errors they
 * answer with. A method name is looked up in an index over kMethods; the entry found gives a
 * family and a short operation name, and the family leads to its row in kFamilies and to its error
 * texts. From these come the worker's thread name, its deadline and the busy, unavailable and
 * failure responses. The tables are constant and the index is built once, so lookups need no lock.
 */
#include "vorlith_host/families.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace vorlith_host::router {
namespace {

using F = Family;

// Deadline caps in milliseconds, which worker_deadline applies as an upper bound. A row with
// std::nullopt in that column has no cap, which is not the same as having no deadline.
constexpr std::uint64_t kShortWorkMs = 2'000;
constexpr std::uint64_t kClaudeWorkMs = 5'000;

// One row for a family. A thread name that ends in a dash goes with a last value of true, because
// worker_thread_name then appends the operation; the other names are used whole. The first row is
// also what family_info returns for a family that has no row, so moving it changes that fallback.
const FamilyInfo kFamilies[] = {
    {F::CloudSessionRefresh, "cloud session refresh", 1, false, std::nullopt, true, "vorlith-cloud-session-refresh", false},
    {F::CloudAuth, "cloud auth", 2, false, std::nullopt, true, "vorlith-cloud-auth-", true},
    {F::CliInventory, "CLI inventory", 1, false, std::nullopt, true, "vorlith-cli-inventory", false},
    {F::CompanionPairing, "companion pairing", 2, false, std::nullopt, true, "vorlith-companion-pairing", false},
    {F::TeamDiscovery, "team discovery", 2, false, kShortWorkMs, true, "vorlith-team-", true},
    {F::TeamState, "team state", 4, true, kShortWorkMs, true, "vorlith-team-state-", true},
    {F::TerminalRead, "terminal read", 2, true, kShortWorkMs, true, "vorlith-terminal-read-", true},
    {F::Pane, "pane", 4, false, std::nullopt, true, "vorlith-pane-", true},
    {F::SessionSearch, "session search", 2, true, kShortWorkMs, true, "vorlith-session-", true},
    {F::ProjectMemory, "project memory", 2, true, kShortWorkMs, true, "vorlith-memory-", true},
    {F::Feedback, "feedback", 2, true, kShortWorkMs, true, "vorlith-feedback-", true},
    {F::Git, "git", 4, false, std::nullopt, true, "vorlith-git-operation", false},
    {F::AgentInsight, "agent insight", 2, true, kShortWorkMs, true, "vorlith-agent-insight-", true},
    {F::Claude, "Claude integration", 2, true, kClaudeWorkMs, true, "vorlith-claude-", true},
    {F::Backend, "backend", 4, true, std::nullopt, false, "vorlith-backend", false},
#ifdef VORLITH_TEST_SEAMS
    {F::TestLatch, "test latch", 2, true, std::nullopt, true, "vorlith-test-latch", false},
#endif
    {F::Persistence, "persistence", 8, false, std::nullopt, false, "vorlith-persistence", false},
};

// The first column is the lookup key and has to be unique. The operation ends up in error
// responses and in some thread names, so renaming it is visible to callers. The family is set by
// the second column and not by the name's prefix: companion_capture_tail belongs to TeamState, and
// list_memory_entries_for_review to Feedback.
const AsyncMethod kMethods[] = {
    {"pane_start", F::Pane, "start"},
    {"pane_stop", F::Pane, "stop"},
    {"pane_send_keys", F::Pane, "send_keys"},
    {"backend_invoke", F::Backend, "invoke"},
    {"submit_feedback", F::Feedback, "submit"},
    {"feedback_summary", F::Feedback, "summary"},
    {"auto_metric_series", F::Feedback, "auto_metric_series"},
    {"list_feedback_recent", F::Feedback, "list_recent"},
    {"list_recent_compactions", F::Feedback, "list_recent_compactions"},
    {"list_memory_entries_for_review", F::Feedback, "list_memory_entries"},
    {"cloud_auth_login", F::CloudAuth, "login"},
    {"cloud_auth_google", F::CloudAuth, "google"},
    {"cloud_auth_apple", F::CloudAuth, "apple"},
    {"cloud_auth_register", F::CloudAuth, "register"},
    {"cloud_auth_verify_email", F::CloudAuth, "verify_email"},
    {"cloud_auth_resend_verification", F::CloudAuth, "resend_verification"},
    {"team_read_messages", F::TeamState, "read_messages"},
    {"team_read_tasks", F::TeamState, "read_tasks"},
    {"team_get_pane_activity", F::TeamState, "get_pane_activity"},
    {"companion_capture_tail", F::TeamState, "capture_tail"},
    {"claude_hook_install", F::Claude, "hook_install"},
    {"claude_hook_remove", F::Claude, "hook_remove"},
    {"claude_scan_notifications", F::Claude, "scan_notifications"},
    {"claude_cross_session_status", F::Claude, "cross_session_status"},
    {"persistence_canvas_save", F::Persistence, "canvas_save"},
    {"persistence_canvas_load", F::Persistence, "canvas_load"},
    {"persistence_chat_save", F::Persistence, "chat_save"},
    {"persistence_chat_load", F::Persistence, "chat_load"},
    {"read_project_rules", F::AgentInsight, "read_project_rules"},
    {"agent_session_stats", F::AgentInsight, "agent_session_stats"},
    {"list_resumable_claude_sessions", F::AgentInsight, "list_resumable_claude_sessions"},
    {"list_cli_inventory", F::CliInventory, "list_cli_inventory"},
    {"terminal_search_scrollback", F::TerminalRead, "search_scrollback"},
    {"terminal_detect_ports", F::TerminalRead, "detect_ports"},
    {"project_memory_workspace_namespace", F::ProjectMemory, "workspace_namespace"},
    {"project_memory_list_namespaces", F::ProjectMemory, "list_namespaces"},
    {"project_memory_candidate_counts", F::ProjectMemory, "candidate_counts"},
    {"project_memory_list_candidates", F::ProjectMemory, "list_candidates"},
    {"project_memory_approve_candidate", F::ProjectMemory, "approve_candidate"},
    {"project_memory_reject_candidate", F::ProjectMemory, "reject_candidate"},
    {"project_memory_fetch_candidate_source", F::ProjectMemory, "fetch_candidate_source"},
    {"project_memory_list_entries", F::ProjectMemory, "list_entries"},
    {"project_memory_list_observations", F::ProjectMemory, "list_observations"},
    {"project_memory_observation_source", F::ProjectMemory, "observation_source"},
    {"project_memory_delete_observation", F::ProjectMemory, "delete_observation"},
    {"project_memory_clear_observations", F::ProjectMemory, "clear_observations"},
    {"project_memory_delete_entry", F::ProjectMemory, "delete_entry"},
    {"project_memory_update_entry", F::ProjectMemory, "update_entry"},
    {"project_memory_create_manual", F::ProjectMemory, "create_manual"},
    {"session_list_recent", F::SessionSearch, "list_recent"},
    {"session_search_messages", F::SessionSearch, "search_messages"},
    {"session_search_tool_calls", F::SessionSearch, "search_tool_calls"},
    {"team_detect_tmux_sessions", F::TeamDiscovery, "detect_tmux_sessions"},
    {"team_get_tmux_session_cwd", F::TeamDiscovery, "get_tmux_session_cwd"},
    {"team_detect_claude_teams", F::TeamDiscovery, "detect_claude_teams"},
    {"cloud_session_refresh", F::CloudSessionRefresh, "refresh"},
    {"companion_verify_pairing", F::CompanionPairing, "verify_pairing"},
    {"git_status", F::Git, "status"},
    {"git_commit", F::Git, "commit"},
    {"git_push", F::Git, "push"},
    {"git_pull", F::Git, "pull"},
    {"git_create_branch", F::Git, "create_branch"},
    {"git_watch_start", F::Git, "watch_start"},
#ifdef VORLITH_TEST_SEAMS
    {"test_latch_wait", F::TestLatch, "wait"},
    {"test_persistence_hold", F::Persistence, "test_hold"},
    {"test_worker_throw", F::TestLatch, "throw"},
#endif
};

// The first caller builds the map, and C++ makes the initialisation of a local static safe against
// concurrent first calls. The map is never deleted, so a thread still running while the process
// exits can go on using it. Its values point into kMethods.
const std::unordered_map<std::string_view, const AsyncMethod*>& method_index() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const AsyncMethod*>();
    // emplace keeps the first entry when a name occurs twice: a later duplicate could not be found
    // by name, yet async_method_count would still count it.
    for (const auto& method : kMethods) m->emplace(method.method, &method);
    return m;
  }();
  return *index;
}

// A code and a message for three outcomes: no capacity left, authority missing, operation failed.
// The views point at string literals in texts_of, so copies stay valid for the whole run.
struct FamilyTexts {
  std::string_view busy_code;
  std::string_view busy_message;
  std::string_view unavailable_code;
  std::string_view unavailable_message;
  std::string_view error_code;
  std::string_view error_message;
};

FamilyTexts texts_of(Family family) {
  switch (family) {
    // Pane, TeamState and TerminalRead use the same message for busy and for failure, so a caller
    // has to tell the two apart by the code.
    case F::Pane:
      return {"pane_busy", "Pane terminal operation failed", "pane_unavailable", "Pane authority is unavailable",
              "pane_error", "Pane terminal operation failed"};
    case F::Backend:
      return {"backend_busy", "Application backend worker capacity is exhausted", "backend_unavailable",
              "Application backend is unavailable", "backend_error", "Application backend operation failed"};
    case F::Feedback:
      return {"feedback_busy", "Too many feedback operations are in progress", "feedback_unavailable",
              "Feedback authority is unavailable", "feedback_error", "Feedback operation failed"};
    case F::CloudAuth:
      return {"cloud_auth_busy", "Too many Cloud authentication requests are in progress", "cloud_auth_unavailable",
              "Cloud authentication is unavailable", "cloud_auth_error", "Cloud authentication failed"};
    case F::TeamState:
      return {"team_state_busy", "Team state operation failed", "team_state_unavailable",
              "Team state authority is unavailable", "team_state_error", "Team state operation failed"};
    case F::Claude:
      return {"claude_host_busy", "Too many Claude integration operations are in progress", "claude_host_unavailable",
              "Claude integration authority is unavailable", "claude_host_error", "Claude integration operation failed"};
    case F::Persistence:
      return {"persistence_busy", "Profile persistence queue is full; retry the operation", "persistence_unavailable",
              "Profile persistence authority is unavailable", "persistence_error", "Profile persistence operation failed"};
    // One code and one message serve all three outcomes. A busy answer is told apart by its
    // retryable flag and by the operation "busy" that busy_error sets.
    case F::AgentInsight:
      return {"agent_insight_unavailable", "Agent insight is unavailable", "agent_insight_unavailable",
              "Agent insight is unavailable", "agent_insight_unavailable", "Agent insight is unavailable"};
    case F::CliInventory:
      return {"cli_inventory_busy", "A CLI inventory scan is already in progress", "cli_inventory_unavailable",
              "CLI inventory is unavailable", "cli_inventory_error", "CLI inventory scan failed"};
    case F::TerminalRead:
      return {"terminal_read_busy", "Terminal read operation failed", "terminal_read_unavailable",
              "Terminal read authority is unavailable", "terminal_read_error", "Terminal read operation failed"};
    case F::ProjectMemory:
      return {"project_memory_busy", "Too many Project Memory operations are in progress", "project_memory_unavailable",
              "Project Memory authority is unavailable", "project_memory_error", "Project Memory operation failed"};
    case F::SessionSearch:
      return {"session_search_busy", "Too many session searches are in progress", "session_search_unavailable",
              "Session search authority is unavailable", "session_search_error", "Session search failed"};
    case F::TeamDiscovery:
      return {"team_discovery_busy", "Too many Team discovery requests are in progress", "team_discovery_unavailable",
              "Team discovery is unavailable", "team_discovery_error", "Team discovery operation failed"};
    case F::CloudSessionRefresh:
      return {"cloud_session_busy", "A Cloud session refresh is already in progress", "cloud_session_unavailable",
              "Cloud session is unavailable", "cloud_session_error", "Cloud session operation failed"};
    case F::CompanionPairing:
      return {"companion_pairing_busy", "Too many Companion pairing requests are in progress",
              "companion_pairing_unavailable", "Companion pairing is unavailable", "companion_pairing_error",
              "Companion pairing verification failed"};
    // The unavailable code names the workspace and not Git, so a caller that looks for the usual
    // family prefix would not match it.
    case F::Git:
      return {"git_busy", "Too many Git operations are in progress", "workspace_unavailable",
              "Workspace authority is unavailable", "git_error", "Git operation failed"};
#ifdef VORLITH_TEST_SEAMS
    case F::TestLatch:
      return {"test_busy", "Too many test latch workers are waiting", "test_unavailable", "Test latch is unavailable",
              "test_error", "Test latch worker failed"};
#endif
  }
  // Reached by a family without a case, such as Family::Sync, and gives six empty strings. No
  // entry of kMethods has such a family; a new family needs a case above before a method can use
  // it, or its errors carry an empty code.
  return {};
}

}  // namespace

// A plain scan, since the table is small. The fallback lets the function return a reference for a
// family without a row, but the caller then sees the values of cloud session refresh, so a new
// family needs its row in kFamilies.
const FamilyInfo& family_info(Family family) {
  for (const auto& f : kFamilies)
    if (f.family == family) return f;
  return kFamilies[0];
}

// The match is exact. An unknown name gives nullptr, which the caller has to test; a pointer that
// is found leads into kMethods and stays valid for the whole run.
const AsyncMethod* find_async_method(std::string_view method) {
  const auto& index = method_index();
  auto it = index.find(method);
  return it == index.end() ? nullptr : it->second;
}

// Includes the test entries in builds that define VORLITH_TEST_SEAMS, so the number differs
// between the two kinds of build.
std::size_t async_method_count() { return std::size(kMethods); }
// The index must be below async_method_count(); it is used as it comes.
const AsyncMethod& async_method_at(std::size_t index) { return kMethods[index]; }

std::string worker_thread_name(const AsyncMethod& method) {
  // Tested before the family's name is used, because the Git row takes no operation and would give
  // this thread the same name as the family's other workers.
  if (method.method == "git_watch_start") return "vorlith-git-watch-register";
  const auto& info = family_info(method.family);
  std::string name(info.thread_name);
  // The dash is already in the table: pane_stop gives "vorlith-pane-" plus "stop", so
  // vorlith-pane-stop, while git_push stays vorlith-git-operation.
  if (info.thread_name_takes_operation) name += method.operation;
  return name;
}

std::optional<std::chrono::steady_clock::time_point> worker_deadline(const AsyncMethod& method,
                                                                    std::chrono::steady_clock::time_point dispatched,
                                                                    std::uint64_t deadline_ms) {
  const auto& info = family_info(method.family);
  // An empty result means that the request's deadline_ms is not used for this family, whatever its
  // value.
  if (!info.deadline_from_request) return std::nullopt;
  std::uint64_t ms = deadline_ms;
  // The cap shortens and never extends: under a cap of 2000, a request for 30000 ms gets 2000 and
  // one for 500 keeps 500.
  if (info.deadline_cap_ms) ms = std::min(ms, *info.deadline_cap_ms);
  // Counted from the dispatch time the caller passes in, so time spent before the worker starts
  // uses up part of the budget.
  return dispatched + std::chrono::milliseconds(ms);
}

// A busy answer is retryable in each branch, while unavailable_error and failure_error pass false.
// backend_command is read for the Backend family alone and ignored for the others.
ResponseError busy_error(const AsyncMethod& method, std::string_view backend_command) {
  auto t = texts_of(method.family);
  auto err = ResponseError::make(std::string(t.busy_code), std::string(t.busy_message), true);
  switch (method.family) {
    // Backend has the single method backend_invoke, so its operation would be "invoke" for any
    // request. The details name the refused command instead.
    case F::Backend: return std::move(err).with_details({{"command", std::string(backend_command)}});
    // A fixed operation in place of the method's own: a refused hook_install and a refused
    // scan_notifications give the same answer.
    case F::Claude: return std::move(err).with_operation("claude_host");
    case F::AgentInsight: return std::move(err).with_operation("busy");
    case F::Git:
      // This method does not answer git_busy. It gets the code and message of a Git failure, with
      // "busy" as the operation and the retryable flag set, which is what tells it from the
      // git_error of failure_error. The err built above is dropped.
      if (method.method == "git_watch_start")
        return ResponseError::make("git_error", "Git operation failed", true).with_operation("busy");
      return std::move(err).with_operation(method.operation);
    default: return std::move(err).with_operation(method.operation);
  }
}

// The operation is the short one from the table: git_commit gives workspace_unavailable with the
// operation "commit".
ResponseError unavailable_error(const AsyncMethod& method) {
  auto t = texts_of(method.family);
  return ResponseError::make(std::string(t.unavailable_code), std::string(t.unavailable_message), false)
      .with_operation(method.operation);
}

// Takes no cause, so the response is the same whatever went wrong in the worker. For AgentInsight
// it equals the answer of unavailable_error, because that family's texts are the same for both.
ResponseError failure_error(const AsyncMethod& method) {
  auto t = texts_of(method.family);
  return ResponseError::make(std::string(t.error_code), std::string(t.error_message), false)
      .with_operation(method.operation);
}

}  // namespace vorlith_host::router
