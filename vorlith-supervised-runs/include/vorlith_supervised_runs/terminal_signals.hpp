#pragma once
// What an outside agent in a terminal tile signals about the supervised
// branch running there: a watcher's reading of its transcript, or a Claude
// Code Stop. Each names its tile by something anyone on the machine can
// write (a transcript's directory, a notification file), so a signal moves
// the tile's branch only while the tile's own pane runs that agent in the
// branch's conversation.
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/commands/tile_activity.hpp"

namespace vorlith_supervised_runs {

struct TerminalSignalOutcome {
  // The branch's state changed.
  bool changed = false;
  // Why the tile's pane does not vouch for the signal; none when it was
  // applied or there was no branch it could move.
  std::optional<std::string> refused;
};

// Applies `activity`, a signal from `agent` ("claude", "codex" or "amp"),
// to the branch of its tile, when the agent in the tile's pane is in the
// activity's conversation, or the one recorded on the branch. A signal that
// names no conversation (a Stop) holds only while the pane's conversation
// shows a finished turn.
vorlith_persistence::session_db::DbResult<TerminalSignalOutcome> record_terminal_signal(
    const vorlith_persistence::session_db::SessionDb& db, const vorlith_supervisor::TileActivity& activity,
    std::string_view agent);

}  // namespace vorlith_supervised_runs
