// The repository lock against a holder in another process (flock(1) started
// by the test), path overlap, and the bootstrap of a source folder with real
// git, the machine's own configuration pointed at hooks and signing that
// must have no say.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "vorlith_git/bootstrap.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "supervised_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorlith_git::GitSupervision;
using vorlith_testkit::git_in;
using vorlith_testkit::init_git_repo;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::TempDir;
using vorlith_testkit::write_file;

using supervised_test::Holder;
using supervised_test::read_whole;
using supervised_test::supervision_for;

// The directory is a bare temporary one: locking needs a place for the lock file, not an
// initialised repository. file_ has to name the same file that the lock functions open under
// common_, or a Holder on it would block nobody. dir_ is declared first because the other two are
// built from it.
class RepositoryLock : public ::testing::Test {
 protected:
  TempDir dir_{"vorlith-repo-lock"};
  std::string common_ = dir_.path().string();
  std::string file_ = dir_ / "vorlith-supervisor.lock";
};

TEST_F(RepositoryLock, WaitsForAnotherProcessWithinTheDeadline) {
  // Written before the lock is contended, so the read at the end can show that taking the lock
  // neither truncates nor rewrites an existing file.
  write_file(file_, "left by someone");
  Holder holder(file_);
  // Read before the deadline is set, so the wait is measured from no later
  // than the deadline's own start.
  const auto started = std::chrono::steady_clock::now();
  auto short_wait = supervision_for(300ms);
  auto refused = vorlith_git::lock_repository(common_, short_wait);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "supervised snapshot timed out");
  // Only a lower bound is checked, so a slow machine cannot fail it, while a refusal given at once
  // without waiting would.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  holder.release();
  // This result has to stay in scope for the next take: the lock is held through it.
  auto taken = vorlith_git::lock_repository(common_, supervision_for(5min));
  ASSERT_TRUE(taken) << taken.error();
  // A second take in this process conflicts too: the lock is per open file.
  EXPECT_EQ(vorlith_git::lock_repository(common_, supervision_for(50ms)).error(), "supervised snapshot timed out");
  EXPECT_EQ(read_whole(file_), "left by someone");
}

TEST_F(RepositoryLock, ACancelledCallerNeverTakesIt) {
  std::atomic<bool> cancelled{false};
  auto supervision = supervision_for(5min, [&cancelled] { return cancelled.load(); });
  // Set after the supervision is built but before the lock is asked for. Nobody holds the file, so
  // the refusal can come only from the cancel check and not from a wait.
  cancelled = true;
  EXPECT_EQ(vorlith_git::lock_repository(common_, supervision).error(), "supervised snapshot cancelled");
  // The lock is free: the cancelled caller did not keep it.
  EXPECT_TRUE(vorlith_git::lock_repository(common_, supervision_for(5min)));
}

TEST_F(RepositoryLock, TheMutationLockWaitsWithoutLimit) {
  write_file(file_, "kept");
  Holder holder(file_);
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    auto lock = vorlith_git::lock_worktree_mutation(common_);
    EXPECT_TRUE(lock) << lock.error();
    taken = true;
  });
  // Gives the waiter time to reach the held lock. A thread that starts late also leaves the flag
  // false, so a loaded machine does not fail the check below.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(taken);
  // Must come before the join: this wait has no deadline, so joining first would hang the test.
  holder.release();
  waiter.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(read_whole(file_), "kept");
}

// With the command's flag, the wait for a held lock ends once the flag is
// set (its deadline, a cancel, the host's stop); while it is clear, the lock
// is taken once the holder lets go.
TEST_F(RepositoryLock, TheMutationLockWaitEndsWithTheCommandsFlag) {
  Holder holder(file_);
  std::atomic<bool> cancel{false};
  std::string outcome;
  std::thread waiter([&] {
    auto lock = vorlith_git::lock_worktree_mutation(common_, &cancel);
    outcome = lock ? "taken" : lock.error();
  });
  // Set without a pause, so the flag may go up before the waiter asks for the lock or while it is
  // waiting; both orders must give the same error. The holder keeps the file until after the join,
  // which rules out "taken".
  cancel = true;
  waiter.join();
  // The tail is the system's text for ECANCELED.
  EXPECT_EQ(outcome, "failed to lock worktree mutation: Operation canceled");

  // outcome is used again here; the first thread has been joined, so no two threads touch it at
  // once.
  std::atomic<bool> never{false};
  std::thread second([&] {
    auto lock = vorlith_git::lock_worktree_mutation(common_, &never);
    outcome = lock ? "taken" : lock.error();
  });
  holder.release();
  second.join();
  EXPECT_EQ(outcome, "taken");
}

// The lock file may be created, but its directory may not. Both entry points report the failed
// open under their own prefix, and only the prefix is compared because the rest is the system's
// message.
TEST_F(RepositoryLock, AMissingDirectoryIsTheOpenFailure) {
  auto missing = vorlith_git::lock_repository(dir_ / "missing", supervision_for(5min));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Flow repository lock: ")) << missing.error();
  auto blocking = vorlith_git::lock_worktree_mutation(dir_ / "missing");
  ASSERT_FALSE(blocking);
  EXPECT_TRUE(blocking.error().starts_with("failed to open worktree mutation lock: ")) << blocking.error();
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Paths overlap when they are equal or one contains the other, in either order. "/a/b" and "/a/bc"
// share leading characters but not a whole component, so they do not. The root is the edge case:
// it already ends in a slash, so adding another before a prefix test would give "//", which "/a"
// does not start with.
TEST(PathsOverlap, WholeComponents) {
  struct Case {
    const char* first;
    const char* second;
    bool overlap;
  } cases[] = {{"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b/c", true},
               {"/a/b", "/a/bc", false}, {"/a/bc", "/a/b", false}, {"/a/b", "/a/c", false},
               {"/", "/a", true}};
  for (const auto& c : cases) EXPECT_EQ(vorlith_git::paths_overlap(c.first, c.second), c.overlap) << c.first << " " << c.second;
}

// The machine's git set-up points at a template with a failing hook and asks
// for signed commits; the bootstrap is made without either.
class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "template/hooks/pre-commit", "#!/bin/sh\nexit 1\n");
    // Git skips a hook that is not executable, so without this bit the failing hook would prove
    // nothing.
    fs::permissions(dir_ / "template/hooks/pre-commit", fs::perms(0755));
    // Takes effect only in tests that point HOME at this directory. The failing hook is reachable
    // in two ways, copied in from the template or run directly through hooksPath.
    write_file(dir_ / "home/.gitconfig", "[init]\n\ttemplateDir = " + (dir_ / "template") +
                                             "\n[commit]\n\tgpgsign = true\n[core]\n\thooksPath = " +
                                             (dir_ / "template/hooks") + "\n");
    fs::create_directories(source_);
  }

  // A failed git run is recorded as a test failure and yields an empty string, so the caller's
  // comparison still runs and fails too.
  std::string log(const std::string& format) {
    auto text = vorlith_git::run_plain(source_, {"log", "--format=" + format});
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
  }

  void expect_one_empty_commit() {
    // Nothing after the last bar means no parent. The log prints one line per commit, so equality
    // with a single line also rules out a second commit.
    EXPECT_EQ(log("%an|%ae|%cn|%ce|%s|%P"), "Vorlith|vorlith@localhost|Vorlith|vorlith@localhost|Initialize empty project|");
    // The id of git's empty tree under SHA-1: the commit holds no files.
    EXPECT_EQ(log("%T"), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  }

  TempDir dir_{"vorlith-bootstrap"};
  std::string source_ = dir_ / "source";
};

TEST_F(Bootstrap, AnEmptyFolderGetsMainWithOneEmptyCommit) {
  ScopedEnv home("HOME", dir_ / "home");
  // Git prefers this variable to init.templateDir, so the template is offered by both routes.
  ScopedEnv templates("GIT_TEMPLATE_DIR", dir_ / "template");
  EXPECT_EQ(vorlith_git::inspect_source_directory(source_), std::vector<std::string>{});
  auto supervision = supervision_for(5min);
  auto made = vorlith_git::bootstrap_source_repository(source_, supervision);
  ASSERT_TRUE(made) << made.error();
  expect_one_empty_commit();
  EXPECT_EQ(vorlith_git::run_plain(source_, {"symbolic-ref", "--short", "HEAD"}), "main");
  EXPECT_EQ(vorlith_git::source_dir_holds_only_git(source_), true);
  // Had the template been used, its hook would have been copied here.
  EXPECT_FALSE(fs::exists(source_ + "/.git/hooks/pre-commit"));
  EXPECT_TRUE(vorlith_git::source_index_is_empty(source_, supervision).value_or(false));
}

// Also what a rerun finds when a host died between the init and the commit.
TEST_F(Bootstrap, AnExistingRepositoryWithoutCommitsKeepsItsBranch) {
  // Runs before HOME is switched, so the preparation itself does not see the hostile
  // configuration.
  init_git_repo(source_);
  // Points HEAD at a branch with no commits. The name differs from "main", so a bootstrap that
  // reset the branch would show.
  git_in(source_, {"symbolic-ref", "HEAD", "refs/heads/trunk"});
  ScopedEnv home("HOME", dir_ / "home");
  auto supervision = supervision_for(5min);
  auto made = vorlith_git::bootstrap_source_repository(source_, supervision);
  ASSERT_TRUE(made) << made.error();
  expect_one_empty_commit();
  EXPECT_EQ(vorlith_git::run_plain(source_, {"symbolic-ref", "--short", "HEAD"}), "trunk");
  EXPECT_EQ(vorlith_git::run_plain(source_, {"rev-list", "--count", "HEAD"}), "1");
}

// A host that dies between the init and the commit leaves a repository
// without commits; the next bootstrap skips the init and commits once.
TEST_F(Bootstrap, ACrashBetweenInitAndCommitIsFinishedByTheRerun) {
  ScopedEnv home("HOME", dir_ / "home");
  namespace seams = vorlith_persistence::session_db::test_seams;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The crash variable is set in the child only, so the parent's rerun gets past that point. The
  // child leaves through _exit: unwinding would run the fixture's destructors and remove the
  // directory the parent still needs.
  if (child == 0) {
    ::setenv(seams::kCrashAtVariable, "git.bootstrap.after_init", 1);
    auto made = vorlith_git::bootstrap_source_repository(source_, supervision_for(5min));
    ::_exit(made ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child exited normally, so this check comes first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), seams::kCrashExitStatus);
  ASSERT_TRUE(fs::exists(source_ + "/.git"));
  auto supervision = supervision_for(5min);
  // With --quiet, rev-parse exits 1 silently when HEAD names no commit. The result being present
  // says only that git ran; the answer is in its status.
  auto head = vorlith_git::run_bootstrap_git(source_, {"rev-parse", "--verify", "--quiet", "HEAD"}, supervision);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 1) << "no commit before the rerun";

  auto made = vorlith_git::bootstrap_source_repository(source_, supervision);
  ASSERT_TRUE(made) << made.error();
  expect_one_empty_commit();
  EXPECT_EQ(vorlith_git::run_plain(source_, {"rev-list", "--count", "HEAD"}), "1");
}

TEST_F(Bootstrap, PreflightQueries) {
  init_git_repo(source_);
  auto supervision = supervision_for(5min);
  EXPECT_EQ(vorlith_git::source_index_is_empty(source_, supervision), true);
  write_file(source_ + "/staged", "x");
  git_in(source_, {"add", "staged"});
  EXPECT_EQ(vorlith_git::source_index_is_empty(source_, supervision), false);
  EXPECT_EQ(vorlith_git::source_dir_holds_only_git(source_), false);
  auto head = vorlith_git::run_bootstrap_git(source_, {"rev-parse", "--verify", "--quiet", "HEAD"}, supervision);
  ASSERT_TRUE(head) << head.error();
  // Staging a file makes no commit, so HEAD still resolves to nothing.
  EXPECT_EQ(head->status, 1);

  const std::string plain = dir_ / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(vorlith_git::source_index_is_empty(plain, supervision).error(),
            "source repository preparation failed: cannot inspect the repository index");

  EXPECT_TRUE(vorlith_git::names_include_git_dir({"a", ".git"}));
  // The whole name has to match: ".gitignore" merely begins with ".git".
  EXPECT_FALSE(vorlith_git::names_include_git_dir({"a", ".gitignore"}));
  auto missing = vorlith_git::inspect_source_directory(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("source repository preparation failed: cannot inspect source directory: "))
      << missing.error();
}

TEST_F(Bootstrap, AtMostThreeNamesOfALargeFolder) {
  // Each temporary stream creates an empty file and closes it at once, so the loop does not pile
  // up open descriptors.
  for (int i = 0; i < 10'000; ++i) std::ofstream(source_ + "/f" + std::to_string(i));
  auto names = vorlith_git::inspect_source_directory(source_);
  ASSERT_TRUE(names) << names.error();
  // Which names come back depends on directory order, so only their number is checked.
  EXPECT_EQ(names->size(), 3u);
}

TEST_F(Bootstrap, AMissingFolderFailsWithoutRunningElsewhere) {
  auto supervision = supervision_for(5min);
  auto made = vorlith_git::bootstrap_source_repository(dir_ / "missing", supervision);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("failed to execute git: ")) << made.error();
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // An init that fell back to the parent directory would have left its repository here.
  EXPECT_FALSE(fs::exists(dir_ / ".git"));
}

}  // namespace
