#pragma once
// What an outside agent in a terminal tile signals about the supervised
// branch running there: a watcher's reading of its transcript, or a Claude
// Code Stop. Each names its tile by something anyone on the machine can
// write (a transcript's directory, a notification file), so a signal moves
// the tile's branch only while the tile's own pane runs that agent in the
// branch's conversation.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/commands/tile_activity.hpp"

namespace vorlith_supervised_runs {

// Why the tile's pane does not vouch for a signal.
struct SignalRefusal {
  enum class Kind : std::uint8_t {
    // The pane runs another agent or conversation, or shows nothing the
    // signal could be: the signal never holds.
    NotVouched,
    // A Stop whose conversation does not show a finished turn yet: it
    // may, once the agent's last records are written.
    Unfinished,
  };
  Kind kind = Kind::NotVouched;
  std::string reason;
};

struct TerminalSignalOutcome {
  // The branch's state changed.
  bool changed = false;
  // None when it was applied or there was no branch it could move.
  std::optional<SignalRefusal> refused;
};

// Applies `activity`, a signal from `agent` ("claude", "codex" or "amp"),
// to the branch of its tile, when the agent in the tile's pane is in the
// activity's conversation, or the one recorded on the branch. A signal that
// names no conversation (a Stop) holds only while the pane's conversation
// shows a finished turn. A Codex turn's completion holds only when it
// closes a turn that began in the same transcript after the branch's
// launch: a completion line appended to the branch's open transcript by
// anything else closes no turn of its agent.
vorlith_persistence::session_db::DbResult<TerminalSignalOutcome> record_terminal_signal(
    const vorlith_persistence::session_db::SessionDb& db, const vorlith_supervisor::TileActivity& activity,
    std::string_view agent);

// Claude Code runs its Stop hook as the turn ends and may write the turn's
// last records to its transcript a moment later, so a Stop read in between
// finds the conversation still at work. Such a Stop is kept and looked at
// again by later notification scans until kStopRecheckWindow has passed
// since it was read; then it is refused for good. One Stop is kept per
// tile (a newer one replaces it), at most kPendingStopLimit in all.
inline constexpr std::chrono::seconds kStopRecheckWindow{30};
inline constexpr std::size_t kPendingStopLimit = 128;

class PendingClaudeStops {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    vorlith_supervisor::TileActivity stop;
    // Looked at again until then.
    Clock::time_point until;
  };

  // Takes every kept Stop out; the caller puts back what is still pending.
  std::vector<Entry> take();
  // Keeps `entry` in place of a kept Stop of its tile; false when
  // kPendingStopLimit other tiles already have one.
  bool keep(Entry entry);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Records the Stops a notification scan read at `now`, after looking again
// at the Stops kept earlier (a Stop of a tile that stopped again is
// superseded by the newer one). Every refusal for good and every failure to
// record is logged with its reason.
void record_claude_stops(const vorlith_persistence::session_db::SessionDb& db, PendingClaudeStops& pending,
                         std::vector<vorlith_supervisor::TileActivity> stops, PendingClaudeStops::Clock::time_point now);

}  // namespace vorlith_supervised_runs
