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
// never empty. The only failure is "No agent response found for cwd: {}".
// Blocks for the tmux, ps and lsof runs and the directory walks.
std::expected<std::string, std::string> resolve_agent_last_response(std::string_view cwd,
                                                                    std::optional<std::uint32_t> pid,
                                                                    std::optional<std::string_view> tmux_session);

// The reply in the Claude Code conversation `session_id` (a transcript
// name's stem: 1 to 128 ASCII letters, digits, "-" and "_") had in `cwd`,
// read from the project folder Claude Code keeps for `cwd`; none when the
// id is no such stem, or the transcript is missing or holds no reply.
std::optional<std::string> read_claude_session_reply(std::string_view cwd, std::string_view session_id);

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
