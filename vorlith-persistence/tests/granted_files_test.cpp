// vorlith-tests: one thread
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "profile/publish_counter.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/granted_files.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "workspace_support.hpp"

namespace {

using namespace vorlith_persistence::profile;
using namespace persist_test;
using WKind = WorkspaceAuthorityError::Kind;
using Clock = std::chrono::steady_clock;
using vorlith_core::utf8::first_chars;

// Gives each test a granted `proj` folder below the temporary work tree, so a test only has to set
// up the file state, path or limit it is about. Reads go through the authority and the lock
// inherited from the base fixture, while publishing takes the granted path with its recorded
// device and inode directly.
class GrantedFiles : public WorkspaceTest {
 protected:
  // The folder has to exist before it is granted, because the grant records its device and inode
  // as an anchor. A failed assertion here makes the framework skip the test body.
  void SetUp() override {
    WorkspaceTest::SetUp();
    fs::create_directories(proj());
    auto g = grant_directory(*authority, *lock, proj().string());
    ASSERT_TRUE(g) << g.error().describe();
  }
  fs::path proj() const { return tree.work() / "proj"; }
  // This is the `proj` grant only while no other grant sorts ahead of it, so a test that adds
  // grants has to mind their order.
  const GrantRecord& proj_grant() const { return authority->grants().front(); }
  // The empty relative path makes the root the granted folder itself, which is why both paths are
  // equal. TextFilesBelowARoot changes that pair to start lower down.
  GrantedRoot root() const {
    const auto& g = proj_grant();
    return GrantedRoot{g.path, "", g.path, g.anchor_device, g.anchor_inode};
  }
  // The default of 1 MiB is far above the ordinary files written here, so the limit matters only
  // where a test passes its own.
  WorkspaceResult<std::string> read(const fs::path& path, std::uint64_t limit = 1 << 20) {
    return read_workspace_file(*authority, *lock, path.string(), limit);
  }
};

// The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
TEST_F(GrantedFiles, ReadsWithinTheLimit) {
  write_file(proj() / "src" / "main.c", std::string(100, 'x'));
  auto exact = read(proj() / "src" / "main.c", 100);
  ASSERT_TRUE(exact) << exact.error().describe();
  EXPECT_EQ(exact->size(), 100u);
  EXPECT_EQ(read(proj() / "src" / "main.c", 99).error().display(), "workspace file exceeds the size limit");
  // The path is joined as text so that the doubled slash and the `.` reach the reader as written;
  // both are accepted in an absolute path.
  EXPECT_EQ(*read(fs::path(proj().string() + "//src/./main.c")), std::string(100, 'x'));
}

TEST_F(GrantedFiles, FileThatYieldsMoreThanItsSizeIsTooLarge) {
  // A /proc file reports size 0 and yields more: the bound holds during the read.
  auto status_dir = fs::path("/proc") / std::to_string(::getpid());
  // The process folder lies outside `proj`, so it needs a grant of its own before anything in it
  // can be read.
  auto granted = grant_directory(*authority, *lock, status_dir.string());
  ASSERT_TRUE(granted) << granted.error().describe();
  // Comparing the reported size with the limit would pass here, since 0 is below 16; only counting
  // the bytes as they arrive catches it.
  EXPECT_EQ(read(status_dir / "status", 16).error().kind, WKind::FileTooLarge);
  // With enough room the same file reads normally, so a reported size of 0 is no reason for
  // refusal in itself.
  EXPECT_TRUE(read(status_dir / "status", 1 << 20));
}

TEST_F(GrantedFiles, ReadRefusals) {
  fs::create_directories(proj() / "real");
  write_file(proj() / "real" / "f.txt", "x");
  fs::create_symlink(proj() / "real" / "f.txt", proj() / "link.txt");
  fs::create_directory_symlink(proj() / "real", proj() / "dirlink");
  // Nothing ever writes to this pipe, so a reader that waited for the other end would hang the
  // test instead of returning an error.
  ASSERT_EQ(::mkfifo((proj() / "pipe").c_str(), 0600), 0);
  write_file(tree.work() / "outside.txt", "x");
  // The expected text shows which step refuses. A link as the last component fails when the file
  // is opened, a link in the middle fails when a directory is opened, and a path outside the grant
  // is refused as not granted even though the file exists.
  struct Case {
    fs::path path;
    const char* text;
  } cases[] = {
      {proj(), "workspace path is not a regular file or directory"},
      {proj() / "real", "workspace path is not a regular file or directory"},
      {proj() / "link.txt", "workspace open granted file failed"},
      {proj() / "dirlink" / "f.txt", "workspace open granted directory failed"},
      {proj() / "pipe", "workspace path is not a regular file or directory"},
      {proj() / "missing", "workspace open granted file failed"},
      {tree.work() / "outside.txt", "workspace path is not granted"},
      {"relative/x", "workspace path is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.path).error().display(), c.text) << c.path;

  // A second profile under the same data root gives a lock that is really held but belongs to
  // someone else, so holding just any lock is not enough.
  auto other = *ProfileLayout::isolated(tree.data_root(), "other");
  auto other_lock = *acquire_runtime_lock(other);
  EXPECT_EQ(read_workspace_file(*authority, *other_lock, (proj() / "real" / "f.txt").string(), 10).error().kind,
            WKind::NotLockOwner);
  // A worker's copy reads the same way.
  EXPECT_EQ(*read_workspace_file(authority->copy_for_worker(lock), *lock, (proj() / "real" / "f.txt").string(), 10), "x");
}

// Two grants cover the file here, the folder grant from SetUp and an exact one. The exact grant
// decides, and its anchor is the device and inode of `sub`, not of the file.
TEST_F(GrantedFiles, ExactFileGrantComesFirstAndIsAnchoredAtItsParent) {
  write_file(proj() / "sub" / "f.txt", "one");
  ASSERT_TRUE(grant_opened_file(*authority, *lock, (proj() / "sub" / "f.txt").string()));

  // Replacing the file itself keeps the grant valid.
  fs::remove(proj() / "sub" / "f.txt");
  write_file(proj() / "sub" / "f.txt", "two");
  EXPECT_EQ(*read(proj() / "sub" / "f.txt"), "two");

  // Replacing its parent does not, although the folder grant would allow it.
  fs::rename(proj() / "sub", proj() / "old");
  // The old `sub` still exists under its new name, so the folder made here cannot have the same
  // inode and the anchor must mismatch.
  write_file(proj() / "sub" / "f.txt", "three");
  // The mismatch ends the read; there is no second attempt through the folder grant on `proj`.
  EXPECT_EQ(read(proj() / "sub" / "f.txt").error().kind, WKind::UnsafeLink);
  // No exact grant names this path, so the folder grant applies, and `proj` itself was never
  // replaced.
  EXPECT_EQ(*read(proj() / "old" / "f.txt"), "two");
}

TEST_F(GrantedFiles, TextFilesBelowARoot) {
  write_file(proj() / "a" / "b.txt", "caf\xC3\xA9");
  write_file(proj() / "a" / "bin", "\xFF\xFE");
  auto r = root();
  // A doubled slash and an inner `.` are tolerated in a relative path, but the list below shows
  // that a leading `./`, any `..` and a control character are not.
  EXPECT_EQ(*read_granted_text_file(r, "a//./b.txt", 100), "caf\xC3\xA9");
  EXPECT_EQ(read_granted_text_file(r, "a/bin", 100).error().display(), "workspace text file is not UTF-8");
  for (const char* bad : {"", "/a/b.txt", "./a/b.txt", "a/../a/b.txt", "a/b\t.txt"})
    EXPECT_EQ(read_granted_text_file(r, bad, 100).error().kind, WKind::InvalidPath) << bad;

  // Only the relative and full root paths move down to `a`. The device and inode stay those of
  // `proj`, since they identify the granted folder from which `a` is then reached.
  GrantedRoot below = r;
  below.root_relative_path = "a";
  below.root_path = (proj() / "a").string();
  EXPECT_EQ(*read_granted_text_file(below, "b.txt", 100), "caf\xC3\xA9");
}

// The search begins at the start folder and climbs to the root. In each folder the agent decides
// which of the two file names is preferred, and the other one serves as fallback.
TEST_F(GrantedFiles, RuleFileSearch) {
  write_file(proj() / "CLAUDE.md", "# Claude\n\n  \tUse\ttabs here \r\nsecond line\n");
  write_file(proj() / "AGENTS.md", "agents at root");
  fs::create_directories(proj() / "a" / "b" / "CLAUDE.md");  // a folder: passed over
  write_file(proj() / "a" / "b" / "AGENTS.md", "# only a heading\n#\n");
  std::atomic<bool> cancelled{false};
  const auto later = Clock::now() + std::chrono::minutes(5);
  // The flag is captured by reference, so setting `cancelled` further down affects the searches
  // made after it.
  auto search = [&](std::string_view start, std::string_view agent) {
    return read_project_rule_files(root(), start, agent, later, cancelled);
  };

  auto codex = search("", "codex");
  ASSERT_TRUE(codex && *codex);
  EXPECT_EQ((*codex)->file_name, "AGENTS.md");
  auto claude = search("", "claude");
  ASSERT_TRUE(claude && *claude);
  EXPECT_EQ((*claude)->file_name, "CLAUDE.md");
  // The summary is the first line that is neither blank nor a heading, trimmed and with runs of
  // whitespace made single spaces: the heading and the empty line are skipped, and the tabs and
  // the carriage return disappear.
  EXPECT_EQ((*claude)->summary, "Use tabs here");
  EXPECT_EQ((*claude)->path, (proj() / "CLAUDE.md").string());

  // The nearer folder wins whatever the name order; the summary may be empty.
  auto nearer = search("a/b/c/missing", "claude");
  ASSERT_TRUE(nearer && *nearer) << (nearer ? "" : nearer.error().describe());
  // Neither `c` nor `missing` exists, which is no error: the search goes on upwards to `a/b`.
  // There CLAUDE.md is a folder, so AGENTS.md is taken before the CLAUDE.md at the root is ever
  // considered.
  EXPECT_EQ((*nearer)->file_name, "AGENTS.md");
  EXPECT_EQ((*nearer)->path, (proj() / "a" / "b" / "AGENTS.md").string());
  EXPECT_EQ((*nearer)->summary, "");

  // A rule file that is a link is passed over, whatever it points at.
  fs::create_directories(proj() / "linked");
  write_file(proj() / "linked" / "AGENTS.md", "agents beside a link\n");
  fs::create_symlink("AGENTS.md", proj() / "linked" / "CLAUDE.md");
  auto beside = search("linked", "claude");
  ASSERT_TRUE(beside && *beside) << (beside ? "" : beside.error().describe());
  EXPECT_EQ((*beside)->file_name, "AGENTS.md");
  // With its target gone the link dangles, and the folder holds no usable rule file, so the search
  // has to continue to the root.
  fs::remove(proj() / "linked" / "AGENTS.md");
  auto above = search("linked", "codex");
  ASSERT_TRUE(above && *above) << (above ? "" : above.error().describe());
  EXPECT_EQ((*above)->path, (proj() / "AGENTS.md").string());

  EXPECT_EQ(search("", "amp").error().display(), "workspace insight agent is invalid");
  EXPECT_EQ(search("/abs", "codex").error().kind, WKind::InvalidPath);
  cancelled = true;
  EXPECT_EQ(search("", "codex").error().display(), "workspace insight was cancelled");
  // The flag must be cleared again, or the next search would report cancellation instead of the
  // deadline.
  cancelled = false;
  // A deadline of the present moment is already due when the search looks at it.
  EXPECT_EQ(read_project_rule_files(root(), "", "codex", Clock::now(), cancelled).error().display(),
            "workspace insight deadline exceeded");
}

TEST_F(GrantedFiles, RuleFileContentLimitsAndErrors) {
  std::atomic<bool> cancelled{false};
  const auto later = Clock::now() + std::chrono::minutes(5);
  // Content is cut by characters, not bytes; the summary by 200 characters.
  std::string line(40'000, 'x');
  // Each replacement adds a byte, so the size grows while the loop runs, and a step of 3 passes
  // one two-byte character and one `x`. The 40,000 characters end up as 20,000 such pairs, or
  // 60,000 bytes, all of which are written to the file.
  for (std::size_t i = 0; i < line.size(); i += 3) line.replace(i, 1, "\xC3\xA9");
  write_file(proj() / "CLAUDE.md", line.substr(0, 120'000));
  auto found = read_project_rule_files(root(), "", "claude", later, cancelled);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(first_chars((*found)->content, 1'000'000), (*found)->content);
  std::size_t chars = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so the pair C3 A9 adds one: C3
  // masked with C0 gives C0, A9 gives 80.
  for (unsigned char c : (*found)->content) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, kRuleFileContentChars);
  // The file is one long line without whitespace, so its summary is simply the start of the
  // content.
  EXPECT_EQ((*found)->summary, first_chars((*found)->content, 200));

  // One byte over the read limit is an error, unlike too many characters, which are only cut off.
  write_file(proj() / "CLAUDE.md", std::string(kRuleFileReadLimit + 1, 'x'));
  EXPECT_EQ(read_project_rule_files(root(), "", "claude", later, cancelled).error().kind, WKind::FileTooLarge);
  write_file(proj() / "CLAUDE.md", "\xFF");
  EXPECT_EQ(read_project_rule_files(root(), "", "claude", later, cancelled).error().kind, WKind::NotUtf8);
  fs::remove(proj() / "CLAUDE.md");

  // 64 levels below the root end at the root; 65 would need a 66th level.
  std::string deep;
  // Builds `d/d/.../d` with 64 parts. None of these folders exists, so only the depth of the path
  // matters.
  for (int i = 0; i < 64; ++i) deep += (deep.empty() ? "" : "/") + std::string("d");
  EXPECT_FALSE(*read_project_rule_files(root(), deep, "codex", later, cancelled));
  // Too great a depth is reported with the same kind as an oversized file, although no file was
  // read.
  EXPECT_EQ(read_project_rule_files(root(), deep + "/d", "codex", later, cancelled).error().kind, WKind::FileTooLarge);
}

TEST_F(GrantedFiles, PublishReplacesAtomicallyAndKeepsAUsersPermissions) {
  // A fixed umask keeps the expected modes independent of the environment the tests run in.
  UmaskScope umask(022);
  const auto& g = proj_grant();
  auto publish = [&](std::string_view name, std::string_view content) {
    return publish_workspace_file(g.path, name, g.anchor_device, g.anchor_inode, content);
  };
  ASSERT_TRUE(publish("new.txt", "fresh"));
  EXPECT_EQ(read_file(proj() / "new.txt"), "fresh");
  // A new file is private to its owner, even though this umask would let a group read it.
  EXPECT_EQ(mode_of(proj() / "new.txt"), 0600u);

  // An existing file keeps its own mode and does not fall back to 0600; 0755 shows that the
  // execute bits survive as well.
  for (unsigned mode : {0644u, 0755u, 0640u}) {
    write_file(proj() / "script.sh", "old");
    ::chmod((proj() / "script.sh").c_str(), mode);
    ASSERT_TRUE(publish("script.sh", "new"));
    EXPECT_EQ(read_file(proj() / "script.sh"), "new");
    EXPECT_EQ(mode_of(proj() / "script.sh"), mode);
  }
  // Temporary files are made beside the target under a hidden name, so a leftover would show up in
  // this folder.
  EXPECT_TRUE(names_with_prefix(proj(), ".script.sh.vorlith-tmp-").empty());
  EXPECT_TRUE(names_with_prefix(proj(), ".new.txt.vorlith-tmp-").empty());
}

TEST_F(GrantedFiles, PublishRefusesWhatIsNotARegularFile) {
  const auto& g = proj_grant();
  write_file(tree.work() / "target.txt", "keep");
  fs::create_symlink(tree.work() / "target.txt", proj() / "link");
  fs::create_directory(proj() / "folder");
  ASSERT_EQ(::mkfifo((proj() / "pipe").c_str(), 0600), 0);
  for (const char* name : {"link", "folder", "pipe"}) {
    auto r = publish_workspace_file(g.path, name, g.anchor_device, g.anchor_inode, "x");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, WKind::NotFileOrDirectory) << name;
  }
  // The link was neither followed, which would have changed its target, nor replaced by a regular
  // file.
  EXPECT_EQ(read_file(tree.work() / "target.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(proj() / "link"));
  // The explicit length of 3 keeps the NUL in the name; without it the string would end after `a`
  // and be a valid name.
  EXPECT_EQ(publish_workspace_file(g.path, std::string("a\0b", 3), g.anchor_device, g.anchor_inode, "x").error().kind,
            WKind::InvalidPath);

  // Moving the granted folder away, rather than deleting it, keeps its inode in use, so the new
  // folder at the same path cannot match the anchor.
  fs::rename(proj(), tree.work() / "moved");
  fs::create_directory(proj());
  EXPECT_EQ(publish_workspace_file(g.path, "n", g.anchor_device, g.anchor_inode, "x").error().kind, WKind::UnsafeLink);
}

TEST_F(GrantedFiles, PublishSkipsTakenTemporaryNamesWithinTheBudget) {
  const auto& g = proj_grant();
  // Temporary names are built from the process id and this shared counter, so its present value
  // foretells the next name. That holds only while no other thread publishes.
  auto& counter = detail::publish_counter();
  const auto pid = ::getpid();
  auto next = counter.load();
  write_file(proj() / fmt::format(".out.txt.vorlith-tmp-{}-{}", pid, next), "stale");
  ASSERT_TRUE(publish_workspace_file(g.path, "out.txt", g.anchor_device, g.anchor_inode, "ok"));
  EXPECT_EQ(read_file(proj() / "out.txt"), "ok");
  // If the counter stood at 7, name 7 was taken, name 8 was used, and the counter now stands at 9.
  EXPECT_EQ(counter.load(), next + 2);

  next = counter.load();
  // Occupies the next 64 names in a row, as many as one publish will try before it gives up.
  for (std::uint64_t i = 0; i < 64; ++i) write_file(proj() / fmt::format(".out.txt.vorlith-tmp-{}-{}", pid, next + i), "");
  auto r = publish_workspace_file(g.path, "out.txt", g.anchor_device, g.anchor_inode, "lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "workspace create temporary workspace file failed");
  EXPECT_EQ(r.error().error.display(), "temporary name budget exhausted");
  // The target is touched only after a temporary file has been made, so the earlier content
  // survives the failure.
  EXPECT_EQ(read_file(proj() / "out.txt"), "ok");
}

TEST_F(GrantedFiles, PublishIntoAFolderTheHostMade) {
  fs::create_directories(tree.work() / "demo" / "src");
  // The call takes neither an authority nor a grant, only a parent path, a folder name and a file
  // name.
  ASSERT_TRUE(publish_into_directory(work("demo"), "src", "main.py", "print()"));
  EXPECT_EQ(read_file(tree.work() / "demo" / "src" / "main.py"), "print()");
  // A missing folder is an error; it is not created on the way.
  EXPECT_EQ(publish_into_directory(work("demo"), "none", "x", "").error().display(),
            "workspace inspect directory identity failed");
}

TEST_F(GrantedFiles, AliasesNameTheSameFile) {
  write_file(proj() / "f.txt", "x");
  write_file(proj() / "g.txt", "y");
  fs::create_symlink(proj() / "f.txt", tree.work() / "alias.txt");
  const std::string path = (proj() / "f.txt").string();
  std::vector<std::string> candidates{(tree.work() / "alias.txt").string(), proj().string() + "//f.txt",
                                      (proj() / "missing").string(), (proj() / "g.txt").string(), path};
  auto r = resolve_granted_file(*authority, *lock, path, candidates);
  ASSERT_TRUE(r) << r.error().describe();
  // Matches keep their order and the spelling they came in with. The missing file and the
  // different file are dropped without an error.
  EXPECT_EQ(*r, (std::vector<std::string>{candidates[0], candidates[1], path}));

  // A relative candidate, by contrast, fails the whole call.
  EXPECT_EQ(resolve_granted_file(*authority, *lock, path, {"relative"}).error().kind, WKind::InvalidPath);
  // Up to 128 candidates are accepted, and repeats count towards that number.
  EXPECT_TRUE(resolve_granted_file(*authority, *lock, path, std::vector<std::string>(128, path)));
  EXPECT_EQ(resolve_granted_file(*authority, *lock, path, std::vector<std::string>(129, path)).error().kind,
            WKind::InvalidPath);
  // The link was fine as a candidate, but as the path to resolve it is judged by where it lies,
  // which is outside the grant.
  EXPECT_EQ(resolve_granted_file(*authority, *lock, (tree.work() / "alias.txt").string(), {}).error().kind,
            WKind::NotGranted);
  EXPECT_EQ(resolve_granted_file(*authority, *lock, proj().string(), {}).error().kind, WKind::NotFileOrDirectory);
}

TEST(GrantedFileHelpers, TruncateCharsAndExactDirectoryGrant) {
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(first_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  // Only the third record fits: the first has the wrong kind, and the second has a trailing slash,
  // which counts because paths are compared as text.
  std::vector<GrantRecord> grants{{GrantKind::file_read, "/a", 1, 1, std::nullopt},
                                  {GrantKind::directory_read, "/a/", 2, 2, std::nullopt},
                                  {GrantKind::directory_read, "/a", 3, 3, std::nullopt}};
  ASSERT_NE(find_exact_directory_grant(grants, "/a"), nullptr);
  EXPECT_EQ(find_exact_directory_grant(grants, "/a")->anchor_device, 3u);
  EXPECT_EQ(find_exact_directory_grant(grants, "/b"), nullptr);
}

}  // namespace
