// Flow input checkouts: a real repository with files, an executable, a
// symbolic link, nested directories and an ignore file, and a detached
// worktree of it made into the checkout by the materialising confirmation;
// each case then damages one thing and checks the confirmation's answer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlith_git/flow_checkout.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "supervised_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using supervised_test::crashes_at;
using supervised_test::SpyGit;
using supervised_test::git_out;
using supervised_test::supervision_for;
using supervised_test::trimmed;
using vorlith_testkit::commit_all;
using vorlith_testkit::git_in;
using vorlith_testkit::init_git_repo;
using vorlith_testkit::TempDir;
using vorlith_testkit::write_file;

class FlowCheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = (temp_.path() / "source").string();
    worktree_ = (temp_.path() / "worktree").string();
    init_git_repo(source_);
    git_in(source_, {"config", "user.name", "Flow Test"});
    git_in(source_, {"config", "user.email", "flow@example.invalid"});
    write_file(source_ + "/a.txt", "alpha\n");
    commit_all(source_, "first");
    first_ = trimmed(git_out(source_, {"rev-parse", "HEAD"}));
    write_file(source_ + "/.gitignore", "*.log\n");
    write_file(source_ + "/bin/run.sh", "#!/bin/sh\necho run\n");
    fs::permissions(source_ + "/bin/run.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    write_file(source_ + "/deep/er/c.txt", "charlie\n");
    fs::create_symlink("a.txt", source_ + "/link");
    commit_all(source_, "second");
    head_ = trimmed(git_out(source_, {"rev-parse", "HEAD"}));
    tree_ = trimmed(git_out(source_, {"rev-parse", "HEAD^{tree}"}));
    git_in(source_, {"worktree", "add", "-q", "--detach", "--no-checkout", worktree_, head_});
  }

  std::string confirm(bool materialize, std::string head = {}) {
    auto supervision = supervision_for(5min);
    auto done = vorlith_git::confirm_flow_input_checkout(source_, worktree_, tree_, head.empty() ? head_ : head,
                                                         worktree_, materialize, supervision);
    return done ? std::string("ok") : done.error();
  }

  std::string index_path() const { return trimmed(git_out(worktree_, {"rev-parse", "--git-path", "index"})); }

  std::vector<std::string> root_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(worktree_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir temp_{"vorlith-flow-checkout"};
  std::string source_, worktree_, first_, head_, tree_;
};

struct stat stat_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

TEST_F(FlowCheckoutTest, MaterialisesThenConfirmsWithoutWriting) {
  ASSERT_EQ(confirm(true), "ok");
  EXPECT_EQ(supervised_test::read_whole(worktree_ + "/deep/er/c.txt"), "charlie\n");
  EXPECT_EQ(stat_of(worktree_ + "/bin/run.sh").st_mode & 0777, 0755u);
  EXPECT_EQ(stat_of(worktree_ + "/a.txt").st_mode & 0777, 0644u);
  EXPECT_EQ(fs::read_symlink(worktree_ + "/link"), "a.txt");
  EXPECT_EQ(stat_of(worktree_ + "/a.txt").st_nlink, 1u);
  const std::vector<std::string> expected{".git", ".gitignore", "a.txt", "bin", "deep", "link"};
  EXPECT_EQ(root_names(), expected);
  EXPECT_EQ(trimmed(git_out(worktree_, {"status", "--porcelain", "--ignored"})), "");

  const auto before = stat_of(worktree_ + "/a.txt");
  const auto index_before = stat_of(index_path());
  ASSERT_EQ(confirm(false), "ok");
  const auto after = stat_of(worktree_ + "/a.txt");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(stat_of(index_path()).st_mtim.tv_nsec, index_before.st_mtim.tv_nsec);
  EXPECT_EQ(root_names(), expected);
}

TEST_F(FlowCheckoutTest, MissingFileFailsConfirmedAndIsRewrittenWithTheFlag) {
  ASSERT_EQ(confirm(true), "ok");
  fs::remove(worktree_ + "/deep/er/c.txt");
  EXPECT_EQ(confirm(false), "a confirmed Flow input file is missing");
  EXPECT_FALSE(fs::exists(worktree_ + "/deep/er/c.txt"));
  ASSERT_EQ(confirm(true), "ok");
  EXPECT_EQ(supervised_test::read_whole(worktree_ + "/deep/er/c.txt"), "charlie\n");
  // The staging directory is gone, so the published link is the file's only name.
  EXPECT_EQ(stat_of(worktree_ + "/deep/er/c.txt").st_nlink, 1u);
  EXPECT_EQ(root_names(), (std::vector<std::string>{".git", ".gitignore", "a.txt", "bin", "deep", "link"}));
  EXPECT_EQ(confirm(false), "ok");
}

TEST_F(FlowCheckoutTest, DamageIsNamed) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& worktree);
    const char* expected;
  };
  const Case cases[] = {
      {"directory deleted", [](const std::string& w) { fs::remove_all(w + "/deep"); }, "No such file or directory"},
      {"owner-x dropped",
       [](const std::string& w) {
         fs::permissions(w + "/bin/run.sh", fs::perms::owner_exec, fs::perm_options::remove);
       },
       "existing Flow input has different executable permissions"},
      {"link replaced by a file",
       [](const std::string& w) {
         fs::remove(w + "/link");
         write_file(w + "/link", "a.txt");
       },
       "existing Flow input has a different file type"},
      {"directory replaced by a link",
       [](const std::string& w) {
         fs::rename(w + "/deep", w + "/moved");
         fs::create_directory_symlink("moved", w + "/deep");
       },
       "Flow checkout directory has unexpected ownership or type"},
      {"same size, other bytes", [](const std::string& w) { write_file(w + "/a.txt", "ALPHA\n"); },
       "existing Flow input content changed"},
      {"other size", [](const std::string& w) { write_file(w + "/a.txt", "alphabet\n"); },
       "existing Flow input has a different type or size"},
      {"link retargeted",
       [](const std::string& w) {
         fs::remove(w + "/link");
         fs::create_symlink("b.txt", w + "/link");
       },
       "existing Flow input content changed"},
      {"ignored file", [](const std::string& w) { write_file(w + "/build.log", "x"); },
       "Flow input checkout contains unexpected untracked files"},
      {"untracked file", [](const std::string& w) { write_file(w + "/deep/new.txt", "x"); },
       "Flow input checkout contains unexpected untracked files"},
      {"staged edit",
       [](const std::string& w) {
         write_file(w + "/a.txt", "edited\n");
         git_in(w, {"add", "a.txt"});
       },
       "Flow worktree index differs from its reserved input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(worktree_);
    git_in(source_, {"worktree", "prune"});
    git_in(source_, {"worktree", "add", "-q", "--detach", "--no-checkout", worktree_, head_});
    ASSERT_EQ(confirm(true), "ok");
    c.damage(worktree_);
    EXPECT_EQ(confirm(false), c.expected);
  }
}

// File contents are hashed together, so names git would misread as lines
// must still reach it whole, and the first damaged entry in tree order
// must still be the one reported when later ones are damaged too.
TEST_F(FlowCheckoutTest, HashedTogetherInTreeOrder) {
  const std::vector<std::string> odd{"\"quoted", "new\nline", "cr\r", "back\\slash", "\"both\"\n"};
  for (const auto& name : odd) write_file(source_ + "/" + name, "odd " + name + "\n");
  commit_all(source_, "odd names");
  head_ = trimmed(git_out(source_, {"rev-parse", "HEAD"}));
  tree_ = trimmed(git_out(source_, {"rev-parse", "HEAD^{tree}"}));

  struct Case {
    const char* name;
    void (*damage)(const std::string& worktree);
    const char* expected;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, "ok"},
      {"odd name rewritten", [](const std::string& w) { write_file(w + "/\"quoted", "ODD \"quoted\n"); },
       "existing Flow input content changed"},
      {"content before a missing file",
       [](const std::string& w) {
         write_file(w + "/a.txt", "ALPHA\n");
         fs::remove(w + "/deep/er/c.txt");
       },
       "existing Flow input content changed"},
      {"content before a permission change",
       [](const std::string& w) {
         write_file(w + "/a.txt", "ALPHA\n");
         fs::permissions(w + "/bin/run.sh", fs::perms::owner_exec, fs::perm_options::remove);
       },
       "existing Flow input content changed"},
      {"content before a retargeted link",
       [](const std::string& w) {
         write_file(w + "/a.txt", "ALPHA\n");
         fs::remove(w + "/link");
         fs::create_symlink("b.txt", w + "/link");
       },
       "existing Flow input content changed"},
      {"a file unreadable",
       [](const std::string& w) { fs::permissions(w + "/a.txt", fs::perms::none); },
       "git command failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(worktree_);
    git_in(source_, {"worktree", "prune"});
    git_in(source_, {"worktree", "add", "-q", "--detach", "--no-checkout", worktree_, head_});
    ASSERT_EQ(confirm(true), "ok");
    c.damage(worktree_);
    if (std::string_view(c.expected).ends_with(": ")) {
      // Root reads every file; the permission case means nothing then.
      if (::geteuid() == 0) continue;
      EXPECT_TRUE(confirm(false).starts_with(c.expected));
    } else {
      EXPECT_EQ(confirm(false), c.expected);
    }
  }
  fs::permissions(worktree_ + "/a.txt", fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FlowCheckoutTest, IndexAndHeadAreChecked) {
  ASSERT_EQ(confirm(true), "ok");
  EXPECT_EQ(confirm(false, first_), "Flow worktree HEAD differs from its reserved input");
  git_in(worktree_, {"update-ref", "--no-deref", "HEAD", first_});
  EXPECT_EQ(confirm(false), "Flow worktree HEAD differs from its reserved input");
  git_in(worktree_, {"update-ref", "--no-deref", "HEAD", head_});
  ASSERT_EQ(confirm(false), "ok");
  const std::string index = index_path();
  fs::remove(index);
  EXPECT_EQ(confirm(false), "confirmed Flow input index is missing");
  fs::create_directory(index);
  EXPECT_EQ(confirm(true), "Flow index has an unexpected type");
  fs::remove(index);
  // With the flag a missing index is built again from HEAD.
  ASSERT_EQ(confirm(true), "ok");
  EXPECT_TRUE(fs::is_regular_file(index));
  EXPECT_EQ(confirm(false), "ok");
}

TEST_F(FlowCheckoutTest, GitlinkTouchesNothing) {
  const std::string gitlink = "160000," + first_ + ",vendor/module";
  git_in(source_, {"update-index", "--add", "--cacheinfo", gitlink});
  git_in(source_, {"commit", "-q", "-m", "gitlink"});
  head_ = trimmed(git_out(source_, {"rev-parse", "HEAD"}));
  tree_ = trimmed(git_out(source_, {"rev-parse", "HEAD^{tree}"}));
  fs::remove_all(worktree_);
  git_in(source_, {"worktree", "prune"});
  git_in(source_, {"worktree", "add", "-q", "--detach", "--no-checkout", worktree_, head_});
  EXPECT_EQ(confirm(true), "Flow input materialization does not yet support submodules");
  EXPECT_EQ(root_names(), std::vector<std::string>{".git"});
}

TEST_F(FlowCheckoutTest, CrashAfterAPublishLeavesTheRestForTheRerun) {
  ASSERT_TRUE(crashes_at("git.flow_input.after_publish", [this] { (void)confirm(true); }));
  // One file was published, none of the others.
  int present = 0;
  for (const char* path : {"/.gitignore", "/a.txt", "/bin/run.sh", "/deep/er/c.txt", "/link"})
    present += fs::exists(fs::symlink_status(worktree_ + path)) ? 1 : 0;
  EXPECT_EQ(present, 1);
  const auto first_name = fs::exists(worktree_ + "/.gitignore") ? worktree_ + "/.gitignore" : std::string();
  ASSERT_FALSE(first_name.empty());
  const auto published = stat_of(first_name);
  // The crashed call's staging directory is left behind; it is its own
  // untracked directory, so it is removed before the rerun is confirmed.
  for (const auto& name : root_names())
    if (name.starts_with(vorlith_git::kFlowInputStagingPrefix)) fs::remove_all(worktree_ + "/" + name);
  ASSERT_EQ(confirm(true), "ok");
  EXPECT_EQ(stat_of(first_name).st_ino, published.st_ino);
  EXPECT_EQ(confirm(false), "ok");
}

// The fixture's tree with more files, one of them large, so that a
// materialisation reads well over a pipe's worth of blobs.
class FlowCheckoutBatchTest : public FlowCheckoutTest {
 protected:
  FlowCheckoutBatchTest() = default;
  explicit FlowCheckoutBatchTest(int files) : many_count_(files) {}

  void SetUp() override {
    FlowCheckoutTest::SetUp();
    write_file(source_ + "/big.bin", std::string(400'000, 'b') + "end");
    for (int i = 0; i < many_count_; ++i) write_file(source_ + many(i), content(i));
    commit_all(source_, "many");
    head_ = trimmed(git_out(source_, {"rev-parse", "HEAD"}));
    tree_ = trimmed(git_out(source_, {"rev-parse", "HEAD^{tree}"}));
    fs::remove_all(worktree_);
    git_in(source_, {"worktree", "prune"});
    git_in(source_, {"worktree", "add", "-q", "--detach", "--no-checkout", worktree_, head_});
  }

  // Sixty: the large file alone fills the pipe, and a test that
  // materialises again and again writes each of these every time.
  const int many_count_ = 60;
  static std::string many(int i) { return "/many/d" + std::to_string(i % 6) + "/f" + std::to_string(i); }
  static std::string content(int i) { return std::string((i % 50) * 40, 'x'); }

  // The files and links below the checkout, its .git aside.
  std::vector<std::string> published() const {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(worktree_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_directory() || it->is_symlink()) found.push_back(it->path().string().substr(worktree_.size()));
    }
    return found;
  }
};

TEST_F(FlowCheckoutBatchTest, OneCatFileReadsEveryMissingFile) {
  SpyGit spy(temp_.path());
  ASSERT_EQ(confirm(true), "ok");
  const auto cat_files = spy.runs_with("cat-file");
  ASSERT_EQ(cat_files.size(), 1u);
  EXPECT_TRUE(cat_files.front().ends_with("cat-file --batch")) << cat_files.front();
  EXPECT_EQ(supervised_test::read_whole(worktree_ + "/big.bin"), std::string(400'000, 'b') + "end");
  EXPECT_EQ(supervised_test::read_whole(worktree_ + many(59)), content(59));
  EXPECT_EQ(supervised_test::read_whole(worktree_ + many(0)), "");
  EXPECT_EQ(stat_of(worktree_ + "/bin/run.sh").st_mode & 0777, 0755u);
  EXPECT_EQ(fs::read_symlink(worktree_ + "/link"), "a.txt");
  EXPECT_EQ(stat_of(worktree_ + "/big.bin").st_nlink, 1u);
  EXPECT_EQ(published().size(), many_count_ + 6u);
  EXPECT_EQ(confirm(false), "ok");

  // Only the files still missing are asked for, again by one git.
  fs::remove(worktree_ + many(7));
  fs::remove(worktree_ + "/link");
  ASSERT_EQ(confirm(true), "ok");
  EXPECT_EQ(spy.runs_with("cat-file").size(), 2u);
  EXPECT_EQ(supervised_test::read_whole(worktree_ + many(7)), content(7));
  EXPECT_EQ(confirm(false), "ok");
}

// A batch that fails part way publishes nothing: every file waits in the
// staging directory until all are written, and that directory goes with
// the failure. The rerun with a sound git then writes them all.
TEST_F(FlowCheckoutBatchTest, AnAnswerCutShortPublishesNothing) {
  const struct {
    const char* name;
    const char* batch;
    const char* expected;
  } cases[] = {
      {"output cut inside a blob", "\"$REAL\" \"$@\" | head -c 3000; exit 0",
       "failed to read frozen blob: git cat-file ended before its answer was complete"},
      {"git killed inside a blob", "\"$REAL\" \"$@\" | head -c 3000; kill -KILL $$",
       "failed to read frozen blob: git cat-file ended before its answer was complete"},
      {"git failing with its words", "\"$REAL\" \"$@\" | head -c 3000; echo 'fatal: cut short' >&2; exit 128",
       "failed to read frozen blob: fatal: cut short\n"},
      {"output cut inside a header", "\"$REAL\" \"$@\" | head -c 20; exit 0",
       "failed to read frozen blob: git cat-file ended before its answer was complete"},
      {"an answer for another object", "printf '%040d blob 3\\nabc\\n' 0; exit 0",
       "failed to read frozen blob: unexpected answer from git cat-file: 0000000000000000000000000000000000000000 blob "
       "3"},
      {"more said after the last answer", "\"$REAL\" \"$@\"; echo extra",
       "failed to read frozen blob: unexpected answer from git cat-file: extra\n"},
      {"a failing exit after every answer", "\"$REAL\" \"$@\"; exit 3", "failed to read frozen blob: "},
      {"standard error over its cap", "head -c 9000 /dev/zero | tr '\\0' e >&2; exec \"$REAL\" \"$@\"",
       "git stderr exceeded configured cap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(worktree_);
    git_in(source_, {"worktree", "prune"});
    git_in(source_, {"worktree", "add", "-q", "--detach", "--no-checkout", worktree_, head_});
    {
      SpyGit spy(temp_.path() / c.name, c.batch);
      EXPECT_EQ(confirm(true), c.expected);
    }
    EXPECT_EQ(published(), std::vector<std::string>{});
    for (const auto& name : root_names()) EXPECT_FALSE(name.starts_with(vorlith_git::kFlowInputStagingPrefix));
    ASSERT_EQ(confirm(true), "ok");
    EXPECT_EQ(published().size(), many_count_ + 6u);
    EXPECT_EQ(confirm(false), "ok");
  }
}

// A missing object reads as it does when its blob is read on its own.
TEST_F(FlowCheckoutBatchTest, AMissingObjectIsNamedAsASingleReadNamesIt) {
  const std::string blob = trimmed(git_out(source_, {"rev-parse", "HEAD:many/d3/f9"}));
  const fs::path loose = fs::path(source_) / ".git/objects" / blob.substr(0, 2) / blob.substr(2);
  ASSERT_TRUE(fs::exists(loose));
  // The listing still needs the object's size, so the object goes only
  // once git has listed the tree.
  SpyGit spy(temp_.path(), "rm -f '" + loose.string() + "'; exec \"$REAL\" \"$@\"");
  const std::string said = confirm(true);
  EXPECT_EQ(said, fmt::format("failed to read frozen blob: fatal: git cat-file {}: bad file\n", blob));
  EXPECT_EQ(spy.runs_with("cat-file blob " + blob).size(), 1u);
  EXPECT_EQ(published(), std::vector<std::string>{});
}

// The batch is watched like any supervised git: cancelled while it hangs,
// it is killed at once.
TEST_F(FlowCheckoutBatchTest, AHangingBatchIsCancelled) {
  const std::string started = (temp_.path() / "batch-started").string();
  SpyGit spy(temp_.path(), "touch '" + started + "'; exec sleep 600");
  auto supervision = supervision_for(10min, [&started] { return fs::exists(started); });
  const auto before = std::chrono::steady_clock::now();
  auto done = vorlith_git::confirm_flow_input_checkout(source_, worktree_, tree_, head_, worktree_, true, supervision);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "supervised snapshot cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5min);
  EXPECT_EQ(published(), std::vector<std::string>{});
}

// A thousand files besides, so that a confirmation hands git well over a
// pipe's worth of paths.
class FlowCheckoutHashStreamTest : public FlowCheckoutBatchTest {
 protected:
  FlowCheckoutHashStreamTest() : FlowCheckoutBatchTest(1'000) {}
};

// The files' contents are hashed by one git that takes the paths while the
// walk goes on, a link's target by its own; the first damage in tree order
// is still the one named, however far into the stream it lies.
TEST_F(FlowCheckoutHashStreamTest, OneHashObjectTakesEveryFileInTreeOrder) {
  ASSERT_EQ(confirm(true), "ok");
  {
    SpyGit spy(temp_.path() / "untouched");
    ASSERT_EQ(confirm(false), "ok");
    EXPECT_EQ(spy.runs_with("hash-object --no-filters --stdin-paths").size(), 1u);
    EXPECT_EQ(spy.runs_with("hash-object --stdin --no-filters").size(), 1u) << "the link";
    EXPECT_EQ(spy.runs_with("hash-object").size(), 2u);
  }
  // In tree order the files of many/d0 come before those of many/d5, and
  // many/d5/f995 is the last entry of all.
  constexpr int kEarly = 6, kLast = 995;
  auto rewrite = [this](int i) { write_file(worktree_ + many(i), std::string(content(i).size(), 'y')); };
  auto add_owner_exec = [this](int i) {
    fs::permissions(worktree_ + many(i), fs::perms::owner_exec, fs::perm_options::add);
  };
  const struct {
    const char* name;
    std::function<void()> damage;
    const char* expected;
  } cases[] = {
      {"the last file's content", [&] { rewrite(kLast); }, "existing Flow input content changed"},
      {"content early, permissions late", [&] { rewrite(kEarly), add_owner_exec(kLast); },
       "existing Flow input content changed"},
      {"permissions early, content late", [&] { add_owner_exec(kEarly), rewrite(kLast); },
       "existing Flow input has different executable permissions"},
      {"content early, a link late",
       [&] {
         write_file(worktree_ + "/a.txt", "ALPHA\n");
         fs::remove(worktree_ + "/link");
         write_file(worktree_ + "/link", "a.txt");
       },
       "existing Flow input content changed"},
      {"a link early, content late",
       [&] {
         fs::remove(worktree_ + "/link");
         write_file(worktree_ + "/link", "a.txt");
         rewrite(kLast);
       },
       "existing Flow input has a different file type"},
      {"content early, a file missing late",
       [&] {
         rewrite(kEarly);
         fs::remove(worktree_ + many(kLast));
       },
       "existing Flow input content changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EQ(confirm(false), c.expected);
    // Back to the input for the next case.
    for (const auto& name : root_names())
      if (name != ".git") fs::remove_all(worktree_ + "/" + name);
    ASSERT_EQ(confirm(true), "ok");
  }
}

// A hashing git that fails or answers wrongly part way leaves the files it
// did not answer to a git each, so the answer is what those say.
TEST_F(FlowCheckoutHashStreamTest, AFailingHashStreamFallsBackToOneGitPerFile) {
  ASSERT_EQ(confirm(true), "ok");
  // Cut near the end, so that few files are left to a git each.
  const struct {
    const char* name;
    const char* instead;
    bool files_left;
  } streams[] = {
      {"output cut short", "\"$REAL\" \"$@\" | head -n 990; exit 0", true},
      {"a failing exit part way", "\"$REAL\" \"$@\" | head -n 990; exit 1", true},
      {"an id that is no id", "\"$REAL\" \"$@\" | sed '990s/.*/nonsense/'", true},
      {"a failing exit after every answer", "\"$REAL\" \"$@\"; exit 1", false},
      {"an answer too many", "\"$REAL\" \"$@\"; echo 0123456789012345678901234567890123456789", false},
      // Still holding its output: only the cap ends it.
      {"standard error over its cap",
       "\"$REAL\" \"$@\" | head -n 990; head -c 9000 /dev/zero | tr '\\0' e >&2; exec sleep 600", true},
  };
  for (const auto& stream : streams) {
    SCOPED_TRACE(stream.name);
    {
      SpyGit spy(temp_.path() / stream.name / "untouched", stream.instead, " --stdin-paths");
      EXPECT_EQ(confirm(false), "ok");
      EXPECT_EQ(spy.runs_with("hash-object --no-filters -- ").empty(), !stream.files_left);
    }
    // The tree's last entry.
    const std::string late = worktree_ + many(995);
    write_file(late, std::string(content(995).size(), 'y'));
    {
      SpyGit spy(temp_.path() / stream.name / "damaged", stream.instead, " --stdin-paths");
      EXPECT_EQ(confirm(false), "existing Flow input content changed");
    }
    write_file(late, content(995));
  }
}

// The hashing git is watched like any supervised git: cancelled while it
// hangs, it is killed at once.
TEST_F(FlowCheckoutHashStreamTest, AHangingHashStreamIsCancelled) {
  ASSERT_EQ(confirm(true), "ok");
  const std::string started = (temp_.path() / "hash-started").string();
  SpyGit spy(temp_.path(), "touch '" + started + "'; exec sleep 600", " --stdin-paths");
  auto supervision = supervision_for(10min, [&started] { return fs::exists(started); });
  const auto before = std::chrono::steady_clock::now();
  auto done = vorlith_git::confirm_flow_input_checkout(source_, worktree_, tree_, head_, worktree_, false, supervision);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "supervised snapshot cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5min);
}

TEST(FlowCheckoutPath, WalksOnlyRealDirectoriesBelowTheRoot) {
  TempDir temp("vorlith-flow-walk");
  const std::string root = temp.path().string();
  auto error = [&](std::string_view path, bool create) {
    auto walked = vorlith_git::flow_checkout_path(root, path, create);
    return walked ? std::string("ok") : walked.error();
  };
  EXPECT_EQ(error("/elsewhere/a", true), "Flow checkout path escapes its root");
  EXPECT_EQ(error(root + "x/a", true), "Flow checkout path escapes its root");
  EXPECT_EQ(error("relative/a", true), "Flow checkout path escapes its root");
  EXPECT_EQ(error(root + "/a/./b", true), "invalid Flow checkout path");
  EXPECT_EQ(error(root + "/a/../b", true), "invalid Flow checkout path");
  EXPECT_EQ(error(root, false), "ok");
  EXPECT_EQ(error(root + "/x/y", false), "No such file or directory");
  EXPECT_FALSE(fs::exists(root + "/x"));
  EXPECT_EQ(error(root + "/x/y", true), "ok");
  EXPECT_TRUE(fs::is_directory(root + "/x/y"));
  write_file(root + "/file", "x");
  EXPECT_EQ(error(root + "/file/y", true), "Flow checkout directory has unexpected ownership or type");
  fs::create_directory_symlink("x", root + "/link");
  EXPECT_EQ(error(root + "/link/y", true), "Flow checkout directory has unexpected ownership or type");
  EXPECT_FALSE(fs::exists(root + "/x/y/y"));
}

}  // namespace
