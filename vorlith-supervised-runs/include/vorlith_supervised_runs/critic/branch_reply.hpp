#pragma once
// The last reply of an outside coding agent in a terminal, as the critic,
// the host's read_agent_last_response and the agent's read_agent_output all
// read it: a supervised branch's through its own agent (the conversation
// the watcher bound to its tile, then that agent's own store, never
// another branch's worktree), any other terminal's by the usual search.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/runs/ensemble_critic.hpp"

namespace vorlith_supervised_runs {

// The reply of `branch`'s agent working in `cwd`, one of the forks `run`
// lists (the run's every fork, whose worktrees are the others'); the tmux
// session and process id as the plain search takes them. Fails with "No
// agent response found for cwd: {}".
std::expected<std::string, std::string> read_branch_reply(std::span<const vorlith_supervisor::BranchAgentRecord> run,
                                                          const vorlith_supervisor::BranchAgentRecord& branch,
                                                          std::string_view cwd, std::optional<std::uint32_t> pid,
                                                          std::optional<std::string_view> tmux_session);

// The reply of the agent in the tmux session `tmux_session` (a tile id),
// else of the process `pid`, else found by `cwd`: the tile's branch (with
// no tile named, the branch whose worktree `cwd` is) read as
// read_branch_reply reads it when `db` names one, otherwise the plain
// search. `db` may be null. Blocks for the database, tmux, ps, lsof and
// the directory walks.
std::expected<std::string, std::string> read_agent_last_response(const vorlith_persistence::session_db::SessionDb* db,
                                                                 std::string_view cwd,
                                                                 std::optional<std::uint32_t> pid,
                                                                 std::optional<std::string_view> tmux_session);

}  // namespace vorlith_supervised_runs
