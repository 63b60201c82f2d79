#pragma once
// Execution evidence of a branch turned into its fork's state: the machine
// journal and the cloud burst runner both report what a branch's agent is
// doing, and a fork reaching `validating` gets its validation queued. A
// fork has one reporter: the burst path records nothing for a fork the
// native execution service drives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// One observation of a branch's execution.
struct BranchStateChange {
  // The branch's terminal tile.
  std::string tile_id;
  // working, waiting, stopped, completed or failed.
  std::string watcher_status;
  std::optional<std::string> thread_id;
  std::int64_t observed_at = 0;
  // Set: the observation is ignored.
  bool skip = false;
};

// A parent wake queued by a state change waits this long after it.
inline constexpr std::int64_t kBranchStateWakeDelayMs = 350;

// Applies the observation to the newest running supervised fork of its
// tile whose launch was dispatched: true when the fork's state changed.
// Evidence not newer than the fork's last observation changes nothing
// unless `authoritative`. Inside the caller's transaction.
vorlith_persistence::session_db::DbResult<bool> record_branch_state_change(sqlite3* db,
                                                                           const BranchStateChange& change,
                                                                           std::int64_t now, bool authoritative);

// The cloud burst's observation, recorded only when no machine attempt
// exists for the tile's fork; true when the fork's state changed.
vorlith_persistence::session_db::DbResult<bool> record_burst_branch_state(
    const vorlith_persistence::session_db::SessionDb& db, const BranchStateChange& change,
    std::optional<std::int64_t> now_ms = std::nullopt);

// The branch an observation of the terminal tile `tile_id` would move: the
// fork record_burst_branch_state applies it to, while the observation could
// still change it (launched, not settled, not driven by the native
// execution service); with the agent conversation recorded on it, if any,
// and when it was launched.
struct TileBranchTarget {
  std::string run_id;
  std::string fork_id;
  std::optional<std::string> thread_id;
  // Wall-clock Unix milliseconds at which the launch of the fork's current
  // attempt was dispatched.
  std::int64_t launched_at = 0;
};
vorlith_persistence::session_db::DbResult<std::optional<TileBranchTarget>> tile_branch_target(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view tile_id);

}  // namespace vorlith_supervisor
