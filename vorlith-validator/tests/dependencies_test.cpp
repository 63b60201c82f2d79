// vorlith-tests: one thread
// Dependency preparation and bounded removal on real directory trees.
#include "vorlith_build/seams.hpp"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support.hpp"
#include "vorlith_validator/dependencies.hpp"
#include "vorlith_validator/seams.hpp"

namespace vorlith_validator {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Builds small source and checkout trees in temporary directories and runs the dependency
// functions on them: discovery of node_modules pairs, copying of those pairs, linking of Cargo
// caches, and removal of trees under an entry cap and a time budget. Workspaces supplies the two
// roots, CopyCase and CargoCase add what one call needs, and SwapCase holds files that must
// survive a removal. Refusals are compared by their text, so a reworded message breaks tests here.
// Limits, budgets and hooks set through test_seams outlast a single call, so a test that changes
// one puts it back.
PreparationDeadline minute() { return *PreparationDeadline::create({}, std::chrono::seconds(60)); }

// Returns the text stored in the link without following it. The error_code overload gives an empty
// path on failure, so a missing link shows up as a failed comparison and not as an exception.
std::string link_target(const std::string& path) {
  std::error_code error;
  return fs::read_symlink(path, error).string();
}

struct Workspaces {
  // Has to stay the first member: the two paths below are computed from it, in declaration order.
  vorlith_testkit::TempDir dir{"vorlith-deps"};
  // canonical() fails on a path that does not exist, so it gets the temporary directory alone and
  // the name is appended. With links in the prefix resolved, paths can be compared as plain
  // strings.
  std::string source = fs::canonical(dir.path()).string() + "/source";
  std::string checkout = fs::canonical(dir.path()).string() + "/checkout";
  Workspaces() {
    fs::create_directories(source);
    fs::create_directories(checkout);
  }
};

TEST(NodeDiscovery, FindsRootAndPackageModulesSortedByCheckoutPath) {
  Workspaces w;
  write_file(w.source + "/node_modules/left-pad/index.js", "x");
  write_file(w.source + "/packages/a/node_modules/dep/index.js", "y");
  write_file(w.source + "/packages/b/src/index.js", "z");
  // A directory only the source has is not walked; the checkout decides.
  write_file(w.source + "/only-source/node_modules/q/index.js", "q");
  // Makes the parents of possible destinations but no node_modules, which would be refused.
  // packages/b/src is on both sides and yields no pair, as the source has no node_modules there.
  for (const char* d : {"/packages/a", "/packages/b/src"}) fs::create_directories(w.checkout + d);

  auto layout = prepare_node_modules(w.source, w.checkout, minute());
  ASSERT_TRUE(layout) << layout.error();
  const std::vector<NodeDependencyPath> expected{
      {w.source + "/node_modules", w.checkout + "/node_modules"},
      {w.source + "/packages/a/node_modules", w.checkout + "/packages/a/node_modules"}};
  EXPECT_EQ(*layout, expected);
  EXPECT_EQ(node_dependency_destinations(*layout),
            (std::vector<std::string>{w.checkout + "/node_modules", w.checkout + "/packages/a/node_modules"}));
}

TEST(NodeDiscovery, RefusesLinkedOrPresentModules) {
  {
    Workspaces w;
    fs::create_directories(w.dir / "elsewhere");
    fs::create_directory_symlink(w.dir / "elsewhere", w.source + "/node_modules");
    EXPECT_EQ(prepare_node_modules(w.source, w.checkout, minute()).error(), "source node_modules must be a real directory");
  }
  {
    Workspaces w;
    fs::create_directories(w.source + "/node_modules");
    fs::create_directories(w.checkout + "/node_modules");
    EXPECT_EQ(prepare_node_modules(w.source, w.checkout, minute()).error(),
              "frozen checkout already contains node_modules");
  }
}

TEST(NodeDiscovery, StopsAfterFiftyThousandDirectories) {
  // The limit lowered from 50,000 to a thousand, so that the directories
  // that reach it are few; the text names the real limit.
  constexpr int kLimit = 1'000;
  test_seams::set_node_discovery_directory_limit(kLimit);
  // The destructor also runs when a failed ASSERT leaves the test early, so the lowered limit does
  // not reach later tests.
  struct Restore {
    ~Restore() { test_seams::set_node_discovery_directory_limit(0); }
  } restore;
  // Made and removed in memory: on a disk other builds keep busy a few
  // thousand directories can take seconds.
  if (fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  Workspaces w;
  // kLimit directories below the root make one more with it.
  for (int i = 0; i < kLimit; ++i) {
    const auto name = "/d" + std::to_string(i);
    ASSERT_EQ(::mkdir((w.source + name).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((w.checkout + name).c_str(), 0755), 0);
  }
  EXPECT_EQ(prepare_node_modules(w.source, w.checkout, minute()).error(),
            "Node workspace discovery exceeded 50000 directories");
  ::rmdir((w.source + "/d0").c_str());
  ::rmdir((w.checkout + "/d0").c_str());
  // With d0 gone, 999 directories and the root make 1000. That equals the limit and is accepted;
  // the 1001 before were refused.
  EXPECT_TRUE(prepare_node_modules(w.source, w.checkout, minute()));
}

TEST(NodeDiscovery, WorkspaceRootsFillTheRequest) {
  Workspaces w;
  fs::create_directories(w.source + "/node_modules");
  // The checkout is passed with a trailing /. and comes back without it, so the stored root is
  // normalized.
  auto request = node_workspace_roots(ValidatorRequest{}, w.checkout + "/.", w.source, {}, std::chrono::seconds(60));
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->node_worktree_root, w.checkout);
  EXPECT_EQ(request->node_source_root, w.source);
  ASSERT_EQ(request->node_dependency_layout.size(), 1u);
  // Already true before the call, so the preparation has to look at the flag and not just at its
  // 60 seconds.
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(node_workspace_roots(ValidatorRequest{}, w.checkout, w.source, cancelled, std::chrono::seconds(60)).error(),
            "validation cancelled during dependency preparation");
}

struct CopyCase {
  Workspaces w;
  std::string from = w.source + "/node_modules";
  std::string to = w.checkout + "/node_modules";
  // Keeps the totals after the call. In the first copy test pkg and bin, two files and three links
  // make 7 entries; node_modules itself is not counted.
  CopyCounters counters;
  CopyCase() {
    fs::create_directories(from);
    fs::create_directories(to);
  }
  std::expected<void, std::string> copy() {
    // The roots are the whole source and checkout, not the two node_modules directories, so a link
    // may leave node_modules as long as it stays in the source. The label opens the message about
    // special files; those about links do not use it.
    return copy_dependency_cache(from, to, w.source, w.checkout, counters, kNodeEntryLimit, kNodeByteLimit,
                                 "Node dependency layout", minute());
  }
};

TEST(DependencyCopy, LinksStayInsideTheirRootAndFilesKeepTheirModes) {
  CopyCase c;
  write_file(c.w.source + "/shared/lib.js", "shared");
  write_file(c.from + "/pkg/index.js", "index");
  write_file(c.from + "/pkg/bin/tool", "#!/bin/sh\n");
  ::chmod((c.from + "/pkg/bin/tool").c_str(), 0755);
  // From node_modules/pkg two steps up lead to the source root, so the target is
  // source/shared/lib.js: outside node_modules but inside the permitted root. The relative text is
  // copied unchanged.
  fs::create_symlink("../../shared/lib.js", c.from + "/pkg/lib.js");
  // Kept as it is, an absolute target would lead from the copy back into the source, so it is
  // rewritten to the same place below the checkout.
  fs::create_symlink(c.from + "/pkg/index.js", c.from + "/absolute.js");
  fs::create_symlink("missing.js", c.from + "/pkg/dangling.js");
  // A umask of 077 would cut 0755 down to 0700 at creation, so the mode check below passes only if
  // the copy sets the mode itself. The old mask is back before the ASSERT can return early.
  const mode_t previous = ::umask(077);
  auto copied = c.copy();
  ::umask(previous);
  ASSERT_TRUE(copied) << copied.error();

  EXPECT_EQ(link_target(c.to + "/pkg/lib.js"), "../../shared/lib.js");
  EXPECT_EQ(link_target(c.to + "/absolute.js"), c.to + "/pkg/index.js");
  EXPECT_EQ(test::read_file(c.to + "/absolute.js"), "index");
  EXPECT_EQ(link_target(c.to + "/pkg/dangling.js"), "missing.js");
  struct stat info {};
  ASSERT_EQ(::stat((c.to + "/pkg/bin/tool").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(test::read_file(c.to + "/pkg/bin/tool"), "#!/bin/sh\n");
  // Two directories, four files and links each counted once.
  EXPECT_EQ(c.counters.entries, 7u);
}

TEST(DependencyCopy, RefusesEscapesAndSpecialFiles) {
  {
    CopyCase c;
    fs::create_symlink("/etc/passwd", c.from + "/passwd");
    EXPECT_EQ(c.copy().error(), "dependency cache symlink escapes its source root");
  }
  {
    CopyCase c;
    fs::create_symlink("../../../../../../../../../../../../../../../../../../..", c.from + "/up");
    EXPECT_EQ(c.copy().error(), "dependency cache symlink has an invalid target");
  }
  {
    CopyCase c;
    // Inside by its text, outside once the file system resolves it.
    fs::create_directory_symlink("/etc", c.w.source + "/etc-link");
    // By its text the target is source/etc-link/passwd, but etc-link leads to /etc. A check of the
    // text alone would accept it, so the link has to be resolved as well.
    fs::create_symlink("../etc-link/passwd", c.from + "/passwd");
    EXPECT_EQ(c.copy().error(), "dependency cache symlink resolves outside its source root");
  }
  {
    CopyCase c;
    // Opening a FIFO for reading can block until a writer appears, so the type has to be checked
    // before the entry is read as a file.
    ASSERT_EQ(::mkfifo((c.from + "/pipe").c_str(), 0644), 0);
    EXPECT_EQ(c.copy().error(), "Node dependency layout contains an unsupported special file");
  }
  {
    CopyCase c;
    write_file(c.from + "/a", "1");
    write_file(c.from + "/b", "2");
    EXPECT_EQ(copy_dependency_cache(c.from, c.to, c.w.source, c.w.checkout, c.counters, 1, kNodeByteLimit,
                                    "Corepack cache", minute())
                  .error(),
              "Corepack cache exceeded 1 entries");
  }
}

TEST(DependencyCopy, LargeFilesCopyWhole) {
  CopyCase c;
  // Three full chunks and 17 bytes more, so the copy has to loop and end with a short piece.
  std::string big(3 * kCopyChunkBytes + 17, '\0');
  // The pattern repeats after 251 bytes: indexes 0, 1 and 9 give 0, 31 and 28. Chunks written in
  // the wrong order show up unless the chunk size is a multiple of 251.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  write_file(c.from + "/big.bin", big);
  ASSERT_TRUE(c.copy());
  EXPECT_EQ(test::read_file(c.to + "/big.bin"), big);
  EXPECT_EQ(c.counters.bytes, big.size());
}

struct CargoCase {
  vorlith_testkit::TempDir dir{"vorlith-cargo"};
  std::string root = fs::canonical(dir.path()).string();
  PreparedValidation prepared;
  CargoCase() {
    // The real cache has a registry and no git directory, so one link is expected and the other
    // must be left out.
    fs::create_directories(root + "/real-cargo/registry");
    fs::create_directories(root + "/cargo-home");
    prepared.cargo_cache_source = root + "/real-cargo";
    prepared.cargo_home = root + "/cargo-home";
  }
};

TEST(CargoCaches, LinksWhatExistsAndAcceptsItsOwnLinkAgain) {
  CargoCase c;
  ASSERT_TRUE(link_dependency_caches(c.prepared, minute()));
  EXPECT_EQ(link_target(c.root + "/cargo-home/registry"), c.root + "/real-cargo/registry");
  // symlink_status() does not follow links, so even a dangling git link would count as existing
  // and fail this check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(c.root + "/cargo-home/git")));
  // The next validation finds the link it would have made.
  auto again = link_dependency_caches(c.prepared, minute());
  EXPECT_TRUE(again) << again.error();
  // Cargo links are not recorded here, although the first call made one; copied node_modules
  // directories are.
  EXPECT_TRUE(c.prepared.created_paths.empty());
}

TEST(CargoCaches, RefusesADirectoryOrAForeignLink) {
  {
    CargoCase c;
    fs::create_directories(c.root + "/cargo-home/registry");
    EXPECT_EQ(link_dependency_caches(c.prepared, minute()).error(),
              "validation Cargo registry cache must be an owned cache link");
  }
  {
    CargoCase c;
    fs::create_directories(c.root + "/other");
    // Being a link to an existing directory is not enough; the target is compared with the
    // registry of the real cache.
    fs::create_directory_symlink(c.root + "/other", c.root + "/cargo-home/registry");
    EXPECT_EQ(link_dependency_caches(c.prepared, minute()).error(),
              "validation Cargo registry cache points at an unexpected path");
  }
}

TEST(NodeCaches, CopiesEveryPairAndRecordsWhatItMade) {
  Workspaces w;
  write_file(w.source + "/node_modules/a/index.js", "a");
  write_file(w.source + "/packages/a/node_modules/b/index.js", "b");
  fs::create_directories(w.checkout + "/packages/a");
  PreparedValidation prepared;
  prepared.source_root = w.source;
  prepared.worktree_root = w.checkout;
  prepared.copy_node_modules = true;
  // Discovery refuses a checkout that already has node_modules, so the layout is taken before the
  // copy, and the second call below works from this stored value.
  prepared.node_dependency_layout = *prepare_node_modules(w.source, w.checkout, minute());
  ASSERT_TRUE(link_dependency_caches(prepared, minute()));
  EXPECT_EQ(prepared.created_paths, node_dependency_destinations(prepared.node_dependency_layout));
  EXPECT_EQ(test::read_file(w.checkout + "/packages/a/node_modules/b/index.js"), "b");
  // The same layout again finds its destinations taken.
  EXPECT_EQ(link_dependency_caches(prepared, minute()).error(),
            "frozen checkout already contains " + w.checkout + "/node_modules");
}

TEST(RealHome, ComesFromThePasswordDatabase) {
  auto home = real_account_home();
  ASSERT_TRUE(home) << home.error();
  EXPECT_TRUE(fs::is_directory(*home));
  EXPECT_EQ(*home, fs::canonical(*home).string());
}

TEST(BoundedRemoval, BudgetTexts) {
  using namespace std::chrono_literals;
  EXPECT_EQ(format_cleanup_budget(250ms), "250ms");
  // From one second on the unit is s and trailing zeros are dropped: 1500ms becomes 1.5s, while
  // 1987654321ns needs nine decimals.
  EXPECT_EQ(format_cleanup_budget(1500ms), "1.5s");
  EXPECT_EQ(format_cleanup_budget(2s), "2s");
  EXPECT_EQ(format_cleanup_budget(1987654321ns), "1.987654321s");
}

TEST(BoundedRemoval, RemovesLinksAsLinksAndStopsAtItsCap) {
  vorlith_testkit::TempDir dir{"vorlith-remove"};
  const std::string root = dir / "tree";
  write_file(dir / "outside/keep", "keep");
  write_file(root + "/a/b/c", "c");
  fs::create_directory_symlink(dir / "outside", root + "/a/link");
  // Success here and the intact keep file below mean that the link was removed as an entry and not
  // entered.
  ASSERT_TRUE(remove_tree_bounded(root, std::chrono::seconds(60), 100));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_EQ(test::read_file(dir / "outside/keep"), "keep");

  for (int i = 0; i < 10; ++i) write_file(root + "/f" + std::to_string(i), "x");
  // Ten files and the directory around them are eleven names, over a cap of 10. The cap of 12
  // below has room for them.
  EXPECT_EQ(remove_tree_bounded(root, std::chrono::seconds(60), 10).error(), "cleanup exceeded 10 entry cap");
  EXPECT_EQ(remove_tree_bounded(root, std::chrono::nanoseconds(0), 10).error(), "cleanup exceeded 0ns deadline");
  EXPECT_TRUE(remove_tree_bounded(root, std::chrono::seconds(60), 12));
}

#if defined(VORLITH_TEST_SEAMS)
// Canaries in a directory the removal must never reach, whatever is
// swapped for a link to it while it runs.
struct SwapCase {
  vorlith_testkit::TempDir dir{"vorlith-swap"};
  std::string canaries = dir / "canaries";
  std::string moved = dir / "moved";
  SwapCase() {
    // The names repeat those in the trees being removed, so a removal that went through the link
    // by path would find a file to delete.
    for (const char* name : {"f1", "f2", "f3", "home/f1", "tmp/f1", "tmp/victim/f1"}) write_file(canaries + "/" + name, "alive");
  }
  // The hook captures locals of the test by reference and must not be called once they are gone.
  ~SwapCase() { test_seams::set_hook({}); }
  void expect_canaries() const {
    for (const char* name : {"f1", "f2", "f3", "home/f1", "tmp/f1", "tmp/victim/f1"})
      EXPECT_EQ(test::read_file(canaries + "/" + name), "alive") << name;
  }
};

TEST(BoundedRemoval, ADirectorySwappedForALinkAfterItsListingKeepsTheLinkTargetIntact) {
  SwapCase s;
  const std::string root = s.dir / "tree";
  for (const char* name : {"f1", "f2", "f3"}) write_file(root + "/tmp/victim/" + std::string(name), "victim");
  test_seams::set_hook([&](test_seams::Point point, std::string_view path) {
    if (point != test_seams::Point::TreeListed || !path.ends_with("/tmp/victim")) return;
    // A string_view has no guaranteed terminator, hence the copy before c_str().
    ASSERT_EQ(::rename(std::string(path).c_str(), s.moved.c_str()), 0);
    ASSERT_EQ(::symlink(s.canaries.c_str(), std::string(path).c_str()), 0);
  });
  // The link that took the place of victim goes as an entry. The listed files disappear from the
  // moved directory although its old path now leads to the canaries, so they have to be unlinked
  // relative to the opened directory.
  EXPECT_TRUE(remove_tree_bounded(root, std::chrono::seconds(60), 1000));
  s.expect_canaries();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  // What was listed went with the directory it was listed from.
  EXPECT_TRUE(fs::is_empty(s.moved));
}

TEST(BoundedRemoval, TheTreeItselfSwappedForALinkIsNeverFollowed) {
  SwapCase s;
  const std::string root = s.dir / "tree";
  for (const char* name : {"f1", "f2", "f3", "home/f1", "tmp/f1"}) write_file(root + "/" + std::string(name), "tree");
  test_seams::set_hook([&](test_seams::Point point, std::string_view path) {
    if (point != test_seams::Point::TreeListed || path != root) return;
    ASSERT_EQ(::rename(root.c_str(), s.moved.c_str()), 0);
    ASSERT_EQ(::symlink(s.canaries.c_str(), root.c_str()), 0);
  });
  // The top name is a link by the time its directory would go.
  auto removed = remove_tree_bounded(root, std::chrono::seconds(60), 1000);
  // Only the effects are checked; the returned value is left open. home and tmp must be gone from
  // the moved tree too, so the descent cannot start from the path again.
  s.expect_canaries();
  EXPECT_TRUE(fs::is_empty(s.moved));
  (void)removed;
}
#endif

TEST(Quarantine, RenamesAsideThenRemoves) {
  vorlith_testkit::TempDir dir{"vorlith-quarantine"};
  const std::string runtime = dir / "vorlith-validation-abcdef";
  write_file(runtime + "/tmp/x", "x");
  ASSERT_TRUE(quarantine_runtime_dir(runtime));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // The directory is renamed to a sibling in its parent, so a path without a parent is refused.
  EXPECT_EQ(quarantine_runtime_dir("/").error(), "runtime has no parent");
  EXPECT_TRUE(quarantine_runtime_dir(dir / "missing").error().starts_with("runtime quarantine rename failed: "));

  // One file above the cap of 4096, even before directories are counted.
  for (int i = 0; i < 4097; ++i) write_file(runtime + "/tmp/f" + std::to_string(i), "");
#if defined(VORLITH_TEST_SEAMS)
  test_seams::set_quarantine_budget(std::chrono::seconds(60));
#endif
  EXPECT_EQ(quarantine_runtime_dir(runtime).error(), "cleanup exceeded 4096 entry cap");
#if defined(VORLITH_TEST_SEAMS)
  test_seams::set_quarantine_budget(std::chrono::nanoseconds(0));
#endif
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  ASSERT_EQ(left.size(), 1u);
  // After a failed removal the rest stays under the quarantine name: a dot, the old name,
  // .quarantine- and a suffix. The old name is free again.
  EXPECT_TRUE(left[0].starts_with(".vorlith-validation-abcdef.quarantine-")) << left[0];
}

}  // namespace
}  // namespace vorlith_validator
