// Attempt worktrees made by the code under test in real repositories, with
// the launch recorded on a real session database file: naming, creation and
// reuse, the refusals, the fork check, and reruns after a crash at each step.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "vorlith_git/branch_retirement.hpp"
#include "vorlith_git/fork_worktree.hpp"
#include "worktree_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using supervised_test::crashes_at;
using supervised_test::git_out;
using supervised_test::read_whole;
using supervised_test::trimmed;
using vorlith_testkit::git_in;
using vorlith_testkit::write_file;
using worktree_test::WorktreeFixture;

// Every case is reduced to one string, so successes and refusals share a table: the cwd, a bar and
// the branch, or the error alone.
TEST(DeterministicWorktree, NamesFollowFromTheIdsAlone) {
  vorlith_testkit::TempDir dir("vorlith-attempt-names");
  const std::string root = dir / "owned/root";
  // The expected paths start from the resolved temp directory, while the calls get the root as
  // spelled. The root itself does not exist yet, so its last part is appended by hand.
  const std::string canonical = *vorlith_platform::canonical_path(dir.path().string()) + "/owned/root";
  const std::string id128(128, 'a');
  // The rows sit on the edges of each rule. A run id of 128 characters passes and one of 129 is
  // refused; attempts run from 1 to 1'000'000 inclusive, so 0 and 1'000'001 fail. The row with
  // "r.", "a/b" and 0 breaks all three rules and is answered with the run id, which fixes the
  // order of the checks.
  struct Case {
    std::string run, fork;
    std::uint64_t attempt;
    std::string outcome;
  } cases[] = {
      {id128, "f", 1, canonical + "/" + id128 + "/f/attempt-1|vorlith/ensemble/" + id128 + "/f/attempt-1"},
      {"r-_9Z", "F_0-x", 1'000'000, canonical + "/r-_9Z/F_0-x/attempt-1000000|vorlith/ensemble/r-_9Z/F_0-x/attempt-1000000"},
      {id128 + "a", "f", 1, "invalid run id"},
      {"", "f", 1, "invalid run id"},
      {"r", "", 1, "invalid fork id"},
      {"r", "a/b", 1, "invalid fork id"},
      {"r", "a.b", 1, "invalid fork id"},
      {"r.", "a/b", 0, "invalid run id"},
      {"r", "f", 0, "invalid attempt"},
      {"r", "f", 1'000'001, "invalid attempt"},
  };
  for (const auto& c : cases) {
    auto named = vorlith_git::deterministic_worktree("", root, c.run, c.fork, c.attempt);
    EXPECT_EQ(named ? named->cwd + "|" + named->branch : named.error(), c.outcome) << c.run << " " << c.fork;
  }
  // The ids are refused before anything is made.
  vorlith_testkit::TempDir untouched("vorlith-attempt-names");
  // A fresh directory is needed here, because the accepted cases above have already made the first
  // root.
  EXPECT_FALSE(vorlith_git::deterministic_worktree("", untouched / "root", "r", "f", 0));
  EXPECT_FALSE(fs::exists(untouched / "root"));

  // Nothing has made sub/dir, yet the call succeeds: at this stage the subdirectory is only
  // appended to the attempt's path. Its presence is checked when the worktree is created.
  auto below = vorlith_git::deterministic_worktree("sub/dir", root, "r", "f", 2);
  ASSERT_TRUE(below) << below.error();
  EXPECT_EQ(below->cwd, canonical + "/r/f/attempt-2/sub/dir");
  struct stat info {};
  ASSERT_EQ(::stat(root.c_str(), &info), 0);
  // The mask drops the file type bits that stat returns in the same field, leaving the permissions
  // to compare.
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "the owned root holds the user's code";
  // A regular file where a parent directory should be makes creating the root fail. Only the
  // message's prefix is compared, since what follows it depends on the cause.
  write_file(dir / "file", "x");
  auto blocked = vorlith_git::deterministic_worktree("", dir / "file/root", "r", "f", 1);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("failed to create worktree root: ")) << blocked.error();
}

// Adds nothing to the fixture but a suite name of its own. Each test calls prepare() before its
// first create().
class AttemptWorktree : public WorktreeFixture {};

TEST_F(AttemptWorktree, CreatesRecordsAndAcknowledges) {
  prepare();
  auto made = create();
  ASSERT_TRUE(made) << made.error();
  const std::string dir = attempt_dir();
  EXPECT_EQ(made->cwd, dir);
  EXPECT_EQ(made->branch, "vorlith/ensemble/r/f0/attempt-1");
  EXPECT_EQ(made->launch.cwd, dir);
  EXPECT_EQ(made->launch.fork_id, "f0");
  // Git is asked directly instead of relying on the returned branch. symbolic-ref also fails on a
  // detached HEAD, so this shows that the branch itself is checked out.
  EXPECT_EQ(trimmed(git_out(dir, {"symbolic-ref", "HEAD"})), "refs/heads/vorlith/ensemble/r/f0/attempt-1");
  EXPECT_EQ(trimmed(git_out(dir, {"rev-parse", "HEAD"})), base_);
  EXPECT_EQ(worktrees(), (std::vector<std::string>{repo_, dir}));
  // Columns come back joined by a bar, so "|1" after the path means that the acknowledgement time
  // is set.
  EXPECT_EQ(rows("SELECT cwd,worktree_materialized_at IS NOT NULL FROM ensemble_forks WHERE id='f0'"),
            (std::vector<std::string>{dir + "|1"}));
  // The path is recorded in two places, the fork's row and the job's JSON payload, and both must
  // name the same directory.
  auto payload = nlohmann::json::parse(rows("SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'").at(0));
  EXPECT_EQ(payload["cwd"], dir);
  EXPECT_EQ(vorlith_git::is_worktree_registered(repo_, dir), true);
  // Only a worktree's root counts as registered; a path below it does not.
  EXPECT_EQ(vorlith_git::is_worktree_registered(repo_, dir + "/sub"), false);

  // The second call finds the worktree and adds nothing.
  auto again = create();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->cwd, made->cwd);
  EXPECT_EQ(worktrees().size(), 2u);
  // The reflog holds one line per move of the branch. A single line equal to the base means the
  // second call neither reset nor recreated it.
  EXPECT_EQ(trimmed(git_out(repo_, {"reflog", "show", "--format=%H", "refs/heads/" + made->branch})), base_);
  // A worktree that moved on is still its attempt's: commits are not compared.
  write_file(dir + "/new.txt", "work");
  git_in(dir, {"add", "new.txt"});
  git_in(dir, {"commit", "-q", "-m", "work"});
  EXPECT_TRUE(create());
}

// The checkout runs the user's hooks, but no other program the
// configuration names: a file system monitor set in an included file is
// not started under it.
TEST_F(AttemptWorktree, TheCheckoutRunsTheHooksButNoConfiguredMonitor) {
  prepare();
  // Each script leaves a marker file of its own, so what ran can be read off afterwards.
  const std::string monitor_ran = dir_ / "monitor-ran";
  const std::string hook_ran = dir_ / "hook-ran";
  write_file(dir_ / "monitor.sh", "#!/bin/sh\ntouch '" + monitor_ran + "'\nexit 1\n");
  fs::permissions(dir_ / "monitor.sh", fs::perms::owner_all);
  write_file(dir_ / "extra.cfg", "[core]\n\tfsmonitor = " + (dir_ / "monitor.sh") + "\n");
  // The setting is reached only by following the include; core.fsmonitor does not stand in the
  // repository's own config file.
  git_in(repo_, {"config", "include.path", dir_ / "extra.cfg"});
  write_file(repo_ + "/.git/hooks/post-checkout", "#!/bin/sh\ntouch '" + hook_ran + "'\n");
  fs::permissions(repo_ + "/.git/hooks/post-checkout", fs::perms::owner_all);
  // The monitor is what the user's own git runs there.
  git_in(repo_, {"status", "--porcelain"});
  // Without this check the last expectation could pass merely because the monitor was set up
  // wrongly. The marker is then removed, so that a new one can only come from create().
  ASSERT_TRUE(fs::exists(monitor_ran));
  fs::remove(monitor_ran);

  auto made = create();
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::exists(hook_ran)) << "the hooks run as designed";
  EXPECT_FALSE(fs::exists(monitor_ran)) << "the monitor ran under the checkout";
  EXPECT_EQ(read_whole(made->cwd + "/sub/dir/file.txt"), "kept\n");
}

// The user's hooks run as git runs them, but bounded by the command: a
// post-checkout hook that never ends is ended, with git and all it started,
// once the command's flag is set; the call answers and lets the lock go,
// and the next call (the hook gone) finds the worktree git had made.
TEST_F(AttemptWorktree, AHookThatNeverEndsIsEndedWithTheCommand) {
  prepare();
  supervised_test::EndlessHook hook(repo_ + "/.git/hooks", "post-checkout", dir_ / "hook-pid");
  // Set by the test's thread while the command's thread is reading it, hence atomic.
  std::atomic<bool> cancel{false};
  std::optional<std::expected<vorlith_git::CreatedWorktree, std::string>> made;
  // The call blocks for as long as the hook runs, so it gets a thread of its own. It is spelled
  // out here to pass the cancel flag.
  std::thread command([&] {
    worktree_test::StoreLaunch launch(*db_, "job-d0", "o");
    made = vorlith_git::create_deterministic_worktree(recorded_, root_, "r", "f0", 1, launch, launch, &cancel);
  });
  // The flag is set only after the wait for the hook, or the call might be cancelled before git
  // had started it. The result is asserted after the join: a failed ASSERT returns from the test,
  // and destroying a thread that is still joinable ends the whole process.
  const auto started = hook.started();
  cancel = true;
  command.join();
  ASSERT_TRUE(started) << "the hook never ran";
  ASSERT_TRUE(made.has_value());
  ASSERT_FALSE(*made);
  EXPECT_EQ(made->error(), "failed to create git worktree: Operation canceled");
  // The whole process group is checked, so a child that outlived the hook's shell would show up
  // too.
  EXPECT_FALSE(supervised_test::EndlessHook::group_alive(started->second));

  // The wait is limited to a minute, so a lock still held by the cancelled call fails the test
  // instead of hanging it.
  auto lock =
      vorlith_git::lock_repository(recorded_.git_common_dir, supervised_test::supervision_for(std::chrono::minutes(1)));
  EXPECT_TRUE(lock) << lock.error();
  // Replacing the value with an error destroys the lock it held. This must happen before create()
  // runs, which would otherwise meet the test's own lock.
  lock = std::unexpected(std::string("released"));
  fs::remove(repo_ + "/.git/hooks/post-checkout");
  auto again = create();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->cwd, attempt_dir());
}

TEST_F(AttemptWorktree, TheSourceSubdirectoryCarriesOver) {
  prepare("sub/dir");
  auto made = create();
  ASSERT_TRUE(made) << made.error();
  // The worktree covers the whole repository at attempt_dir(); only the cwd goes down to the
  // directory matching the source.
  EXPECT_EQ(made->cwd, attempt_dir() + "/sub/dir");
  EXPECT_TRUE(fs::is_regular_file(made->cwd + "/file.txt"));
  EXPECT_EQ(rows("SELECT cwd FROM ensemble_forks WHERE id='f0'"), (std::vector<std::string>{made->cwd}));
}

TEST_F(AttemptWorktree, ASubdirectoryTheBaseLacksIsRefusedUnacknowledged) {
  // The directory is not in the base commit, so a checkout of that commit does not contain it.
  prepare("untracked/dir");
  auto made = create();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "source subdirectory is missing from worktree");
  // The acknowledgement stays NULL, so the fork is not recorded as having a usable worktree.
  EXPECT_EQ(rows("SELECT worktree_materialized_at IS NULL FROM ensemble_forks WHERE id='f0'"),
            (std::vector<std::string>{"1"}));
}

TEST_F(AttemptWorktree, AnExistingBranchMustStartAtTheBase) {
  prepare();
  write_file(repo_ + "/later.txt", "later");
  vorlith_testkit::commit_all(repo_, "later");
  // The branch is left at the old base while the recorded base moves on.
  git_in(repo_, {"branch", "vorlith/ensemble/r/f0/attempt-1", base_});
  // Now the branch stands at base_ while the record names the later commit, and the two no longer
  // match.
  recorded_.head_oid = trimmed(git_out(repo_, {"rev-parse", "HEAD"}));
  auto made = create();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "existing deterministic branch has unexpected base OID");
  // The refusal comes before git adds anything: there is no directory, and the main checkout is
  // the only worktree listed.
  EXPECT_FALSE(fs::exists(attempt_dir()));
  EXPECT_EQ(worktrees().size(), 1u);

  // At the base, the branch is checked out as it is.
  recorded_.head_oid = base_;
  auto reused = create();
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(trimmed(git_out(reused->cwd, {"rev-parse", "HEAD"})), base_);
}

TEST_F(AttemptWorktree, TheOwnedRootAndTheCheckoutMustNotOverlap) {
  prepare();
  // The two roots overlap the checkout in opposite ways: the first lies inside it, the second is a
  // directory above it.
  for (const std::string& root : {repo_ + "/.worktrees", dir_.path().string()}) {
    root_ = root;
    auto made = create();
    ASSERT_FALSE(made) << root;
    EXPECT_EQ(made.error(), "worktree root must be outside the source checkout");
    EXPECT_EQ(worktrees().size(), 1u);
  }
  // No branch may be left behind either, since a later run would find it and compare it with its
  // base.
  EXPECT_EQ(trimmed(git_out(repo_, {"branch", "--list", "vorlith/*"})), "");
}

TEST_F(AttemptWorktree, AForeignDirectoryInTheAttemptsPlaceIsRefused) {
  prepare();
  const std::string other = dir_ / "other";
  vorlith_testkit::init_git_repo(other);
  vorlith_testkit::commit_all(other, "other");
  // Path and branch name are both what the attempt expects, so only the repository that owns the
  // worktree gives it away.
  git_in(other, {"worktree", "add", "-q", "-b", "vorlith/ensemble/r/f0/attempt-1", attempt_dir()});
  auto made = create();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "deterministic worktree belongs to another repository");

  fs::remove_all(attempt_dir());
  git_in(other, {"worktree", "prune"});
  // This time the repository is right and the branch is wrong, which reaches the next check.
  git_in(repo_, {"worktree", "add", "-q", "-b", "elsewhere", attempt_dir()});
  made = create();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "deterministic worktree uses an unexpected branch");
  EXPECT_EQ(rows("SELECT worktree_materialized_at IS NULL FROM ensemble_forks WHERE id='f0'"),
            (std::vector<std::string>{"1"}));

  // A plain directory is no worktree root: git answers from the nearest
  // repository above it, or refuses.
  fs::remove_all(attempt_dir());
  // Deleting the directory leaves git's record of the worktree behind. Pruning drops it, so the
  // directory made next is a plain one at an unregistered path.
  git_in(repo_, {"worktree", "prune"});
  fs::create_directories(attempt_dir());
  EXPECT_FALSE(create());
}

TEST_F(AttemptWorktree, AnExpiredLeaseReservesNothing) {
  prepare();
  lease(1);
  auto made = create();
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("worktree reservation failed: schema: ")) << made.error();
  // The reservation comes before the work in git, so a refused one leaves neither directory nor
  // worktree.
  EXPECT_FALSE(fs::exists(attempt_dir()));
  EXPECT_EQ(worktrees().size(), 1u);
}

TEST_F(AttemptWorktree, AnotherRepositoryInTheRecordedSourceIsRefused) {
  prepare();
  // The source is untouched; only the recorded git directory differs from the one found there.
  recorded_.git_common_dir = dir_ / "elsewhere/.git";
  auto made = create();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "source repository identity changed");
}

TEST_F(AttemptWorktree, VerifyFindsTheForksOwnWorktreeOnly) {
  prepare("sub/dir");
  auto made = create();
  ASSERT_TRUE(made) << made.error();
  auto supervision = supervised_test::supervision_for(std::chrono::minutes(5));
  // The answer has two layers: an error if the check itself fails, otherwise a value that is empty
  // when the path is not this fork's worktree.
  auto own = vorlith_git::verify_fork_worktree(made->cwd, recorded_.git_common_dir, "r", "f0", 1, supervision);
  ASSERT_TRUE(own) << own.error();
  ASSERT_TRUE(*own);
  EXPECT_EQ((*own)->root, attempt_dir());
  EXPECT_EQ((*own)->cwd, made->cwd);
  auto source = vorlith_git::verify_fork_worktree(source_, recorded_.git_common_dir, "r", "f0", 1, supervision);
  ASSERT_TRUE(source) << source.error();
  EXPECT_FALSE(*source);
  // The same directory asked about as attempt 2 gives an empty answer, not an error, since the
  // attempt number is part of the identity.
  auto other_attempt = vorlith_git::verify_fork_worktree(made->cwd, recorded_.git_common_dir, "r", "f0", 2, supervision);
  ASSERT_TRUE(other_attempt) << other_attempt.error();
  EXPECT_FALSE(*other_attempt);

  auto checked = vorlith_git::check_deterministic_worktree(attempt_dir(), *vorlith_platform::canonical_path(root_),
                                                           made->branch, recorded_.git_common_dir);
  EXPECT_TRUE(checked) << checked.error();
  // Here the path must be the worktree's root itself, so the cwd in sub/dir is refused though it
  // lies inside the right worktree.
  auto below = vorlith_git::check_deterministic_worktree(made->cwd, *vorlith_platform::canonical_path(root_),
                                                         made->branch, recorded_.git_common_dir);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), "deterministic worktree path is not a git worktree root");
  // The source checkout is passed as the owned root, and the attempt's directory does not lie
  // below it.
  auto outside = vorlith_git::check_deterministic_worktree(attempt_dir(), repo_, made->branch,
                                                           recorded_.git_common_dir);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "deterministic worktree escapes owned root");

  // A detached HEAD fails as the branch read alone fails.
  git_in(attempt_dir(), {"checkout", "-q", "--detach"});
  auto detached = vorlith_git::check_deterministic_worktree(attempt_dir(), *vorlith_platform::canonical_path(root_),
                                                            made->branch, recorded_.git_common_dir);
  ASSERT_FALSE(detached);
  // The expected text comes from running the same git command, so the test does not depend on
  // git's wording.
  EXPECT_EQ(detached.error(), vorlith_git::run_plain(attempt_dir(), {"symbolic-ref", "--quiet", "HEAD"}).error());
}

// A host that dies after the reservation, or after the add, leaves what the
// rerun finishes: one worktree, the same cwd, acknowledged once.
TEST_F(AttemptWorktree, ARerunAfterACrashFinishesTheSameWorktree) {
  prepare("sub/dir");
  const std::string path = db_path();
  // Opens the database by path on its own connection, as a new host would. If the open fails, the
  // crash point is not reached and the assertion on crashes_at reports it.
  auto in_child = [&] {
    auto db = vorlith_persistence::session_db::SessionDb::open(path);
    if (db) (void)create(*db);
  };
  ASSERT_TRUE(crashes_at("git.deterministic_worktree.after_reservation", in_child));
  const std::string cwd = attempt_dir() + "/sub/dir";
  // The cwd is already recorded before any directory exists, and the fork is not acknowledged.
  EXPECT_EQ(rows("SELECT cwd,worktree_materialized_at IS NULL FROM ensemble_forks WHERE id='f0'"),
            (std::vector<std::string>{cwd + "|1"}));
  EXPECT_FALSE(fs::exists(attempt_dir()));
  auto made = create();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->cwd, cwd);
  EXPECT_EQ(worktrees().size(), 2u);

  // The next attempt crashes after git added its worktree.
  exec("UPDATE ensemble_forks SET worktree_materialized_at=NULL WHERE id='f0'");
  fs::remove_all(attempt_dir());
  git_in(repo_, {"worktree", "prune"});
  // This must follow the prune, because git refuses to delete a branch that a registered worktree
  // has checked out.
  git_in(repo_, {"branch", "-D", "vorlith/ensemble/r/f0/attempt-1"});
  ASSERT_TRUE(crashes_at("git.deterministic_worktree.after_add", in_child));
  // Git already lists the new worktree beside the main one, while the row is still unacknowledged;
  // the rerun has to adopt it.
  EXPECT_EQ(worktrees().size(), 2u);
  EXPECT_EQ(rows("SELECT worktree_materialized_at IS NULL FROM ensemble_forks WHERE id='f0'"),
            (std::vector<std::string>{"1"}));
  made = create();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->cwd, cwd);
  EXPECT_EQ(worktrees().size(), 2u);
  // One reflog entry shows that the rerun took over the crashed call's branch without moving it.
  EXPECT_EQ(trimmed(git_out(repo_, {"reflog", "show", "--format=%H", "refs/heads/" + made->branch})), base_);
  EXPECT_EQ(rows("SELECT worktree_materialized_at IS NOT NULL FROM ensemble_forks WHERE id='f0'"),
            (std::vector<std::string>{"1"}));
}

}  // namespace
