// vorlith-tests: one thread
// The companion's private-file primitives against real entries made by the
// test: links, hard links, FIFOs, loose modes, and directories moved,
// swapped and removed under an open record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion_files_support.hpp"
#include "file_lock.hpp"
#include "vorlith_companion/private_files.hpp"

namespace vorlith_companion::private_files {
namespace {

using namespace companion_test;

class PrivateFiles : public ::testing::Test {
 protected:
  PrivateDirectory open_dir(const fs::path& path, const ExpectedIdentity& expected = std::nullopt) {
    auto dir = open_private_directory(path, expected);
    // A gtest ASSERT needs a function that returns void, so a failed open is thrown, which fails
    // the test as well.
    if (!dir) throw std::runtime_error(dir.error());
    return std::move(*dir);
  }

  vorlith_testkit::TempDir temp_{"companion-files"};
  const fs::path root_ = temp_.path();
};

TEST(PrivateFileName, OnlyOneNormalComponentIsAName) {
  // The name with a NUL is built with its length of 3; from the bare literal the string would end
  // after a.
  const std::pair<std::string, std::string> refused[] = {
      {"", "Private file name is invalid"},     {".", "Private file name is invalid"},
      {"..", "Private file name is invalid"},   {"a/b", "Private file name is invalid"},
      {"/a", "Private file name is invalid"},   {"./a", "Private file name is invalid"},
      {"a/..", "Private file name is invalid"}, {std::string("a\0b", 3), "Private file name contains NUL"},
  };
  for (const auto& [name, text] : refused) EXPECT_EQ(private_file_name(name), std::unexpected(text)) << name;
  EXPECT_EQ(private_file_name("companion.json"), "companion.json");
  EXPECT_EQ(private_file_name(".companion.1.0.tmp"), ".companion.1.0.tmp");
  // A trailing separator does not add a component.
  EXPECT_EQ(private_file_name("a/"), "a");
}

TEST_F(PrivateFiles, EntriesAreJudgedWithoutFollowingOrOpeningThem) {
  put(root_ / "target", "x");
  fs::create_symlink(root_ / "target", root_ / "link");
  // The second hard link raises the link count of the file itself, so linked is judged Unsafe
  // under its first name too. The symbolic link to target raises no count, and target stays
  // SafeRegular.
  put(root_ / "linked", "x");
  fs::create_hard_link(root_ / "linked", root_ / "second-name");
  // Opening a FIFO for reading would block until a writer came, so a judgement that opened its
  // entries would hang here.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(root_ / "sub");
  auto dir = open_dir(root_);

  const std::pair<std::string, PrivateFileState> cases[] = {
      {"absent", PrivateFileState::Missing},  {"target", PrivateFileState::SafeRegular},
      {"link", PrivateFileState::Unsafe},     {"linked", PrivateFileState::Unsafe},
      {"fifo", PrivateFileState::Unsafe},     {"sub", PrivateFileState::Unsafe},
  };
  for (const auto& [name, state] : cases) EXPECT_EQ(stat_private_file_at(dir, name), state) << name;

  // The link is not followed on open either.
  auto through_link = open_private_file_at(dir, "link", O_RDONLY | O_CLOEXEC, 0);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), "Too many levels of symbolic links (os error 40)");

  // Opening does not refuse a second hard link; secure_private_file does, on the open descriptor.
  // A caller needs both steps before it relies on the file.
  auto linked = open_private_file_at(dir, "linked", O_RDONLY | O_CLOEXEC, 0);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(secure_private_file(dir, linked->get()),
            std::unexpected(std::string("Private file is not a singly-linked regular file")));
}

TEST_F(PrivateFiles, SecuringTightensALooseModeAndOpeningCreatesWithTheGivenMode) {
  put(root_ / "loose", "x");
  fs::permissions(root_ / "loose", fs::perms(0644));
  auto dir = open_dir(root_);
  auto fd = open_private_file_at(dir, "loose", O_RDONLY | O_CLOEXEC, 0);
  ASSERT_TRUE(fd) << fd.error();
  // A read-only descriptor is enough, since changing the mode asks for ownership and not for write
  // access.
  EXPECT_TRUE(secure_private_file(dir, fd->get()));
  EXPECT_EQ(mode_of(root_ / "loose"), 0600u);

  auto created = open_private_file_at(dir, "new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_TRUE(created) << created.error();
  // O_EXCL makes the second creation fail, where O_CREAT alone would open the existing file.
  EXPECT_FALSE(open_private_file_at(dir, "new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(rename_private_file_at(dir, "new", "renamed"));
  EXPECT_TRUE(fs::exists(root_ / "renamed"));
  EXPECT_TRUE(unlink_private_file_at(dir, "renamed"));
  EXPECT_EQ(unlink_private_file_at(dir, "renamed"), std::unexpected(std::string("No such file or directory (os error 2)")));
  EXPECT_TRUE(persist_private_directory(dir));
  EXPECT_EQ(rename_private_file_at(dir, "loose", ".."), std::unexpected(std::string("Private file name is invalid")));
}

TEST_F(PrivateFiles, EveryStepFailsOnceTheDirectoryIsNoLongerTheOneOpened) {
  const fs::path profile = root_ / "outer" / "profile";
  fs::create_directories(profile);
  put(profile / "companion.json", "{}");

  {  // Moved away, and a new directory made at the old path.
    auto dir = open_dir(profile);
    fs::rename(profile, root_ / "outer" / "moved");
    // The old path exists again but leads to another directory than the one held open. The step
    // below compares the two, so it fails before companion.json is looked for.
    fs::create_directory(profile);
    EXPECT_EQ(stat_private_file_at(dir, "companion.json"),
              std::unexpected(std::string("Private directory identity changed during operation")));
    // The first directory is put back, because the blocks below need profile with its
    // companion.json.
    fs::remove(profile);
    fs::rename(root_ / "outer" / "moved", profile);
  }
  {  // A parent of the given path swapped for a link to a copy elsewhere:
     // the canonical path still holds the directory, the given path does not.
    const fs::path given = root_ / "via" / "profile";
    fs::create_directory(root_ / "via");
    fs::create_symlink(profile, given);
    auto dir = open_dir(given);
    EXPECT_EQ(dir.canonical_path, profile.string());
    fs::create_directories(root_ / "elsewhere" / "profile");
    // remove() takes away the link, not the directory it points to. via is then empty, so it can
    // be removed and replaced by a link.
    fs::remove(given);
    fs::remove(root_ / "via");
    fs::create_symlink(root_ / "elsewhere", root_ / "via");
    // The opened directory still stands at its canonical path, so a check of that path alone would
    // pass. The given path now ends in elsewhere/profile, which is another directory.
    EXPECT_EQ(open_private_file_at(dir, "companion.json", O_RDONLY | O_CLOEXEC, 0),
              std::unexpected(std::string("Private directory path changed during operation")));
  }
  {  // Deleted and re-created: the recorded identity no longer matches.
    auto identity = identity_of(profile);
    ASSERT_TRUE(identity);
    EXPECT_TRUE(open_private_directory(profile, identity));
    recreate(profile);
    EXPECT_EQ(open_private_directory(profile, identity).error(),
              "Private directory does not match its profile authority");
  }
  {  // Removed while open.
    auto dir = open_dir(profile);
    fs::remove_all(profile);
    // The open descriptor outlives the removal, but the path can no longer be looked up.
    auto state = stat_private_file_at(dir, "companion.json");
    EXPECT_EQ(state, std::unexpected(std::string(
                         "Failed to revalidate private directory: No such file or directory (os error 2)")));
  }
  EXPECT_EQ(open_private_directory(root_ / "absent", std::nullopt).error(),
            "Failed to resolve private directory: No such file or directory (os error 2)");
  put(root_ / "file", "");
  // A regular file resolves without trouble, so this fails one step later than the absent path, at
  // the open.
  EXPECT_EQ(open_private_directory(root_ / "file", std::nullopt).error(),
            "Failed to open private directory: Not a directory (os error 20)");
}

TEST(UuidText, VersionsOneToFiveWithTheStandardVariantInEitherCase) {
  // The version is the first digit of the third group and the variant the first of the fourth: in
  // the last row 5d11 gives version 5 and a42d gives variant a. The accepted rows have versions 1,
  // 4 and 5; 0 and 6 are refused.
  const std::pair<std::string, bool> cases[] = {
      {"00000000-0000-0000-0000-000000000000", false},
      {"{6f9619ff-8b86-4d11-b42d-00c04fc964ff}", false},
      {"6f9619ff-8b86-6d11-b42d-00c04fc964ff", false},  // version 6
      {"6f9619ff-8b86-4d11-c42d-00c04fc964ff", false},  // variant c
      {"6f9619ff-8b86-0d11-b42d-00c04fc964ff", false},  // version 0
      {"6f9619ff8b864d11b42d00c04fc964ff", false},
      {"6f9619ff-8b86-4d11-b42d-00c04fc964fg", false},
      {"6f9619ff-8b86-4d11-b42d_00c04fc964ff", false},
      {"6F9619FF-8B86-4D11-B42D-00C04FC964FF", true},
      {"6f9619ff-8b86-1d11-842d-00c04fc964ff", true},
      {"6f9619ff-8b86-5d11-a42d-00c04fc964ff", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_uuid_text(text), expected) << text;
}

TEST(SecureRandom, NoncesAre64LowerHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto nonce = random_hex_nonce();
    ASSERT_TRUE(nonce) << nonce.error();
    EXPECT_EQ(nonce->size(), 64u);
    EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos) << *nonce;
    seen.insert(*nonce);
  }
  EXPECT_EQ(seen.size(), 4u);
}

// A file kind's lock, through the helpers both companion files take it with,
// on a process-wide lock of the test's own.
class KindLock : public PrivateFiles {
 public:
  std::expected<PrivateFileLock, std::string> take() {
    // The process-wide lock comes first and is where poison is noticed; the lock file follows. The
    // guard is moved into the second step, so when that step fails the lock is let go with it.
    auto guard = detail::take_kind_lock(lock_, "Test lock poisoned");
    if (!guard) return std::unexpected(guard.error());
    return detail::finish_kind_lock(std::move(*guard), open_dir(root_), "test.lock",
                                    {"Failed to open test lock", "Failed to lock test"});
  }

 protected:
  FileKindLock lock_;
};

TEST_F(KindLock, ReleasedNormallyOrTakenWhileUnwindingItStaysUsable) {
  {
    auto held = take();
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(mode_of(root_ / "test.lock"), 0600u);
    // The lock has to be given back here, or the next take() in this test would wait for it.
    release_private_file_lock(std::move(*held));
  }
  // A holder that was already unwinding when it took the lock did not fail
  // while holding it.
  struct TakesDuringUnwinding {
    KindLock* self;
    bool took = false;
    // This runs between the throw and the catch, with one exception in flight both when the lock
    // is taken and when it is let go. Poisoning must therefore depend on an exception that began
    // during the hold, not on one merely being in flight.
    ~TakesDuringUnwinding() {
      auto held = self->take();
      took = held.has_value();
      EXPECT_TRUE(took);
    }
  };
  try {
    TakesDuringUnwinding taker{this};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(take());
  EXPECT_FALSE(lock_.is_poisoned());
}

TEST_F(KindLock, AFailureUnwindingThroughTheHolderPoisonsIt) {
  try {
    // The exception is thrown after held was taken, so the number in flight goes from 0 to 1
    // during the hold. held is destroyed by that unwinding, which poisons the lock.
    auto held = take();
    ASSERT_TRUE(held) << held.error();
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(take(), std::unexpected(std::string("Test lock poisoned")));
  // Refusing does not keep the lock: a second attempt is refused too,
  // instead of waiting forever.
  EXPECT_EQ(take(), std::unexpected(std::string("Test lock poisoned")));
}

TEST_F(KindLock, ALockFileThatIsALinkIsRefusedAndTheLockLetGo) {
  put(root_ / "elsewhere", "");
  fs::create_symlink(root_ / "elsewhere", root_ / "test.lock");
  // The link is met after the process-wide lock was taken. A returned error is not an unwinding
  // exception, so the lock is released without poison and take() succeeds once the link is gone.
  EXPECT_EQ(take(), std::unexpected(std::string("Failed to open test lock: Too many levels of symbolic links (os error 40)")));
  fs::remove(root_ / "test.lock");
  EXPECT_TRUE(take());
}

}  // namespace
}  // namespace vorlith_companion::private_files
