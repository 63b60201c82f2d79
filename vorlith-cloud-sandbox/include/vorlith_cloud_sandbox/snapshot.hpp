#pragma once
// A repository as a cloud sandbox receives it: the tree of HEAD as a base64
// gzip tar archive, and the working tree's changes (staged, unstaged and
// untracked, binary files included) as a binary git patch taken through a
// private copy of the index, so the user's own index is never written.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vorlith_cloud_sandbox::e2b_burst {

struct RepositorySnapshot {
  std::string archive;  // standard base64, padded
  std::optional<std::string> patch;  // none for a clean tree or a failed diff
};

// The largest archive, in gzip bytes, a cloud burst may carry.
inline constexpr std::size_t kSnapshotArchiveCap = 6 * 1024 * 1024;

// Blocking: runs git up to four times in `repository`. Its temporary files
// live in a private directory under the temporary directory and are gone
// when it returns.
std::expected<RepositorySnapshot, std::string> snapshot_repository_for_cloud(const std::filesystem::path& repository);

namespace test_seams {
// Replaces the archive cap, so a test can put it at an archive's exact size.
void set_snapshot_archive_cap(std::size_t bytes);
void reset_snapshot_archive_cap();
}  // namespace test_seams

}  // namespace vorlith_cloud_sandbox::e2b_burst
