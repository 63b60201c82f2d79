/*
 * Wraps the manager in a one-step subsystem whose lambda keeps a reference, so the manager must
 * outlive it.
 */
#include "companion/lifecycle.hpp"

#include <optional>

namespace vorlith_host::router {

Subsystem companion_subsystem(vorlith_companion::CompanionManager& companion) {
  return {"companion", {{"stop", [&companion](StepBounds) -> StepOutcome {
                           return caused(companion.stop(std::nullopt));
                         }}}};
}

}  // namespace vorlith_host::router
