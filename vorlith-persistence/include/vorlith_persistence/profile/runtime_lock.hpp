#pragma once
// The runtime lock: an exclusive advisory lock on "runtime.lock" in the
// profile root, held for the life of the host. The held lock is also the
// proof of authority that profile storage and the workspace authority ask
// for before they touch the profile.
#include <filesystem>
#include <memory>
#include <utility>

#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/profile/private_file.hpp"
#include "vorlith_persistence/unique_fd.hpp"

namespace vorlith_persistence::profile {

class RuntimeLock {
 public:
  RuntimeLock(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  RuntimeLock(const RuntimeLock&) = delete;
  RuntimeLock& operator=(const RuntimeLock&) = delete;
  // Unlocks (a failure is ignored) and closes the descriptor.
  ~RuntimeLock();

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_.get(); }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

// Shared by every holder; the lock is released when the last one lets go.
using SharedRuntimeLock = std::shared_ptr<const RuntimeLock>;

// Takes the profile's lock without waiting: AlreadyLocked when another open
// file of "runtime.lock" holds it.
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
