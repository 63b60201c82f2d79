/*
 * Wraps a watcher as a Subsystem whose steps hold it by reference, so the watcher must outlive the
 * result; only "stop" passes on a failure the watcher reports.
 */
#include "agents/lifecycle.hpp"

namespace vorlith_host::router {

Subsystem agent_watcher_subsystem(AgentWatcherSubsystem& watcher) {
  return {"agent_watcher",
          {{"drop_leases",
            [&watcher](StepBounds) -> StepOutcome {
              watcher.drop_leases();
              return {};
            }},
           {"stop", [&watcher](StepBounds) -> StepOutcome { return fails_if(!watcher.stop()); }},
           {"reap", [&watcher](StepBounds) -> StepOutcome {
              watcher.reap_finished();
              return {};
            }}}};
}

}  // namespace vorlith_host::router
