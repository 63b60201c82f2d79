/*
 * Builds the stop steps of the persistence worker and the session database; the worker is held by
 * reference to its owning pointer, so the steps see whatever it holds when they run.
 */
#include "persistence/lifecycle.hpp"

#include <atomic>
#include <chrono>

namespace vorlith_host::router {

Subsystem persistence_subsystem(std::unique_ptr<PersistenceWorkerHandle>& worker) {
  return {"persistence",
          {{"flush",
            [&worker](StepBounds bounds) -> StepOutcome {
              if (!worker) return {};
              auto pending = worker->pending;
              // Acquire pairs with the worker's decrement after each answer; running out of time
              // fails the step.
              return fails_if(!poll_until(bounds.bound, bounds.poll,
                                          [&] { return pending->load(std::memory_order_acquire) == 0; }));
            }},
           {"close", [&worker](StepBounds) -> StepOutcome {
              worker.reset();
              return {};
            }}}};
}

Subsystem session_db_subsystem(SessionDatabase& database) {
  return {"session_db", {{"close", [&database](StepBounds bounds) -> StepOutcome {
                            return caused(database.close(std::chrono::steady_clock::now() + bounds.bound));
                          }}}};
}

}  // namespace vorlith_host::router
