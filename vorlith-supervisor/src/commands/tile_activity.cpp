/*
 * Turns two kinds of agent report, a watcher's status and a stop hook, into one TileActivity with
 * a millisecond time, which record_tile_activity passes on as a branch state change. The two
 * converters touch no database, and the watcher one may decline a report. The tombstone lookup
 * stands apart and reads under the connection lock.
 */
#include "vorlith_supervisor/commands/tile_activity.hpp"

#include <algorithm>
#include <cstdint>

#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/runs/branch_state.hpp"

namespace vorlith_supervisor {

vorlith_persistence::session_db::DbResult<bool> record_tile_activity(
    const vorlith_persistence::session_db::SessionDb& db, const TileActivity& activity,
    std::optional<std::int64_t> now_ms) {
  return record_burst_branch_state(
      db, BranchStateChange{activity.tile_id, activity.status, activity.thread_id, activity.observed_at, false},
      now_ms);
}

std::optional<TileActivity> watcher_branch_activity(std::string_view tmux_session, std::string_view agent_name,
                                                    std::string_view status, std::string_view thread_id,
                                                    std::uint64_t updated_at_ms, bool exact_binding,
                                                    bool workflow_subagent) {
  // Without an exact binding the report cannot be tied to this session's tile, and a subagent's
  // status does not speak for it.
  if (!exact_binding || workflow_subagent || tmux_session.empty()) return std::nullopt;
  bool evidence = status == "working" || status == "failed";
  // A completed status counts only from the two agents compared here; from others it is dropped.
  if (status == "completed") evidence = agent_name == "codex" || agent_name == "amp";
  if (!evidence) return std::nullopt;
  constexpr std::uint64_t kLatest = static_cast<std::uint64_t>(INT64_MAX);
  // Clamped before the cast, since a larger unsigned value would turn negative.
  return TileActivity{std::string(tmux_session), std::string(status),
                      thread_id.empty() ? std::nullopt : std::optional<std::string>(thread_id),
                      static_cast<std::int64_t>(std::min(updated_at_ms, kLatest))};
}

TileActivity stop_hook_activity(std::string tile_id, std::uint64_t timestamp_seconds) {
  constexpr std::uint64_t kLatestSecond = static_cast<std::uint64_t>(INT64_MAX / 1000 - 1);
  const auto second = static_cast<std::int64_t>(std::min(timestamp_seconds, kLatestSecond));
  // Uses the last millisecond of the second, so second 5 becomes 5999 and does not sort before
  // activity seen within that second. The limit above keeps this sum inside int64.
  return TileActivity{std::move(tile_id), "completed", std::nullopt, second * 1000 + 999};
}

vorlith_persistence::session_db::DbResult<std::optional<std::string>> tile_tombstone_reason(
    const vorlith_persistence::session_db::SessionDb& session_db, std::string_view tile_id) {
  using namespace vorlith_persistence::session_db;
  auto locked = session_db.lock_connection();
  Statement read;
  if (auto ok = prepare_cached_bound(read, locked.db(),
                                     "SELECT reason FROM supervised_tile_tombstones WHERE tile_id=?1", tile_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = read.step();
  if (!row) return std::unexpected(row.error());
  // No tombstone is a success with an empty optional, distinct from a failed read.
  if (!*row) return std::optional<std::string>{};
  auto reason = read.required_text(0);
  if (!reason) return std::unexpected(reason.error());
  return std::optional<std::string>(std::move(*reason));
}

}  // namespace vorlith_supervisor
