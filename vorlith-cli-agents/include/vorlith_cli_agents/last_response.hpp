#pragma once
// The most recent reply of an outside coding agent (Claude Code, Codex, Amp
// or OpenCode) working in a directory, found from the most exact evidence
// to the loosest: the agent process in a tmux session, a given process id,
// then transcripts matched by working directory, agent by agent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorlith_cli_agents/jsonl.hpp"

namespace vorlith_cli_agents {

// The reply of the agent in the tmux session `tmux_session`, else of the
// process `pid`, else of the newest transcript matched by `cwd` (Claude,
// Codex, Amp, then OpenCode; at most three transcripts read per agent);
// never empty. A Claude Code folder found only by the last segment of
// `cwd` answers only with a conversation it records having had in `cwd`. The only failure is "No agent response found for cwd: {}".
// Blocks for the tmux, ps and lsof runs and the directory walks.
std::expected<std::string, std::string> resolve_agent_last_response(std::string_view cwd,
                                                                    std::optional<std::uint32_t> pid,
                                                                    std::optional<std::string_view> tmux_session);

// What the host knows of the agent of a supervised branch working in its
// worktree: which agent it is (Other when that is not known), the
// conversation the watcher saw it have in its tile (named as the watcher
// names a transcript's conversation: Claude Code's session id, the end of
// a Codex rollout's name, an Amp thread's file stem), and the worktrees of
// the other branches of its run, whose conversations are never its own.
struct BranchAgent {
  jsonl::AgentKind kind = jsonl::AgentKind::Other;
  std::optional<std::string> conversation;
  std::vector<std::string> other_worktrees;
};

// The agent kind of a branch's recorded agent type ("claude", "codex",
// "amp", "opencode" and their long forms); Other for any other.
jsonl::AgentKind branch_agent_kind(std::string_view agent_type);

// The last reply of a branch's agent, read through that agent: its bound
// conversation first, then the agent in the tmux session or process `pid`
// when it is that agent, then a search of that agent's own store alone
// (every store, in the usual order, when the agent is not known). No
// conversation had in another branch's worktree is taken. Fails as
// resolve_agent_last_response does.
std::expected<std::string, std::string> resolve_branch_last_response(std::string_view cwd,
                                                                     std::optional<std::uint32_t> pid,
                                                                     std::optional<std::string_view> tmux_session,
                                                                     const BranchAgent& agent);

// The first non-empty reply of the readers that suit `kind` (every reader,
// in turn, for Other).
std::optional<std::string> read_agent_reply_by_pid(std::uint32_t pid, jsonl::AgentKind kind);

// The reply in the transcript the process writes; none when the transcript
// cannot be found or read or holds no reply.
std::optional<std::string> read_claude_reply_by_pid(std::uint32_t pid);
std::optional<std::string> read_codex_reply_by_pid(std::uint32_t pid);
std::optional<std::string> read_amp_reply_by_pid(std::uint32_t pid);

// Appends every file below `dir` whose extension is exactly "jsonl", depth
// first in listing order, links to directories followed. A directory
// reached again (a link cycle) is not entered twice.
void collect_jsonl_files(const std::string& dir, std::vector<std::string>& out);

// The directory of an Amp thread: env.initial.trees[0].uri after its
// "file://"; none when any step is missing or of another kind.
std::optional<std::string> amp_thread_tree_uri(const nlohmann::json& thread);

}  // namespace vorlith_cli_agents
