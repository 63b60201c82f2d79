// vorlith-tests: one thread
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/profile/grants.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"

namespace {

using namespace vorlith_persistence::profile;
using namespace persist_test;
using WKind = WorkspaceAuthorityError::Kind;

// Exercises the grant registry through its file: a test writes the JSON text or leaves the file
// absent, loads it while holding the profile's lock, persists records, and then compares memory
// with disk.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree.data_root());
    fs::create_directories(tree.work());
    auto acquired = acquire_runtime_lock(layout);
    ASSERT_TRUE(acquired);
    lock = *acquired;
  }
  fs::path registry_path() const { return tree.data_root() / "workspace-grants-v1.json"; }
  // Where the loader copies a registry it cannot use.
  fs::path aside_path(std::string_view bytes) const {
    // The name contains the SHA-256 of the content, so a test can work out where a copy must be
    // from the text it wrote, and different contents never share a name.
    return tree.data_root() / ("workspace-grants-v1.json.corrupt." + vorlith_core::sha256_hex(bytes));
  }
  // The exact text written for a registry without grants: indented by two spaces, the empty list
  // on one line, no final newline.
  static constexpr std::string_view kEmptyRegistry = "{\n  \"version\": 1,\n  \"grants\": []\n}";
  WorkspaceResult<WorkspaceAuthority> load() { return load_workspace_grants(layout, *lock); }
  std::string work(std::string_view rest = {}) const {
    return rest.empty() ? tree.work().string() : (tree.work() / rest).string();
  }
  // `extra` goes in right after the inode, so it must bring its own leading comma. The path is
  // inserted without escaping and must not contain quotes or backslashes. Doubled braces are how
  // the format string writes single ones.
  static std::string grant_json(std::string_view path, std::string_view extra = {}, std::string_view kind = "directory_read") {
    return fmt::format(R"({{"kind": "{}", "path": "{}", "anchor_device": 1, "anchor_inode": 2{}}})", kind, path, extra);
  }
  // The result is compact, unlike the indented text the registry writes itself;
  // OversizedTextKeepsTheRecordInMemoryOnly depends on that difference.
  static std::string registry_json(const std::vector<std::string>& grants, int version = 1) {
    std::string list;
    for (const auto& g : grants) list += (list.empty() ? "" : ",") + g;
    return fmt::format(R"({{"version": {}, "grants": [{}]}})", version, list);
  }
  // The anchors 7 and 9 differ from the 1 and 2 in `grant_json`, so a test can tell a persisted
  // record from one read out of the file.
  static GrantRecord dir_grant(std::string path) {
    return GrantRecord{GrantKind::directory_read, std::move(path), 7, 9, std::nullopt};
  }

  // The order of these members matters: `layout` is initialised from `tree`, and on destruction
  // the fixture lets go of its lock before the tree goes away.
  TempTree tree;
  ProfileLayout layout = ProfileLayout::primary(tree.data_root());
  SharedRuntimeLock lock;
};

// AcceptedVariants finds the marker in this text by its exact spelling, so a change in its spacing
// or member order has to be made there too; otherwise the replace call throws.
static const char* kGitRecord =
    R"({"marker": {"kind": "directory", "device": 3, "inode": 4}, "repository_root_path": "/r",)"
    R"( "repository_root_device": 1, "repository_root_inode": 2, "repository_relative_path": "",)"
    R"( "git_dir_path": "/r/.git", "git_dir_device": 3, "git_dir_inode": 4, "common_dir_path": "/r/.git",)"
    R"( "common_dir_device": 3, "common_dir_inode": 4})";

TEST_F(Registry, AbsentFileGivesEmptyRegistryAndFirstGrantWritesExactForm) {
  auto authority = load();
  ASSERT_TRUE(authority) << authority.error().describe();
  EXPECT_EQ(authority->registry().version, 1u);
  EXPECT_TRUE(authority->grants().empty());
  // Loading does not create the file; an absent registry stays absent until the first grant is
  // persisted.
  EXPECT_FALSE(exists_nofollow(registry_path()));
  EXPECT_EQ(authority->internal_root(), tree.data_root().string());

  // All other fields keep their defaults, to show how empty values are written: empty strings and
  // zeros appear, the relative path becomes null, and the absent `common_dir_marker` is left out.
  GitRepositoryRecord git;
  git.marker = git_marker::Missing{};
  GrantRecord mutation{GrantKind::git_mutation, work("w\"q"), 11, 12, git};
  ASSERT_TRUE(GrantRegistry::persist(*authority, *lock, mutation));
  // Persisted second but written first: for equal paths, `directory_read` sorts ahead of
  // `git_mutation`.
  ASSERT_TRUE(GrantRegistry::persist(*authority, *lock, dir_grant(work("w\"q"))));
  EXPECT_EQ(mode_of(registry_path()), 0600u);
  // The same path as it looks inside JSON, where the quote is preceded by a backslash.
  const std::string path = work("w\\\"q");
  // Comparing the whole text pins down member order, indentation and the lack of a final newline,
  // so any change to the written form fails here.
  EXPECT_EQ(read_file(registry_path()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"grants\": [\n"
            "    {\n"
            "      \"kind\": \"directory_read\",\n"
            "      \"path\": \"" + path + "\",\n"
            "      \"anchor_device\": 7,\n"
            "      \"anchor_inode\": 9\n"
            "    },\n"
            "    {\n"
            "      \"kind\": \"git_mutation\",\n"
            "      \"path\": \"" + path + "\",\n"
            "      \"anchor_device\": 11,\n"
            "      \"anchor_inode\": 12,\n"
            "      \"git_repository\": {\n"
            "        \"marker\": {\n"
            "          \"kind\": \"missing\"\n"
            "        },\n"
            "        \"repository_root_path\": \"\",\n"
            "        \"repository_root_device\": 0,\n"
            "        \"repository_root_inode\": 0,\n"
            "        \"repository_relative_path\": null,\n"
            "        \"git_dir_path\": \"\",\n"
            "        \"git_dir_device\": 0,\n"
            "        \"git_dir_inode\": 0,\n"
            "        \"common_dir_path\": \"\",\n"
            "        \"common_dir_device\": 0,\n"
            "        \"common_dir_inode\": 0\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");

  // What was written loads back as the same registry.
  auto reloaded = load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->registry(), authority->registry());
}

TEST_F(Registry, MarkerAndFileRecordsRoundTrip) {
  GitRepositoryRecord git;
  // The negative seconds stand for a time before the epoch and must survive as a signed number.
  git.marker = git_marker::File{GitFileRecord{1, 2, 3, -4, 5, std::string(64, 'a')}};
  git.repository_root_path = "/r";
  git.repository_relative_path = "sub";
  git.common_dir_marker = GitFileRecord{6, 7, 8, 9, 10, std::string(64, 'b')};
  GrantRegistry registry{1, {GrantRecord{GrantKind::git_mutation, "/r/sub", 1, 2, git}}};
  auto text = registry_text(registry);
  // The marker is written as a `kind` tag with the record nested under `file`, not with its fields
  // beside the tag.
  EXPECT_NE(text.find("\"marker\": {\n          \"kind\": \"file\",\n          \"file\": {\n            \"device\": 1,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"modified_seconds\": -4"), std::string::npos);
  auto parsed = parse_registry(text);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(*parsed, registry);
}

TEST_F(Registry, InvalidFilesAreSetAsideAndReplacedByAnEmptyRegistry) {
  const std::string ok = work("ok");
  std::vector<std::string> many;
  // One more than the 256 grants a registry may hold.
  for (int i = 0; i < 257; ++i) many.push_back(grant_json(work(fmt::format("g{}", i))));
  // Some of these texts do not parse, others parse but break a rule on versions, kinds, paths or
  // anchors; all must end the same way. For the version out of range, the digit at offset 12 is
  // replaced by 4294967296, one more than 32 unsigned bits can hold.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"version 2", registry_json({grant_json(ok)}, 2)},
      {"unknown member in a grant", registry_json({grant_json(ok, R"(, "extra": 1)")})},
      {"unknown grant kind", registry_json({grant_json(ok, "", "folder_read")})},
      {"repeated member", registry_json({grant_json(ok, R"(, "anchor_inode": 2)")})},
      {"negative inode", registry_json({R"({"kind": "directory_read", "path": ")" + ok + R"(", "anchor_device": 1, "anchor_inode": -2})"})},
      {"fraction in device", registry_json({R"({"kind": "directory_read", "path": ")" + ok + R"(", "anchor_device": 1.5, "anchor_inode": 2})"})},
      {"exponent in device", registry_json({R"({"kind": "directory_read", "path": ")" + ok + R"(", "anchor_device": 1e2, "anchor_inode": 2})"})},
      {"version out of range", registry_json({}, 0) .replace(12, 1, "4294967296")},
      {"trailing text", registry_json({grant_json(ok)}) + " x"},
      {"missing grants", R"({"version": 1})"},
      {"git_mutation without repository", registry_json({grant_json(ok, "", "git_mutation")})},
      {"file_read with repository", registry_json({grant_json(ok, std::string(R"(, "git_repository": )") + kGitRecord, "file_read")})},
      {"root path", registry_json({grant_json("/")})},
      {"relative path", registry_json({grant_json("a/b")})},
      {"dot-dot path", registry_json({grant_json(work("a/../b"))})},
      {"inside data root", registry_json({grant_json((tree.data_root() / "x").string())})},
      {"the data root", registry_json({grant_json(tree.data_root().string())})},
      {"ancestor of data root", registry_json({grant_json((tree.base() / "home").string())})},
      {"zero anchor", registry_json({R"({"kind": "directory_read", "path": ")" + ok + R"(", "anchor_device": 0, "anchor_inode": 2})"})},
      {"257 grants", registry_json(many)},
      {"not JSON", "{x"},
  };
  for (const auto& c : cases) {
    write_file(registry_path(), c.text);
    auto r = load();
    // An unusable registry does not fail the load: the caller gets an authority without grants and
    // can go on working.
    ASSERT_TRUE(r) << c.what << ": " << r.error().describe();
    EXPECT_TRUE(r->grants().empty()) << c.what;
    // The copy holds the exact bytes, so nothing that was in the rejected file is lost.
    EXPECT_EQ(read_file(aside_path(c.text)), c.text) << c.what;
    EXPECT_EQ(mode_of(aside_path(c.text)), 0600u) << c.what;
    EXPECT_EQ(read_file(registry_path()), kEmptyRegistry) << c.what;
    EXPECT_EQ(mode_of(registry_path()), 0600u) << c.what;
  }
  // An empty file is no registry either.
  write_file(registry_path(), "");
  // Unlike an absent file, an empty one is copied aside and replaced on disk.
  ASSERT_TRUE(load());
  EXPECT_EQ(read_file(aside_path("")), "");
  EXPECT_EQ(read_file(registry_path()), kEmptyRegistry);
  // Publishing goes through hidden temporary files in the same folder, and none of them may
  // remain.
  EXPECT_TRUE(names_with_prefix(tree.data_root(), ".workspace-grants-v1.json").empty());
}

TEST_F(Registry, AcceptedVariants) {
  std::vector<std::string> full;
  // Exactly the limit, the counterpart to the 257 grants refused above.
  for (int i = 0; i < 256; ++i) full.push_back(grant_json(work(fmt::format("g{}", i))));
  std::string marker_extra = kGitRecord;
  const std::string plain_marker = R"({"kind": "directory", "device": 3, "inode": 4})";
  // Moves the tag behind another member and adds an unknown one. A marker tolerates both, whereas
  // an unknown member directly in a grant makes the registry invalid.
  marker_extra.replace(marker_extra.find(plain_marker), plain_marker.size(),
                       R"({"inode": 4, "kind": "directory", "note": "x", "device": 3})");
  // Forms that differ from what the registry writes but must still load, among them records given
  // as arrays, with values matched by position instead of by name.
  struct Case {
    const char* what;
    std::string text;
    std::size_t grants;
  } cases[] = {
      {"256 grants", registry_json(full), 256},
      {"null git_repository", registry_json({grant_json(work("a"), R"(, "git_repository": null)")}), 1},
      {"marker with an unknown member and the tag later", registry_json({grant_json(work("a"), ", \"git_repository\": " + marker_extra, "git_mutation")}), 1},
      {"positional records", R"([1, [["file_read", ")" + work("f") + R"(", 1, 2, null]]])", 1},
      {"positional marker", registry_json({grant_json(work("a"), R"(, "git_repository": [["missing"], "", 0, 0, null, "", 0, 0, "", 0, 0, null])", "git_mutation")}), 1},
      {"members in another order", R"({"grants": [], "version": 1})", 0},
      {"same kind and path twice", registry_json({grant_json(work("a")), grant_json(work("a"))}), 2},
  };
  for (const auto& c : cases) {
    write_file(registry_path(), c.text);
    auto r = load();
    ASSERT_TRUE(r) << c.what << ": " << r.error().describe() << " " << parse_registry(c.text).error().display();
    // Repeated grants count separately here: loading keeps both and does not merge them.
    EXPECT_EQ(r->grants().size(), c.grants) << c.what;
  }
}

TEST_F(Registry, SizeLimitIsExact) {
  std::string base = registry_json({grant_json(work("a"))});
  // Whitespace after the closing brace is valid JSON, so padding brings the file to exactly the
  // limit without changing its meaning.
  write_file(registry_path(), base + std::string(kMaxRegistryBytes - base.size(), ' '));
  EXPECT_EQ(load()->grants().size(), 1u);
  // One byte more, with content that would otherwise be valid, so the size alone is the reason for
  // refusal.
  const std::string over = base + std::string(kMaxRegistryBytes + 1 - base.size(), ' ');
  write_file(registry_path(), over);
  auto r = load();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(r->grants().empty());
  EXPECT_EQ(read_file(aside_path(over)), over);
  EXPECT_EQ(read_file(registry_path()), kEmptyRegistry);
  // Far above any read limit, it is still copied aside whole.
  const std::string huge = base + std::string(3 * 1024 * 1024, '\n');
  // At about 3 MiB, the copy and the hash in its name must still cover the whole file and not just
  // the part a limited read would return.
  write_file(registry_path(), huge);
  ASSERT_TRUE(load());
  EXPECT_EQ(read_file(aside_path(huge)), huge);
  EXPECT_EQ(read_file(registry_path()), kEmptyRegistry);
}

TEST_F(Registry, FailedCopyAsideFailsTheLoadAndLeavesTheFile) {
  const std::string text = registry_json({}, 2);
  write_file(registry_path(), text);
  // A directory standing at the name of the copy makes publishing it fail.
  fs::create_directories(aside_path(text));
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WKind::Profile);
  // The label identifies the failed step as the publishing of the copy, not the reading of the
  // registry.
  EXPECT_EQ(r.error().profile->label, labels::kPublishPrivateFile);
  // The copy has to succeed before the registry is replaced; in the other order a failure here
  // would lose the user's grants.
  EXPECT_EQ(read_file(registry_path()), text);
}

TEST_F(Registry, WhatIsNotARegularFileIsAProfileErrorAndStaysInPlace) {
  write_file(tree.base() / "elsewhere.json", "{x");
  // The target is not valid JSON, so a loader that followed the link would set it aside as corrupt
  // instead of reporting an unsafe path.
  fs::create_symlink(tree.base() / "elsewhere.json", registry_path());
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WKind::Profile);
  EXPECT_EQ(r.error().display(), "workspace profile storage failed");
  EXPECT_EQ(r.error().profile->kind, ProfileError::Kind::UnsafePath);
  EXPECT_EQ(read_file(tree.base() / "elsewhere.json"), "{x");
  EXPECT_TRUE(fs::is_symlink(registry_path()));
  fs::remove(registry_path());

  // The load has to refuse the pipe without waiting for a writer, since none will come.
  ASSERT_EQ(::mkfifo(registry_path().c_str(), 0600), 0);
  auto fifo = load();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, WKind::Profile);
  EXPECT_EQ(fifo.error().profile->kind, ProfileError::Kind::UnsafePath);
  fs::remove(registry_path());

  fs::create_directory(registry_path());
  auto directory = load();
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, WKind::Profile);
  EXPECT_TRUE(fs::is_directory(registry_path()));
  // None of the three cases left a copy: setting aside is for regular files with unusable content,
  // not for other kinds of file.
  EXPECT_TRUE(names_with_prefix(tree.data_root(), "workspace-grants-v1.json.corrupt.").empty());
}

TEST_F(Registry, InsertionsSortAndReplace) {
  auto authority = *load();
  // Inserted out of order on purpose, with paths that share prefixes and differ in case.
  for (const char* p : {"/a/bc", "/a/b/c", "/a/b", "/a/B"})
    ASSERT_TRUE(GrantRegistry::persist(authority, *lock, dir_grant(p)));
  ASSERT_TRUE(GrantRegistry::persist(authority, *lock, GrantRecord{GrantKind::file_read, "/a/b", 1, 1, std::nullopt}));
  std::vector<std::string> order;
  for (const auto& g : authority.grants()) order.push_back(g.path + (g.kind == GrantKind::file_read ? "#f" : ""));
  // Upper case sorts before lower case, and `/a/b/c` before `/a/bc` because the slash is less than
  // `c`. For the same path the directory grant precedes the file grant.
  EXPECT_EQ(order, (std::vector<std::string>{"/a/B", "/a/b", "/a/b#f", "/a/b/c", "/a/bc"}));

  // The same kind and path is replaced by the newer record.
  ASSERT_TRUE(GrantRegistry::persist(authority, *lock, GrantRecord{GrantKind::directory_read, "/a/b", 5, 6, std::nullopt}));
  // Still five records, and index 1 is the directory grant for `/a/b`, now with the new anchor.
  EXPECT_EQ(authority.grants().size(), 5u);
  EXPECT_EQ(authority.grants()[1].anchor_device, 5u);

}

TEST_F(Registry, FullRegistryRefusesNewPathsButTakesReplacements) {
  std::vector<std::string> full;
  for (int i = 0; i < 256; ++i) full.push_back(grant_json(work(fmt::format("g{}", i))));
  write_file(registry_path(), registry_json(full));
  auto authority = *load();
  const std::string before = read_file(registry_path());
  auto r = GrantRegistry::persist(authority, *lock, dir_grant(work("new")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "workspace grant limit was reached");
  // A refusal because of the count leaves memory as well as the file unchanged.
  EXPECT_EQ(authority.grants().size(), kMaxGrants);
  EXPECT_EQ(read_file(registry_path()), before);
  // `g10` is already among the 256, so the count does not grow.
  EXPECT_TRUE(GrantRegistry::persist(authority, *lock, dir_grant(work("g10")))) << "a replacement still fits";
  EXPECT_EQ(authority.grants().size(), kMaxGrants);
}

TEST_F(Registry, DuplicatesFromTheFileCollapseOnTheNextInsertion) {
  write_file(registry_path(), registry_json({grant_json(work("a")), grant_json(work("a"))}));
  auto authority = *load();
  ASSERT_TRUE(GrantRegistry::persist(authority, *lock, dir_grant(work("a"))));
  ASSERT_EQ(authority.grants().size(), 1u);
  // The anchor 7 shows that the persisted record replaced both of those from the file, which had
  // 1.
  EXPECT_EQ(authority.grants()[0].anchor_device, 7u);
}

TEST_F(Registry, OversizedTextKeepsTheRecordInMemoryOnly) {
  // Compact, the file fits; indented with one more grant, it no longer does.
  const std::string long_path = work(std::string(4000, 'p'));
  // With 126 grants the count is far from its limit, so only the length of the text can cause the
  // refusal. The paths exist only as text; nothing is created at them.
  std::vector<std::string> grants;
  for (int i = 0; i < 126; ++i) grants.push_back(grant_json(long_path + std::to_string(i)));
  write_file(registry_path(), registry_json(grants));
  auto authority = *load();
  const std::string before = read_file(registry_path());
  auto r = GrantRegistry::persist(authority, *lock, dir_grant(long_path + "x"));
  ASSERT_FALSE(r);
  // The kind is that of a grant limit, although here it is the bytes that ran out and not the
  // number of records.
  EXPECT_EQ(r.error().kind, WKind::GrantLimit);
  // Unlike a refusal by count, this one comes after the record was added, so memory holds one
  // grant more than the file and a reload would not bring it back.
  EXPECT_EQ(authority.grants().size(), 127u);
  EXPECT_EQ(read_file(registry_path()), before);
}

TEST_F(Registry, AnotherProfilesLockIsRefused) {
  // A separate profile under the same data root, with a lock of its own that is validly held.
  auto other = *ProfileLayout::isolated(tree.data_root(), "other");
  auto other_lock = *acquire_runtime_lock(other);
  auto r = load_workspace_grants(layout, *other_lock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "workspace authority does not own the runtime lock");

  // Loaded with the right lock, so the refusal that follows is due only to the lock passed to
  // `persist`.
  auto authority = *load();
  auto persisted = GrantRegistry::persist(authority, *other_lock, dir_grant(work("a")));
  EXPECT_EQ(persisted.error().kind, WKind::NotLockOwner);
  // Ownership is checked before the record is inserted, so nothing is added in memory either.
  EXPECT_TRUE(authority.grants().empty());
}

TEST_F(Registry, WorkerCopyIsIndependent) {
  auto authority = *load();
  ASSERT_TRUE(GrantRegistry::persist(authority, *lock, dir_grant(work("a"))));
  auto copy = authority.copy_for_worker(lock);
  ASSERT_TRUE(GrantRegistry::persist(authority, *lock, dir_grant(work("b"))));
  // The second grant came after the copy was made and does not appear in it; a worker goes on with
  // the grants as they stood at that moment.
  EXPECT_EQ(copy.registry.grants.size(), 1u);
  // The copy carries the same lock handle, which lets a worker pass the ownership check when it
  // reads.
  EXPECT_EQ(copy.lock, lock);
  EXPECT_EQ(copy.internal_root, authority.internal_root());
}

}  // namespace
