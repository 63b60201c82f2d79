#include "vorlith_host/discovery.hpp"

#include "platform/io.hpp"
#include "platform/path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_host::discovery {
namespace {

using vorlith_persistence::profile::SystemError;

std::string system_error(std::string_view what, int error_number) {
  return fmt::format("{}: {}", what, SystemError::from_errno(error_number).display());
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A search directory only needs to be looked into, never read: O_PATH asks
// for no read permission, like a search-only open.
constexpr int kSearchDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool root_owned_and_not_shared_writable(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// With a merged /usr, /bin and /sbin are symbolic links to /usr/bin and
// /usr/sbin. Such a link is as trustworthy as its target when nobody but
// root could have made or could replace it: the link is root's, in a
// directory only root can write, and it names a directory only root can
// write. The target's canonical path, or none for any other link.
std::optional<std::string> trusted_root_link_target(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid != 0) return std::nullopt;
  auto slash = path.find_last_of('/');
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  struct stat dir {};
  if (::stat(parent.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !root_owned_and_not_shared_writable(dir))
    return std::nullopt;
  auto target = vorlith_platform::canonical_path(path);
  if (!target) return std::nullopt;
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_owned_and_not_shared_writable(st))
    return std::nullopt;
  return std::move(*target);
}

int open_search_dir(std::string_view path) {
  // A path with an embedded NUL would silently open a shorter path.
  if (has_nul(path)) {
    errno = EINVAL;
    return -1;
  }
  std::string owned(path);
  int fd = vorlith_platform::retry_eintr([&] { return ::open(owned.c_str(), kSearchDirFlags); });
  // A final symbolic link is refused by the open (as "not a directory",
  // since the link itself is no directory) unless it is one of root's.
  if (fd >= 0 || (errno != ENOTDIR && errno != ELOOP)) return fd;
  int refused = errno;
  auto target = trusted_root_link_target(owned);
  if (!target) {
    errno = refused;
    return -1;
  }
  return vorlith_platform::retry_eintr([&] { return ::open(target->c_str(), kSearchDirFlags); });
}

}  // namespace

FileStatus FileStatus::from(const struct stat& st) {
  return FileStatus{
      static_cast<std::uint64_t>(st.st_dev),
      static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint32_t>(st.st_mode),
      static_cast<std::uint32_t>(st.st_uid),
      static_cast<std::uint32_t>(st.st_gid),
      static_cast<std::int64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
  };
}

bool FileStatus::is_directory() const { return S_ISDIR(mode); }
bool FileStatus::is_regular() const { return S_ISREG(mode); }
bool FileStatus::is_symlink() const { return S_ISLNK(mode); }

std::expected<std::optional<UniqueFd>, std::string> open_executable_search_dir(std::string_view path) {
  int fd = open_search_dir(path);
  if (fd >= 0) return std::optional<UniqueFd>(UniqueFd(fd));
  if (errno == ENOENT) return std::optional<UniqueFd>();
  return std::unexpected(system_error("open fixed executable search directory", errno));
}

std::expected<std::optional<FileStatus>, std::string> inspect_tmux_search_entry(int directory_fd) {
  struct stat st {};
  if (::fstatat(directory_fd, "tmux", &st, AT_SYMLINK_NOFOLLOW) == 0)
    return std::optional<FileStatus>(FileStatus::from(st));
  if (errno == ENOENT) return std::optional<FileStatus>();
  return std::unexpected(system_error("inspect fixed tmux search entry", errno));
}

std::expected<FileStatus, std::string> inspect_fixed_tmux(std::string_view resolved_path) {
  if (has_nul(resolved_path)) return std::unexpected(system_error("inspect fixed tmux executable", EINVAL));
  std::string owned(resolved_path);
  struct stat st {};
  if (::stat(owned.c_str(), &st) != 0) return std::unexpected(system_error("inspect fixed tmux executable", errno));
  return FileStatus::from(st);
}

std::expected<SearchDir, std::string> reinspect_tmux_search_dir(std::string_view path) {
  UniqueFd fd(open_search_dir(path));
  if (!fd) return std::unexpected(system_error("reinspect tmux search directory", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error("reinspect tmux search directory", errno));
  return SearchDir{std::move(fd), FileStatus::from(st)};
}

std::expected<std::optional<UniqueFd>, std::string> open_claude_authority_dir(int directory_fd,
                                                                             std::string_view component) {
  if (has_nul(component)) return std::unexpected(std::string("Claude authority path contains NUL"));
  std::string owned(component);
  int fd = vorlith_platform::retry_eintr(
      [&] { return ::openat(directory_fd, owned.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd >= 0) return std::optional<UniqueFd>(UniqueFd(fd));
  if (errno == ENOENT) return std::optional<UniqueFd>();
  return std::unexpected(system_error("open bounded Claude team directory", errno));
}

}  // namespace vorlith_host::discovery
