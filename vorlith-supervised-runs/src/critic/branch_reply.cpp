/*
 * Finds an agent's last answer, tying the search to one branch of a recorded run where it can.
 * read_agent_last_response looks up the branch by tile or directory; on a match, read_branch_reply
 * gives the resolver that branch's agent kind, conversation and sibling worktrees. With no
 * database, no match or a failed lookup, the resolver runs without branch details. The database
 * lock covers the two lookups and is released before any reply is read.
 */
#include "vorlith_supervised_runs/critic/branch_reply.hpp"

#include <algorithm>

#include "vorlith_cli_agents/last_response.hpp"
#include "vorlith_core/log.hpp"

namespace vorlith_supervised_runs {

namespace {

constexpr std::string_view kTarget = "vorlith_agent";

using vorlith_supervisor::BranchAgentRecord;

// The run's forks and the one the tile (else the worktree) is, when the
// database names a branch there. A database failure reads as no branch:
// the plain search still answers.
struct BranchOfTile {
  std::vector<BranchAgentRecord> run;
  std::size_t index = 0;
};

std::optional<BranchOfTile> branch_of(const vorlith_persistence::session_db::SessionDb& db, std::string_view cwd,
                                      std::optional<std::string_view> tmux_session) {
  std::vector<BranchAgentRecord> forks;
  {
    auto locked = db.lock_connection();
    auto run = vorlith_supervisor::run_of_branch(locked.db(), tmux_session, cwd);
    if (!run) {
      vorlith_core::log::warn(kTarget, "[agent] Branch lookup failed: {}", run.error().display());
      return std::nullopt;
    }
    if (!*run) return std::nullopt;
    auto read = vorlith_supervisor::run_branch_agents(locked.db(), **run);
    if (!read) {
      vorlith_core::log::warn(kTarget, "[agent] Branch lookup failed: {}", read.error().display());
      return std::nullopt;
    }
    forks = std::move(*read);
  }
  // A given tile id decides alone: if no fork has it, the result is no branch, even when `cwd`
  // matches one.
  auto found = tmux_session ? std::ranges::find(forks, *tmux_session, &BranchAgentRecord::tile_id)
                            : std::ranges::find(forks, cwd, &BranchAgentRecord::cwd);
  if (found == forks.end()) return std::nullopt;
  // Taken before the move below, while `forks` still owns the elements `found` points into.
  const auto index = static_cast<std::size_t>(found - forks.begin());
  return BranchOfTile{std::move(forks), index};
}

}  // namespace

std::expected<std::string, std::string> read_branch_reply(std::span<const BranchAgentRecord> run,
                                                          const BranchAgentRecord& branch, std::string_view cwd,
                                                          std::optional<std::uint32_t> pid,
                                                          std::optional<std::string_view> tmux_session) {
  vorlith_cli_agents::BranchAgent agent;
  agent.kind = vorlith_cli_agents::branch_agent_kind(branch.agent_type);
  agent.conversation = branch.conversation;
  // A sibling that shares this branch's directory is left out, so `cwd` is not listed as a
  // worktree of another branch.
  for (const auto& other : run)
    if (other.fork_id != branch.fork_id && !other.cwd.empty() && other.cwd != cwd)
      agent.other_worktrees.push_back(other.cwd);
  return vorlith_cli_agents::resolve_branch_last_response(cwd, pid, tmux_session, agent);
}

std::expected<std::string, std::string> read_agent_last_response(const vorlith_persistence::session_db::SessionDb* db,
                                                                 std::string_view cwd,
                                                                 std::optional<std::uint32_t> pid,
                                                                 std::optional<std::string_view> tmux_session) {
  if (db) {
    if (auto branch = branch_of(*db, cwd, tmux_session)) {
      // The fork's recorded directory wins over the caller's `cwd`, which serves when the record
      // has none. `fork` points into `branch->run`, so `branch` has to outlive the call.
      const BranchAgentRecord& fork = branch->run[branch->index];
      return read_branch_reply(branch->run, fork, fork.cwd.empty() ? cwd : std::string_view(fork.cwd), pid,
                               tmux_session);
    }
  }
  return vorlith_cli_agents::resolve_agent_last_response(cwd, pid, tmux_session);
}

}  // namespace vorlith_supervised_runs
