#pragma once
// Granted file access and publishing: reads through anchored descriptors
// with an inspect / read / re-inspect check, the project rule-file search,
// atomic publishing into a granted folder, and alias resolution.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/profile/grants.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"

namespace vorlith_persistence::profile {

inline constexpr std::uint64_t kRuleFileReadLimit = 131'072;
inline constexpr std::size_t kRuleFileContentChars = 32'768;
inline constexpr std::size_t kRuleFileSummaryChars = 200;
inline constexpr std::size_t kRuleFileLevels = 65;
inline constexpr std::size_t kMaxAliasCandidates = 128;

struct ProjectRuleFile {
  std::string file_name;  // "CLAUDE.md" or "AGENTS.md"
  std::string path;
  std::string content;
  std::string summary;
};

WorkspaceResult<UniqueFd> open_granted_file(int directory_fd, std::string_view name);
WorkspaceResult<std::string> read_granted_file(int directory_fd, std::string_view name, std::uint64_t limit);
WorkspaceResult<std::string> read_file_under_grant(std::string_view grant_path, std::string_view relative,
                                                   std::uint64_t anchor_device, std::uint64_t anchor_inode,
                                                   std::uint64_t limit);
WorkspaceResult<std::string> read_granted_text_file(const GrantedRoot& root, std::string_view relative,
                                                    std::uint64_t limit);
// The front end's read of an absolute path: an exact file_read grant first,
// else the covering directory_read grant.
WorkspaceResult<std::string> read_workspace_file(AuthorityView authority, const RuntimeLock& lock,
                                                 std::string_view path, std::uint64_t limit);

// Searches "CLAUDE.md" / "AGENTS.md" from `start` up to the root, nearest
// first, in the order the agent ("claude" or "codex") prefers.
WorkspaceResult<std::optional<ProjectRuleFile>> read_project_rule_files(
    const GrantedRoot& root, std::string_view start, std::string_view agent,
    std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancelled);

// Replaces `name` in the recorded folder through an exclusive temporary, a
// full sync and a rename. A replaced regular file keeps its permission bits.
WorkspaceResult<void> publish_workspace_file(std::string_view folder, std::string_view name,
                                             std::uint64_t anchor_device, std::uint64_t anchor_inode,
                                             std::string_view contents);
WorkspaceResult<void> publish_into_directory(std::string_view root, std::string_view folder, std::string_view name,
                                             std::string_view contents);

// The candidates (unchanged, in order, duplicates kept) that name the same
// file as the granted `path`.
WorkspaceResult<std::vector<std::string>> resolve_granted_file(AuthorityView authority, const RuntimeLock& lock,
                                                               std::string_view path,
                                                               const std::vector<std::string>& candidates);

const GrantRecord* find_exact_directory_grant(std::span<const GrantRecord> grants, std::string_view path);

}  // namespace vorlith_persistence::profile
