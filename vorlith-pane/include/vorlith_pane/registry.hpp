#pragma once
// Pane start reservations and pane leases, shared by the router and the
// pane workers.
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

namespace vorlith_pane {

struct PaneRegistry {
  static constexpr std::size_t kLimit = 128;
  std::mutex mutex;
  std::set<std::string> start_reservations;
  std::set<std::string> leases;
  // Releases every reservation and lease.
  void release_all();
};

}  // namespace vorlith_pane
