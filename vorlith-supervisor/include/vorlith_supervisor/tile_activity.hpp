#pragma once
// What a watcher saw a branch's agent do, reported by the tile the branch
// runs in: applied to the tile's fork as execution evidence, unless the
// native execution service drives that fork, which is then its one reporter.
#include <cstdint>
#include <optional>
#include <string>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervisor {

struct TileActivity {
  std::string tile_id;
  // working, waiting, stopped, completed or failed.
  std::string status;
  std::optional<std::string> thread_id;
  // Wall-clock Unix milliseconds, 0 before 1970.
  std::int64_t observed_at = 0;
};

// In one immediate transaction: nothing when a machine attempt exists for a
// fork of the tile, else the observation through record_branch_state_change.
// True when the fork's state changed.
vorlith_persistence::session_db::DbResult<bool> record_tile_activity(
    const vorlith_persistence::session_db::SessionDb& db, const TileActivity& activity,
    std::optional<std::int64_t> now_ms = std::nullopt);

}  // namespace vorlith_supervisor
