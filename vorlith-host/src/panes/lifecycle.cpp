/*
 * Builds the "panes" entry for the router's stop paths, whose single step drains the registry and
 * ignores its bounds.
 */
#include "panes/lifecycle.hpp"

namespace vorlith_host::router {

Subsystem panes_subsystem(const std::shared_ptr<vorlith_pane::PaneRegistry>& registry) {
  return {"panes", {{"drain", [&registry](StepBounds) -> StepOutcome {
                       vorlith_pane::drain_pane_runs(*registry);
                       return {};
                     }}}};
}

}  // namespace vorlith_host::router
