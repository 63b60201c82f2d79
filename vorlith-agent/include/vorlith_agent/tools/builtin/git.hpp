#pragma once
// The git tools: get_diff and the rendering of get_git_status (Read tools),
// and git_commit, git_push, git_pull and git_create_branch. They run the
// user's own git from PATH in the directory the model names.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_providers/types.hpp"
#include "vorlith_agent/tools/result.hpp"

namespace vorlith_git {
struct RepositorySummary;
}

namespace vorlith_agent::tools::builtin::git {

inline constexpr std::size_t kMaxDiffChars = 10'000;

// "git diff HEAD [-- file]" in `path`, cut to 10,000 characters with a note
// of the whole length. Only a failure to start git is an error.
ToolResult get_diff(std::string_view path, std::optional<std::string_view> file, std::string call_id);

// Pretty {"is_repo","branch","changed_count","has_staged","insertions","deletions"}.
std::string format_status(const vorlith_git::RepositorySummary& summary);

// Pretty {"success","message"}.
std::string result_json(bool success, std::string_view message);

// git_commit, git_push, git_pull and git_create_branch. `cancel` (may be
// null, must outlive the call) kills git's group when it is set.
ToolResult execute(const vorlith_providers::ToolCall& call, const std::atomic<bool>* cancel);

}  // namespace vorlith_agent::tools::builtin::git
