#pragma once
// The pane runs of the host, shared by the protocol thread, the pane
// workers and the stop paths: the newest start reservation of each tile,
// the registered runs with their poller threads, and the two counters that
// hand out reservation tokens and run ids.
//
// Lock order: the registry before a run's lease cell. Pollers take only
// their lease cell, so a holder of the registry may join a poller.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/thread.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_team/pane_authorization.hpp"

namespace vorlith_pane {

using Clock = std::chrono::steady_clock;
using StopFlag = std::shared_ptr<std::atomic<bool>>;
using SharedTeamAuthority = std::shared_ptr<const vorlith_team::TeamAuthority>;

// The most runs the registry holds at once (one poller thread each).
inline constexpr std::size_t kPaneCapacity = 128;

// A run's lease, shared by its poller and pane_send_keys; a renewal
// replaces the content.
using LeaseCell = std::shared_ptr<vorlith_core::PoisonMutex<vorlith_team::PaneLease>>;

// Proof that a start of `tile_id` was the newest when its token was handed
// out; a newer start of the same tile supersedes it.
struct PaneStartReservation {
  std::string tile_id;
  std::uint64_t token = 0;
};

struct PaneRun {
  std::string pane_id;
  SharedTeamAuthority authority;  // renews the lease
  LeaseCell lease;
  StopFlag stop;
  vorlith_platform::ThreadHandle poller;
  std::uint64_t run_id = 0;
};

// Guarded by the registry's mutex.
struct PaneTables {
  std::map<std::string, std::uint64_t, std::less<>> reservations;  // tile id -> newest token
  std::map<std::string, PaneRun, std::less<>> runs;                // tile id -> run
  std::uint64_t run_generation = 0;                                // the last run id handed out
  std::uint64_t reservation_counter = 0;                           // the last token handed out
};

class PaneRegistry {
 public:
  explicit PaneRegistry(std::size_t capacity = kPaneCapacity) : capacity_(capacity) {}
  PaneRegistry(const PaneRegistry&) = delete;
  PaneRegistry& operator=(const PaneRegistry&) = delete;
  // The last holder (the router, or a worker outliving it) stops and joins
  // whatever pollers are still registered.
  ~PaneRegistry();

  std::size_t capacity() const { return capacity_; }
  vorlith_core::PoisonMutex<PaneTables>& tables() { return tables_; }

 private:
  std::size_t capacity_;
  vorlith_core::PoisonMutex<PaneTables> tables_;
};

// ---- request rules

inline constexpr std::size_t kMaxPaneTileIdBytes = 768;
inline constexpr std::size_t kMaxPaneInputBytes = 65536;

// 1 to 768 bytes without a character below U+0020 or U+007F.
bool is_valid_pane_tile_id(std::string_view tile_id);
// "%" and 1 to 20 ASCII digits, tmux's pane id form.
bool is_valid_pane_id(std::string_view pane_id);
// 1 to 65,536 bytes without a NUL byte; other control characters are typed
// as they are.
bool is_valid_pane_input(std::string_view data);

// ---- registry operations

// Hands out the tile's newest token, replacing an older one of the tile.
std::expected<PaneStartReservation, std::string> reserve_pane_start(PaneRegistry& registry, std::string_view tile_id);
// Removes the tile's reservation only while it still holds this token.
void release_pane_start(PaneRegistry& registry, const PaneStartReservation& reservation);
// Empties the registry and stops and joins every poller; does nothing when
// the registry's lock is poisoned.
void drain_pane_runs(PaneRegistry& registry);

}  // namespace vorlith_pane
