#include "vorlith_supervised_runs/terminal_signals.hpp"

#include <fmt/format.h>

#include "vorlith_cli_agents/agent_watch.hpp"
#include "vorlith_supervisor/runs/branch_state.hpp"

namespace vorlith_supervised_runs {

using vorlith_persistence::session_db::DbResult;

namespace {

// The states in which a transcript's agent is not at work.
bool finished(std::string_view state) {
  return state == "idle" || state == "stopped" || state == "completed" || state == "failed";
}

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
  const auto& conversation = activity.thread_id ? activity.thread_id : branch.thread_id;
  if (!conversation) return TerminalSignalOutcome{false, std::string("no conversation of the branch was seen yet")};
  // The pane is asked with no lock held: tmux, ps and lsof take their time.
  auto state = vorlith_cli_agents::watcher::confirm_pane_agent(activity.tile_id, agent, *conversation);
  if (!state) return TerminalSignalOutcome{false, std::move(state.error())};
  // A signal without a conversation of its own (a Stop) is also held to
  // what that conversation shows: an agent still at work has not stopped.
  if (!activity.thread_id && !finished(*state))
    return TerminalSignalOutcome{false, fmt::format("conversation {} is still {}", *conversation, *state)};
  auto changed = vorlith_supervisor::record_tile_activity(db, activity);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return TerminalSignalOutcome{*changed, std::nullopt};
}

}  // namespace vorlith_supervised_runs
