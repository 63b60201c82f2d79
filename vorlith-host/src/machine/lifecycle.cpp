#include "machine/lifecycle.hpp"

namespace vorlith_host::router {

Subsystem native_execution_subsystem(std::optional<machine::NativeExecutionHandle>& service) {
  return {"native_execution",
          {{"shutdown",
            [&service](StepBounds) -> StepOutcome {
              if (service) service->shutdown();
              return {};
            }},
           {"await_exit", [&service](StepBounds bounds) -> StepOutcome {
              if (!service) return {};
              return fails_if(!poll_until(bounds.bound, bounds.poll, [&] { return service->has_exited(); }));
            }}}};
}

}  // namespace vorlith_host::router
