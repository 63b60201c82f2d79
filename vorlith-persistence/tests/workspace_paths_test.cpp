// vorlith-tests: one thread
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "workspace_support.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"

namespace {

using namespace vorlith_persistence::profile;
using namespace persist_test;
using WKind = WorkspaceAuthorityError::Kind;

void touch(const fs::path& p) { write_file(p, ""); }

std::vector<std::string> names(const std::vector<GrantedDirectoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

TEST(WorkspacePathRules, Validate) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"/a", true}, {"/a/", true}, {"/a//b", true}, {"/a/./b", true}, {"/" + std::string(4095, 'x'), true},
      {"/" + std::string(4096, 'x'), false}, {"", false}, {"/", false}, {"a/b", false}, {"./a", false},
      {"/a/../b", false}, {"/a\tb", false}, {"/a\nb", false}, {"/a\x7F", false}, {std::string("/a\0b", 4), false},
  };
  for (const auto& c : cases) {
    auto r = validate_workspace_path(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 30);
    if (r) {
      EXPECT_EQ(*r, c.text) << "returned unchanged";
    } else {
      EXPECT_EQ(r.error().display(), "workspace path is invalid");
    }
  }
  EXPECT_EQ(validate_workspace_path_bytes("/caf\xFF").error().kind, WKind::InvalidPath);
}

TEST(WorkspacePathRules, SplitParentAndName) {
  auto top = split_parent_and_name("/a");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->parent, "/");
  EXPECT_EQ(top->name, "a");
  auto nested = split_parent_and_name("/x/y/file.txt");
  EXPECT_EQ(nested->parent, "/x/y");
  EXPECT_EQ(nested->name, "file.txt");
  EXPECT_TRUE(split_parent_and_name("/x/" + std::string(255, 'n')));
  for (std::string bad : {std::string("/"), std::string("/a/.."), std::string("/x/") + std::string(256, 'n')})
    EXPECT_EQ(split_parent_and_name(bad).error().kind, WKind::InvalidPath) << bad.substr(0, 10);
}

TEST(WorkspacePathRules, CoveringGrantIsTheLongestDirectoryGrant) {
  std::vector<GrantRecord> grants{
      {GrantKind::directory_read, "/a", 1, 1, std::nullopt},
      {GrantKind::directory_read, "/a/b", 1, 1, std::nullopt},
      {GrantKind::file_read, "/a/b/c", 1, 1, std::nullopt},
      {GrantKind::git_mutation, "/g", 1, 1, GitRepositoryRecord{}},
      {GrantKind::directory_read, "/a/x", 2, 2, std::nullopt},
      {GrantKind::directory_read, "/a/y", 3, 3, std::nullopt},
  };
  struct Case {
    const char* path;
    const char* grant;  // nullptr: not granted
    const char* remaining;
    std::uint64_t device = 1;
  } cases[] = {
      {"/a/b/c", "/a/b", "c"}, {"/a/bc", "/a", "bc"}, {"/a", "/a", ""}, {"/a/b/c/d//e", "/a/b", "c/d/e"},
      {"/a/y/z", "/a/y", "z", 3}, {"/g/x", nullptr, nullptr}, {"/ab", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = find_covering_grant(grants, c.path);
    if (!c.grant) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().display(), "workspace path is not granted");
      continue;
    }
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->grant->path, c.grant) << c.path;
    EXPECT_EQ(r->remaining, c.remaining) << c.path;
    EXPECT_EQ(r->grant->anchor_device, c.device) << c.path;
  }
  // Between spellings of one folder the longer text wins; equal lengths keep the earlier grant.
  std::vector<GrantRecord> spelled{{GrantKind::directory_read, "/a/b", 1, 1, std::nullopt},
                                   {GrantKind::directory_read, "/a//b", 2, 2, std::nullopt},
                                   {GrantKind::directory_read, "/a/b/", 3, 3, std::nullopt}};
  EXPECT_EQ(find_covering_grant(spelled, "/a/b/x")->grant->anchor_device, 2u);
}

class Grants : public WorkspaceTest {};

TEST_F(Grants, DirectoryGrantRecordsTheResolvedFolder) {
  fs::create_directories(tree.work() / "real" / "project");
  fs::create_directory_symlink(tree.work() / "real", tree.work() / "via");
  auto r = grant_directory(*authority, *lock, work("via/project"));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->path, work("real/project"));
  EXPECT_TRUE(r->is_dir);
  ASSERT_EQ(authority->grants().size(), 1u);
  struct stat st {};
  ::stat(work("real/project").c_str(), &st);
  EXPECT_EQ(authority->grants()[0].anchor_inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(authority->grants()[0].anchor_device, static_cast<std::uint64_t>(st.st_dev));

  // Granting again after the folder was replaced keeps one grant with the new identity.
  fs::remove(tree.work() / "real" / "project");
  fs::create_directory(tree.work() / "real" / "project");
  ASSERT_TRUE(grant_directory(*authority, *lock, work("real/project")));
  ASSERT_EQ(authority->grants().size(), 1u);
  ::stat(work("real/project").c_str(), &st);
  EXPECT_EQ(authority->grants()[0].anchor_inode, static_cast<std::uint64_t>(st.st_ino));

  auto reloaded = load_workspace_grants(layout, *lock);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->registry(), authority->registry());
}

TEST_F(Grants, DirectoryGrantRefusals) {
  fs::create_directories(tree.work() / "target");
  fs::create_directory_symlink(tree.work() / "target", tree.work() / "link");
  touch(tree.work() / "file");
  struct Case {
    std::string path;
    WKind kind;
  } cases[] = {
      {work("link"), WKind::UnsafeLink},
      {work("file"), WKind::NotFileOrDirectory},
      {"/", WKind::InvalidPath},
      {tree.data_root().string(), WKind::PrivateState},
      {(tree.data_root() / "sub").string(), WKind::PrivateState},
      {(tree.base() / "home").string(), WKind::PrivateState},
  };
  fs::create_directories(tree.data_root() / "sub");
  for (const auto& c : cases) {
    auto r = grant_directory(*authority, *lock, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
  }
  auto missing = grant_directory(*authority, *lock, work("missing"));
  EXPECT_EQ(missing.error().display(), "workspace inspect directory failed");
  EXPECT_TRUE(authority->grants().empty());
  EXPECT_EQ(grant_directory(*authority, *lock, (tree.base() / "home").string()).error().display(),
            "workspace path targets private application state");
}

TEST_F(Grants, FileGrantIsAnchoredAtItsResolvedParent) {
  fs::create_directories(tree.work() / "real" / "docs");
  fs::create_directory_symlink(tree.work() / "real", tree.work() / "via");
  fs::create_directory_symlink(tree.work() / "real" / "docs", tree.work() / "alias");
  touch(tree.work() / "real" / "docs" / "notes.md");
  EXPECT_EQ(grant_opened_file(*authority, *lock, work("alias/notes.md")).error().kind, WKind::UnsafeLink)
      << "the file's parent itself is a link";
  auto r = grant_opened_file(*authority, *lock, work("via/docs/notes.md"));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->path, work("real/docs/notes.md"));
  EXPECT_FALSE(r->is_dir);
  const auto& g = authority->grants().at(0);
  EXPECT_EQ(g.kind, GrantKind::file_read);
  struct stat st {};
  ::stat(work("real/docs").c_str(), &st);
  EXPECT_EQ(g.anchor_inode, static_cast<std::uint64_t>(st.st_ino));

  fs::create_symlink(tree.work() / "real" / "docs" / "notes.md", tree.work() / "real" / "docs" / "link.md");
  EXPECT_EQ(grant_opened_file(*authority, *lock, work("real/docs/link.md")).error().kind, WKind::UnsafeLink);
  EXPECT_EQ(grant_opened_file(*authority, *lock, work("real/docs")).error().kind, WKind::NotFileOrDirectory);
  EXPECT_EQ(grant_opened_file(*authority, *lock, work("real/docs/none")).error().display(),
            "workspace inspect opened file failed");
  touch(tree.data_root() / "inside.txt");
  EXPECT_EQ(grant_opened_file(*authority, *lock, (tree.data_root() / "inside.txt").string()).error().kind,
            WKind::PrivateState);
}

TEST_F(Grants, RegisterNeedsThisProfilesLock) {
  fs::create_directories(tree.work() / "p");
  auto other = *ProfileLayout::isolated(tree.data_root(), "other");
  auto other_lock = *acquire_runtime_lock(other);
  EXPECT_EQ(register_workspace_path(*authority, *other_lock, work("p"), true).error().kind, WKind::NotLockOwner);
  auto r = register_workspace_path(*authority, *lock, work("p"), true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_dir);
}

TEST_F(Grants, AnchoredOpensRefuseSubstitutedFolders) {
  fs::create_directories(tree.work() / "proj" / "src");
  ASSERT_TRUE(grant_directory(*authority, *lock, work("proj")));
  const GrantRecord g = authority->grants().at(0);

  auto src = open_granted_directory(g.path, "src", g.anchor_device, g.anchor_inode);
  ASSERT_TRUE(src);
  touch(tree.work() / "proj" / "file");
  fs::create_directory_symlink(tree.work() / "proj" / "src", tree.work() / "proj" / "link");
  struct Case {
    const char* relative;
    const char* text;
  } cases[] = {
      {"missing", "workspace open granted directory failed"},
      {"file", "workspace open granted directory failed"},
      {"link", "workspace open granted directory failed"},
      {"src/../src", "workspace path is invalid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(open_granted_directory(g.path, c.relative, g.anchor_device, g.anchor_inode).error().display(), c.text)
        << c.relative;

  // Moved away and replaced by another folder of the same name: refused.
  fs::rename(tree.work() / "proj", tree.work() / "moved");
  EXPECT_EQ(open_granted_directory(g.path, "", g.anchor_device, g.anchor_inode).error().display(),
            "workspace open grant anchor failed");
  fs::create_directories(tree.work() / "proj" / "src");
  auto replaced = open_granted_directory(g.path, "src", g.anchor_device, g.anchor_inode);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().display(), "workspace path contains an unsafe link");
}

class Listing : public WorkspaceTest {
 protected:
  GrantedRoot grant_root(const std::string& relative_root = "") {
    auto r = grant_directory(*authority, *lock, work("list"));
    EXPECT_TRUE(r);
    const auto& g = authority->grants().at(0);
    return GrantedRoot{g.path, relative_root, join_path(g.path, relative_root), g.anchor_device, g.anchor_inode};
  }
  fs::path dir() const { return tree.work() / "list"; }
  void SetUp() override {
    WorkspaceTest::SetUp();
    fs::create_directories(dir());
  }
};

TEST_F(Listing, FiltersHiddenAndSkippedNames) {
  for (const char* d : {".git", "dist", ".svn", "node_modules", "target", ".cache", ".turbo", ".next", "__pycache__",
                        ".env", "Dist", "Target", "src"})
    fs::create_directory(dir() / d);
  for (const char* f : {".DS_Store", ".gitignore", "README.md"}) touch(dir() / f);
  touch(dir() / "bad\xFF");
  ASSERT_EQ(::mkfifo((dir() / "pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir() / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto entries = list_granted_root_directory(grant_root(), "");
  ::close(sock);
  ASSERT_TRUE(entries) << entries.error().describe();
  EXPECT_EQ(names(*entries), (std::vector<std::string>{".env/", "Dist/", "src/", "Target/", ".gitignore", "README.md"}));
  for (const auto& e : *entries) {
    EXPECT_EQ(e.is_hidden, e.name.front() == '.') << e.name;
    EXPECT_EQ(e.path, work("list/" + e.name));
  }
}

TEST_F(Listing, SortOrder) {
  fs::create_directory(dir() / "b");
  fs::create_directory(dir() / "A");
  for (const char* f : {"a.txt", "b", "B", "zebra", "\xC3\x89" "clair", "eclair"}) {
    if (std::string_view(f) == "b") continue;
    touch(dir() / f);
  }
  touch(dir() / "b.txt");
  auto entries = list_granted_root_directory(grant_root(), "");
  ASSERT_TRUE(entries);
  EXPECT_EQ(names(*entries), (std::vector<std::string>{"A/", "b/", "a.txt", "B", "b.txt", "eclair", "zebra",
                                                       "\xC3\x89" "clair"}));
  // Without the display order: the same entries, in whatever order.
  auto unordered = list_granted_root_directory(grant_root(), "", false);
  ASSERT_TRUE(unordered);
  auto as_set = [&](const std::vector<GrantedDirectoryEntry>& list) {
    auto n = names(list);
    return std::multiset<std::string>(n.begin(), n.end());
  };
  EXPECT_EQ(as_set(*unordered), as_set(*entries));

  std::vector<GrantedDirectoryEntry> two{{"b", "/x/b", false, false}, {"B", "/x/B", false, false}};
  sort_directory_entries(two);
  EXPECT_EQ(two[0].name, "B");
}

TEST_F(Listing, RootBelowTheGrantAndDisplayPaths) {
  fs::create_directories(dir() / "pkg" / "lib");
  touch(dir() / "pkg" / "lib" / "mod.rs");
  auto root = grant_root("pkg");
  auto entries = list_granted_root_directory(root, "lib");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].path, work("list/pkg/lib/mod.rs"));
  for (const char* bad : {"/abs", "../x", "./lib", "a\tb"})
    EXPECT_EQ(list_granted_root_directory(root, bad).error().kind, WKind::InvalidPath) << bad;
}

TEST_F(Listing, LinksFailTheRootListingButAreSkippedOtherwise) {
  touch(dir() / "real.txt");
  fs::create_symlink(dir() / "real.txt", dir() / "link.txt");
  auto root = grant_root();
  auto refused = list_granted_root_directory(root, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WKind::UnsafeLink);

  auto fd = open_granted_directory(root.grant_path, "", root.anchor_device, root.anchor_inode);
  ASSERT_TRUE(fd);
  auto lenient = list_granted_directory(fd->get(), root.grant_path, false);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(names(*lenient), std::vector<std::string>{"real.txt"});
  // The descriptor stays open and can be listed again.
  EXPECT_EQ(list_granted_directory(fd->get(), root.grant_path, false)->size(), 1u);
}

TEST_F(Listing, NameCountLimitCountsEveryExaminedName) {
  auto root = grant_root();
  auto make = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      // Mostly FIFOs, which a listing leaves out but still examines.
      auto p = dir() / fmt::format("n{:04}", i);
      if (i % 8 == 0) touch(p);
      else ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    }
  };
  make(0, 4096);
  auto full = list_granted_root_directory(root, "");
  ASSERT_TRUE(full) << full.error().describe();
  EXPECT_EQ(full->size(), 512u);
  make(4096, 4097);
  auto over = list_granted_root_directory(root, "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "workspace file exceeds the size limit");
}

TEST_F(Listing, TextBudget) {
  std::vector<GrantedDirectoryEntry> entries;
  // 2 + n * (name + path + 64): exactly at the budget passes.
  const std::uint64_t per_entry = 100 + 200 + 64;
  std::uint64_t count = (kListingBudget - 2) / per_entry;
  for (std::uint64_t i = 0; i < count; ++i) entries.push_back({std::string(100, 'n'), std::string(200, 'p'), false, false});
  std::uint64_t rest = kListingBudget - 2 - count * per_entry;
  ASSERT_GE(rest, 64u);
  entries.push_back({std::string(rest - 64, 'n'), "", false, false});
  EXPECT_TRUE(check_listing_budget(entries));
  entries.back().name.push_back('n');
  EXPECT_EQ(check_listing_budget(entries).error().kind, WKind::FileTooLarge);

  // A real folder whose names and paths exceed it.
  auto root = grant_root();
  for (int i = 0; i < 900; ++i) touch(dir() / fmt::format("{:0>250}", i));
  EXPECT_EQ(list_granted_root_directory(root, "").error().kind, WKind::FileTooLarge);
}

}  // namespace
