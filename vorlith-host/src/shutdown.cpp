/*
 * Winds down the router's background work once the transport has closed, without destroying the
 * router. Some families are waited for without a limit and others for a bounded time, and a family
 * that overruns only causes a warning.
 */
#include "vorlith_host/shutdown.hpp"

#include "vorlith_core/log.hpp"
#include "vorlith_host/router.hpp"

namespace vorlith_host {
namespace {
constexpr std::string_view kTarget = "vorlith_host::router";
}  // namespace

void shutdown_after_transport_closed(router::HostRouter& r) {
  using router::Family;
  // Without a profile no handshake has completed, so the function leaves everything,
  // stop_requested included, untouched.
  if (!r.profile) return;
  r.stop_session_search_workers();
  if (!r.bounded_stop(Family::Claude))
    vorlith_core::log::warn(kTarget, "Claude integration workers are still stopping after Host transport closed");
  if (!r.bounded_stop(Family::ProjectMemory))
    vorlith_core::log::warn(kTarget, "Project Memory workers are still stopping after Host transport closed");
  if (!r.bounded_stop(Family::Feedback))
    vorlith_core::log::warn(kTarget, "Feedback workers are still stopping after Host transport closed");
  r.stop_team_state_workers();
  r.stop_terminal_read_workers();
  if (auto stopped = companion_stop(*r.companion, 0); !stopped)
    vorlith_core::log::error(kTarget, "failed to stop Companion after host transport closed: {}", stopped.error());
  r.pane_registry->release_all();
  r.agent_watcher_leases.clear();
  if (!r.agent_watcher.stop())
    vorlith_core::log::warn(kTarget, "agent watcher is still stopping after Host transport closed");
  // Only signals these workers; HostRouter's destructor later joins the finished ones and detaches
  // the rest.
  for (auto& entry : r.workers(Family::AgentInsight))
    if (entry.stop) entry.stop->store(true, std::memory_order_release);
  r.routed_pty_sessions.clear();
  r.stop_requested->store(true, std::memory_order_release);
}

}  // namespace vorlith_host
