#pragma once
// The copy of a project that a cloud terminal's sandbox receives: the files
// worth sending (git's tracked and untracked-not-ignored files, else a walk
// of the directory), bounded per file and in total so the whole archive fits
// one upload, packed by tar into gzip bytes held in memory.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlith_cloud_sandbox::cloud_pty {

// A file above this is never sent.
inline constexpr std::uint64_t kUploadFileLimit = 8ull * 1024 * 1024;
// The sizes of the files sent never add up to more than this.
inline constexpr std::uint64_t kUploadTotalLimit = 64ull * 1024 * 1024;

// Build and dependency directories (and files of the same names), never sent.
bool is_excluded_upload_dir(std::string_view name);

// The relative paths ("/"-joined) that would be packed, sorted in byte order
// without repeats. Blocking.
std::vector<std::string> workspace_upload_list(const std::string& project_dir);

// The gzip tar of the upload list; none when there is nothing to send; or
// "write tar manifest failed: {}", "tar spawn failed: {}",
// "tar archive creation failed: {}", "read tar archive failed: {}".
// Blocking (runs git and tar): never call it on an asynchronous worker.
std::expected<std::optional<std::string>, std::string> build_workspace_upload_archive(const std::string& project_dir);

}  // namespace vorlith_cloud_sandbox::cloud_pty
