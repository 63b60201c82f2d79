#pragma once
// The workspace operations the front end asks for by absolute path:
// registering save targets, dropped paths and Git workspaces, listing a
// granted folder, reading and saving text, and the per-profile demo
// project. Each starts by checking that the authority holds the profile's
// runtime lock and reaches user files only through anchored descriptors.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/profile/git_records.hpp"
#include "vorlith_persistence/profile/grants.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"

namespace vorlith_persistence::profile {

inline constexpr std::uint64_t kWorkspaceTextReadLimit = 262'144;
inline constexpr std::uint64_t kWorkspaceBinaryReadLimit = 1'048'576;
inline constexpr std::size_t kWorkspaceSavedTextLimit = 262'144;

// Grants a file path the user chose to save to; the file need not exist.
// Only such a grant lets `save_workspace_text_file` write the path.
WorkspaceResult<GrantedPath> register_save_target(WorkspaceAuthority& authority, const RuntimeLock& lock,
                                                  std::string_view path);

// Grants a dropped folder or regular file; a link is refused, not followed.
WorkspaceResult<GrantedPath> register_dropped_path(WorkspaceAuthority& authority, const RuntimeLock& lock,
                                                   std::string_view path);

// Adds a git_mutation grant for a folder that already holds a
// directory_read grant of its canonical path, with the repository record
// taken now (a folder outside any repository is accepted).
WorkspaceResult<RegisteredGitWorkspace> register_git_workspace(WorkspaceAuthority& authority, const RuntimeLock& lock,
                                                               std::string_view path);

// The entries of a folder under a directory_read grant, sorted, with
// `path` as the base of the entry paths. Links are left out; a listing
// above the budget fails with FileTooLarge.
WorkspaceResult<std::vector<GrantedDirectoryEntry>> list_workspace_directory(AuthorityView authority,
                                                                             const RuntimeLock& lock,
                                                                             std::string_view path);

// A granted file of at most 262,144 bytes that must be UTF-8.
WorkspaceResult<std::string> read_workspace_text_file(AuthorityView authority, const RuntimeLock& lock,
                                                      std::string_view path);

// Replaces the file of a file_write grant whose path equals `path`; a path
// that is merely under a granted folder is NotGranted.
WorkspaceResult<void> save_workspace_text_file(AuthorityView authority, const RuntimeLock& lock, std::string_view path,
                                               std::string_view contents);

// "vorlith-demo-workspace-" and the first 8 bytes of the SHA-256 of the
// profile root's bytes in hexadecimal: one demo folder per profile.
std::string demo_workspace_name(const std::filesystem::path& profile_root);

// Creates or refreshes the profile's demo project in the temporary folder
// (TMPDIR when set, else /tmp) and grants it; the granted path.
WorkspaceResult<GrantedPath> ensure_demo_workspace(WorkspaceAuthority& authority, const RuntimeLock& lock);

}  // namespace vorlith_persistence::profile
