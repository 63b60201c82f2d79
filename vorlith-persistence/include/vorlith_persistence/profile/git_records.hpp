#pragma once
// Git repository records: the identity of a registered Git workspace (its
// working root, Git directory and common directory, with fingerprints of
// ".git" and "commondir"), taken at registration and checked again before
// every Git operation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/profile/grants.hpp"
#include "vorlith_persistence/profile/workspace_error.hpp"
#include "vorlith_persistence/unique_fd.hpp"

namespace vorlith_persistence::profile {

inline constexpr std::uint64_t kGitPointerFileLimit = 4096;
inline constexpr std::uint64_t kGitMetadataFileLimit = 262'144;

struct GitMetadataFile {
  std::string bytes;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
};

struct DirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The record with the folders it names, open. Without a repository only
// `granted_folder` is open and `relative_path` is absent.
struct GitRepositoryInspection {
  GitRepositoryRecord record;
  std::string inspected_path;
  std::optional<std::string> relative_path;
  UniqueFd granted_folder;
  UniqueFd git_dir;
  UniqueFd common_dir;
  UniqueFd working_root;
};

struct RegisteredGitWorkspace {
  std::string path;
  GitRepositoryRecord record;
  std::string workspace_id;  // 64 lower-case hexadecimal digits
  std::string internal_root;
  std::uint64_t anchor_device = 0;
  std::uint64_t anchor_inode = 0;
};

// A bounded read of one metadata file that refuses links and hard-linked
// files and checks the file did not change while it was read; nullopt when
// it does not exist.
WorkspaceResult<std::optional<GitMetadataFile>> read_git_metadata(int directory_fd, std::string_view name,
                                                                  std::uint64_t limit);
WorkspaceResult<std::optional<GitMetadataFile>> read_git_metadata_file(int directory_fd, std::string_view name);

WorkspaceResult<GitRepositoryInspection> inspect_git_repository(std::string_view path, std::uint64_t anchor_device,
                                                                std::uint64_t anchor_inode,
                                                                std::string_view internal_root);
// A fresh inspection, refused with UnsafeLink unless it matches the record.
WorkspaceResult<GitRepositoryInspection> recheck_git_repository(const RegisteredGitWorkspace& workspace);

RegisteredGitWorkspace git_workspace_id(std::string_view path, std::uint64_t anchor_device,
                                        std::uint64_t anchor_inode, GitRepositoryRecord record,
                                        std::string_view internal_root);
GitFileRecord git_file_record(const GitMetadataFile& file);

WorkspaceResult<DirectoryIdentity> directory_identity(std::string_view path);
WorkspaceResult<DirectoryIdentity> descriptor_directory_identity(int fd);
// At most 4,096 bytes, no control bytes, relative, plain names; may be empty.
WorkspaceResult<std::string> validate_relative_path(std::string_view text);
WorkspaceResult<std::string> parse_git_pointer(std::string_view bytes, std::string_view base);

inline constexpr std::string_view kWorkspaceNotGranted = "workspace_not_granted";

// The Git workspace grant of a requested path, re-inspected: every cause of
// failure collapses into the code "workspace_not_granted".
std::expected<RegisteredGitWorkspace, std::string_view> check_workspace_grant(
    const WorkspaceAuthoritySnapshot& authority, std::string_view path);

}  // namespace vorlith_persistence::profile
