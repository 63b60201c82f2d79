#pragma once
// What a watcher saw a branch's agent do, reported by the tile the branch
// runs in: applied to the tile's fork as execution evidence, unless the
// native execution service drives that fork, which is then its one reporter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// What an agent watcher event says about the branch running on its tile;
// none when it is no evidence of that branch's state. Only an event bound
// exactly to one tile, of the agent's own conversation (not a workflow
// subagent's), counts. What counts as finished, per agent:
// - Claude Code: only its Stop hook (`stop_hook_activity`). A transcript
//   whose last record is an assistant message without a pending tool use
//   ("stopped") is also what every text block in the middle of a turn
//   looks like, so it moves nothing.
// - Codex: the transcript's task_complete or turn_complete ("completed");
//   a bare response message ("stopped") moves nothing.
// - Amp: a completed thread ("completed").
// Working and failed are taken as they come; idle moves nothing.
std::optional<TileActivity> watcher_branch_activity(std::string_view tmux_session, std::string_view agent_name,
                                                    std::string_view status, std::string_view thread_id,
                                                    std::uint64_t updated_at_ms, bool exact_binding,
                                                    bool workflow_subagent);

// A Claude Code Stop hook notification of the tile, stamped in whole
// seconds: the agent finished its turn. It is dated at the end of its
// second, which no transcript write made before the stop is later than.
TileActivity stop_hook_activity(std::string tile_id, std::uint64_t timestamp_seconds);

// The reason the tile's terminal was fenced when its branch attempt was
// stopped; none when it never was. A fenced tile gets no new terminal.
vorlith_persistence::session_db::DbResult<std::optional<std::string>> tile_tombstone_reason(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view tile_id);

}  // namespace vorlith_supervisor
