#pragma once
// The most recent reply of an outside coding agent (Claude Code, Codex, Amp
// or OpenCode) working in a directory, found from the most exact evidence
// to the loosest: the agent process in a tmux session, a given process id,
// then transcripts matched by working directory, agent by agent.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorlith_agent {

// Appends every file below `dir` whose extension is exactly "jsonl", depth
// first in listing order, links to directories followed. A directory
// reached again (a link cycle) is not entered twice.
void collect_jsonl_files(const std::string& dir, std::vector<std::string>& out);

// The directory of an Amp thread: env.initial.trees[0].uri after its
// "file://"; none when any step is missing or of another kind.
std::optional<std::string> amp_thread_tree_uri(const nlohmann::json& thread);

}  // namespace vorlith_agent
