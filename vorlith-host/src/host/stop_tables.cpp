#include "host/stop_tables.hpp"

#include <fmt/format.h>

#include <expected>
#include <string>
#include <thread>

#include "host/router_state.hpp"
#include "terminals/cloud_runtime.hpp"
#include "terminals/supervision.hpp"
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

constexpr StopStep kPrepareShutdown[] = {
    {"persistence.flush", A::PersistenceFlush, F::Sync, 2'000ms, 2ms,
     stopping("persistence_shutdown_pending", "Profile persistence is still flushing")},
    {"native_execution.shutdown", A::NativeShutdown},
    {"backend.flag", A::FlagWorkers, F::Backend},
    {"session_search.wait", A::BoundedWait, F::SessionSearch, kBound, kPoll,
     warn("Session search workers are still stopping after prepare_shutdown")},
    {"claude.wait", A::BoundedWait, F::Claude, kBound, kPoll,
     stopping("claude_host_shutdown_incomplete", "Claude integration cancellation is still in progress")},
    {"project_memory.wait", A::BoundedWait, F::ProjectMemory, kBound, kPoll,
     stopping("project_memory_shutdown_incomplete", "Project Memory cancellation is still in progress")},
    {"feedback.wait", A::BoundedWait, F::Feedback, kBound, kPoll,
     stopping("feedback_shutdown_incomplete", "Feedback cancellation is still in progress")},
    {"agent_watcher.drop_leases", A::AgentWatcherDropLeases},
    {"agent_watcher.stop", A::AgentWatcherStop, F::Sync, 0ms, 0ms,
     stopping("agent_watcher_shutdown_incomplete", "Agent watcher cancellation is still in progress")},
    {"team_state.wait", A::BoundedWait, F::TeamState, kBound, kPoll,
     warn("Team state workers are still stopping after prepare_shutdown")},
    {"terminal_read.wait", A::BoundedWait, F::TerminalRead, kBound, kPoll,
     warn("Terminal read workers are still stopping after prepare_shutdown")},
    {"agent_insight.wait", A::BoundedWait, F::AgentInsight, kBound, kPoll,
     stopping("agent_insight_shutdown_incomplete", "Agent insight cancellation is still in progress")},
    {"companion.stop", A::CompanionStop, F::Sync, 0ms, 0ms,
     {K::Respond, "companion_error", "Companion operation failed", false, D::Operation, "prepare_shutdown failed: {}"}},
    {"backend.wait", A::ReapUntilEmpty, F::Backend, 250ms, kPoll,
     {K::Respond, "backend_shutdown_pending", "Agent work is still stopping", true, D::Operation}},
    {"native_execution.await_exit", A::NativeAwaitExit, F::Sync, 10ms, 1ms,
     {K::Respond, "machine_shutdown_pending", "Agent execution is still pausing", true, D::None}},
    {"supervised.shutdown", A::SupervisedShutdown, F::Sync, 0ms, 0ms, {K::Answer, {}, {}}},
    {"terminals.detach_all", A::TerminalsDetachAll, F::Sync, 0ms, 0ms,
     {K::Respond, "pty_error", "PTY operation failed", false, D::Operation}},
    {"panes.drain", A::PanesDrain},
    {"pty.clear_routed", A::RoutedPtyClear},
    {"git_watcher.shutdown", A::GitWatcherShutdown, F::Sync, 0ms, 0ms,
     {K::Respond, "git_shutdown_pending", "Git watcher shutdown is still pending", true, D::Operation}},
    {"router.stop_requested", A::SetStopRequested},
    {"router.shutting_down", A::SetShuttingDown},
    {"session_db.close", A::SessionDbClose, F::Sync, kSessionDbClose, 0ms, warn(kSessionDbNotClosed)},
};

constexpr StopStep kTransportClosed[] = {
    {"native_execution.shutdown", A::NativeShutdown},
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
    {"companion.stop", A::CompanionStop, F::Sync, 0ms, 0ms,
     error("failed to stop Companion after host transport closed: {}")},
    {"terminals.detach_all", A::TerminalsDetachAll, F::Sync, 0ms, 0ms,
     error("failed to detach PTYs after host transport closed: {}")},
    {"panes.drain", A::PanesDrain},
    {"agent_watcher.drop_leases", A::AgentWatcherDropLeases},
    {"agent_watcher.stop", A::AgentWatcherStop, F::Sync, 0ms, 0ms,
     warn("agent watcher is still stopping after Host transport closed")},
    {"agent_insight.flag", A::FlagWorkers, F::AgentInsight},
    {"pty.clear_routed", A::RoutedPtyClear},
    {"router.stop_requested", A::SetStopRequested},
    {"git.cancel", A::GitCancel},
    {"git_watcher.take_shutdown", A::GitWatcherTakeShutdown, F::Sync, 0ms, 0ms,
     error("Git watcher did not confirm bounded transport shutdown")},
    {"session_db.close", A::SessionDbClose, F::Sync, kSessionDbClose, 0ms, warn(kSessionDbNotClosed)},
};

constexpr StopStep kRouterDrop[] = {
#ifdef VORLITH_TEST_SEAMS
    {"test.open_latch", A::OpenTestLatch},
#endif
    {"native_execution.shutdown", A::NativeShutdown},
    {"persistence.close", A::PersistenceClose},
    {"backend.flag", A::FlagWorkers, F::Backend},
    {"session_search.wait", A::BoundedWait, F::SessionSearch, kBound, kPoll},
    {"claude.wait", A::BoundedWait, F::Claude, kBound, kPoll},
    {"project_memory.wait", A::BoundedWait, F::ProjectMemory, kBound, kPoll},
    {"feedback.wait", A::BoundedWait, F::Feedback, kBound, kPoll},
    {"team_state.wait", A::BoundedWait, F::TeamState, kBound, kPoll},
    {"terminal_read.wait", A::BoundedWait, F::TerminalRead, kBound, kPoll},
    {"agent_watcher.drop_leases", A::AgentWatcherDropLeases},
    {"agent_watcher.stop", A::AgentWatcherStop},
    {"router.stop_requested", A::SetStopRequested},
    {"git_watcher.take_shutdown", A::GitWatcherTakeShutdown},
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
    {"panes.drain", A::PanesDrain},
    {"git.wait", A::ReapUntilEmpty, F::Git, kBound, kPoll},
    {"voice.stop", A::VoiceStop},
#ifdef VORLITH_TEST_SEAMS
    {"test_latch.wait", A::BoundedWait, F::TestLatch, kBound, kPoll},
#endif
    {"workers.release", A::ReleaseRemainingWorkers},
};

struct ReapStep {
  bool agent_watcher;
  Family family;
};

// The cloud and inventory families, then the agent watcher's thread, then
// the rest.
constexpr ReapStep kReapOrder[] = {
    {false, F::CloudSessionRefresh}, {false, F::CloudAuth},     {false, F::CliInventory},
    {true, F::Sync},                 {false, F::Git},           {false, F::CompanionPairing},
    {false, F::Pane},                {false, F::SessionSearch}, {false, F::TeamDiscovery},
    {false, F::TeamState},           {false, F::TerminalRead},  {false, F::AgentInsight},
    {false, F::Claude},              {false, F::ProjectMemory}, {false, F::Feedback},
    {false, F::Backend},
#ifdef VORLITH_TEST_SEAMS
    {false, F::TestLatch},
#endif
};

// Polls `done` every `poll` until it holds or the first poll after `bound`.
template <class Fn>
bool poll_until(std::chrono::milliseconds bound, std::chrono::milliseconds poll, Fn&& done) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

// Why a step failed: the cause to log, and the answer of a step that
// builds its own.
struct StepError {
  std::string cause;
  std::optional<ResponseError> answer;
};
using Outcome = std::expected<void, StepError>;

Outcome fails_if(bool failed) {
  if (failed) return std::unexpected(StepError{});
  return {};
}

Outcome caused(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(StepError{std::move(outcome.error()), std::nullopt});
  return {};
}

Outcome run_step(RouterState& s, const StopStep& step) {
  auto& w = s.workers;
  switch (step.action) {
    case A::FlagWorkers: w.flag(step.family); return {};
    case A::BoundedWait:
      w.flag(step.family);
      return fails_if(!w.reap_until_empty(step.family, step.bound, step.poll));
    case A::ReapUntilEmpty: return fails_if(!w.reap_until_empty(step.family, step.bound, step.poll));
    case A::JoinEndedReleaseRest: w.join_ended_release_rest(step.family); return {};
    case A::PersistenceFlush: {
      if (!s.persistence) return {};
      auto pending = s.persistence->pending;
      return fails_if(!poll_until(step.bound, step.poll,
                                  [&] { return pending->load(std::memory_order_acquire) == 0; }));
    }
    case A::PersistenceClose: s.persistence.reset(); return {};
    case A::NativeShutdown:
      if (s.native_execution) s.native_execution->shutdown();
      return {};
    case A::NativeAwaitExit:
      if (!s.native_execution) return {};
      return fails_if(!poll_until(step.bound, step.poll, [&] { return s.native_execution->has_exited(); }));
    case A::AgentWatcherDropLeases: s.agent_watcher.drop_leases(); return {};
    case A::AgentWatcherStop: return fails_if(!s.agent_watcher.stop());
    case A::CompanionStop:
      return caused(s.companion.stop(std::nullopt));
    case A::SupervisedShutdown:
      if (auto done = prepare_supervised_shutdown(s); !done)
        return std::unexpected(StepError{{}, std::move(done.error())});
      return {};
    case A::TerminalsDetachAll: {
      auto detached = s.pty.detach_all();
      // The cloud terminals stop their attach processes before the host goes.
      await_cloud_terminals_released();
      return caused(std::move(detached));
    }
    case A::PanesDrain: vorlith_pane::drain_pane_runs(*s.pane_registry); return {};
    case A::RoutedPtyClear: s.pty.clear_routed(); return {};
    case A::GitWatcherShutdown:
      if (!s.git_watcher.present()) return {};
      return fails_if(!s.git_watcher.shutdown_bounded());
    case A::GitWatcherTakeShutdown: {
      if (!s.git_watcher.present()) return {};
      bool confirmed = s.git_watcher.shutdown_bounded();
      s.git_watcher.release();
      return fails_if(!confirmed);
    }
    case A::GitCancel: s.git_cancel->store(true, std::memory_order_release); return {};
    case A::VoiceStop: s.voice.stop(); return {};
    case A::SessionDbClose: return caused(s.session_db.close(std::chrono::steady_clock::now() + step.bound));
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
  // Before most requests no worker of any family runs.
  if (!state.workers.any()) {
    state.agent_watcher.reap_finished();
    return;
  }
  for (const auto& step : kReapOrder) {
    if (step.agent_watcher) state.agent_watcher.reap_finished();
    else state.workers.reap(step.family);
  }
}

}  // namespace vorlith_host::router
