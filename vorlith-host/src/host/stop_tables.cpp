#include "vorlith_build/seams.hpp"
#include "host/stop_tables.hpp"

#include <fmt/format.h>

#include <expected>
#include <string>
#include <stdexcept>

#include "host/router_state.hpp"
#include "vorlith_core/log.hpp"

namespace vorlith_host::router {
namespace {

using namespace std::chrono_literals;
using A = StopAction;
using F = Family;
using K = StepFailure::Kind;
using D = StepFailure::Details;

constexpr std::string_view kTarget = "vorlith_host::router";
constexpr auto kBound = 500ms;
constexpr auto kPoll = 5ms;
// The wait for the session database's lock and for other connections
// while its log is copied into the file.
constexpr auto kSessionDbClose = 1'000ms;
constexpr std::string_view kSessionDbNotClosed = "session database was not closed cleanly: {}";

constexpr StepFailure stopping(std::string_view code, std::string_view message) {
  return {K::Respond, code, message, true, D::OperationStopping};
}
constexpr StepFailure warn(std::string_view text) { return {K::Warn, {}, text}; }
constexpr StepFailure error(std::string_view text) { return {K::Error, {}, text}; }

// A registered subsystem's step, named by the label: "subsystem.step".
constexpr StopStep on(std::string_view label, std::chrono::milliseconds bound = 0ms,
                      std::chrono::milliseconds poll = 0ms, StepFailure failure = {}) {
  auto dot = label.find('.');
  // A label without its two words fails the table's constant evaluation.
  if (dot == std::string_view::npos) throw "a subsystem row's label is subsystem.step";
  return {label, A::OnSubsystem, F::Sync, bound, poll, failure, label.substr(0, dot), label.substr(dot + 1)};
}

constexpr StopStep kPrepareShutdown[] = {
    on("persistence.flush", 2'000ms, 2ms,
       stopping("persistence_shutdown_pending", "Profile persistence is still flushing")),
    on("native_execution.shutdown"),
    {"backend.flag", A::FlagWorkers, F::Backend},
    {"session_search.wait", A::BoundedWait, F::SessionSearch, kBound, kPoll,
     warn("Session search workers are still stopping after prepare_shutdown")},
    {"claude.wait", A::BoundedWait, F::Claude, kBound, kPoll,
     stopping("claude_host_shutdown_incomplete", "Claude integration cancellation is still in progress")},
    {"project_memory.wait", A::BoundedWait, F::ProjectMemory, kBound, kPoll,
     stopping("project_memory_shutdown_incomplete", "Project Memory cancellation is still in progress")},
    {"feedback.wait", A::BoundedWait, F::Feedback, kBound, kPoll,
     stopping("feedback_shutdown_incomplete", "Feedback cancellation is still in progress")},
    on("agent_watcher.drop_leases"),
    on("agent_watcher.stop", 0ms, 0ms,
       stopping("agent_watcher_shutdown_incomplete", "Agent watcher cancellation is still in progress")),
    {"team_state.wait", A::BoundedWait, F::TeamState, kBound, kPoll,
     warn("Team state workers are still stopping after prepare_shutdown")},
    {"terminal_read.wait", A::BoundedWait, F::TerminalRead, kBound, kPoll,
     warn("Terminal read workers are still stopping after prepare_shutdown")},
    {"agent_insight.wait", A::BoundedWait, F::AgentInsight, kBound, kPoll,
     stopping("agent_insight_shutdown_incomplete", "Agent insight cancellation is still in progress")},
    on("companion.stop", 0ms, 0ms,
       {K::Respond, "companion_error", "Companion operation failed", false, D::Operation, "prepare_shutdown failed: {}"}),
    {"backend.wait", A::ReapUntilEmpty, F::Backend, 250ms, kPoll,
     {K::Respond, "backend_shutdown_pending", "Agent work is still stopping", true, D::Operation}},
    on("native_execution.await_exit", 10ms, 1ms,
       {K::Respond, "machine_shutdown_pending", "Agent execution is still pausing", true, D::None}),
    on("supervised.shutdown", 0ms, 0ms, {K::Answer, {}, {}}),
    on("terminals.detach_all", 0ms, 0ms, {K::Respond, "pty_error", "PTY operation failed", false, D::Operation}),
    on("panes.drain"),
    on("pty.clear_routed"),
    on("git_watcher.shutdown", 0ms, 0ms,
       {K::Respond, "git_shutdown_pending", "Git watcher shutdown is still pending", true, D::Operation}),
    {"router.stop_requested", A::SetStopRequested},
    {"router.shutting_down", A::SetShuttingDown},
    on("session_db.close", kSessionDbClose, 0ms, warn(kSessionDbNotClosed)),
};

constexpr StopStep kTransportClosed[] = {
    on("native_execution.shutdown"),
    {"session_search.wait", A::BoundedWait, F::SessionSearch, kBound, kPoll,
     warn("Session search workers are still stopping after Host transport closed")},
    {"claude.wait", A::BoundedWait, F::Claude, kBound, kPoll,
     warn("Claude integration workers are still stopping after Host transport closed")},
    {"project_memory.wait", A::BoundedWait, F::ProjectMemory, kBound, kPoll,
     warn("Project Memory workers are still stopping after Host transport closed")},
    {"feedback.wait", A::BoundedWait, F::Feedback, kBound, kPoll,
     warn("Feedback workers are still stopping after Host transport closed")},
    {"team_state.wait", A::BoundedWait, F::TeamState, kBound, kPoll,
     warn("Team state workers are still stopping after Host transport closed")},
    {"terminal_read.wait", A::BoundedWait, F::TerminalRead, kBound, kPoll,
     warn("Terminal read workers are still stopping after Host transport closed")},
    on("companion.stop", 0ms, 0ms, error("failed to stop Companion after host transport closed: {}")),
    on("terminals.detach_all", 0ms, 0ms, error("failed to detach PTYs after host transport closed: {}")),
    on("panes.drain"),
    on("agent_watcher.drop_leases"),
    on("agent_watcher.stop", 0ms, 0ms, warn("agent watcher is still stopping after Host transport closed")),
    {"agent_insight.flag", A::FlagWorkers, F::AgentInsight},
    on("pty.clear_routed"),
    {"router.stop_requested", A::SetStopRequested},
    on("git.cancel"),
    on("git_watcher.take_shutdown", 0ms, 0ms, error("Git watcher did not confirm bounded transport shutdown")),
    on("session_db.close", kSessionDbClose, 0ms, warn(kSessionDbNotClosed)),
};

constexpr StopStep kRouterDrop[] = {
#ifdef VORLITH_TEST_SEAMS
    {"test.open_latch", A::OpenTestLatch},
#endif
    on("native_execution.shutdown"),
    on("persistence.close"),
    {"backend.flag", A::FlagWorkers, F::Backend},
    {"session_search.wait", A::BoundedWait, F::SessionSearch, kBound, kPoll},
    {"claude.wait", A::BoundedWait, F::Claude, kBound, kPoll},
    {"project_memory.wait", A::BoundedWait, F::ProjectMemory, kBound, kPoll},
    {"feedback.wait", A::BoundedWait, F::Feedback, kBound, kPoll},
    {"team_state.wait", A::BoundedWait, F::TeamState, kBound, kPoll},
    {"terminal_read.wait", A::BoundedWait, F::TerminalRead, kBound, kPoll},
    on("agent_watcher.drop_leases"),
    on("agent_watcher.stop"),
    {"router.stop_requested", A::SetStopRequested},
    on("git_watcher.take_shutdown"),
    {"agent_insight.flag", A::FlagWorkers, F::AgentInsight},
    {"cloud_session_refresh.wait", A::ReapUntilEmpty, F::CloudSessionRefresh, kBound, kPoll},
    {"cloud_auth.wait", A::ReapUntilEmpty, F::CloudAuth, kBound, kPoll},
    {"cli_inventory.wait", A::ReapUntilEmpty, F::CliInventory, kBound, kPoll},
    {"companion_pairing.wait", A::ReapUntilEmpty, F::CompanionPairing, kBound, kPoll},
    {"team_discovery.wait", A::ReapUntilEmpty, F::TeamDiscovery, kBound, kPoll},
    {"pane.wait", A::ReapUntilEmpty, F::Pane, kBound, kPoll},
    {"agent_insight.release", A::JoinEndedReleaseRest, F::AgentInsight},
    {"claude.flag", A::FlagWorkers, F::Claude},
    {"claude.release", A::JoinEndedReleaseRest, F::Claude},
    {"backend.release", A::JoinEndedReleaseRest, F::Backend},
    on("panes.drain"),
    {"git.wait", A::ReapUntilEmpty, F::Git, kBound, kPoll},
    on("voice.stop"),
#ifdef VORLITH_TEST_SEAMS
    {"test_latch.wait", A::BoundedWait, F::TestLatch, kBound, kPoll},
#endif
    {"workers.release", A::ReleaseRemainingWorkers},
};

struct ReapStep {
  Family family = Family::Sync;
  // Else the "reap" step of this registered subsystem.
  std::string_view subsystem = {};
};

// The cloud and inventory families, then the agent watcher's thread, then
// the rest.
constexpr ReapStep kReapOrder[] = {
    {F::CloudSessionRefresh}, {F::CloudAuth}, {F::CliInventory}, {F::Sync, "agent_watcher"}, {F::Git},
    {F::CompanionPairing}, {F::Pane}, {F::SessionSearch}, {F::TeamDiscovery}, {F::TeamState},
    {F::TerminalRead}, {F::AgentInsight}, {F::Claude}, {F::ProjectMemory}, {F::Feedback}, {F::Backend},
#ifdef VORLITH_TEST_SEAMS
    {F::TestLatch},
#endif
};

const Subsystem::Step& registered_step(const RouterState& s, std::string_view subsystem, std::string_view step,
                                       std::string_view label) {
  const auto* found = find_subsystem_step(s.subsystems, subsystem, step);
  if (!found) throw std::logic_error(fmt::format("stop step {} names no registered subsystem step", label));
  return *found;
}

StepOutcome run_step(RouterState& s, const StopStep& step) {
  auto& w = s.workers;
  switch (step.action) {
    case A::FlagWorkers: w.flag(step.family); return {};
    case A::BoundedWait:
      w.flag(step.family);
      return fails_if(!w.reap_until_empty(step.family, step.bound, step.poll));
    case A::ReapUntilEmpty: return fails_if(!w.reap_until_empty(step.family, step.bound, step.poll));
    case A::JoinEndedReleaseRest: w.join_ended_release_rest(step.family); return {};
    case A::OnSubsystem:
      return registered_step(s, step.subsystem, step.step, step.label).run(StepBounds{step.bound, step.poll});
    case A::SetStopRequested: s.stop_requested->store(true, std::memory_order_release); return {};
    case A::SetShuttingDown: s.shutting_down = true; return {};
    case A::ReleaseRemainingWorkers: w.release_all(); return {};
#ifdef VORLITH_TEST_SEAMS
    case A::OpenTestLatch: {
      {
        std::lock_guard lock(s.test_latch->mutex);
        s.test_latch->open = true;
      }
      s.test_latch->cv.notify_all();
      return {};
    }
#endif
  }
  return {};
}

std::string fill(std::string_view text, const std::string& cause) {
  return fmt::format(fmt::runtime(text), cause);
}

}  // namespace

std::span<const StopStep> prepare_shutdown_steps() { return kPrepareShutdown; }
std::span<const StopStep> transport_closed_steps() { return kTransportClosed; }
std::span<const StopStep> router_drop_steps() { return kRouterDrop; }

const Subsystem::Step* find_subsystem_step(const std::vector<Subsystem>& subsystems, std::string_view subsystem,
                                           std::string_view step) {
  for (const auto& registered : subsystems)
    if (registered.name() == subsystem) return registered.find(step);
  return nullptr;
}

std::optional<HostResponse> run_stop_steps(RouterState& state, std::span<const StopStep> steps,
                                           const std::string& request_id) {
  for (const auto& step : steps) {
#ifdef VORLITH_TEST_SEAMS
    if (state.stop_trace) state.stop_trace->emplace_back(step.label);
#endif
    auto outcome = run_step(state, step);
    if (outcome) continue;
    const auto& f = step.failure;
    switch (f.kind) {
      case K::Ignore: break;
      case K::Warn: vorlith_core::log::warn(kTarget, "{}", fill(f.text, outcome.error().cause)); break;
      case K::Error: vorlith_core::log::error(kTarget, "{}", fill(f.text, outcome.error().cause)); break;
      case K::Answer:
        if (outcome.error().answer) return HostResponse::from_error(request_id, std::move(*outcome.error().answer));
        break;
      case K::Respond: {
        if (!f.log.empty()) vorlith_core::log::error(kTarget, "{}", fill(f.log, outcome.error().cause));
        std::optional<nlohmann::json> details;
        if (f.details == D::Operation) details = nlohmann::json{{"operation", "prepare_shutdown"}};
        if (f.details == D::OperationStopping)
          details = nlohmann::json{{"operation", "prepare_shutdown"}, {"state", "stopping"}};
        return HostResponse::make_error(request_id, std::string(f.code), std::string(f.text), f.retryable,
                                        std::move(details));
      }
    }
  }
  return std::nullopt;
}

void reap_before_request(RouterState& state) {
  // Before most requests no worker of any family runs: only the
  // subsystems' own threads are looked at.
  bool workers = state.workers.any();
  for (const auto& step : kReapOrder) {
    if (!step.subsystem.empty()) registered_step(state, step.subsystem, "reap", step.subsystem).run(StepBounds{});
    else if (workers) state.workers.reap(step.family);
  }
}

}  // namespace vorlith_host::router
