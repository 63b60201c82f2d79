// Delivering a sandbox's patch into real repositories (with a bare
// repository as origin), with stand-in gh and remote-helper scripts on a
// private PATH, plus the pure pieces: review addresses, patch statistics and
// the chat event.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "delivery_steps.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "vorlith_cloud_sandbox/cloud_chat.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/fixture_process.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_testkit/proc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_cloud_sandbox::cloud_chat;
using nlohmann::json;
using vorlith_testkit::commit_all;
using vorlith_testkit::git_in;
using vorlith_testkit::write_file;

const std::string kChangeA =
    "diff --git a/a.txt b/a.txt\n"
    "--- a/a.txt\n"
    "+++ b/a.txt\n"
    "@@ -1 +1 @@\n"
    "-one\n"
    "+two\n";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_script(const fs::path& path, const std::string& body) {
  write_file(path.string(), "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// Runs git in `dir` with the test's environment; the trimmed output, or
// nullopt when git fails.
std::optional<std::string> git_out(const std::string& dir, std::vector<std::string> args) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.argv = {"git", "-C", dir};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto run = vorlith_testkit::run_fixture_process(spec);
  if (!run || run->status != 0) return std::nullopt;
  std::string out = run->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool is_hex_oid(const std::string& text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() {
    fs::create_directories(tmp_);
    fs::create_directories(home_);
    fs::create_directories(bin_);
    vorlith_testkit::init_git_repo(repo_);
    write_file(repo_ + "/a.txt", "one\n");
    write_file(repo_ + "/.gitignore", "ignored.txt\n");
    commit_all(repo_, "first");
    git_in(root_.path().string(), {"init", "-q", "--bare", origin_});
    git_in(repo_, {"remote", "add", "origin", origin_});
  }
  ~DeliveryTest() override {
    test_seams::set_delivery_unix_seconds(std::nullopt);
    test_seams::set_after_worktree_added({});
  }

  CloudSandboxDeliverPatchArgs args(std::string mode, std::optional<std::string> branch = "feat/x",
                                    std::string patch = kChangeA) {
    CloudSandboxDeliverPatchArgs a;
    a.cwd = repo_;
    a.patch = std::move(patch);
    a.mode = std::move(mode);
    a.branch_name = std::move(branch);
    return a;
  }

  std::vector<std::string> leftovers(std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      auto name = entry.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  }

  std::size_t worktree_count() {
    auto list = git_out(repo_, {"worktree", "list", "--porcelain"});
    std::size_t n = 0;
    for (std::size_t at = 0; list && (at = list->find("worktree ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // The first stored version of everything the user's checkout shows.
  void expect_user_tree_untouched() {
    EXPECT_EQ(slurp(repo_ + "/a.txt"), "one\n");
    EXPECT_EQ(git_out(repo_, {"status", "--porcelain"}), "");
  }

  vorlith_testkit::TempDir root_{"cloud-deliver"};
  std::string tmp_ = root_ / "tmp";
  std::string home_ = root_ / "home";
  std::string bin_ = root_ / "bin";
  std::string repo_ = root_ / "repo";
  std::string origin_ = root_ / "origin.git";
  vorlith_testkit::ScopedEnv tmpdir_{"TMPDIR", tmp_};
  vorlith_testkit::ScopedEnv home_env_{"HOME", home_};
  vorlith_testkit::ScopedEnv xdg_{"XDG_CONFIG_HOME", home_};
  vorlith_testkit::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  vorlith_testkit::ScopedEnv path_{"PATH", bin_ + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "")};
};

TEST_F(DeliveryTest, BadRequestsAreRefusedWithTheirMessages) {
  const std::string no_commits = root_ / "empty";
  vorlith_testkit::init_git_repo(no_commits);
  struct Case {
    std::string cwd, patch, mode;
    std::optional<std::string> branch;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"rel", "  \n", "apply_local", std::nullopt, "patch is empty; nothing to deliver"},
      {"rel", kChangeA, "apply_local", std::nullopt, "cwd must be an absolute workspace path"},
      {"   ", kChangeA, "apply_local", std::nullopt, "cwd must be an absolute workspace path"},
      {" /no/such/dir/ ", kChangeA, "apply_local", std::nullopt,
       "workspace directory unavailable: No such file or directory"},
      {repo_, kChangeA, "apply_local ", std::nullopt, "unsupported delivery mode: apply_local "},
      {repo_, kChangeA, "push_branch", " main ",
       "refusing to overwrite protected primary branch `main`; choose a feature branch such as `vorlith/cloud-...`"},
      {repo_, kChangeA, "create_pr", "production",
       "refusing to overwrite protected primary branch `production`; choose a feature branch such as "
       "`vorlith/cloud-...`"},
      {repo_, kChangeA, "push_branch", "a..b", "invalid git branch name `a..b`"},
      {repo_, kChangeA, "push_branch", "-x", "invalid git branch name `-x`"},
      {no_commits, kChangeA, "push_branch", "feat/x", "cwd is not a git repository with an initial commit"},
  };
  for (const auto& c : cases) {
    CloudSandboxDeliverPatchArgs a;
    a.cwd = c.cwd;
    a.patch = c.patch;
    a.mode = c.mode;
    a.branch_name = c.branch;
    auto result = deliver_patch_task(a);
    ASSERT_FALSE(result) << c.cwd << " " << c.mode << ": " << result->dump();
    EXPECT_EQ(result.error(), c.expected) << c.cwd << " " << c.mode;
  }
  EXPECT_EQ(git_out(repo_, {"for-each-ref", "refs/heads/"}).value_or("?").find("feat/x"), std::string::npos);
  expect_user_tree_untouched();
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(DeliveryTest, ApplyLocalChangesTheWorkingTreeAndLeavesNoPatchFile) {
  auto a = args("apply_local", std::nullopt);
  a.cwd = "  " + repo_ + "/. \n";
  auto result = deliver_patch_task(a);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->dump(), R"({"applied":true,"changedFiles":["a.txt"],"mode":"apply_local"})");
  EXPECT_EQ(slurp(repo_ + "/a.txt"), "two\n");
  EXPECT_TRUE(fs::is_empty(tmp_)) << "a temporary patch or its directory was left";
}

TEST_F(DeliveryTest, APatchThatDoesNotApplyReportsGitsErrorAndLeavesTheTree) {
  const std::string bad =
      "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-zzz\n+two\n";
  auto result = deliver_patch_task(args("apply_local", std::nullopt, bad));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("git apply failed: error: patch failed: a.txt:1")) << result.error();
  EXPECT_EQ(result.error().back(), 'y') << "stderr is trimmed: " << result.error();  // "...does not apply"
  expect_user_tree_untouched();
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// The same patch delivered twice: the second finds it in the tree and says
// so instead of failing as a patch that does not apply. A tree that holds
// only part of it, or something else, still refuses it.
TEST_F(DeliveryTest, APatchDeliveredAgainIsAnsweredAsAlreadyApplied) {
  // As a sandbox's "git diff --binary" writes it: the blobs it was made
  // from named.
  const std::string indexed =
      "diff --git a/a.txt b/a.txt\nindex 5626abf..f719efd 100644\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n";
  ASSERT_TRUE(deliver_patch_task(args("apply_local", std::nullopt, indexed)));
  auto again = deliver_patch_task(args("apply_local", std::nullopt, indexed));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->dump(), R"({"alreadyApplied":true,"applied":true,"changedFiles":["a.txt"],"mode":"apply_local"})");
  EXPECT_EQ(slurp(repo_ + "/a.txt"), "two\n");
  EXPECT_TRUE(fs::is_empty(tmp_));

  // Without the blobs there is no post-image to show: the failure to
  // apply is the answer.
  auto bare = deliver_patch_task(args("apply_local", std::nullopt, kChangeA));
  ASSERT_FALSE(bare) << bare->dump();
  EXPECT_TRUE(bare.error().starts_with("git apply failed: error: patch failed: a.txt:1")) << bare.error();

  write_file(repo_ + "/b.txt", "b\n");
  commit_all(repo_, "b");
  const std::string both = indexed + "diff --git a/b.txt b/b.txt\n--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-b\n+c\n";
  auto half = deliver_patch_task(args("apply_local", std::nullopt, both));
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().starts_with("git apply failed: error: patch failed: a.txt:1")) << half.error();
  EXPECT_EQ(slurp(repo_ + "/b.txt"), "b\n");
}

// Shapes where git's reverse check passes though the change never landed:
// the hunk's new text is elsewhere in the file (the user edited the line
// another way), or the patch's old lines never existed. Neither is
// "applied": the delivery fails as a patch that does not apply, and the
// file is left as it was.
TEST_F(DeliveryTest, ALookAlikeOfThePatchIsNotAnsweredAsApplied) {
  auto blocks = [](std::initializer_list<const char*> values) {
    std::string text;
    for (const char* value : values) text += std::string("[block]\na\nb\nc\nv=") + value + "\nd\ne\nf\n";
    return text;
  };
  write_file(repo_ + "/f.txt", blocks({"0", "1", "0", "0"}));
  commit_all(repo_, "blocks");
  write_file(repo_ + "/f.txt", blocks({"0", "2", "0", "0"}));
  const std::string patch = git_out(repo_, {"diff", "--binary"}).value_or("") + "\n";
  git_in(repo_, {"checkout", "--", "f.txt"});
  std::string invented = patch;
  invented.replace(invented.find("-v=1"), 4, "-v=9");
  invented.replace(invented.find("index ") + 6, 7, "1234567");

  struct Case {
    const char* name;
    std::string patch;
    std::string tree;
  } cases[] = {
      {"the user's edit, the new text a block further", patch, blocks({"0", "3", "2", "0"})},
      {"old lines that never existed", invented, blocks({"0", "0", "2", "0"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(repo_ + "/f.txt", c.tree);
    write_file((root_.path() / "reverse.patch").string(), c.patch);
    ASSERT_TRUE(git_out(repo_, {"apply", "--check", "--reverse", (root_.path() / "reverse.patch").string()}))
        << "the shape git's own reverse check takes for applied";
    fs::remove(root_.path() / "reverse.patch");
    auto delivered = deliver_patch_task(args("apply_local", std::nullopt, c.patch));
    ASSERT_FALSE(delivered) << delivered->dump();
    EXPECT_TRUE(delivered.error().starts_with("git apply failed: error: patch failed: f.txt:")) << delivered.error();
    EXPECT_EQ(slurp(repo_ + "/f.txt"), c.tree);
  }
}

// The patch directory is made private whatever the umask and the temporary
// directory's own mode: a git stand-in records the mode of the directory
// holding the patch file while git apply runs.
TEST_F(DeliveryTest, ThePatchFileIsWrittenWhereOnlyTheUserCanLook) {
  fs::permissions(tmp_, fs::perms::all | fs::perms::sticky_bit);
  const std::string real_git = *git_out(repo_, {"--exec-path"}) + "/git";
  write_script(fs::path(bin_) / "git",
               "for last; do :; done\n"
               "case \"$1\" in apply) stat -c %a \"$(dirname \"$last\")\" > " + root_ / "mode" + "; "
               "basename \"$last\" > " + root_ / "name" + ";; esac\n"
               "exec " + real_git + " \"$@\"\n");
  auto result = deliver_patch_task(args("apply_local", std::nullopt));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(slurp(root_ / "mode"), "700\n");
  const std::string name = slurp(root_ / "name");
  EXPECT_TRUE(name.starts_with("vorlith-apply-") && name.ends_with(".patch\n")) << name;
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(DeliveryTest, PushBranchCommitsPushesAndRemovesItsWorktree) {
  const std::string head = *git_out(repo_, {"rev-parse", "HEAD"});
  auto result = deliver_patch_task(args("push_branch"));
  ASSERT_TRUE(result) << result.error();
  const std::string oid = (*result)["commitOid"].get<std::string>();
  ASSERT_TRUE(is_hex_oid(oid)) << oid;
  json expected = {{"branchName", "feat/x"}, {"commitOid", oid}, {"mode", "push_branch"},
                   {"prUrl", nullptr},       {"pushed", true},   {"usedGhCli", false}};
  EXPECT_EQ(result->dump(), expected.dump());
  EXPECT_EQ(git_out(origin_, {"rev-parse", "refs/heads/feat/x"}), oid);
  EXPECT_EQ(git_out(repo_, {"rev-parse", "refs/heads/feat/x"}), oid);
  EXPECT_EQ(git_out(repo_, {"rev-parse", oid + "^"}), head);
  EXPECT_EQ(git_out(repo_, {"show", "-s", "--format=%an <%ae>|%s", oid}),
            "Vorlith Cloud <cloud@vorlith.dev>|feat(cloud): apply Vorlith Cloud Sandbox changes");
  EXPECT_EQ(git_out(repo_, {"show", oid + ":a.txt"}), "two");
  EXPECT_EQ(git_out(repo_, {"rev-parse", "--abbrev-ref", "feat/x@{upstream}"}), "origin/feat/x");
  EXPECT_EQ(worktree_count(), 1u);
  EXPECT_TRUE(fs::is_empty(tmp_)) << "worktree or patch left in the temporary directory";
  expect_user_tree_untouched();
  EXPECT_EQ(git_out(repo_, {"rev-parse", "HEAD"}), head);
}

TEST_F(DeliveryTest, WithoutABranchNameTheClockNamesIt) {
  struct Case {
    std::int64_t seconds;
    std::string branch;
  };
  for (const Case& c : std::vector<Case>{{1'700'000'123, "vorlith/cloud-123"}, {-5, "vorlith/cloud-0"}}) {
    test_seams::set_delivery_unix_seconds(c.seconds);
    auto a = args("push_branch", "   ");
    a.commit_message = "  my message \n";
    auto result = deliver_patch_task(a);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["branchName"], c.branch);
    EXPECT_TRUE(git_out(origin_, {"rev-parse", "refs/heads/" + c.branch}).has_value());
    EXPECT_EQ(git_out(repo_, {"show", "-s", "--format=%s", "refs/heads/" + c.branch}), "my message");
  }
}

TEST_F(DeliveryTest, TheBaseIsTheGivenCommitOrElseHead) {
  const std::string first = *git_out(repo_, {"rev-parse", "HEAD"});
  write_file(repo_ + "/b.txt", "b\n");
  commit_all(repo_, "second");
  const std::string head = *git_out(repo_, {"rev-parse", "HEAD"});
  struct Case {
    std::optional<std::string> base;
    std::string parent;
  };
  const std::vector<Case> cases = {
      {" " + first + " ", first}, {"HEAD~1", first}, {std::string(40, '0'), head},
      {"no-such-rev", head},      {"-x", head},      {"  ", head},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto a = args("push_branch", "feat/base" + std::to_string(n++));
    a.base_oid = c.base;
    auto result = deliver_patch_task(a);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(git_out(repo_, {"rev-parse", (*result)["commitOid"].get<std::string>() + "^"}), c.parent)
        << c.base.value_or("none");
  }
}

TEST_F(DeliveryTest, TheUsersIdentityIsKeptWhenConfigured) {
  git_in(repo_, {"config", "user.email", "me@example.test"});
  git_in(repo_, {"config", "user.name", "Me"});
  auto result = deliver_patch_task(args("push_branch"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(git_out(repo_, {"show", "-s", "--format=%an <%ae>", (*result)["commitOid"].get<std::string>()}),
            "Me <me@example.test>");
}

TEST_F(DeliveryTest, APatchThatChangesNothingSetsNoBranch) {
  const std::string ignored_only =
      "diff --git a/ignored.txt b/ignored.txt\nnew file mode 100644\n--- /dev/null\n+++ b/ignored.txt\n"
      "@@ -0,0 +1 @@\n+x\n";
  auto result = deliver_patch_task(args("push_branch", "feat/x", ignored_only));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "patch produced no file changes relative to base commit");
  EXPECT_FALSE(git_out(repo_, {"rev-parse", "--verify", "refs/heads/feat/x"}).has_value());
  EXPECT_EQ(worktree_count(), 1u);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(DeliveryTest, AFailureAfterTheWorktreeWasAddedStillRemovesIt) {
  const std::string bad = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-zzz\n+two\n";
  auto result = deliver_patch_task(args("push_branch", "feat/x", bad));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("git apply failed: ")) << result.error();
  EXPECT_EQ(worktree_count(), 1u);
  EXPECT_TRUE(fs::is_empty(tmp_));
  expect_user_tree_untouched();
}

TEST_F(DeliveryTest, AnExistingBranchIsMovedToTheDelivery) {
  git_in(repo_, {"branch", "feat/x"});
  auto result = deliver_patch_task(args("push_branch"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(git_out(repo_, {"rev-parse", "refs/heads/feat/x"}), (*result)["commitOid"].get<std::string>());
}

TEST_F(DeliveryTest, AFailedPushKeepsTheLocalBranch) {
  git_in(repo_, {"remote", "set-url", "origin", root_ / "missing.git"});
  const std::string head = *git_out(repo_, {"rev-parse", "HEAD"});
  auto result = deliver_patch_task(args("push_branch"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("git push origin `feat/x` failed: fatal: ")) << result.error();
  EXPECT_EQ(git_out(repo_, {"rev-parse", "refs/heads/feat/x^"}), head);
  EXPECT_EQ(worktree_count(), 1u);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// A stand-in that tells the test it is running (through a FIFO the test
// reads) and then hangs, as a push stuck on a credential prompt would.
class CancelTest : public DeliveryTest {
 protected:
  CancelTest() { EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0); }

  std::string hanging_script() {
    return "echo $$ > " + root_ / "pid" + "\necho \"${GIT_TERMINAL_PROMPT-unset}\" > " + root_ / "prompt" +
           "\necho started > " + fifo_ + "\nexec sleep 600\n";
  }

  // Runs the delivery on a thread, sets the flag once the stand-in has
  // started, and returns the delivery's result.
  std::expected<json, std::string> deliver_and_cancel(CloudSandboxDeliverPatchArgs a) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::expected<json, std::string> result = std::unexpected(std::string("not run"));
    auto worker = vorlith_platform::spawn_named_thread("deliver", [&] {
      result = deliver_patch_task(a, cancel);
      // Releases the reader below if the stand-in was never reached; opened
      // read-write, so it does not wait for a reader that has already gone.
      const int fd = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) {
        (void)!::write(fd, "finished\n", 9);
        ::close(fd);
      }
    });
    EXPECT_TRUE(worker);
    std::string first;
    std::getline(std::ifstream(fifo_) >> std::ws, first);
    EXPECT_EQ(first, "started") << "the stand-in never ran";
    cancel->store(true, std::memory_order_release);
    if (worker) worker->join();
    return result;
  }

  void expect_stand_in_gone() {
    const std::string pid = slurp(root_ / "pid");
    ASSERT_FALSE(pid.empty());
    const pid_t child = std::stoi(pid);
    EXPECT_TRUE(vorlith_testkit::wait_until([&] { return vorlith_testkit::process_gone(child); }))
        << "the hanging child is still running";
  }

  std::string fifo_ = root_ / "started";
  // Nobody can answer a prompt of git's: the children must be told so.
  vorlith_testkit::ScopedEnv prompt_{"GIT_TERMINAL_PROMPT", "1"};
};

TEST_F(CancelTest, AHangingPushIsEndedAndTheDeliveryFails) {
  write_script(fs::path(bin_) / "git-remote-stub", hanging_script());
  git_in(repo_, {"remote", "set-url", "origin", "stub::nowhere"});
  auto result = deliver_and_cancel(args("push_branch"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "git push origin `feat/x` failed: Operation canceled");
  EXPECT_EQ(slurp(root_ / "prompt"), "0\n");
  expect_stand_in_gone();
  EXPECT_EQ(worktree_count(), 1u);
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_TRUE(git_out(repo_, {"rev-parse", "--verify", "refs/heads/feat/x"}).has_value());
}

TEST_F(CancelTest, AHangingGhIsEndedAndTheBranchStillDelivered) {
  write_script(fs::path(bin_) / "gh", hanging_script());
  auto result = deliver_and_cancel(args("create_pr"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["usedGhCli"], false);
  EXPECT_EQ((*result)["prUrl"], nullptr);
  EXPECT_EQ((*result)["pushed"], true);
  EXPECT_EQ(slurp(root_ / "prompt"), "0\n");
  expect_stand_in_gone();
}

// A patch of many files for the user's checkout, and a git stand-in that
// pauses one step of the local apply until the test lets it go: the check,
// or the apply itself once it has written the first half of the files.
// Paused, it says so through a FIFO. Let go in the apply, it first writes
// more output than a pipe holds, so a delivery that ends its children on
// the cancel flag has ended this one before it can write the second half.
class LocalApplyCancelTest : public DeliveryTest {
 protected:
  static constexpr int kFiles = 200;

  LocalApplyCancelTest() {
    for (int i = 0; i < kFiles; ++i) write_file(repo_ + "/" + file(i), "old " + std::to_string(i) + "\n");
    commit_all(repo_, "many");
    for (int i = 0; i < kFiles; ++i) write_file(repo_ + "/" + file(i), "new " + std::to_string(i) + "\n");
    patch_ = git_out(repo_, {"diff", "--binary"}).value_or("") + "\n";
    git_in(repo_, {"checkout", "--", "."});
    EXPECT_EQ(::mkfifo(paused_.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(go_.c_str(), 0600), 0);
  }
  ~LocalApplyCancelTest() override { test_seams::set_after_apply_checked({}); }

  static std::string file(int i) { return (i < kFiles / 2 ? "first/f" : "second/f") + std::to_string(i); }

  // "check", "apply" or "" (no pause).
  void pause_in(const std::string& step) {
    const std::string real_git = *git_out(repo_, {"--exec-path"}) + "/git";
    write_script(fs::path(bin_) / "git",
                 "pause() { echo paused > " + paused_ + "; read go < " + go_ + "; }\n"
                 "case \"$1 $2\" in\n"
                 "  \"apply --check\") [ '" + step + "' = check ] && pause ;;\n"
                 "  \"apply \"*) if [ '" + step + "' = apply ]; then\n"
                 "    shift\n"
                 "    " + real_git + " apply --include='first/*' \"$@\" || exit 1\n"
                 "    pause\n"
                 "    head -c 1048576 /dev/zero\n"
                 "    exec " + real_git + " apply --exclude='first/*' \"$@\"\n"
                 "  fi ;;\n"
                 "esac\n"
                 "exec " + real_git + " \"$@\"\n");
  }

  // Runs the local apply on a thread, sets the cancel flag (as the
  // command's deadline does) once the stand-in has paused, then lets the
  // stand-in go on.
  std::expected<json, std::string> apply_cancelled_while_paused() {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::expected<json, std::string> result = std::unexpected(std::string("not run"));
    auto worker = vorlith_platform::spawn_named_thread("deliver", [&] {
      result = deliver_patch_task(args("apply_local", std::nullopt, patch_), cancel);
      // Releases the reader below if the stand-in never paused.
      const int fd = ::open(paused_.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) {
        (void)!::write(fd, "finished\n", 9);
        ::close(fd);
      }
    });
    EXPECT_TRUE(worker);
    std::string first;
    std::getline(std::ifstream(paused_) >> std::ws, first);
    EXPECT_EQ(first, "paused") << "the stand-in never paused";
    cancel->store(true, std::memory_order_release);
    // Held open until the delivery has ended: the stand-in reads the word
    // whenever it opens the FIFO, or never, if it was ended first.
    const int go = ::open(go_.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GE(go, 0);
    if (go >= 0) (void)!::write(go, "go\n", 3);
    if (worker) worker->join();
    if (go >= 0) ::close(go);
    return result;
  }

  // How many of the checkout's files hold the patched text.
  int patched_files() {
    int n = 0;
    for (int i = 0; i < kFiles; ++i) n += slurp(repo_ + "/" + file(i)).starts_with("new ");
    return n;
  }

  std::string patch_;
  std::string paused_ = root_ / "paused";
  std::string go_ = root_ / "go";
};

// The user's checkout holds all of the patch or none of it, whenever the
// command's deadline comes.
TEST_F(LocalApplyCancelTest, ADeadlineDuringALocalApplyLeavesTheTreeWholeOrUntouched) {
  struct Case {
    std::string step;
    bool applied;
  };
  for (const Case& c : std::vector<Case>{{"check", false}, {"apply", true}}) {
    SCOPED_TRACE(c.step);
    git_in(repo_, {"checkout", "--", "."});
    pause_in(c.step);
    auto result = apply_cancelled_while_paused();
    if (c.applied) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ((*result)["changedFiles"].size(), static_cast<std::size_t>(kFiles));
      EXPECT_EQ(patched_files(), kFiles);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "git apply failed: Operation canceled");
      EXPECT_EQ(patched_files(), 0);
      EXPECT_EQ(git_out(repo_, {"status", "--porcelain"}), "");
    }
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a temporary patch or its directory was left";
  }
}

// With the command's commit point, a deadline that falls while the apply
// runs finds it begun and leaves the answer to the delivery, which says
// applied; one that fell before the apply began keeps it from beginning.
TEST_F(LocalApplyCancelTest, TheCommitPointLetsABegunApplyAnswerAndStopsOneNotBegun) {
  pause_in("apply");
  auto commit = std::make_shared<vorlith_core::CommitPoint>();
  std::expected<json, std::string> result = std::unexpected(std::string("not run"));
  auto worker = vorlith_platform::spawn_named_thread("deliver", [&] {
    result = deliver_patch_task(args("apply_local", std::nullopt, patch_), nullptr, commit);
  });
  ASSERT_TRUE(worker);
  std::string first;
  std::getline(std::ifstream(paused_) >> std::ws, first);
  EXPECT_EQ(first, "paused");
  EXPECT_FALSE(commit->expire());
  const int go = ::open(go_.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(go, 0);
  (void)!::write(go, "go\n", 3);
  worker->join();
  ::close(go);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(patched_files(), kFiles);

  git_in(repo_, {"checkout", "--", "."});
  pause_in("");
  auto expired = std::make_shared<vorlith_core::CommitPoint>();
  test_seams::set_after_apply_checked([expired](const fs::path&) { EXPECT_TRUE(expired->expire()); });
  auto refused = deliver_patch_task(args("apply_local", std::nullopt, patch_), nullptr, expired);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "git apply failed: Operation canceled");
  EXPECT_EQ(patched_files(), 0);
}

// A deadline that comes after the check and before the apply starts
// nothing: the tree is untouched and the delivery fails as cancelled.
TEST_F(LocalApplyCancelTest, ADeadlineBetweenTheCheckAndTheApplyStartsNothing) {
  pause_in("");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  test_seams::set_after_apply_checked([cancel](const fs::path&) { cancel->store(true); });
  auto result = deliver_patch_task(args("apply_local", std::nullopt, patch_), cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "git apply failed: Operation canceled");
  EXPECT_EQ(patched_files(), 0);
  EXPECT_EQ(git_out(repo_, {"status", "--porcelain"}), "");
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// The remote reads as a hosted one (so there is a review address) while
// pushes go to the local bare repository.
TEST_F(DeliveryTest, CreatePrUsesGhWhenItWorksAndTheReviewAddressOtherwise) {
  git_in(repo_, {"remote", "set-url", "origin", "git@github.com:o/r.git"});
  git_in(repo_, {"config", "url." + origin_ + ".pushInsteadOf", "git@github.com:o/r.git"});
  struct Case {
    std::optional<std::string> gh;  // the stand-in's body; none: no gh at all
    bool used;
    std::optional<std::string> url;  // none: the review address
  };
  const std::string record = "for a; do printf '%s\\n' \"$a\"; done > " + root_ / "argv" + "\n";
  const std::vector<Case> cases = {
      {record + "printf 'log\\nhttps://example.test/pr/1\\n'\n", true, "https://example.test/pr/1"},
      {record + "printf '  http://a.test/1\\r\\n  https://b.test/2 \\r\\nnot a url\\n'\n", true, "https://b.test/2"},
      {record + "echo created\n", true, std::nullopt},
      {record + "echo https://example.test/pr/1; exit 1\n", false, std::nullopt},
      {std::nullopt, false, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string branch = "feat/pr" + std::to_string(n++);
    std::error_code ignored;
    fs::remove(fs::path(bin_) / "gh", ignored);
    if (c.gh) write_script(fs::path(bin_) / "gh", *c.gh);
    auto result = deliver_patch_task(args("create_pr", branch));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["usedGhCli"], c.used) << branch;
    EXPECT_EQ((*result)["prUrl"], c.url.value_or("https://github.com/o/r/pull/new/" + branch)) << branch;
    EXPECT_EQ((*result)["mode"], "create_pr");
    EXPECT_TRUE(git_out(origin_, {"rev-parse", "refs/heads/" + branch}).has_value());
  }
  EXPECT_EQ(slurp(root_ / "argv"),
            "pr\ncreate\n--head\nfeat/pr3\n--title\nfeat(cloud): apply Vorlith Cloud Sandbox changes\n--body\n"
            "Generated and verified in Vorlith E2B Cloud Sandbox.\n");

  write_script(fs::path(bin_) / "gh", record);
  auto a = args("create_pr", "feat/titled");
  a.commit_message = "the commit";
  a.pr_title = " the title ";
  a.pr_body = "\tthe body\n";
  ASSERT_TRUE(deliver_patch_task(a));
  EXPECT_EQ(slurp(root_ / "argv"), "pr\ncreate\n--head\nfeat/titled\n--title\nthe title\n--body\nthe body\n");
  a = args("create_pr", "feat/untitled");
  a.commit_message = "the commit";
  ASSERT_TRUE(deliver_patch_task(a));
  EXPECT_EQ(slurp(root_ / "argv"),
            "pr\ncreate\n--head\nfeat/untitled\n--title\nthe commit\n--body\n"
            "Generated and verified in Vorlith E2B Cloud Sandbox.\n");
}

// A delivery that dies after adding its worktree (the host killed mid-way)
// leaves only a registered worktree in the temporary directory: the next
// delivery works beside it, and once the directory is gone git's own prune
// forgets it.
TEST_F(DeliveryTest, ADeliveryKilledMidWayLeavesNothingTheNextOneTripsOn) {
  const std::string head = *git_out(repo_, {"rev-parse", "HEAD"});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    test_seams::set_after_worktree_added([](const fs::path&) { ::_exit(0); });
    (void)deliver_patch_task(args("push_branch"));
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the seam was not reached";
  const auto orphans = leftovers("vorlith-cloud-deliver-");
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(worktree_count(), 2u);
  expect_user_tree_untouched();
  EXPECT_FALSE(git_out(repo_, {"rev-parse", "--verify", "refs/heads/feat/x"}).has_value());

  auto next = deliver_patch_task(args("push_branch"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(git_out(origin_, {"rev-parse", "refs/heads/feat/x"}), (*next)["commitOid"].get<std::string>());
  EXPECT_EQ(leftovers("vorlith-cloud-deliver-"), orphans);
  expect_user_tree_untouched();
  EXPECT_EQ(git_out(repo_, {"rev-parse", "HEAD"}), head);

  fs::remove_all(fs::path(tmp_) / orphans.front());
  git_in(repo_, {"worktree", "prune"});
  EXPECT_EQ(worktree_count(), 1u);
}

TEST(ReviewUrlTest, HostedRemotesGiveTheirRequestPage) {
  struct Case {
    std::string remote, branch;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"git@github.com:o/r.git", "b", "https://github.com/o/r/pull/new/b"},
      {"  git@github.com:o/r.git/ \n", "b", "https://github.com/o/r/pull/new/b"},
      {"https://github.com/o/r.git.git//", "b", "https://github.com/o/r/pull/new/b"},
      {"https://u@gitlab.example.com/g/r/", "b",
       "https://gitlab.example.com/g/r/-/merge_requests/new?merge_request[source_branch]=b"},
      {"http://u:p@x@h.test//o/r", "b", "https://h.test/o/r/pull/new/b"},
      {"ssh://git@h:2222/o/r", "b", "https://h:2222/o/r/pull/new/b"},
      {"git@gitlab.com:g/sub/r.git", "feat/x",
       "https://gitlab.com/g/sub/r/-/merge_requests/new?merge_request[source_branch]=feat/x"},
      {"git@h.test:o/r", "fix#1%", "https://h.test/o/r/pull/new/fix%231%25"},
      {"https://h/r", "b", std::nullopt},
      {"/srv/r.git", "b", std::nullopt},
      {"git@h", "b", std::nullopt},
      {"git@:o/r", "b", std::nullopt},
      {"ssh://h/o/r", "b", std::nullopt},
      {"file:///srv/o/r", "b", std::nullopt},
      {"https://h.test", "b", std::nullopt},
      {"a.git", "b", std::nullopt},
      {"", "b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(review_url(c.remote, c.branch), c.url) << c.remote;
}

TEST(PatchStatsTest, FilesOnceInOrderAndLinesCounted) {
  const std::string patch =
      "diff --git a/x b/x\r\n"
      "--- a/x\r\n"
      "+++ b/x\r\n"
      "@@ -1,2 +1,2 @@\r\n"
      "-old\r\n"
      "+new\r\n"
      "+\r\n"
      " context\n"
      "diff --git a/x b/x\n"
      "++\n"
      "--\n"
      "-\n"
      "diff --git a/y b/y\n"
      "diff --git a/a b/c b/d  \n"
      "diff --git \"a/q r\" \"b/q r\"\n"
      "diff --git a/w b/\"w\"\n"
      "diff --git no-b-side\n"
      "diff --git a/z b/\n"
      "+++\n"
      "---";
  auto stats = patch_changed_files(patch);
  EXPECT_EQ(stats.changed_files, (std::vector<std::string>{"x", "y", "d", "w"}));
  EXPECT_EQ(stats.added_lines, 3u);    // "+new", "+", "++"
  EXPECT_EQ(stats.removed_lines, 3u);  // "-old", "--", "-"
  EXPECT_TRUE(patch_changed_files("").changed_files.empty());
}

// Enough files that the set of names seen has to grow several times.
TEST(PatchStatsTest, ManyFilesKeepFirstAppearanceOrder) {
  std::string patch;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "dir/f" + std::to_string((i * 7919) % 1000);
    patch += "diff --git a/" + name + " b/" + name + "\n+x\n";
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) expected.push_back(name);
  }
  auto stats = patch_changed_files(patch);
  EXPECT_EQ(stats.changed_files, expected);
  EXPECT_EQ(stats.added_lines, 3000u);
}

// The pass keeps its buffers on the thread between calls: nothing of one
// patch may show in the next, whether the buffers were kept (a patch of
// many files) or let go (names beyond what is kept), on this thread or
// another.
TEST(PatchStatsTest, NothingCarriesOverBetweenPatches) {
  auto patch_of = [](const std::vector<std::string>& names) {
    std::string patch;
    for (const auto& name : names) patch += "diff --git a/" + name + " b/" + name + "\n-y\n";
    return patch;
  };
  std::vector<std::string> many, long_names;
  for (int i = 0; i < 2000; ++i) many.push_back("many/f" + std::to_string(i));
  for (int i = 0; i < 3000; ++i) long_names.push_back(std::string(400, 'n') + std::to_string(i));
  const std::vector<std::string> few = {"many/f1", "b", "many/f0"};

  for (const auto* first : {&many, &long_names}) {
    EXPECT_EQ(patch_changed_files(patch_of(*first)).changed_files, *first);
    auto stats = patch_changed_files(patch_of(few));
    EXPECT_EQ(stats.changed_files, few);
    EXPECT_EQ(stats.removed_lines, 3u);
    EXPECT_TRUE(patch_changed_files("+only\n").changed_files.empty());
  }
  std::vector<std::string> other_thread;
  auto worker = vorlith_platform::spawn_named_thread(
      "stats", [&] { other_thread = patch_changed_files(patch_of(few)).changed_files; });
  ASSERT_TRUE(worker);
  worker->join();
  EXPECT_EQ(other_thread, few);
}

TEST(DeliveryStepsTest, OutputsAndHttpLines) {
  EXPECT_EQ(last_http_line("log\nhttps://example.test/pr/1\n"), "https://example.test/pr/1");
  EXPECT_EQ(last_http_line(" http://a\r\n  https://b  \r\nftp://c\n"), "https://b");
  EXPECT_EQ(last_http_line("no\naddress"), std::nullopt);

  vorlith_platform::RunResult ok;
  ok.out = " \n value \n";
  vorlith_platform::RunResult blank;
  blank.out = " \n";
  vorlith_platform::RunResult failed = ok;
  failed.status = 1;
  EXPECT_EQ(trimmed_stdout(ok), "value");
  EXPECT_TRUE(succeeded_with_output(ToolRun(ok)));
  EXPECT_FALSE(succeeded_with_output(ToolRun(blank)));
  EXPECT_FALSE(succeeded_with_output(ToolRun(failed)));
  EXPECT_FALSE(succeeded_with_output(ToolRun(std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)))));
  EXPECT_EQ(successful_output(ToolRun(ok)), "value");
  EXPECT_EQ(successful_output(ToolRun(blank)), "");
  EXPECT_EQ(successful_output(ToolRun(failed)), std::nullopt);
}

class RecordingSink final : public vorlith_core::EventSink {
 public:
  void emit(std::string_view name, const std::optional<std::string>& payload) override {
    events.emplace_back(std::string(name), payload);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> events;
};

TEST(CloudChatEventTest, SendsCompactJsonAsTheChatEvent) {
  auto sink = std::make_shared<RecordingSink>();
  emit_cloud_chat_event(sink, json{{"kind", "status"}, {"conversationKey", "k"}, {"n", {1, 2}}});
  emit_cloud_chat_event(sink, json{{"text", std::string("a\xff")}});
  emit_cloud_chat_event(nullptr, json::object());
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0].first, "cloud-chat-event");
  EXPECT_EQ(sink->events[0].second, R"({"conversationKey":"k","kind":"status","n":[1,2]})");
  EXPECT_EQ(sink->events[1].second, "{\"text\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
