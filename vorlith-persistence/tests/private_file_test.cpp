// vorlith-tests: one thread
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "profile/private_counter.hpp"
#include "support.hpp"
#include "vorlith_persistence/profile/private_file.hpp"

namespace {

using namespace vorlith_persistence::profile;
using namespace persist_test;
using Kind = ProfileError::Kind;
using StoreKind = ProfileStoreError::Kind;

class PrivateFiles : public ::testing::Test {
 protected:
  // Has to be declared before the layout, whose initializer reads the path from it.
  TempTree tree;
  ProfileLayout layout = ProfileLayout::primary(tree.data_root());
  fs::path root() const { return tree.data_root(); }
};

TEST_F(PrivateFiles, WriteCreatesPrivateParentsAndLeavesNoTemporary) {
  ASSERT_TRUE(write_private_file(layout, "a/b.json", "{}"));
  EXPECT_EQ(read_file(root() / "a" / "b.json"), "{}");
  EXPECT_EQ(mode_of(root() / "a"), 0700u);
  EXPECT_EQ(mode_of(root() / "a" / "b.json"), 0600u);
  // The temporary is made next to its target, so the target's folder is the place to look for
  // leftovers.
  EXPECT_TRUE(names_with_prefix(root() / "a", ".b.json.tmp.").empty());

  // Replacing keeps one file with the new content; an empty payload is an empty file.
  ASSERT_TRUE(write_private_file(layout, "a/b.json", ""));
  EXPECT_EQ(read_file(root() / "a" / "b.json"), "");
  EXPECT_TRUE(names_with_prefix(root() / "a", ".b.json.tmp.").empty());
}

TEST_F(PrivateFiles, ModesHoldWhateverTheUmask) {
  // With a umask of 0 the system masks no mode bits, so 0600 and 0700 can only come from the code
  // that creates the file and the folder.
  UmaskScope umask(0);
  ASSERT_TRUE(write_private_file(layout, "secret", "x"));
  EXPECT_EQ(mode_of(root() / "secret"), 0600u);
  EXPECT_EQ(mode_of(root()), 0700u);

  write_file(root() / "loose.json", "{}");
  ::chmod((root() / "loose.json").c_str(), 0644);
  // Reading also repairs: the file was readable by others at 0644 and is narrowed to 0600.
  ASSERT_TRUE(read_private_file(layout, "loose.json"));
  EXPECT_EQ(mode_of(root() / "loose.json"), 0600u);
}

TEST_F(PrivateFiles, LinkAtTargetIsRefusedAndLeftAlone) {
  // The link is made directly in the root, so the folder has to exist before the first private
  // write would create it.
  fs::create_directories(root());
  write_file(tree.base() / "outside.txt", "keep");
  fs::create_symlink(tree.base() / "outside.txt", root() / "config.json");

  auto r = write_private_file(layout, "config.json", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "replace private file rejected unsafe path: " + (root() / "config.json").string());
  // Both ends are checked: the link must still point to the same place, and the file behind it
  // must keep its content.
  EXPECT_EQ(fs::read_symlink(root() / "config.json"), tree.base() / "outside.txt");
  EXPECT_EQ(read_file(tree.base() / "outside.txt"), "keep");

  auto removed = remove_private_file(layout, "config.json");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), "remove private file rejected unsafe path: " + (root() / "config.json").string());
  auto read = read_private_file(layout, "config.json");
  ASSERT_FALSE(read);
  // A read wraps the path error in a store error. The kind is asserted first because the next
  // lines use the inner error.
  ASSERT_EQ(read.error().kind, StoreKind::Profile);
  EXPECT_EQ(read.error().profile->kind, Kind::UnsafePath);
  EXPECT_EQ(read.error().profile->label, labels::kOpenExistingPrivateFile);
}

TEST_F(PrivateFiles, StaleTemporaryNamesAreSkippedWithinTheBudget) {
  fs::create_directories(root());
  // The counter is shared by the whole process and supplies the last part of a temporary name, so
  // a test can work out which name the next write will try.
  auto& counter = detail::private_temporary_counter();
  const auto pid = ::getpid();

  // One stale entry at the next name: the write moves on to the next value.
  auto next = counter.load();
  write_file(root() / fmt::format(".doc.json.tmp.{}.{}", pid, next), "stale");
  ASSERT_TRUE(write_private_file(layout, "doc.json", "fresh"));
  EXPECT_EQ(read_file(root() / "doc.json"), "fresh");
  // The first value was taken and the second one worked, so the counter has moved by two.
  EXPECT_EQ(counter.load(), next + 2);

  // 64 taken names in a row exhaust the budget.
  next = counter.load();
  for (std::uint64_t i = 0; i < kTemporaryNameAttempts; ++i)
    write_file(root() / fmt::format(".doc.json.tmp.{}.{}", pid, next + i), "stale");
  auto r = write_private_file(layout, "doc.json", "lost");
  ASSERT_FALSE(r);
  // The budget counts attempts within one write. The error keeps the cause of the failure, that
  // the file exists, and the published document is still the earlier one.
  EXPECT_EQ(r.error().display(), "create private temporary file at " + root().string() + ": temporary name budget exhausted");
  EXPECT_EQ(r.error().error.code, std::errc::file_exists);
  EXPECT_EQ(read_file(root() / "doc.json"), "fresh");
}

TEST_F(PrivateFiles, DirectoryAtTargetFailsAtPublishAndCleansUp) {
  fs::create_directories(root() / "doc.json");
  // The temporary can be written in full, and the failure comes only when it is to replace the
  // directory. The label shows that step, and the temporary must be gone afterwards.
  auto r = write_private_file(layout, "doc.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().label, labels::kPublishPrivateFile);
  EXPECT_EQ(r.error().path, root() / "doc.json");
  EXPECT_TRUE(names_with_prefix(root(), ".doc.json.tmp.").empty());
}

TEST_F(PrivateFiles, ReadLimitIsExact) {
  fs::create_directories(root());
  // The limit is inclusive: a file of exactly this size is read, and one byte more is refused with
  // both the size and the limit in the error.
  write_file(root() / "exact", std::string(kPrivateReadLimit, 'x'));
  auto exact = read_private_file(layout, "exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)->size(), kPrivateReadLimit);

  write_file(root() / "over", std::string(kPrivateReadLimit + 1, 'x'));
  auto over = read_private_file(layout, "over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, StoreKind::TooLarge);
  EXPECT_EQ(over.error().limit, kPrivateReadLimit);
  EXPECT_EQ(over.error().size, kPrivateReadLimit + 1);

  // A missing file is a success without content, so the outer result is true and the inner one
  // empty.
  EXPECT_FALSE(*read_private_file(layout, "missing"));
}

TEST_F(PrivateFiles, RemoveReportsWhetherAFileWasThere) {
  // Nothing to remove is a success that reports false, which callers can tell apart from an error.
  EXPECT_FALSE(*remove_private_file(layout, "nested/gone.json"));
  EXPECT_EQ(mode_of(root() / "nested"), 0700u) << "a removal also makes the parent directory";
  ASSERT_TRUE(write_private_file(layout, "nested/here.json", "1"));
  EXPECT_TRUE(*remove_private_file(layout, "nested/here.json"));
  EXPECT_FALSE(exists_nofollow(root() / "nested" / "here.json"));
}

TEST_F(PrivateFiles, OpenExistingRefusesWhatIsNotARegularFile) {
  fs::create_directories(root() / "folder");
  auto dir = open_existing_private_file(layout, "folder");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().display(), "open existing private file rejected unsafe path: " + (root() / "folder").string());

  // A FIFO is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading would normally block until a writer appears, so a regression here
  // would hang the test, not fail it.
  auto fifo = read_private_file(layout, "pipe");
  ASSERT_FALSE(fifo);
  ASSERT_EQ(fifo.error().kind, StoreKind::Profile);
  EXPECT_EQ(fifo.error().profile->kind, Kind::UnsafePath);
  EXPECT_EQ(fifo.error().profile->label, labels::kOpenExistingPrivateFile);
}

TEST_F(PrivateFiles, OpenedDescriptorIsBlockingAndCloseOnExec) {
  ASSERT_TRUE(write_private_file(layout, "doc", "abc"));
  auto fd = open_existing_private_file(layout, "doc");
  ASSERT_TRUE(fd && *fd);
  // The flag that keeps an open from waiting must not stay on the descriptor handed out, or later
  // reads would inherit it.
  int flags = ::fcntl((*fd)->get(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl((*fd)->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(PrivateFiles, CopyTakesTheWholeSourceFromItsStart) {
  std::string content;
  // At least 204,817 bytes of running numbers. Since the content does not repeat, a lost, doubled
  // or misplaced block changes the result.
  for (std::size_t i = 0; content.size() < 200 * 1024 + 17; ++i) content += fmt::format("{},", i);
  write_file(tree.base() / "source", content);
  vorlith_persistence::UniqueFd source(::open((tree.base() / "source").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(source);
  ASSERT_EQ(::lseek(source.get(), 100, SEEK_SET), 100);  // the position does not matter
  ASSERT_TRUE(copy_private_file(layout, "d/copy", source.get()));
  EXPECT_EQ(read_file(root() / "d" / "copy"), content);
  EXPECT_EQ(mode_of(root() / "d" / "copy"), 0600u);
  EXPECT_TRUE(names_with_prefix(root() / "d", ".copy.tmp.").empty());

  fs::create_symlink(tree.base() / "source", root() / "d" / "link");
  // The link points at the source itself, so following it would write over the very file being
  // copied.
  auto linked = copy_private_file(layout, "d/link", source.get());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().label, labels::kReplacePrivateFile);
  EXPECT_EQ(read_file(tree.base() / "source"), content);
}

TEST(PrivateTemporaryNames, OnlyTheShapeTheWriterProduces) {
  // The shape is a dot, a file name, ".tmp.", a process id and a counter. It is read from the
  // right, so ".x.tmp.tmp.5.6" belongs to "x.tmp". Numbers have no leading zeros, and a process id
  // of 0 is refused while a counter of 0 is fine. The counter may reach UINT64_MAX, so the value
  // one higher is refused, as is a process id too large for its type. In "..tmp.1.2" the file name
  // is empty, in "...tmp.1.2" it is a single dot, and \xFF is not valid UTF-8.
  struct Case {
    std::string name;
    bool temporary;
    long pid;
  } cases[] = {
      {".config.json.tmp.4242.7", true, 4242},
      {fmt::format(".b.json.tmp.{}.{}", ::getpid(), UINT64_MAX), true, ::getpid()},
      {".a.tmp.1.0", true, 1},
      {".x.tmp.tmp.5.6", true, 5},  // the file is named "x.tmp"
      {".caf\xC3\xA9.tmp.3.4", true, 3},
      {"config.json.tmp.4242.7", false, 0},
      {".tmp.1.2", false, 0},
      {"..tmp.1.2", false, 0},
      {"...tmp.1.2", false, 0},
      {".a.tmp.0.1", false, 0},
      {".a.tmp.01.1", false, 0},
      {".a.tmp.1.01", false, 0},
      {".a.tmp.1.", false, 0},
      {".a.tmp..1", false, 0},
      {".a.tmp.1.2x", false, 0},
      {".a.tmp.-1.2", false, 0},
      {".a.tmp.1.18446744073709551616", false, 0},
      {".a.tmp.99999999999.1", false, 0},
      {".a.tmp.1", false, 0},
      {".a.temp.1.2", false, 0},
      {"a.json.corrupt.1.2", false, 0},
      {".\xFF.tmp.1.2", false, 0},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a rejected name can be seen to leave it at 0.
    long pid = 0;
    EXPECT_EQ(is_private_temporary_name(c.name, &pid), c.temporary) << c.name;
    EXPECT_EQ(pid, c.pid) << c.name;
  }
}

}  // namespace
