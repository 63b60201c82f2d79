#include "vorlith_pane/registry.hpp"

namespace vorlith_pane {

void PaneRegistry::release_all() {
  std::lock_guard lock(mutex);
  start_reservations.clear();
  leases.clear();
}

}  // namespace vorlith_pane
