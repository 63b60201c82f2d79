#pragma once
// Descriptor-based lookups behind the pinned tmux executable and the home
// directory anchor. Every open refuses a final symbolic link, and every
// identity is read from the open descriptor, so a later check can tell
// whether the file system changed underneath.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

struct stat;

namespace vorlith_host::discovery {

using vorlith_platform::UniqueFd;

// What a status call says about one file, enough to notice a replacement.
// `device` is the platform's st_dev as is.
struct FileStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;

  static FileStatus from(const struct stat& st);

  bool is_directory() const;
  bool is_regular() const;
  bool is_symlink() const;
  // Same file, same type, permissions and owner; size and times ignored.
  bool same_identity(const FileStatus& other) const {
    return device == other.device && inode == other.inode && mode == other.mode && uid == other.uid &&
           gid == other.gid;
  }
  bool operator==(const FileStatus&) const = default;
};

// An open search directory and the status read from its descriptor.
struct SearchDir {
  UniqueFd fd;
  FileStatus status;
};

// Opens `path` as a directory to search in, refusing a final link. None
// when the directory does not exist; any other failure is
// "open fixed executable search directory: {}".
std::expected<std::optional<UniqueFd>, std::string> open_executable_search_dir(std::string_view path);

// Looks up "tmux" in the directory without following a link. None when
// there is no such entry; failure "inspect fixed tmux search entry: {}".
std::expected<std::optional<FileStatus>, std::string> inspect_tmux_search_entry(int directory_fd);

// The status of the resolved executable; failure "inspect fixed tmux executable: {}".
std::expected<FileStatus, std::string> inspect_fixed_tmux(std::string_view resolved_path);

// Opens the search directory again and re-reads its identity; any failure,
// a vanished directory included, is "reinspect tmux search directory: {}".
std::expected<SearchDir, std::string> reinspect_tmux_search_dir(std::string_view path);

// Opens one plain name below `directory_fd` as a readable directory,
// refusing a link. None when the name does not exist; errors
// "Claude authority path contains NUL" and "open bounded Claude team directory: {}".
std::expected<std::optional<UniqueFd>, std::string> open_claude_authority_dir(int directory_fd,
                                                                             std::string_view component);

}  // namespace vorlith_host::discovery
