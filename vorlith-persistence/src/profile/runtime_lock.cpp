/*
 * Keeps a profile to one host at a time with exclusive flock locks on `runtime.lock` and on the
 * profile root. acquire_runtime_lock takes the file first and the directory second, then hands
 * both descriptors to a shared RuntimeLock, which unlocks when its last holder lets go.
 * verify_profile_lock_owner later checks that a lock belongs to a given layout. flock is advisory,
 * so it holds back only programs that ask for it.
 */
#include "vorlith_persistence/profile/runtime_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "profile/sys.hpp"
#include "vorlith_persistence/profile/private_file.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_persistence::profile {

namespace fs = std::filesystem;

RuntimeLock::~RuntimeLock() {
  // Closing alone would keep the lock while a duplicate descriptor, such as one inherited by a
  // forked child, stays open; LOCK_UN releases it for all of them.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
  if (directory_fd_) ::flock(directory_fd_.get(), LOCK_UN);
}

namespace {

ProfileResult<UniqueFd> lock_file(const fs::path& path) {
  auto opened = open_private_lock_path(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  // LOCK_NB reports a held lock at once instead of waiting. The lock belongs to this open, so a
  // second acquisition within the same process is refused as well.
  if (sys::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(ProfileError::already_locked(path));
    return std::unexpected(ProfileError::io_errno(labels::kAcquireRuntimeLock, path, errno));
  }
  return fd;
}

// The lock file alone can be unlinked by anyone who can write the profile
// root, after which a second host would lock a fresh file of the same name;
// a directory that still holds the profile's files cannot be removed.
ProfileResult<UniqueFd> lock_directory(const fs::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(ProfileError::io_errno(labels::kOpenPrivateDirectory, directory, errno));
  if (sys::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(ProfileError::already_locked(directory));
    return std::unexpected(ProfileError::io_errno(labels::kAcquireRuntimeLock, directory, errno));
  }
  return fd;
}

}  // namespace

ProfileResult<SharedRuntimeLock> acquire_runtime_lock(const ProfileLayout& layout) {
  auto relative = validate_profile_relative_path("runtime.lock");
  if (!relative) return std::unexpected(relative.error());
  if (auto ok = ensure_profile_layout(layout); !ok) return std::unexpected(ok.error());
  fs::path path = layout.profile_root() / *relative;
  auto file = lock_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // On failure the file's descriptor closes here, which drops its lock.
  auto directory = lock_directory(layout.profile_root());
  if (!directory) return std::unexpected(std::move(directory.error()));
  return std::make_shared<const RuntimeLock>(std::move(path), std::move(*file), std::move(*directory));
}

// Locks the file only; with no directory descriptor, the destructor skips that unlock.
ProfileResult<SharedRuntimeLock> acquire_lock_file(fs::path path) {
  auto fd = lock_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::make_shared<const RuntimeLock>(std::move(path), std::move(*fd));
}

StoreResult<VerifiedProfile> verify_profile_lock_owner(const ProfileLayout& layout, const SharedRuntimeLock& lock) {
  fs::path expected = layout.profile_root() / "runtime.lock";
  // A null lock is refused before its path is read. Paths are compared as text, so
  // `/p//runtime.lock` matches `/p/runtime.lock`, but a route through a link does not.
  if (!lock || !same_path(expected.native(), lock->path().native()))
    return std::unexpected(ProfileStoreError::of(ProfileStoreError::Kind::LockNotOwned));
  return VerifiedProfile{layout, lock};
}

}  // namespace vorlith_persistence::profile
