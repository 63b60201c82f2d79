/*
 * Repackages a tile activity record as a branch state change, with the last field false, and
 * returns the result of `record_burst_branch_state` unchanged.
 */
#include "vorlith_supervisor/tile_activity.hpp"

#include "vorlith_supervisor/branch_state.hpp"

namespace vorlith_supervisor {

vorlith_persistence::session_db::DbResult<bool> record_tile_activity(
    const vorlith_persistence::session_db::SessionDb& db, const TileActivity& activity,
    std::optional<std::int64_t> now_ms) {
  return record_burst_branch_state(
      db, BranchStateChange{activity.tile_id, activity.status, activity.thread_id, activity.observed_at, false},
      now_ms);
}

}  // namespace vorlith_supervisor
