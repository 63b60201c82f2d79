/*
 * Presents the git cancellation flag and the watcher slot as named stop steps; a step with no
 * watcher to stop succeeds.
 */
#include "git/lifecycle.hpp"

namespace vorlith_host::router {

Subsystem git_subsystem(const std::shared_ptr<std::atomic<bool>>& cancel) {
  return {"git", {{"cancel", [&cancel](StepBounds) -> StepOutcome {
                     cancel->store(true, std::memory_order_release);
                     return {};
                   }}}};
}

Subsystem git_watcher_subsystem(GitWatcherSlot& watcher) {
  return {"git_watcher",
          {{"shutdown",
            [&watcher](StepBounds) -> StepOutcome {
              if (!watcher.present()) return {};
              return fails_if(!watcher.shutdown_bounded());
            }},
           {"take_shutdown", [&watcher](StepBounds) -> StepOutcome {
              if (!watcher.present()) return {};
              // The result is kept before the release, so an unconfirmed stop is still reported as
              // a failure although the watcher is let go either way.
              bool confirmed = watcher.shutdown_bounded();
              watcher.release();
              return fails_if(!confirmed);
            }}}};
}

}  // namespace vorlith_host::router
