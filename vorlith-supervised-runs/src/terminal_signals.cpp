#include "vorlith_supervised_runs/terminal_signals.hpp"

#include <fmt/format.h>

#include "vorlith_cli_agents/agent_watch.hpp"
#include "vorlith_supervisor/runs/branch_state.hpp"

namespace vorlith_supervised_runs {

using vorlith_persistence::session_db::DbResult;

namespace {

// A transcript whose agent answered and has nothing left pending.
bool finished(std::string_view state) { return state == "stopped" || state == "completed"; }

}  // namespace

DbResult<TerminalSignalOutcome> record_terminal_signal(const vorlith_persistence::session_db::SessionDb& db,
                                                       const vorlith_supervisor::TileActivity& activity,
                                                       std::string_view agent) {
  auto target = vorlith_supervisor::tile_branch_target(db, activity.tile_id);
  if (!target) return std::unexpected(std::move(target.error()));
  // No branch this could move: nothing to ask the pane about.
  if (!*target) return TerminalSignalOutcome{};
  const auto& branch = **target;
  if (activity.thread_id && branch.thread_id && *activity.thread_id != *branch.thread_id)
    return TerminalSignalOutcome{false, fmt::format("conversation {} is not the branch's conversation {}",
                                                    *activity.thread_id, *branch.thread_id)};
  // The pane is asked with no lock held: tmux, ps and lsof take their time.
  auto pane = vorlith_cli_agents::watcher::pane_agent_conversation(activity.tile_id, agent);
  if (!pane) return TerminalSignalOutcome{false, std::move(pane.error())};
  const auto& expected = activity.thread_id ? activity.thread_id : branch.thread_id;
  if (expected && pane->conversation != *expected)
    return TerminalSignalOutcome{false, fmt::format("{} in the pane of tile {} is in conversation {}, not {}", agent,
                                                    activity.tile_id, pane->conversation, *expected)};
  vorlith_supervisor::TileActivity applied = activity;
  if (!activity.thread_id) {
    // A signal of no conversation of its own (a Stop) is held to what the
    // pane's conversation shows: a finished turn, not an agent still at
    // work nor one that has done nothing yet. The branch learns which
    // conversation that was.
    if (!finished(pane->state))
      return TerminalSignalOutcome{false, fmt::format("conversation {} in the pane of tile {} shows no finished turn "
                                                      "(it is {})",
                                                      pane->conversation, activity.tile_id, pane->state)};
    applied.thread_id = pane->conversation;
  }
  auto changed = vorlith_supervisor::record_tile_activity(db, applied);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return TerminalSignalOutcome{*changed, std::nullopt};
}

}  // namespace vorlith_supervised_runs
