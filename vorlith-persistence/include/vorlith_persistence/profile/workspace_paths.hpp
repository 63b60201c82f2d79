#pragma once
// Workspace paths, grants and directory access. A user's folder is never
// opened by its full path: the grant's anchor folder is opened and checked
// against the device and inode recorded in the grant, and the walk goes on
// from that descriptor one plain name at a time, refusing links.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/profile/grants.hpp"
#include "vorlith_persistence/profile/workspace_error.hpp"
#include "vorlith_persistence/unique_fd.hpp"

namespace vorlith_persistence::profile {

inline constexpr std::size_t kMaxWorkspacePathBytes = 4096;
inline constexpr std::size_t kMaxListingNames = 4096;
inline constexpr std::uint64_t kListingBudget = 524'288;

// Names that a listing always leaves out.
inline constexpr std::array<std::string_view, 10> kListingExcludedNames{
    ".git", "dist", ".svn", "node_modules", ".DS_Store", "target", ".cache", ".turbo", ".next", "__pycache__"};

struct GrantedDirectoryEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool is_hidden = false;
  bool operator==(const GrantedDirectoryEntry&) const = default;
};

// A granted workspace root as other subsystems hand it to the readers: built
// from a directory_read grant, kept for one request.
struct GrantedRoot {
  std::string grant_path;          // the grant's path, which is its anchor
  std::string root_relative_path;  // the root below the grant; empty for the grant itself
  std::string root_path;           // absolute; only for display paths
  std::uint64_t anchor_device = 0;
  std::uint64_t anchor_inode = 0;
};

struct GrantedPath {
  std::string path;
  bool is_dir = false;
};

struct CoveringGrant {
  const GrantRecord* grant = nullptr;
  std::string remaining;  // below the grant, no leading "/"; empty when equal
};

// Absolute, 1 to 4,096 bytes, no control bytes, the root then plain names
// (at least one). Returned unchanged, not normalised.
WorkspaceResult<std::string> validate_workspace_path(std::string_view text);
// The same for a path given as bytes, which must be UTF-8.
WorkspaceResult<std::string> validate_workspace_path_bytes(std::string_view bytes);

struct ParentAndName {
  std::string parent;
  std::string name;
};
WorkspaceResult<ParentAndName> split_parent_and_name(std::string_view path);

// PrivateState when `path` lies inside the internal root or contains it.
WorkspaceResult<void> check_private_state(std::string_view path, std::string_view internal_root);

// The folder's path resolved through the file system; the final component
// must not be a link.
WorkspaceResult<std::string> resolve_directory(std::string_view path);

WorkspaceResult<GrantedPath> grant_directory(WorkspaceAuthority& authority, const RuntimeLock& lock, std::string_view path);
WorkspaceResult<GrantedPath> grant_opened_file(WorkspaceAuthority& authority, const RuntimeLock& lock,
                                               std::string_view path);
WorkspaceResult<GrantedPath> register_workspace_path(WorkspaceAuthority& authority, const RuntimeLock& lock,
                                                     std::string_view path, bool is_folder);

// The longest directory_read grant that is a component-wise prefix of path.
WorkspaceResult<CoveringGrant> find_covering_grant(std::span<const GrantRecord> grants, std::string_view path);

WorkspaceResult<UniqueFd> open_grant_anchor(std::string_view anchor_path, std::uint64_t device, std::uint64_t inode);
WorkspaceResult<UniqueFd> open_granted_directory(std::string_view anchor_path, std::string_view relative,
                                                 std::uint64_t device, std::uint64_t inode);
WorkspaceResult<UniqueFd> open_child_directory(int directory_fd, std::string_view name);

// Entries in the order the directory gives them; `directory_fd` stays open.
WorkspaceResult<std::vector<GrantedDirectoryEntry>> list_granted_directory(int directory_fd,
                                                                           std::string_view display_base,
                                                                           bool refuse_links);
// Folders first, then by full Unicode lowercase of the name, then by name.
void sort_directory_entries(std::vector<GrantedDirectoryEntry>& entries);
// FileTooLarge when 2 + the sum of (name + path + 64) bytes exceeds the budget.
WorkspaceResult<void> check_listing_budget(const std::vector<GrantedDirectoryEntry>& entries);

// Sorted for display (sort_directory_entries) unless `display_order` is
// false: a caller that orders the entries its own way need not pay for
// case-folding every name.
WorkspaceResult<std::vector<GrantedDirectoryEntry>> list_granted_root_directory(const GrantedRoot& root,
                                                                                std::string_view relative,
                                                                                bool display_order = true);

}  // namespace vorlith_persistence::profile
