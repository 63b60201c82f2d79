// vorlith-tests: one thread
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"
#include "vorlith_persistence/profile/runtime_lock.hpp"

namespace {

using namespace vorlith_persistence::profile;
using namespace persist_test;
using Kind = ProfileError::Kind;

// Tries the lock in a forked child: 0 acquired, 1 already locked, 2 other.
int lock_in_child(const ProfileLayout& layout) {
  // The child inherits the parent's descriptors, but acquire_runtime_lock opens the file anew, so
  // the child competes with a lock the parent holds instead of sharing it.
  pid_t pid = ::fork();
  if (pid == 0) {
    // _exit ends the child without running destructors, atexit handlers or the rest of the test
    // run. The kernel closes its descriptors, so a lock the child won is free again once waitpid
    // returns.
    auto r = acquire_runtime_lock(layout);
    ::_exit(r ? 0 : (r.error().kind == Kind::AlreadyLocked ? 1 : 2));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 3 stands for a child that ended by a signal, which keeps a crash apart from the three lock
  // results.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(RuntimeLock, ExcludesOtherProcessesAndOtherOpens) {
  TempTree tree;
  auto layout = ProfileLayout::primary(tree.data_root());
  auto lock = acquire_runtime_lock(layout);
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_EQ((*lock)->path(), tree.data_root() / "runtime.lock");
  EXPECT_EQ(mode_of(tree.data_root() / "runtime.lock"), 0600u);

  // A second open file description in this process is refused too.
  auto second = acquire_runtime_lock(layout);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "profile is already locked: " + (tree.data_root() / "runtime.lock").string());
  EXPECT_EQ(lock_in_child(layout), 1);

  // Released with the last holder; the file stays and is reused.
  auto copy = *lock;
  // This resets the shared pointer inside the result, not the result itself. The copy still owns
  // the lock, so the child gets 1 here and 0 only after copy.reset().
  lock->reset();
  EXPECT_EQ(lock_in_child(layout), 1);
  copy.reset();
  EXPECT_EQ(lock_in_child(layout), 0);
  EXPECT_TRUE(exists_nofollow(tree.data_root() / "runtime.lock"));
  EXPECT_TRUE(acquire_runtime_lock(layout));
}

// Whether another open file holds an exclusive lock on the file or directory.
bool is_locked(const fs::path& path) {
  // Read-only access is enough for flock and also works on directories. The fresh open has its own
  // file description, so it conflicts even with a lock held by this same process.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A path that cannot be opened reports false, just like an unlocked one.
  if (fd < 0) return false;
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. If the probe wins
  // the lock, the close below gives it back.
  bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

TEST(RuntimeLock, ProfileRootStaysLockedWhenTheLockFileIsDeleted) {
  TempTree tree;
  auto layout = *ProfileLayout::isolated(tree.data_root(), "one");
  auto lock = acquire_runtime_lock(layout);
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_TRUE(is_locked(layout.profile_root()));
  // The data root above an isolated profile is not part of its lock.
  EXPECT_FALSE(is_locked(tree.data_root()));

  // Removing the name leaves the held lock on the old inode. The next attempt can create and lock
  // a new runtime.lock, so only the lock on the profile root still refuses it.
  ASSERT_TRUE(fs::remove(layout.profile_root() / "runtime.lock"));
  EXPECT_EQ(lock_in_child(layout), 1);
  auto second = acquire_runtime_lock(layout);
  ASSERT_FALSE(second);
  // The message names the directory, not runtime.lock, which shows which of the two locks refused.
  EXPECT_EQ(second.error().display(), "profile is already locked: " + layout.profile_root().string());
  // The refused attempt let go of the fresh lock file it had locked.
  EXPECT_FALSE(is_locked(layout.profile_root() / "runtime.lock"));

  lock->reset();
  EXPECT_FALSE(is_locked(layout.profile_root()));
  EXPECT_EQ(lock_in_child(layout), 0);
  EXPECT_TRUE(acquire_runtime_lock(layout));
}

TEST(RuntimeLock, PlainLockFileLeavesItsDirectoryUnlocked) {
  TempTree tree;
  fs::create_directories(tree.data_root());
  auto lock = acquire_lock_file(tree.data_root() / "worker.lock");
  ASSERT_TRUE(lock) << lock.error().display();
  // The lock is still held here, so unlike acquire_runtime_lock, acquire_lock_file locks the file
  // alone.
  EXPECT_FALSE(is_locked(tree.data_root()));
}

TEST(RuntimeLock, ExistingLooseFileKeepsContentAndIsHardened) {
  TempTree tree;
  write_file(tree.data_root() / "runtime.lock", "left by a crash");
  ::chmod((tree.data_root() / "runtime.lock").c_str(), 0644);
  auto layout = ProfileLayout::primary(tree.data_root());
  // The temporary result releases the lock at the end of this statement. The tightened mode, 0644
  // to 0600, outlives it.
  ASSERT_TRUE(acquire_runtime_lock(layout));
  EXPECT_EQ(mode_of(tree.data_root() / "runtime.lock"), 0600u);
  EXPECT_EQ(read_file(tree.data_root() / "runtime.lock"), "left by a crash");
}

TEST(RuntimeLock, RefusesWhatIsNotARegularFile) {
  TempTree tree;
  fs::create_directories(tree.data_root());
  const auto lock_path = tree.data_root() / "runtime.lock";
  auto layout = ProfileLayout::primary(tree.data_root());

  // The target exists and is a regular file, so the refusal comes from the link itself and not
  // from a dangling path.
  write_file(tree.base() / "target", "");
  fs::create_symlink(tree.base() / "target", lock_path);
  auto link = acquire_runtime_lock(layout);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().display(), "open private file rejected unsafe path: " + lock_path.string());
  fs::remove(lock_path);

  fs::create_directory(lock_path);
  auto dir = acquire_runtime_lock(layout);
  ASSERT_FALSE(dir);
  // A directory gives Io, while the symlink's message and the FIFO's kind report an unsafe path.
  EXPECT_EQ(dir.error().kind, Kind::Io);
  EXPECT_EQ(dir.error().label, labels::kOpenPrivateFile);
  fs::remove(lock_path);

  // Opening a FIFO can block until its other end is opened, and nobody opens it here, so the
  // attempt must return without waiting.
  ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0);
  auto fifo = acquire_runtime_lock(layout);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, Kind::UnsafePath);
  EXPECT_EQ(fifo.error().label, labels::kOpenPrivateFile);
}

TEST(RuntimeLock, OwnerCheckComparesProfilePaths) {
  TempTree tree;
  auto primary = ProfileLayout::primary(tree.data_root());
  auto one = *ProfileLayout::isolated(tree.data_root(), "one");
  auto two = *ProfileLayout::isolated(tree.data_root(), "two");
  auto primary_lock = *acquire_runtime_lock(primary);
  // Two isolated profiles below one data root are locked independently.
  auto one_lock = *acquire_runtime_lock(one);
  // All three locks are held at once, so the primary lock on the data root does not block the
  // profiles below it.
  auto two_lock = *acquire_runtime_lock(two);

  EXPECT_TRUE(verify_profile_lock_owner(primary, primary_lock));
  EXPECT_TRUE(verify_profile_lock_owner(one, one_lock));
  // A live lock is not enough: it must belong to the layout's own profile, even when the lock held
  // is on the data root above it.
  EXPECT_EQ(verify_profile_lock_owner(one, primary_lock).error().kind, ProfileStoreError::Kind::LockNotOwned);
  EXPECT_EQ(verify_profile_lock_owner(primary, two_lock).error().kind, ProfileStoreError::Kind::LockNotOwned);
  EXPECT_EQ(verify_profile_lock_owner(one, two_lock).error().kind, ProfileStoreError::Kind::LockNotOwned);

  // Repeated or trailing separators do not matter.
  auto spelled = ProfileLayout::primary(tree.data_root().string() + "//");
  EXPECT_TRUE(verify_profile_lock_owner(spelled, primary_lock));
}

}  // namespace
