#include "vorlith_companion/private_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "file_lock.hpp"
#include "path_parts.hpp"
#include "platform/fs.hpp"
#include "platform/io.hpp"
#include "platform/path.hpp"
#include "platform/random.hpp"
#include "vorlith_core/hex.hpp"

namespace vorlith_companion::private_files {

using vorlith_platform::UniqueFd;

namespace {

std::string os_message(int error) {
  return vorlith_platform::describe_os_error(std::error_code(error, std::system_category()));
}

std::string with_errno(std::string_view prefix) { return std::string(prefix) + ": " + os_message(errno); }

// Canonical paths from realpath are normal already; the component view only
// matters for a path whose bytes differ without it naming another place.
bool same_path(std::string_view a, std::string_view b) {
  return a == b || detail::path_parts(a) == detail::path_parts(b);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::expected<PrivateDirectory, std::string> open_private_directory(const std::filesystem::path& path,
                                                                    const ExpectedIdentity& expected) {
  auto canonical = vorlith_platform::canonical_path(path.native());
  if (!canonical)
    return std::unexpected("Failed to resolve private directory: " + vorlith_platform::describe_os_error(canonical.error()));
  UniqueFd fd(::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(with_errno("Failed to open private directory"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(with_errno("Failed to inspect private directory"));
  if (!S_ISDIR(st.st_mode) || st.st_nlink == 0) return std::unexpected(std::string("Private directory is unsafe"));
  if (expected && (st.st_dev != expected->device || st.st_ino != expected->inode))
    return std::unexpected(std::string("Private directory does not match its profile authority"));
  PrivateDirectory directory{path, std::move(*canonical), st.st_dev, st.st_ino, std::move(fd)};
  if (auto ok = revalidate_private_directory(directory); !ok) return std::unexpected(std::move(ok.error()));
  return directory;
}

std::expected<void, std::string> revalidate_private_directory(const PrivateDirectory& directory) {
  struct stat st {};
  if (::lstat(directory.canonical_path.c_str(), &st) != 0)
    return std::unexpected(with_errno("Failed to revalidate private directory"));
  if (!S_ISDIR(st.st_mode) || st.st_nlink == 0 || st.st_dev != directory.device || st.st_ino != directory.inode)
    return std::unexpected(std::string("Private directory identity changed during operation"));
  auto resolved = vorlith_platform::canonical_path(directory.given_path.native());
  if (!resolved)
    return std::unexpected("Failed to re-resolve private directory: " + vorlith_platform::describe_os_error(resolved.error()));
  if (!same_path(*resolved, directory.canonical_path))
    return std::unexpected(std::string("Private directory path changed during operation"));
  return {};
}

std::expected<std::string, std::string> private_file_name(std::string_view name) {
  auto parts = detail::path_parts(name);
  if (parts.size() != 1 || parts.front().kind != detail::PartKind::Normal)
    return std::unexpected(std::string("Private file name is invalid"));
  if (parts.front().text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Private file name contains NUL"));
  return std::string(parts.front().text);
}

std::expected<void, std::string> secure_private_file(const PrivateDirectory& directory, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(with_errno("Failed to inspect private file"));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return std::unexpected(std::string("Private file is not a singly-linked regular file"));
  if (vorlith_platform::retry_eintr([&] { return ::fchmod(fd, 0600); }) != 0)
    return std::unexpected(with_errno("Failed to secure private file"));
  if (::fstat(fd, &st) != 0) return std::unexpected(with_errno("Failed to re-inspect private file"));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 0777) != 0600)
    return std::unexpected(std::string("Private file permissions could not be secured"));
  return revalidate_private_directory(directory);
}

std::expected<PrivateFileState, std::string> stat_private_file_at(const PrivateDirectory& directory,
                                                                  std::string_view name) {
  if (auto ok = revalidate_private_directory(directory); !ok) return std::unexpected(std::move(ok.error()));
  auto c_name = private_file_name(name);
  if (!c_name) return std::unexpected(std::move(c_name.error()));
  struct stat st {};
  if (::fstatat(directory.descriptor.get(), c_name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return PrivateFileState::Missing;
    return std::unexpected(os_message(errno));
  }
  if (auto ok = revalidate_private_directory(directory); !ok) return std::unexpected(std::move(ok.error()));
  return S_ISREG(st.st_mode) && st.st_nlink == 1 ? PrivateFileState::SafeRegular : PrivateFileState::Unsafe;
}

std::expected<UniqueFd, std::string> open_private_file_at(const PrivateDirectory& directory, std::string_view name,
                                                          int flags, mode_t mode) {
  if (auto ok = revalidate_private_directory(directory); !ok) return std::unexpected(std::move(ok.error()));
  auto c_name = private_file_name(name);
  if (!c_name) return std::unexpected(std::move(c_name.error()));
  UniqueFd fd(::openat(directory.descriptor.get(), c_name->c_str(), flags | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(os_message(errno));
  if (auto ok = revalidate_private_directory(directory); !ok) return std::unexpected(std::move(ok.error()));
  return fd;
}

std::expected<void, std::string> unlink_private_file_at(const PrivateDirectory& directory, std::string_view name) {
  if (auto ok = revalidate_private_directory(directory); !ok) return ok;
  auto c_name = private_file_name(name);
  if (!c_name) return std::unexpected(std::move(c_name.error()));
  if (::unlinkat(directory.descriptor.get(), c_name->c_str(), 0) != 0) return std::unexpected(os_message(errno));
  return revalidate_private_directory(directory);
}

std::expected<void, std::string> rename_private_file_at(const PrivateDirectory& directory, std::string_view from,
                                                        std::string_view to) {
  if (auto ok = revalidate_private_directory(directory); !ok) return ok;
  auto c_from = private_file_name(from);
  if (!c_from) return std::unexpected(std::move(c_from.error()));
  auto c_to = private_file_name(to);
  if (!c_to) return std::unexpected(std::move(c_to.error()));
  const int dir = directory.descriptor.get();
  if (::renameat(dir, c_from->c_str(), dir, c_to->c_str()) != 0) return std::unexpected(os_message(errno));
  return revalidate_private_directory(directory);
}

std::expected<void, std::string> persist_private_directory(const PrivateDirectory& directory) {
  if (auto ok = revalidate_private_directory(directory); !ok) return ok;
  if (auto error = vorlith_platform::full_sync(directory.descriptor.get()))
    return std::unexpected("Failed to persist private directory: " + vorlith_platform::describe_os_error(error));
  return revalidate_private_directory(directory);
}

void release_private_file_lock(PrivateFileLock lock) noexcept {
  lock.process_lock.reset();
  lock.lock_file.reset();
  lock.directory.descriptor.reset();
}

std::expected<void, std::string> read_secure_random(std::span<std::uint8_t> buffer) {
  if (auto filled = vorlith_platform::fill_random(buffer); !filled)
    return std::unexpected("Failed to read secure random from /dev/urandom: " +
                           vorlith_platform::describe_os_error(filled.error()));
  return {};
}

std::expected<std::string, std::string> random_hex_nonce() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ok = read_secure_random(bytes); !ok) return std::unexpected(std::move(ok.error()));
  return vorlith_core::hex_lower(bytes);
}

bool is_uuid_text(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  const char version = text[14];
  const char variant = text[19];
  return version >= '1' && version <= '5' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' || variant == 'B');
}

}  // namespace vorlith_companion::private_files

namespace vorlith_companion::detail {

using namespace private_files;

std::expected<FileKindLock::Guard, std::string> take_kind_lock(FileKindLock& lock, std::string_view poisoned_text) {
  auto guard = lock.lock();
  if (guard.poisoned()) return std::unexpected(std::string(poisoned_text));
  return guard;
}

std::expected<PrivateFileLock, std::string> finish_kind_lock(FileKindLock::Guard guard, PrivateDirectory directory,
                                                             std::string_view lock_name, LockFileTexts texts) {
  PrivateFileLock held{std::move(directory), {}, std::move(guard)};
  // A failure lets go in the reverse order of taking: the lock file, the
  // directory, then (as `held` goes) the process-wide lock.
  auto fail = [&](std::string text) -> std::expected<PrivateFileLock, std::string> {
    held.lock_file.reset();
    held.directory.descriptor.reset();
    return std::unexpected(std::move(text));
  };
  auto fd = open_private_file_at(held.directory, lock_name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) return fail(std::string(texts.open_failed) + ": " + fd.error());
  held.lock_file = std::move(*fd);
  if (auto ok = secure_private_file(held.directory, held.lock_file.get()); !ok) return fail(std::move(ok.error()));
  if (vorlith_platform::retry_eintr([&] { return ::flock(held.lock_file.get(), LOCK_EX); }) != 0)
    return fail(with_errno(texts.flock_failed));
  if (auto ok = revalidate_private_directory(held.directory); !ok) return fail(std::move(ok.error()));
  return held;
}

}  // namespace vorlith_companion::detail
