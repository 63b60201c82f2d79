// vorlith-tests: one thread
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "vorlith_persistence/profile/private_directory.hpp"
#include "vorlith_persistence/profile/runtime_lock.hpp"

namespace {

using namespace vorlith_persistence::profile;
using namespace persist_test;

// A temporary name as a writer in another process would have left it.
std::string stale(std::string_view file, int counter = 3) {
  // The process id is one above our own, so the sweep cannot take the file for a write of this
  // process. For "a.json" the name is ".a.json.tmp.", that id, then ".3".
  return fmt::format(".{}.tmp.{}.{}", file, ::getpid() + 1, counter);
}

TEST(StaleTemporaries, RemovesOnlyRegularFilesOfTheExactShapeEverywhereInTheProfile) {
  TempTree tree;
  auto layout = ProfileLayout::primary(tree.data_root());
  // The sweep takes this lock as an argument and checks that it belongs to the profile being
  // swept.
  auto lock = acquire_runtime_lock(layout);
  ASSERT_TRUE(lock) << lock.error().display();
  const auto root = tree.data_root();

  // Spread over the root, known folders and a nested folder, to show that the sweep goes through
  // the whole tree. A counter of 0 is as good as any other.
  const std::vector<fs::path> removed = {
      root / stale("config.json"),
      root / "flows" / stale("a.json"),
      root / "templates" / stale("t.json", 0),
      root / "secrets" / stale("agent-api-key"),
      root / "regional" / "deep" / stale("seed"),
  };
  // Near misses of the shape: a quarantined copy, a process id with a leading zero, a name without
  // the leading dot, and one with no file name before ".tmp".
  const std::vector<fs::path> kept = {
      root / "config.json",
      root / "flows" / "a.json",
      root / "flows" / "a.json.corrupt.00",
      root / "flows" / ".a.json.tmp.01.2",
      root / "flows" / "a.json.tmp.5.2",
      root / "templates" / ".tmp.5.2",
      // This process's own writes may be in flight.
      root / fmt::format(".config.json.tmp.{}.9", ::getpid()),
      // Isolated profiles below a primary one belong to their own hosts.
      root / "profiles" / "other" / stale("config.json"),
  };
  for (const auto& path : removed) write_file(path, "partial");
  for (const auto& path : kept) write_file(path, "keep");
  // From here on the names are right but the kind is wrong: a directory, a link and a FIFO must
  // all survive.
  fs::create_directories(root / "flows" / stale("dir.json"));
  write_file(tree.base() / "outside" / stale("x"), "outside");
  write_file(tree.base() / "target", "target");
  fs::create_symlink(tree.base() / "target", root / stale("linked"));
  // The folder behind this link holds a file with a matching name, so a sweep that followed links
  // would delete something outside the profile.
  fs::create_symlink(tree.base() / "outside", root / "linked-dir");
  ASSERT_EQ(::mkfifo((root / stale("fifo")).c_str(), 0600), 0);

  auto swept = remove_stale_private_temporaries(layout, *lock);
  ASSERT_TRUE(swept) << swept.error().describe();
  // The count covers the files removed, not the matching names that were passed over.
  EXPECT_EQ(*swept, removed.size());
  for (const auto& path : removed) EXPECT_FALSE(exists_nofollow(path)) << path;
  for (const auto& path : kept) EXPECT_EQ(read_file(path), "keep") << path;
  EXPECT_TRUE(fs::is_directory(root / "flows" / stale("dir.json")));
  // Checked on the link itself; the next line checks that its target was not touched either.
  EXPECT_TRUE(fs::is_symlink(root / stale("linked")));
  EXPECT_EQ(read_file(tree.base() / "target"), "target");
  EXPECT_EQ(read_file(tree.base() / "outside" / stale("x")), "outside");
  EXPECT_TRUE(exists_nofollow(root / stale("fifo")));
}

TEST(StaleTemporaries, IsolatedProfileSweepsItsOwnTreeOnly) {
  TempTree tree;
  auto layout = *ProfileLayout::isolated(tree.data_root(), "dev");
  auto lock = acquire_runtime_lock(layout);
  ASSERT_TRUE(lock);
  write_file(tree.data_root() / stale("config.json"), "primary");
  // A "profiles" folder is left alone below a primary root, but inside an isolated profile it is
  // an ordinary folder and gets swept.
  write_file(layout.profile_root() / "profiles" / stale("mine"), "partial");
  // An error would show up as 99, which cannot be mistaken for the one file expected.
  ASSERT_EQ(remove_stale_private_temporaries(layout, *lock).value_or(99), 1u);
  EXPECT_TRUE(exists_nofollow(tree.data_root() / stale("config.json")));
  EXPECT_FALSE(exists_nofollow(layout.profile_root() / "profiles" / stale("mine")));

  // Another profile's lock is no authority here.
  auto primary = ProfileLayout::primary(tree.data_root());
  // The lock is real and held, but for the "dev" profile. The call is refused before anything is
  // removed, so the primary's stale file is still there.
  auto swept = remove_stale_private_temporaries(primary, *lock);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().kind, ProfileStoreError::Kind::LockNotOwned);
  EXPECT_TRUE(exists_nofollow(tree.data_root() / stale("config.json")));
}

TEST(PrivateDirectoryListing, TemporariesDoNotCountTowardTheEntryLimit) {
  TempTree tree;
  auto layout = ProfileLayout::primary(tree.data_root());
  const auto flows = tree.data_root() / "flows";
  // Fills the folder exactly to the limit. The eight temporaries added next would push it over if
  // they were counted.
  for (std::size_t i = 0; i < kPrivateDirectoryEntryLimit; ++i) write_file(flows / fmt::format("{}.json", i), "{}");
  for (int i = 0; i < 8; ++i) write_file(flows / stale("0.json", i), "partial");
  std::size_t visited = 0;
  // The callback sees the names that count, so it must run exactly as often as the limit allows
  // and not be handed a temporary.
  auto listed = for_each_private_directory_entry(layout, "flows", [&](std::string_view name) {
    EXPECT_FALSE(is_private_temporary_name(name)) << name;
    ++visited;
  });
  ASSERT_TRUE(listed) << listed.error().describe();
  EXPECT_EQ(visited, kPrivateDirectoryEntryLimit);

  // A directory that only looks like a temporary still counts.
  fs::create_directories(flows / stale("dir.json"));
  // The directory is entry number limit + 1, which turns the same listing into an error. The eight
  // temporary files are still there and still do not count.
  auto over = for_each_private_directory_entry(layout, "flows", [](std::string_view) {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ProfileStoreError::Kind::TooManyEntries);
}

}  // namespace
