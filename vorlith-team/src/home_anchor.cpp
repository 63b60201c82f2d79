// The home directory pinned once at start, walked to from "/" one plain
// name at a time so that no symbolic link on the way is ever followed, and
// proven unchanged before every use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "failure_text.hpp"
#include "platform/io.hpp"
#include "vorlith_team/team_authority.hpp"

namespace vorlith_team::discovery {
namespace {

// O_NOFOLLOW refuses a link only in the last component of a path, so these flags protect a walk
// only when each open is given a single name. O_CLOEXEC keeps the descriptors out of programs
// started later.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components below the root; none when one of them is not a plain
// name. Repeated separators and "." components fall away.
std::optional<std::vector<std::string_view>> plain_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // For "/home//u/" the parts are "", "home", "", "u" and "", leaving home and u. The bound is
  // inclusive because a trailing slash puts start exactly at size(), where substr still yields an
  // empty part.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto end = slash == std::string_view::npos ? path.size() : slash;
    auto part = path.substr(start, end - start);
    // One ".." rejects the whole path instead of being resolved.
    if (part == "..") return std::nullopt;
    // The views point into the caller's path, which must outlive the result.
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::expected<std::optional<UniqueFd>, std::string> open_claude_authority_dir(int directory_fd,
                                                                             std::string_view name) {
  // openat stops at the first NUL, so a name holding one would open something other than what was
  // asked for.
  if (has_nul(name)) return std::unexpected(std::string("Claude authority path contains NUL"));
  std::string owned(name);
  int fd = vorlith_platform::retry_eintr([&] { return ::openat(directory_fd, owned.c_str(), kDirectoryFlags); });
  if (fd >= 0) return std::optional<UniqueFd>(UniqueFd(fd));
  // A missing directory is an empty success that callers can tell from a failure; a link or a
  // plain file in its place is an error.
  if (errno == ENOENT) return std::optional<UniqueFd>();
  return std::unexpected(with_os_error("open bounded Claude team directory", errno));
}

std::expected<HomeAnchor, std::string> pin_home_anchor(std::string_view home_path) {
  if (home_path.empty() || home_path.size() > kMaxPinnedPathBytes || home_path.front() != '/')
    return std::unexpected(std::string("effective-user home path is invalid"));
  auto components = plain_components(home_path);
  if (!components) return std::unexpected(std::string("effective-user home path contains an unsafe component"));

  UniqueFd current(vorlith_platform::retry_eintr([] { return ::open("/", kDirectoryFlags); }));
  if (!current) return std::unexpected(with_os_error("open filesystem root anchor", errno));
  // The path "/" has no components, so the root itself then goes on to the ownership check below.
  for (auto component : *components) {
    auto next = open_claude_authority_dir(current.get(), component);
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::unexpected(std::string("effective-user home component is unavailable"));
    // The parent is replaced only after the child is open, since openat resolves the name against
    // it.
    current = std::move(**next);
  }

  struct stat st {};
  if (::fstat(current.get(), &st) != 0)
    return std::unexpected(with_os_error("inspect effective-user home anchor", errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(std::string("effective-user home is not a safe owned directory"));
  HomeAnchor anchor;
  // Copies of the anchor share this one descriptor.
  anchor.descriptor = std::make_shared<const UniqueFd>(std::move(current));
  anchor.device = static_cast<std::uint64_t>(st.st_dev);
  anchor.inode = static_cast<std::uint64_t>(st.st_ino);
  // The full mode is kept, permission bits included, so check_home_anchor also notices a later
  // chmod.
  anchor.mode = static_cast<std::uint32_t>(st.st_mode);
  return anchor;
}

std::expected<UniqueFd, std::string> check_home_anchor(const HomeAnchor& anchor) {
  // Never looked through directly: each use gets its own duplicate, above
  // the standard descriptors.
  int source = anchor.descriptor ? anchor.descriptor->get() : -1;
  // Without a descriptor source is -1, and fcntl fails with EBADF, so an unset anchor ends as an
  // ordinary error.
  UniqueFd duplicate(::fcntl(source, F_DUPFD_CLOEXEC, 3));
  if (!duplicate) return std::unexpected(with_os_error("duplicate effective-user home anchor", errno));
  struct stat st {};
  if (::fstat(duplicate.get(), &st) != 0)
    return std::unexpected(with_os_error("inspect effective-user home anchor", errno));
  // A home pinned at mode 0700 and since changed to 0755 fails here, even though device and inode
  // still match.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || static_cast<std::uint64_t>(st.st_dev) != anchor.device ||
      static_cast<std::uint64_t>(st.st_ino) != anchor.inode || static_cast<std::uint32_t>(st.st_mode) != anchor.mode)
    return std::unexpected(std::string("effective-user home authority changed"));
  return duplicate;
}

}  // namespace vorlith_team::discovery
