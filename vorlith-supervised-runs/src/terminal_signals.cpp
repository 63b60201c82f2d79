/*
 * Decides whether an agent's report that its turn ended may move the branch its tile belongs to,
 * by holding the report against the conversation found in the tile's pane. record_terminal_signal
 * settles one report and writes it through record_tile_activity, keeping a database error apart
 * from a refusal with its reason. record_claude_stops sends a batch of Stops through it and puts
 * those refused as Unfinished into PendingClaudeStops, where the next call picks them up again
 * until their time is over. The pending list has its own mutex, which is not held while a signal
 * is examined.
 */
#include "vorlith_supervised_runs/terminal_signals.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/build_deadline.hpp"
#include "vorlith_cli_agents/agent_watch.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_supervisor/runs/branch_state.hpp"

namespace vorlith_supervised_runs {

using vorlith_persistence::session_db::DbResult;

namespace {

constexpr std::string_view kTarget = "vorlith_supervised_runs::terminal_signals";

// A transcript whose agent answered and has nothing left pending.
bool finished(std::string_view state) { return state == "stopped" || state == "completed"; }

TerminalSignalOutcome refused(SignalRefusal::Kind kind, std::string reason) {
  return TerminalSignalOutcome{false, SignalRefusal{kind, std::move(reason)}};
}

}  // namespace

DbResult<TerminalSignalOutcome> record_terminal_signal(const vorlith_persistence::session_db::SessionDb& db,
                                                       const vorlith_supervisor::TileActivity& activity,
                                                       std::string_view agent) {
  using Kind = SignalRefusal::Kind;
  // Two layers come back: the outer one carries a database error, the inner one is empty when the
  // tile leads to no branch. `branch` below refers into this value.
  auto target = vorlith_supervisor::tile_branch_target(db, activity.tile_id);
  if (!target) return std::unexpected(std::move(target.error()));
  // No branch this could move: nothing to ask the pane about.
  if (!*target) return TerminalSignalOutcome{};
  const auto& branch = **target;
  // Compared only when both ids are known; a missing one is left to the pane check below.
  if (activity.thread_id && branch.thread_id && *activity.thread_id != *branch.thread_id)
    return refused(Kind::NotVouched, fmt::format("conversation {} is not the branch's conversation {}",
                                                 *activity.thread_id, *branch.thread_id));
  // The pane is asked with no lock held: tmux, ps and lsof take their time.
  auto pane = vorlith_cli_agents::watcher::pane_agent_conversation(activity.tile_id, agent);
  if (!pane) return refused(Kind::NotVouched, std::move(pane.error()));
  // If both ids exist they are equal by now. With neither, whichever conversation the pane shows
  // is accepted.
  const auto& expected = activity.thread_id ? activity.thread_id : branch.thread_id;
  if (expected && pane->conversation != *expected)
    return refused(Kind::NotVouched, fmt::format("{} in the pane of tile {} is in conversation {}, not {}", agent,
                                                 activity.tile_id, pane->conversation, *expected));
  // With a launch at 5000, a finished turn begun at 4999, or no finished turn at all, is refused;
  // one begun at 5000 passes.
  if (agent == "codex" && activity.status == "completed" &&
      !(pane->finished_turn_started_ms && *pane->finished_turn_started_ms >= branch.launched_at))
    return refused(Kind::NotVouched,
                   fmt::format("conversation {} in the pane of tile {} closes no turn begun after the branch's launch",
                               pane->conversation, activity.tile_id));
  vorlith_supervisor::TileActivity applied = activity;
  if (!activity.thread_id) {
    // A signal of no conversation of its own (a Stop) is held to what the
    // pane's conversation shows: a finished turn, not an agent still at
    // work nor one that has done nothing yet. The branch learns which
    // conversation that was.
    if (!finished(pane->state))
      return refused(Kind::Unfinished, fmt::format("conversation {} in the pane of tile {} shows no finished turn "
                                                   "(it is {})",
                                                   pane->conversation, activity.tile_id, pane->state));
    applied.thread_id = pane->conversation;
  }
  auto changed = vorlith_supervisor::record_tile_activity(db, applied);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return TerminalSignalOutcome{*changed, std::nullopt};
}

std::vector<PendingClaudeStops::Entry> PendingClaudeStops::take() {
  std::lock_guard lock(mutex_);
  // Swapped out under a single lock, so an entry kept at the same moment is either returned here
  // or waits for the next take.
  return std::exchange(entries_, {});
}

// Holds at most one entry per tile. A newer one replaces the tile's old entry together with its
// deadline, even when the list is full; the limit only turns away tiles not yet listed.
bool PendingClaudeStops::keep(Entry entry) {
  std::lock_guard lock(mutex_);
  auto same = std::ranges::find_if(entries_, [&](const Entry& e) { return e.stop.tile_id == entry.stop.tile_id; });
  if (same != entries_.end()) {
    *same = std::move(entry);
    return true;
  }
  if (entries_.size() >= kPendingStopLimit) return false;
  entries_.push_back(std::move(entry));
  return true;
}

std::size_t PendingClaudeStops::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void record_claude_stops(const vorlith_persistence::session_db::SessionDb& db, PendingClaudeStops& pending,
                         std::vector<vorlith_supervisor::TileActivity> stops,
                         PendingClaudeStops::Clock::time_point now) {
  // Test builds look again for longer unless told otherwise, as a loaded
  // machine writes the turn's last records later.
  const auto window = vorlith_platform::build_deadline(kStopRecheckWindow, "VORLITH_TEST_STOP_RECHECK_MS");
  std::vector<PendingClaudeStops::Entry> due;
  // The list is emptied first, so an entry stays pending only if the loop below keeps it again. A
  // fresh Stop of the same tile displaces the kept one and starts a new window.
  for (auto& kept : pending.take()) {
    const bool superseded = std::ranges::any_of(stops, [&](const auto& s) { return s.tile_id == kept.stop.tile_id; });
    if (!superseded) due.push_back(std::move(kept));
  }
  // Entries before this index come from earlier calls and hold on to the deadline they were first
  // given.
  const std::size_t earlier = due.size();
  for (auto& stop : stops) due.push_back({std::move(stop), now + window});

  for (std::size_t i = 0; i < due.size(); ++i) {
    // A copy, because the entry is moved into the pending list before the last messages name the
    // tile.
    const std::string tile = due[i].stop.tile_id;
    auto recorded = record_terminal_signal(db, due[i].stop, "claude");
    if (!recorded) {
      vorlith_core::log::warn(kTarget, "Claude stop of tile {} not recorded: {}", tile, recorded.error().display());
      continue;
    }
    if (!recorded->refused) continue;
    const SignalRefusal& why = *recorded->refused;
    // Waiting can only help an unfinished turn; other refusals are final at once.
    if (why.kind != SignalRefusal::Kind::Unfinished) {
      vorlith_core::log::warn(kTarget, "Claude stop of tile {} refused: {}", tile, why.reason);
      continue;
    }
    // With a window of 2000 ms, a Stop first read at 10000 is kept at 11999 and given up at 12000.
    if (now >= due[i].until) {
      vorlith_core::log::warn(kTarget, "Claude stop of tile {} refused: {}, looked at for {} ms", tile, why.reason,
                              window.count());
      continue;
    }
    if (!pending.keep(std::move(due[i]))) {
      vorlith_core::log::warn(kTarget, "Claude stop of tile {} refused: {}, and {} other stops are already waiting",
                              tile, why.reason, kPendingStopLimit);
      continue;
    }
    // Said once, when the Stop is first read.
    if (i >= earlier)
      vorlith_core::log::info(kTarget, "Claude stop of tile {} is looked at again for {} ms: {}", tile, window.count(),
                              why.reason);
  }
}

}  // namespace vorlith_supervised_runs
