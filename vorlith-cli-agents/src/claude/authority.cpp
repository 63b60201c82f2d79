// The authority over the two directories the Claude integration works in,
// and the primitives every operation goes through: owned directories,
// bounded reads of owned files, and compare-and-replace of a file against
// the identity that was read.
#include "vorlith_build/seams.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/io.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_cli_agents/claude.hpp"
#include "vorlith_team/team_authority.hpp"

namespace vorlith_cli_agents::claude {
namespace {

using K = ClaudeHostErrorKind;
using vorlith_platform::retry_eintr;

constexpr std::size_t kMaxPathBytes = 4096;

bool is_single_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos;
}

// The NUL check comes first: such a name is data we must not have been
// handed, not a missing file.
std::optional<K> check_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return K::InvalidData;
  if (!is_single_name(name) || name == "." || name == "..") return K::OwnershipConflict;
  return std::nullopt;
}

bool writable_by_others(mode_t mode) { return (mode & 022) != 0; }

DirectoryIdentity directory_identity(const struct stat& st) {
  return {st.st_dev, static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint32_t>(st.st_uid),
          static_cast<std::uint16_t>(st.st_mode)};
}

Result<UniqueFd> reopen(int kept, const DirectoryIdentity& recorded) {
  UniqueFd dup(::fcntl(kept, F_DUPFD_CLOEXEC, 3));
  if (!dup) return std::unexpected(K::Failed);
  struct stat st {};
  if (::fstat(dup.get(), &st) != 0) return std::unexpected(K::Failed);
  // A directory that was removed keeps its identity behind the descriptor;
  // whatever now stands at its path is another one.
  if (!S_ISDIR(st.st_mode) || st.st_nlink == 0 || st.st_uid != ::geteuid() || directory_identity(st) != recorded)
    return std::unexpected(K::OwnershipConflict);
  return dup;
}

std::string temporary_name() {
  auto bytes = vorlith_core::uuid::new_v4();
  std::string uuid = bytes ? vorlith_core::uuid::format_hyphenated(*bytes) : std::string();
  return ".vorlith-" + std::to_string(::getpid()) + "." + uuid + ".tmp";
}

}  // namespace

std::string_view kind_text(ClaudeHostErrorKind kind) {
  switch (kind) {
    case K::Unavailable: return "unavailable";
    case K::OwnershipConflict: return "ownership check failed";
    case K::InvalidData: return "returned invalid data";
    case K::Deadline: return "timed out or was cancelled";
    case K::OutputLimit: return "exceeded an output limit";
    case K::Failed: return "failed";
  }
  return "failed";
}

FileIdentity file_identity_of(const struct stat& st) {
  return {st.st_dev,
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          static_cast<std::uint32_t>(st.st_uid),
          static_cast<std::uint16_t>(st.st_mode & 0x8FFF)};
}

ClaudeHostAuthority::ClaudeHostAuthority(std::string home_path, std::string profile_root_path,
                                         std::optional<ClaudeExecutable> executable, DirectoryIdentity home_identity,
                                         DirectoryIdentity profile_root_identity, UniqueFd home,
                                         UniqueFd profile_root)
    : home_path_(std::move(home_path)),
      profile_root_path_(std::move(profile_root_path)),
      executable_(std::move(executable)),
      home_identity_(home_identity),
      profile_root_identity_(profile_root_identity),
      home_(std::move(home)),
      profile_root_(std::move(profile_root)) {}

Result<UniqueFd> ClaudeHostAuthority::reopen_home() const { return reopen(home_.get(), home_identity_); }
Result<UniqueFd> ClaudeHostAuthority::reopen_profile_root() const {
  return reopen(profile_root_.get(), profile_root_identity_);
}

Result<std::shared_ptr<const ClaudeHostAuthority>> locate_claude_executable(std::string_view profile_root) {
  // The home Claude Code reads its settings from, and the transcript readers
  // read its projects from: $HOME, else the user database's. A hook written
  // anywhere else would never run.
  auto resolved = vorlith_team::discovery::resolve_user_home(vorlith_platform::process_environment());
  if (!resolved) return std::unexpected(K::Unavailable);
  std::string home = std::move(*resolved);
#ifdef VORLITH_TEST_SEAMS
  // Test builds take the home from the test, as they take the cloud's
  // origins: a test that installs the Stop hook never reaches the settings
  // of whoever runs it.
  if (const char* test_home = std::getenv(kTestHomeVariable); test_home != nullptr && *test_home != '\0')
    home = test_home;
#endif
  for (std::string_view path : {std::string_view(home), profile_root})
    if (path.empty() || path.size() > kMaxPathBytes || path.front() != '/') return std::unexpected(K::Unavailable);

  auto home_fd = open_directory_nofollow(home);
  if (!home_fd) return std::unexpected(home_fd.error());
  struct stat home_st {};
  if (::fstat(home_fd->get(), &home_st) != 0) return std::unexpected(K::Unavailable);
  auto root_fd = open_directory_nofollow(profile_root);
  if (!root_fd) return std::unexpected(root_fd.error());
  struct stat root_st {};
  if (::fstat(root_fd->get(), &root_st) != 0) return std::unexpected(K::Unavailable);
  for (const struct stat* st : {&home_st, &root_st})
    if (!S_ISDIR(st->st_mode) || st->st_uid != ::geteuid() || writable_by_others(st->st_mode))
      return std::unexpected(K::OwnershipConflict);

  auto executable = find_claude_executable(home);
  return std::make_shared<const ClaudeHostAuthority>(home, std::string(profile_root), std::move(executable),
                                                     directory_identity(home_st), directory_identity(root_st),
                                                     std::move(*home_fd), std::move(*root_fd));
}

Result<UniqueFd> open_directory_nofollow(std::string_view absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') return std::unexpected(K::Unavailable);
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
  UniqueFd current(::open("/", kFlags));
  if (!current) return std::unexpected(K::Unavailable);
  std::size_t at = 0;
  while (at < absolute_path.size()) {
    std::size_t end = absolute_path.find('/', at);
    if (end == std::string_view::npos) end = absolute_path.size();
    std::string_view component = absolute_path.substr(at, end - at);
    at = end + 1;
    if (component.empty()) continue;  // the root, or doubled separators
    if (component.find('\0') != std::string_view::npos) return std::unexpected(K::InvalidData);
    if (component == "." || component == "..") return std::unexpected(K::Unavailable);
    std::string name(component);
    UniqueFd next(::openat(current.get(), name.c_str(), kFlags));
    if (!next) return std::unexpected(K::Unavailable);
    current = std::move(next);
  }
  return current;
}

Result<UniqueFd> open_regular_file_nofollow(std::string_view absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/' || absolute_path.back() == '/')
    return std::unexpected(K::Unavailable);
  std::size_t slash = absolute_path.rfind('/');
  std::string_view leaf = absolute_path.substr(slash + 1);
  if (leaf == "." || leaf == "..") return std::unexpected(K::Unavailable);
  if (leaf.find('\0') != std::string_view::npos) return std::unexpected(K::InvalidData);
  auto parent = open_directory_nofollow(slash == 0 ? std::string_view("/") : absolute_path.substr(0, slash));
  if (!parent) return std::unexpected(parent.error());
  std::string name(leaf);
  UniqueFd file(::openat(parent->get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::unexpected(K::Unavailable);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(K::Unavailable);
  return file;
}

Result<std::optional<UniqueFd>> open_owned_directory(int dir, std::string_view name) {
  if (auto bad = check_name(name)) return std::unexpected(*bad);
  std::string n(name);
  UniqueFd fd(::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<UniqueFd>{};
    return std::unexpected(K::OwnershipConflict);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(K::Failed);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || writable_by_others(st.st_mode))
    return std::unexpected(K::OwnershipConflict);
  return std::optional<UniqueFd>(std::move(fd));
}

Result<UniqueFd> open_or_create_owned_directory(int dir, std::string_view name) {
  auto opened = open_owned_directory(dir, name);
  if (!opened) return std::unexpected(opened.error());
  if (*opened) return std::move(**opened);
  std::string n(name);
  if (::mkdirat(dir, n.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(K::Failed);
  auto again = open_owned_directory(dir, name);
  if (!again) return std::unexpected(again.error());
  if (!*again) return std::unexpected(K::Failed);
  return std::move(**again);
}

Result<std::optional<OwnedFile>> read_owned_file(int dir, std::string_view name, std::uint64_t limit) {
  if (auto bad = check_name(name)) return std::unexpected(*bad);
  std::string n(name);
  UniqueFd fd(::openat(dir, n.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<OwnedFile>{};
    return std::unexpected(K::OwnershipConflict);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(K::Failed);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || writable_by_others(st.st_mode))
    return std::unexpected(K::OwnershipConflict);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(K::OutputLimit);
  OwnedFile file;
  file.identity = file_identity_of(st);
  file.bytes.resize(static_cast<std::size_t>(limit) + 1);
  std::size_t filled = 0;
  while (filled < file.bytes.size()) {
    auto n_read = vorlith_platform::read_some(
        fd.get(), std::span<char>(file.bytes.data() + filled, file.bytes.size() - filled));
    if (!n_read) return std::unexpected(K::Failed);
    if (*n_read == 0) break;
    filled += *n_read;
  }
  if (filled > limit) return std::unexpected(K::OutputLimit);
  file.bytes.resize(filled);
  return std::optional<OwnedFile>(std::move(file));
}

Result<void> verify_file_identity(int dir, std::string_view name, const Expected& expected) {
  if (auto bad = check_name(name)) return std::unexpected(*bad);
  std::string n(name);
  struct stat st {};
  if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const auto* identity = std::get_if<FileIdentity>(&expected);
    if (identity && file_identity_of(st) == *identity) return {};
    return std::unexpected(K::OwnershipConflict);
  }
  if (errno == ENOENT && std::holds_alternative<ExpectAbsent>(expected)) return {};
  return std::unexpected(K::OwnershipConflict);
}

Result<void> replace_owned_file(int dir, std::string_view name, std::string_view bytes, mode_t mode,
                                const Expected& expected) {
  if (auto ok = verify_file_identity(dir, name, expected); !ok) return ok;
  std::string temporary = temporary_name();
  UniqueFd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(K::Failed);
  auto discard = [&] { ::unlinkat(dir, temporary.c_str(), 0); };
  if (vorlith_platform::write_all(fd.get(), bytes) || retry_eintr([&] { return ::fchmod(fd.get(), mode); }) != 0 ||
      vorlith_platform::full_sync(fd.get())) {
    discard();
    return std::unexpected(K::Failed);
  }
  if (auto ok = verify_file_identity(dir, name, expected); !ok) {
    discard();
    return ok;
  }
  std::string n(name);
  if (::renameat(dir, temporary.c_str(), dir, n.c_str()) != 0) {
    discard();
    return std::unexpected(K::Failed);
  }
  if (retry_eintr([&] { return ::fsync(dir); }) != 0) return std::unexpected(K::Failed);
  return {};
}

}  // namespace vorlith_cli_agents::claude
