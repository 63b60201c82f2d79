// The agent watcher's lease methods. Leases are the client's own texts;
// the watcher runs from the first lease taken to the last one released.
#include "vorlith_build/seams.hpp"
#include "agents/agent_watcher_methods.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include "agents/params.hpp"
#include "host/router_state.hpp"
#include "vorlith_core/agent_watcher_event.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_host/runtime.hpp"
#include "vorlith_supervised_runs/terminal_signals.hpp"
#include "vorlith_supervisor/commands/tile_activity.hpp"

namespace vorlith_host::router {
namespace {

constexpr std::string_view kTarget = "vorlith_host::router";
constexpr std::string_view kLeasePrefix = "agent-watcher-";

using Offer = vorlith_cli_agents::watcher::NudgeChannel::Offer;

ResponseError agent_watcher_error(std::string_view code, bool retryable, std::string_view operation) {
  return ResponseError::make(std::string(code), "Agent watcher operation failed", retryable).with_operation(operation);
}

// A supervised branch running in a terminal is observed through the
// watcher: what it saw of the branch's agent goes to the branch as the
// cloud burst's observations do. Runs on the watcher thread.
void record_branch_observation(const vorlith_persistence::session_db::SessionDb& db, std::string_view name,
                               const std::string& payload) {
  if (name != "agent-watcher-event") return;
  auto event = vorlith_core::record::from_text<vorlith_core::AgentWatcherEvent>(payload);
  if (!event || !event->validate(payload.size())) return;
  auto activity = vorlith_supervisor::watcher_branch_activity(event->tmux_session, event->agent_name, event->status,
                                                              event->thread_id, event->updated_at_ms,
                                                              event->exact_binding, event->is_workflow_subagent);
  if (!activity) return;
  auto recorded = vorlith_supervised_runs::record_terminal_signal(db, *activity, event->agent_name);
  if (!recorded)
    vorlith_core::log::warn(kTarget, "agent watcher observation of tile {} not recorded: {}", activity->tile_id,
                            recorded.error().display());
  else if (recorded->refused)
    vorlith_core::log::warn(kTarget, "agent watcher observation of tile {} refused ({} {} of {}): {}",
                            activity->tile_id, event->agent_name, activity->status, event->thread_id,
                            recorded->refused->reason);
}

nlohmann::json watcher_status(MethodContext& ctx) {
  auto& subsystem = ctx.router().agent_watcher;
  return nlohmann::json{{"leaseCount", subsystem.lease_count()},
                        {"sources", agent_watcher_source_mode(ctx.checks().team_authority)},
                        {"state", subsystem.watcher().state()}};
}

#ifdef VORLITH_TEST_SEAMS
struct WatcherHold {
  std::mutex mutex;
  std::shared_ptr<TestLatch> latch;
};

WatcherHold& watcher_hold() {
  static auto* hold = new WatcherHold();
  return *hold;
}

// Holds one scan at the latch the test armed, deaf to cancellation, as a
// scan stuck in a slow read would be.
void hold_scan_if_asked() {
  std::shared_ptr<TestLatch> latch;
  {
    std::lock_guard lock(watcher_hold().mutex);
    latch = std::move(watcher_hold().latch);
  }
  if (latch) latch->enter_and_wait_for(std::chrono::minutes(2));
}

HostResponse handle_test_agent_watcher_hold(MethodContext& ctx) {
  std::lock_guard lock(watcher_hold().mutex);
  watcher_hold().latch = ctx.test_latch();
  return ctx.succeed(nlohmann::json{{"armed", true}});
}
#endif

HostResponse handle_agent_watcher_start(MethodContext& ctx, Deferred<AgentWatcherLeaseParams> deferred) {
  if (!ctx.profile()) return ctx.fail(agent_watcher_error("agent_watcher_authority_unavailable", false, "start"));
  auto params = deferred.decode();
  if (!params) return ctx.fail(std::move(params.error()));
  if (!is_valid_watcher_lease_id(params->leaseId))
    return ctx.fail(agent_watcher_error("invalid_params", false, "start"));
  auto& subsystem = ctx.router().agent_watcher;
  auto& leases = subsystem.leases();
  if (leases.contains(params->leaseId)) return ctx.succeed(watcher_status(ctx));
  if (leases.size() >= kWatcherLeaseLimit) return ctx.fail(agent_watcher_error("agent_watcher_busy", true, "start"));
  if (leases.empty()) {
    const auto& authority = ctx.checks().team_authority;
    if (!authority) {
      vorlith_core::log::warn(kTarget, "agent watcher authority is unavailable: {}", authority.error());
      return ctx.fail(agent_watcher_error("agent_watcher_authority_unavailable", false, "start"));
    }
    std::function<void()> before_scan;
#ifdef VORLITH_TEST_SEAMS
    before_scan = hold_scan_if_asked;
#endif
    auto emit = [output = ctx.output(), db = ctx.router().session_db.handle()](std::string_view name,
                                                                               const std::string& payload) {
      // The branch learns of it first, so whoever hears of the event and
      // then reads the branch finds it there.
      if (db) record_branch_observation(*db, name, payload);
      runtime::emit_host_event(*output, name, payload);
    };
    if (auto started = subsystem.watcher().start(std::move(emit), *authority, std::move(before_scan)); !started) {
      vorlith_core::log::warn(kTarget, "agent watcher start rejected while prior worker stops: {}", started.error());
      return ctx.fail(agent_watcher_error("agent_watcher_stopping", true, "start"));
    }
  }
  leases.insert(std::move(params->leaseId));
  return ctx.succeed(watcher_status(ctx));
}

HostResponse handle_agent_watcher_stop(MethodContext& ctx, AgentWatcherLeaseParams params) {
  if (!is_valid_watcher_lease_id(params.leaseId))
    return ctx.fail(agent_watcher_error("invalid_params", false, "stop"));
  auto& subsystem = ctx.router().agent_watcher;
  if (subsystem.leases().erase(params.leaseId) == 0)
    return ctx.fail(agent_watcher_error("agent_watcher_stale_lease", false, "stop"));
  // A thread still finishing shows as "stopping" in the status.
  if (subsystem.leases().empty()) (void)subsystem.stop();
  return ctx.succeed(watcher_status(ctx));
}

// Params are read only after the profile authority is known to be there.
HostResponse handle_agent_watcher_nudge(MethodContext& ctx) {
  if (!ctx.profile()) return ctx.fail(agent_watcher_error("agent_watcher_authority_unavailable", false, "nudge"));
  if (auto err = invalid_params_error(ctx.raw_params())) return ctx.fail(std::move(*err));
  auto& subsystem = ctx.router().agent_watcher;
  if (subsystem.lease_count() == 0) return ctx.fail(agent_watcher_error("agent_watcher_not_running", true, "nudge"));
  switch (subsystem.watcher().nudge()) {
    case Offer::Queued: return ctx.succeed(nlohmann::json{{"disposition", "queued"}});
    case Offer::Full: return ctx.succeed(nlohmann::json{{"disposition", "coalesced"}});
    case Offer::Disconnected: break;
  }
  return ctx.fail(agent_watcher_error("agent_watcher_not_running", true, "nudge"));
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_valid_watcher_lease_id(std::string_view lease_id) {
  if (lease_id.size() != 50 || !lease_id.starts_with(kLeasePrefix)) return false;
  std::string_view uuid = lease_id.substr(kLeasePrefix.size());
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? uuid[i] != '-' : !is_lower_hex(uuid[i])) return false;
  }
  if (uuid[14] != '4') return false;
  if (uuid[19] != '8' && uuid[19] != '9' && uuid[19] != 'a' && uuid[19] != 'b') return false;
  return vorlith_core::uuid::parse(uuid).has_value();
}

std::span<const MethodRow> agent_watcher_rows() {
  // The watcher methods hold the lease set and the watcher in the router,
  // and check the profile session and the team authority.
  constexpr std::uint16_t kServices = kRouter | kProfile | kChecks;
  static const MethodRow rows[] = {
      sync_row("agent_watcher_start", Catalogue::AgentWatcher, "start", bind<&handle_agent_watcher_start>(),
               kServices),
      sync_row("agent_watcher_stop", Catalogue::AgentWatcher, "stop", bind<&handle_agent_watcher_stop>(), kServices),
      // The method takes only {} or []; its handler reads them itself.
      sync_row("agent_watcher_nudge", Catalogue::AgentWatcher, "nudge",
               Binding{bind<&handle_agent_watcher_nudge>().handler, ParamsKind::Empty}, kServices),
#ifdef VORLITH_TEST_SEAMS
      // Holds the watcher's next scan at the test latch.
      test_row(sync_row("test_agent_watcher_hold", Catalogue::Test, "agent_watcher_hold",
                        bind<&handle_test_agent_watcher_hold>(), kTestSeams)),
#endif
  };
  return rows;
}

}  // namespace vorlith_host::router
