#include "terminals/lifecycle.hpp"

#include <utility>

#include "terminals/cloud_runtime.hpp"
#include "terminals/supervision.hpp"

namespace vorlith_host::router {

Subsystem terminals_subsystem(vorlith_terminal::TerminalAuthority& terminals) {
  return {"terminals", {{"detach_all", [&terminals](StepBounds) -> StepOutcome {
                           auto detached = terminals.detach_all();
                           // The cloud terminals stop their attach processes before the host goes.
                           await_cloud_terminals_released();
                           return caused(std::move(detached));
                         }}}};
}

Subsystem pty_subsystem(vorlith_terminal::TerminalAuthority& terminals) {
  return {"pty", {{"clear_routed", [&terminals](StepBounds) -> StepOutcome {
                     terminals.clear_routed();
                     return {};
                   }}}};
}

Subsystem supervised_subsystem(RouterState& state) {
  return {"supervised", {{"shutdown", [&state](StepBounds) -> StepOutcome {
                            if (auto done = prepare_supervised_shutdown(state); !done)
                              return std::unexpected(StepError{{}, std::move(done.error())});
                            return {};
                          }}}};
}

}  // namespace vorlith_host::router
