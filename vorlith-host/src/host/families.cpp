/*
 * Holds two constant tables, one row per request family and one per error catalogue, and turns
 * their rows into error answers and work deadlines. A family row names its catalogue, so a caller
 * goes from family to catalogue and from there to the code, message and retry flag of a refusal.
 * Both tables are indexed directly by enumerator value, which makes row order part of the
 * contract. The error builders all end in one helper that records the operation name in the
 * details. Nothing here changes after compilation, so no call depends on an earlier one.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_host/families.hpp"

#include <algorithm>
#include <array>

namespace vorlith_host::router {
namespace {

using F = Family;
using C = Catalogue;
using B = BusyDetails;

// An upper bound on the time a request may ask for, not a default: a request that asks for less
// keeps its own smaller value.
constexpr std::uint64_t kShortWorkMs = 2'000;
constexpr std::uint64_t kClaudeWorkMs = 5'000;

// In the order of the Family enumeration.
constexpr FamilyInfo kFamilies[] = {
    {F::CloudSessionRefresh, "cloud session refresh", C::CloudSession, 1, false, std::nullopt, true,
     "vorlith-cloud-session-refresh", false, B::Operation, true, "failed to write Cloud refresh response: {}"},
    {F::CloudAuth, "cloud auth", C::CloudAuth, 2, false, std::nullopt, true, "vorlith-cloud-auth-", true,
     B::Operation, true, "failed to write Cloud auth response: {}"},
    // A worker that could not start may start when asked again.
    {F::CliInventory, "CLI inventory", C::CliInventory, 1, false, std::nullopt, true, "vorlith-cli-inventory", false,
     B::Operation, true},
    // A worker that could not start may start when asked again.
    {F::CompanionPairing, "companion pairing", C::CompanionPairing, 2, false, std::nullopt, true,
     "vorlith-companion-pairing", false, B::Operation, true, "failed to write Companion pairing response: {}"},
    {F::TeamDiscovery, "team discovery", C::TeamDiscovery, 2, false, kShortWorkMs, true, "vorlith-team-", true,
     B::Operation},
    {F::TeamState, "team state", C::TeamState, 4, true, kShortWorkMs, true, "vorlith-team-state-", true,
     B::Operation, false, "failed to write Team state response: {}"},
    {F::TerminalRead, "terminal read", C::TerminalRead, 2, true, kShortWorkMs, true, "vorlith-terminal-read-", true,
     B::Operation},
    {F::Pane, "pane", C::Pane, 4, false, std::nullopt, true, "vorlith-pane-", true, B::Operation, true,
     "failed to write pane response: {}"},
    {F::SessionSearch, "session search", C::SessionSearch, 2, true, kShortWorkMs, true, "vorlith-session-", true,
     B::Operation, true, "failed to write SessionDB search response: {}"},
    {F::ProjectMemory, "project memory", C::ProjectMemory, 2, true, kShortWorkMs, true, "vorlith-memory-", true,
     B::Operation, true, "failed to write Project Memory response: {}"},
    {F::Feedback, "feedback", C::Feedback, 2, true, kShortWorkMs, true, "vorlith-feedback-", true, B::Operation,
     true, "failed to write Feedback response: {}"},
    {F::Git, "git", C::Git, 4, false, std::nullopt, true, "vorlith-git-operation", false, B::Git, true,
     "failed to write bounded Git response: {}", "spawn_worker"},
    {F::AgentInsight, "agent insight", C::AgentInsight, 2, true, kShortWorkMs, true, "vorlith-agent-insight-", true,
     B::Busy},
    {F::Claude, "Claude integration", C::Claude, 2, true, kClaudeWorkMs, true, "vorlith-claude-", true,
     B::ClaudeHost},
    {F::Backend, "backend", C::Backend, 4, true, std::nullopt, false, "vorlith-backend", false, B::Command},
#ifdef VORLITH_TEST_SEAMS
    {F::TestLatch, "test latch", C::Test, 2, true, std::nullopt, true, "vorlith-test-latch", false, B::Operation},
#endif
    {F::Persistence, "persistence", C::Persistence, 8, false, std::nullopt, false, "vorlith-persistence", false,
     B::Operation},
    {F::Sync, "protocol thread", C::Host, 0, false, std::nullopt, false, "vorlith-host-protocol", false,
     B::Operation},
};
// Compares the number of rows with the last enumerator, so a family added to the enumeration
// without a row stops the build. Without the test seams there are 17 rows and Sync must be 16;
// with them the TestLatch row makes it 18 and 17. Sync therefore has to stay last in both places.
// Only the count is compared: two swapped rows would still compile and give each family the
// other's settings, so keep the order by hand.
static_assert(std::size(kFamilies) == static_cast<std::size_t>(F::Sync) + 1);

// In the order of the Catalogue enumeration.
constexpr CatalogueTexts kCatalogues[] = {
    // Pane
    {"pane_busy", "Pane terminal operation failed", "pane_unavailable", "Pane authority is unavailable",
     "pane_error", "Pane terminal operation failed"},
    // Backend
    {"backend_busy", "Application backend worker capacity is exhausted", "backend_unavailable",
     "Application backend is unavailable", "backend_error", "Application backend operation failed"},
    // Feedback: a failed operation may succeed when asked again
    {"feedback_busy", "Too many feedback operations are in progress", "feedback_unavailable",
     "Feedback authority is unavailable", "feedback_error", "Feedback operation failed", false, true},
    // CloudAuth
    {"cloud_auth_busy", "Too many Cloud authentication requests are in progress", "cloud_auth_unavailable",
     "Cloud authentication is unavailable", "cloud_auth_error", "Cloud authentication failed"},
    // TeamState: one message for every refusal; reads that fail may succeed
    // when asked again
    {"team_state_busy", "Team state operation failed", "team_state_unavailable", "Team state operation failed",
     "team_state_error", "Team state operation failed", false, true},
    // Claude
    {"claude_host_busy", "Too many Claude integration operations are in progress", "claude_host_unavailable",
     "Claude integration authority is unavailable", "claude_host_error", "Claude integration operation failed"},
    // Persistence
    {"persistence_busy", "Profile persistence queue is full; retry the operation", "persistence_unavailable",
     "Profile persistence authority is unavailable", "persistence_error", "Profile persistence operation failed"},
    // AgentInsight: one text for every refusal
    {"agent_insight_unavailable", "Agent insight is unavailable", "agent_insight_unavailable",
     "Agent insight is unavailable", "agent_insight_unavailable", "Agent insight is unavailable"},
    // CliInventory
    {"cli_inventory_busy", "A CLI inventory scan is already in progress", "cli_inventory_unavailable",
     "CLI inventory is unavailable", "cli_inventory_error", "CLI inventory scan failed"},
    // TerminalRead
    {"terminal_read_busy", "Terminal read operation failed", "terminal_read_unavailable",
     "Terminal read authority is unavailable", "terminal_read_error", "Terminal read operation failed"},
    // ProjectMemory: its operations fail on a busy database or a passed
    // deadline, which a later attempt may get past
    {"project_memory_busy", "Too many Project Memory operations are in progress", "project_memory_unavailable",
     "Project Memory authority is unavailable", "project_memory_error", "Project Memory operation failed", false,
     true},
    // SessionSearch: a search that failed may succeed when asked again
    {"session_search_busy", "Too many session searches are in progress", "session_search_unavailable",
     "Session search authority is unavailable", "session_search_error", "Session search failed", false, true},
    // TeamDiscovery
    {"team_discovery_busy", "Too many Team discovery requests are in progress", "team_discovery_unavailable",
     "Team discovery is unavailable", "team_discovery_error", "Team discovery operation failed"},
    // CloudSession
    {"cloud_session_busy", "A Cloud session refresh is already in progress", "cloud_session_unavailable",
     "Cloud session is unavailable", "cloud_session_error", "Cloud session operation failed", true},
    // CompanionPairing
    {"companion_pairing_busy", "Too many Companion pairing requests are in progress", "companion_pairing_unavailable",
     "Companion pairing is unavailable", "companion_pairing_error", "Companion pairing verification failed"},
    // Git: a missing workspace authority is what keeps git from running
    {"git_busy", "Too many Git operations are in progress", "workspace_unavailable",
     "Workspace authority is unavailable", "git_error", "Git operation failed"},
    // Workspace
    {"", "", "workspace_unavailable", "Workspace authority is unavailable", "workspace_error",
     "Workspace operation failed"},
    // Analytics
    {"", "", "analytics_unavailable", "Analytics profile authority is unavailable", "analytics_error",
     "Analytics profile operation failed"},
    // Diagnostics (frontend_log)
    {"", "", "analytics_unavailable", "Diagnostics authority is unavailable", "analytics_error",
     "Analytics profile operation failed"},
    // AgentApiKey
    {"", "", "agent_api_key_unavailable", "Agent API-key authority is unavailable", "agent_api_key_unavailable",
     "Agent API-key authority is unavailable"},
    // AgentWatcher: one message for every refusal
    {"agent_watcher_busy", "Agent watcher operation failed", "agent_watcher_authority_unavailable",
     "Agent watcher operation failed", "agent_watcher_authority_unavailable", "Agent watcher operation failed"},
    // Companion
    {"", "", "companion_error", "Companion operation failed", "companion_error", "Companion operation failed", true},
    // Pty
    {"", "", "pty_error", "PTY operation failed", "pty_error", "PTY operation failed", true},
    // Host
    {"", "", "", "", "", ""},
#ifdef VORLITH_TEST_SEAMS
    // Test
    {"test_busy", "Too many test latch workers are waiting", "test_unavailable", "Test latch is unavailable",
     "test_error", "Test latch worker failed"},
#endif
};

// Common last step of the error builders below. Taking views lets them pass table texts and
// literals alike; the copies into owned strings happen here, so the answer does not depend on the
// caller's buffers.
ResponseError make(std::string_view code, std::string_view message, bool retryable, std::string_view operation) {
  // with_operation replaces the whole details value with an object holding just the operation, so
  // details set before it would be lost. It can be called only on an rvalue, which the temporary
  // returned by make is.
  return ResponseError::make(std::string(code), std::string(message), retryable).with_operation(operation);
}

}  // namespace

// The enumerator value is the row index and is not range-checked, so the argument must be a real
// enumerator. The reference points into a table with static storage and stays valid for the whole
// run.
const FamilyInfo& family_info(Family family) { return kFamilies[static_cast<std::size_t>(family)]; }

const CatalogueTexts& catalogue_texts(Catalogue catalogue) {
  // Relies on the rows standing in enumeration order: a new catalogue needs its row at the
  // matching position, inside the same preprocessor condition as its enumerator, or every later
  // catalogue answers with its neighbour's texts.
  return kCatalogues[static_cast<std::size_t>(catalogue)];
}

ResponseError catalogue_busy(Catalogue catalogue, std::string_view operation) {
  const auto& t = catalogue_texts(catalogue);
  // Always retryable, whatever the row says, because a full queue or worker pool can drain. For
  // AgentInsight the code and message equal those of its unavailable answer, so the retry flag is
  // what tells the two apart.
  return make(t.busy_code, t.busy_message, true, operation);
}

ResponseError catalogue_unavailable(Catalogue catalogue, std::string_view operation) {
  const auto& t = catalogue_texts(catalogue);
  // Never retryable. Codes are not unique to a catalogue: Git and Workspace both answer
  // workspace_unavailable here, and the operation in the details shows which request was refused.
  return make(t.unavailable_code, t.unavailable_message, false, operation);
}

ResponseError catalogue_error(Catalogue catalogue, std::string_view operation) {
  const auto& t = catalogue_texts(catalogue);
  // The one catalogue builder that takes the retry flag from the row, since whether a failed
  // operation may succeed later differs between catalogues.
  return make(t.error_code, t.error_message, t.error_retryable, operation);
}

ResponseError catalogue_invalid_params(Catalogue catalogue, std::string_view operation) {
  // Pairs the fixed code with the catalogue's failure message: a bad Git request gives
  // invalid_params with "Git operation failed". It is not retryable even where the row marks its
  // failures as retryable.
  return make("invalid_params", catalogue_texts(catalogue).error_message, false, operation);
}

// For callers that know themselves whether asking again can help. The AgentInsight row repeats one
// code and text for every refusal, so only the flag varies; with false the result equals
// catalogue_unavailable for that catalogue.
ResponseError agent_insight_error(std::string_view operation, bool retryable) {
  const auto& t = catalogue_texts(C::AgentInsight);
  return make(t.unavailable_code, t.unavailable_message, retryable, operation);
}

ResponseError supervision_answer(SupervisionAnswer answer, std::string_view operation) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point at a
  // new one; until it gets a case, it ends in the return after the switch.
  switch (answer) {
    case SupervisionAnswer::AuthorityUnavailable:
      return make("pty_supervision_unavailable", "Durable terminal supervision authority is unavailable", false,
                  operation);
    // Same code as the missing authority above, but retryable. A client that looks at the code
    // alone cannot tell the two apart; the flag and the message can.
    case SupervisionAnswer::DatabaseUnavailable:
      return make("pty_supervision_unavailable", "Durable terminal supervision database is unavailable", true,
                  operation);
    case SupervisionAnswer::ShutdownNotPersisted:
      return make("pty_supervision_error", "Unable to persist task cancellation before shutdown", true, operation);
    // Shares its code with the failed shutdown write, yet is final: the branch has been stopped,
    // so the flag tells the client not to repeat the creation.
    case SupervisionAnswer::TileFenced:
      return make("pty_supervision_error", "Terminal of a stopped supervised branch cannot be created", false,
                  operation);
  }
  // Reached only by a value that matches no case, and gives the same retryable answer as
  // ShutdownNotPersisted.
  return make("pty_supervision_error", "Unable to persist task cancellation before shutdown", true, operation);
}

// Gives the point in time by which the work must end, or nothing for a family whose row does not
// take its deadline from the request. Callers must treat the empty result as no deadline from
// here, not as one that has passed.
std::optional<std::chrono::steady_clock::time_point> family_deadline(Family family,
                                                                     std::chrono::steady_clock::time_point dispatched,
                                                                     std::uint64_t deadline_ms) {
  const auto& info = family_info(family);
  if (!info.deadline_from_request) return std::nullopt;
  std::uint64_t ms = deadline_ms;
  // With a cap of 2'000, a request for 10'000 ms gets 2'000 and one for 500 ms keeps 500. A family
  // without a cap, such as Backend, uses the requested value unchanged.
  if (info.deadline_cap_ms) ms = std::min(ms, *info.deadline_cap_ms);
  // Counted from dispatch and not from the time of this call, so waiting for a worker uses up part
  // of the allowance. A request for 0 ms gives the dispatch time itself, which has already been
  // reached.
  return dispatched + std::chrono::milliseconds(ms);
}

}  // namespace vorlith_host::router
