#pragma once
// The runtime lock: an exclusive advisory lock on "runtime.lock" in the
// profile root, held for the life of the host, together with one on the
// profile root directory itself (deleting the lock file cannot let a second
// host in). The held lock is also the proof of authority that profile
// storage and the workspace authority ask for before they touch the profile.
#include <filesystem>
#include <memory>
#include <utility>

#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/profile/private_file.hpp"
#include "vorlith_persistence/unique_fd.hpp"

namespace vorlith_persistence::profile {

class RuntimeLock {
 public:
  RuntimeLock(std::filesystem::path path, UniqueFd fd, UniqueFd directory_fd = {})
      : path_(std::move(path)), fd_(std::move(fd)), directory_fd_(std::move(directory_fd)) {}
  RuntimeLock(const RuntimeLock&) = delete;
  RuntimeLock& operator=(const RuntimeLock&) = delete;
  // Unlocks (failures are ignored) and closes the descriptors.
  ~RuntimeLock();

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_.get(); }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  // The locked profile root; empty for a plain lock file.
  UniqueFd directory_fd_;
};

// Shared by every holder; the lock is released when the last one lets go.
using SharedRuntimeLock = std::shared_ptr<const RuntimeLock>;

// Takes the profile's lock without waiting: "runtime.lock", then the profile
// root directory. AlreadyLocked (naming the lock file, or the profile root
// when only the directory is held elsewhere) when another open file holds
// either; nothing stays locked after a failure.
ProfileResult<SharedRuntimeLock> acquire_runtime_lock(const ProfileLayout& layout);

// The same steps for another lock file in an existing private directory:
// refuse a link, open or create it 0600 without following links or
// blocking, require a regular file, harden it, then lock it without
// waiting (AlreadyLocked when held elsewhere).
ProfileResult<SharedRuntimeLock> acquire_lock_file(std::filesystem::path path);

// The layout and the lock through which a caller performs its document
// operations, once the lock is known to be this profile's.
struct VerifiedProfile {
  const ProfileLayout& layout;
  const SharedRuntimeLock& lock;
};

// Compares the paths only (component by component); LockNotOwned when the
// lock belongs to another profile.
StoreResult<VerifiedProfile> verify_profile_lock_owner(const ProfileLayout& layout, const SharedRuntimeLock& lock);

}  // namespace vorlith_persistence::profile
