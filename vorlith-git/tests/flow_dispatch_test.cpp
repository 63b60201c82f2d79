// The launch dispatch of the terminal path over a real session database
// file and a real attempt worktree. A launch that is not a flow stage is
// dispatched without git: the tests run it with no git on PATH, so any git
// run would fail it.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "supervised_test_support.hpp"
#include "vorlith_supervised_runs/flow_checkout.hpp"
#include "vorlith_supervisor/dispatch/flow_checkout.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "worktree_test_support.hpp"

namespace {

using supervised_test::crashes_at;
using vorlith_persistence::session_db::SessionDb;

// PATH pointing at an empty directory while it lives.
class NoGit {
 public:
  // getenv points into the environment, which setenv may overwrite, so the old value is copied
  // into a string first. nullopt records that PATH was not set at all, which is not the same as
  // set but empty. Members are initialised before the body runs, so the empty directory exists by
  // the time PATH names it.
  NoGit() : saved_(std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt) {
    ::setenv("PATH", empty_.path().c_str(), 1);
  }
  // The body runs before the members are destroyed, so PATH is put back while the empty directory
  // still exists. A PATH that was unset is unset again rather than left as an empty string.
  ~NoGit() {
    if (saved_)
      ::setenv("PATH", saved_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  vorlith_testkit::TempDir empty_{"vorlith-no-git"};
  std::optional<std::string> saved_;
};

// Works on the launch the fixture creates: job 'job-d0', dispatch 'd0' and fork 'f0', leased by
// owner 'o'. The tests depend on these ids literally.
class PlainDispatchTest : public worktree_test::WorktreeFixture {
 protected:
  void SetUp() override {
    // PATH is still the normal one here. Git is hidden later, inside dispatch(), for the length of
    // one launch.
    prepare();
    auto created = create();
    ASSERT_TRUE(created) << created.error();
  }

  // Folds the result into one string, so a test can compare success and refusal alike: the error
  // text, "dispatched", or "another launch" when the returned fork or dispatch id is not the one
  // the fixture made.
  std::string dispatch(std::function<bool()> cancelled = [] { return false; }) {
    // Lives until the function returns and so covers the whole checkout. Fixture calls made
    // outside dispatch() see the real PATH.
    NoGit no_git;
    auto launched = vorlith_supervisor::checkout_flow_inputs(*db_, vorlith_supervised_runs::GitFlowCheckoutVerifier{}, "job-d0", "o", std::move(cancelled));
    if (!launched) return launched.error();
    return launched->fork_id == "f0" && launched->dispatch_id == "d0" ? std::string("dispatched") : std::string("another launch");
  }

  // SQLite renders the IS NOT NULL test as 0 or 1, so "leased 0" is a leased job without a
  // dispatch start and "leased 1" is the same job once the start is written. The status itself
  // stays "leased" across a dispatch.
  std::string job_state() {
    auto state = rows("SELECT status||' '||(dispatch_started_at IS NOT NULL) FROM supervisor_jobs WHERE id='job-d0'");
    return state.empty() ? std::string("none") : state.front();
  }
};

TEST_F(PlainDispatchTest, DispatchesWithoutGitAndKeepsTheFirstStart) {
  EXPECT_EQ(job_state(), "leased 0");
  ASSERT_EQ(dispatch(), "dispatched");
  EXPECT_EQ(job_state(), "leased 1");
  // job_state() shows whether a start is set, not which one. The raw value is kept so that a
  // second dispatch writing a later time would be noticed.
  const auto first = rows("SELECT dispatch_started_at FROM supervisor_jobs WHERE id='job-d0'");
  // Already dispatched: the plain path again, the first start kept.
  ASSERT_EQ(dispatch(), "dispatched");
  EXPECT_EQ(rows("SELECT dispatch_started_at FROM supervisor_jobs WHERE id='job-d0'"), first);
}

TEST_F(PlainDispatchTest, RefusalsLeaveTheLaunchUndispatched) {
  // The callback answers true from its first call, so the launch is refused with the job row
  // untouched.
  EXPECT_EQ(dispatch([] { return true; }), "launch cancelled before dispatch");
  EXPECT_EQ(job_state(), "leased 0");

  // A machine attempt that names the same dispatch and job turns the launch into one this path
  // refuses. The 64 letters stand in the prompt_sha256 column at the length of a SHA-256 in hex.
  exec("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
       "prompt_sha256,phase,created_at,updated_at) VALUES('d0','job-d0','r','f0','h','c','{}','" +
       std::string(64, 'a') + "','preparing',1,1)");
  EXPECT_NE(dispatch().find("machine launch cannot use the terminal dispatch path"), std::string::npos);
  EXPECT_EQ(job_state(), "leased 0");

  // Called directly because dispatch() has the job id fixed. An unknown job has to come back as an
  // error; its wording is left open.
  auto missing = vorlith_supervisor::checkout_flow_inputs(*db_, vorlith_supervised_runs::GitFlowCheckoutVerifier{}, "no-such-job", "o", [] { return false; });
  ASSERT_FALSE(missing);
}

TEST_F(PlainDispatchTest, CrashBeforeCommitLeavesItLeasedAndTheRerunDispatchesOnce) {
  const std::string path = db_path();
  // The fork's start is recorded as well as the job's state, so a partial write to either table
  // would show after the crash.
  const auto fork_before = rows("SELECT started_at FROM ensemble_forks WHERE id='f0'");
  // The parent closes its connection before the child runs, and the child opens its own by path.
  // An open SQLite connection must not be carried across a fork.
  db_.reset();
  ASSERT_TRUE(crashes_at("supervisor.flow_checkout.before_commit", [&] {
    auto opened = SessionDb::open(path);
    if (!opened) return;
    (void)vorlith_supervisor::checkout_flow_inputs(*opened, vorlith_supervised_runs::GitFlowCheckoutVerifier{}, "job-d0", "o", [] { return false; });
  }));
  auto reopened = SessionDb::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  // job_state(), rows() and dispatch() work through db_, so the reopened database has to be moved
  // back into it before they are called.
  db_.emplace(std::move(*reopened));
  EXPECT_EQ(job_state(), "leased 0");
  EXPECT_EQ(rows("SELECT started_at FROM ensemble_forks WHERE id='f0'"), fork_before);
  ASSERT_EQ(dispatch(), "dispatched");
  EXPECT_EQ(job_state(), "leased 1");
}

}  // namespace

// ---------------------------------------------------------------- flow stage

#include <nlohmann/json.hpp>

#include <thread>

#include "flow_stage_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using supervised_test::git_out;
using supervised_test::trimmed;
using vorlith_testkit::git_in;

// The first stage of a registered peer-review flow over a real repository,
// as the shared fixture makes it.
class FlowDispatchTest : public ::testing::Test {
 protected:
  // Leaves a leased, undispatched stage and copies the paths and ids the tests need out of the
  // local stage record. An ASSERT that fails here keeps the test body from running.
  void SetUp() override {
    auto opened = SessionDb::open(db_path());
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    flow_stage_test::FlowStage stage;
    flow_stage_test::prepare_first_stage(*db_, *vorlith_platform::canonical_path(dir_.path().string()) + "/source",
                                         root_, stage);
    // A fatal assertion inside a helper returns from that helper alone, so SetUp has to ask
    // whether one happened before it uses the stage.
    ASSERT_FALSE(HasFatalFailure());
    repo_ = stage.repo;
    base_ = stage.base;
    worktree_ = stage.worktree;
    recorded_ = stage.recorded;
    undispatched_ = state();
    // The trailing space ends the second field, so the fork's start behind it may be anything.
    ASSERT_TRUE(undispatched_.starts_with("leased 0 ")) << undispatched_;
  }

  // Git stays on PATH here, unlike in the plain tests. The cancelled callback is also the way into
  // a running dispatch: the race test changes rows from inside it.
  std::string dispatch(std::chrono::steady_clock::duration timeout = vorlith_supervisor::kFlowDispatchTimeout,
                       std::function<bool()> cancelled = [] { return false; }) {
    auto launched = vorlith_supervisor::checkout_flow_inputs(*db_, vorlith_supervised_runs::GitFlowCheckoutVerifier{}, "job-d0", "o", std::move(cancelled), timeout);
    if (!launched) return launched.error();
    return launched->fork_id == "f0" ? std::string("dispatched") : std::string("another launch");
  }

  // Three fields separated by spaces: job status, whether a dispatch start is set, and the fork's
  // start. COALESCE is needed because joining NULL with || makes the whole string NULL; a leased
  // job whose fork has no start reads "leased 0 -".
  std::string state() {
    auto locked = db_->lock_connection();
    auto got = vorlith_testkit::sqlite_rows(
        locked.db(),
        "SELECT j.status||' '||(j.dispatch_started_at IS NOT NULL)||' '||COALESCE(f.started_at,'-') FROM "
        "supervisor_jobs j JOIN ensemble_forks f ON f.id=j.fork_id WHERE j.id='job-d0'");
    return got.empty() ? std::string("none") : got.front();
  }

  // Takes the connection lock for one batch and gives it up on return. It is also called from a
  // cancelled callback while a dispatch is under way.
  void exec(const std::string& sql) {
    auto locked = db_->lock_connection();
    auto ok = vorlith_persistence::session_db::execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display();
  }

  std::string db_path() const { return dir_ / "data/sessions.db"; }

  // dir_ comes first because root_ is built from it, and db_ comes last so that the database is
  // closed before its directory goes.
  vorlith_testkit::TempDir dir_{"vorlith-flow-dispatch"};
  std::string repo_;
  std::string root_ = dir_ / "profile/supervised-worktrees";
  std::string base_;
  std::string worktree_;
  // The state before any dispatch: leased, not dispatched, the fork's
  // start as the worktree's recording left it.
  std::string undispatched_;
  vorlith_git::SourceRepository recorded_;
  std::optional<SessionDb> db_;
};

TEST_F(FlowDispatchTest, AnUntouchedCheckoutIsDispatchedOnce) {
  ASSERT_EQ(dispatch(), "dispatched");
  EXPECT_TRUE(state().starts_with("leased 1 ")) << state();
}

// Each case damages one thing, expects one exact refusal and then repairs it. A repair has to be
// complete, since the following case and the closing dispatch start from what it leaves.
TEST_F(FlowDispatchTest, ChangesAreRefusedAndNothingIsDispatched) {
  vorlith_testkit::write_file(repo_ + "/other.txt", "other\n");
  vorlith_testkit::commit_all(repo_, "other");
  // A real second commit for refs, the receipt and the worktree to point at. It stays in the
  // source repository, and the closing dispatch still succeeds, so a newer commit there is no
  // ground for refusal.
  const std::string other = trimmed(git_out(repo_, {"rev-parse", "HEAD"}));
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<void()> repair;
    const char* expected;
  };
  // The later cases isolate one property each: "checkout -b" changes the branch name but not the
  // commit, while "reset --hard" changes the commit but keeps the branch and leaves tracked files
  // matching it.
  const Case cases[] = {
      {"a file deleted", [&] { fs::remove(worktree_ + "/sub/file.txt"); },
       [&] { git_in(worktree_, {"checkout", "--", "sub/file.txt"}); }, "a confirmed Flow input file is missing"},
      {"an untracked file", [&] { vorlith_testkit::write_file(worktree_ + "/new.txt", "x"); },
       [&] { fs::remove(worktree_ + "/new.txt"); }, "Flow input checkout contains unexpected untracked files"},
      {"the base anchor moved", [&] { git_in(repo_, {"update-ref", "refs/vorlith/flow-runs/r/base", other}); },
       [&] { git_in(repo_, {"update-ref", "refs/vorlith/flow-runs/r/base", base_}); },
       "Flow run baseline reference changed before dispatch"},
      {"the receipt names another commit",
       [&] { exec("UPDATE supervisor_flow_inputs SET materialized_commit_oid='" + other + "' WHERE fork_id='f0'"); },
       [&] { exec("UPDATE supervisor_flow_inputs SET materialized_commit_oid='" + base_ + "' WHERE fork_id='f0'"); },
       "integrity: Flow dependencies: materialized inputs lost their source baseline"},
      {"the source resolves elsewhere",
       [&] {
         // The recorded path still leads to the same repository, but now through a link, so it
         // resolves to the "-moved" directory.
         fs::rename(repo_, repo_ + "-moved");
         fs::create_directory_symlink(repo_ + "-moved", repo_);
       },
       [&] {
         // fs::remove deletes the link, not the directory behind it. It has to go first, because a
         // directory cannot be renamed over a link.
         fs::remove(repo_);
         fs::rename(repo_ + "-moved", repo_);
       },
       "Flow source changed before dispatch"},
      {"the worktree is on another branch", [&] { git_in(worktree_, {"checkout", "-q", "-b", "elsewhere"}); },
       [&] { git_in(worktree_, {"checkout", "-q", "vorlith/ensemble/r/f0/attempt-1"}); },
       "Flow checkout identity changed before dispatch"},
      {"the worktree's HEAD moved", [&] { git_in(worktree_, {"reset", "-q", "--hard", other}); },
       [&] { git_in(worktree_, {"reset", "-q", "--hard", base_}); }, "Flow worktree HEAD differs from its reserved input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EQ(dispatch(), c.expected);
    // Compares the whole string, so a refusal that had touched the fork's start would fail too.
    EXPECT_EQ(state(), undispatched_);
    c.repair();
  }
  ASSERT_EQ(dispatch(), "dispatched");
  EXPECT_TRUE(state().starts_with("leased 1 ")) << state();
}

TEST_F(FlowDispatchTest, RacesDuringTheGitWork) {
  // The recorded source changes while git runs: the dispatch's own
  // transaction refuses it (the fork's stored identity is checked there
  // before the checkout record is compared).
  bool changed = false;
  EXPECT_EQ(dispatch(vorlith_supervisor::kFlowDispatchTimeout,
                     [&] {
                       // Runs on the first poll; later polls just return false. Setting the flag
                       // keeps the row from being written again.
                       if (!changed) exec("UPDATE ensemble_forks SET source_cwd='" + repo_ + "/sub' WHERE id='f0'");
                       changed = true;
                       return false;
                     }),
            "integrity: Flow dependencies: stage contract or source identity changed");
  EXPECT_EQ(state(), undispatched_);
  exec("UPDATE ensemble_forks SET source_cwd='" + repo_ + "' WHERE id='f0'");

  // The lease passes to another owner while git is held: the next renewal
  // fails and the work is cancelled.
  bool taken = false;
  EXPECT_EQ(dispatch(vorlith_supervisor::kFlowDispatchTimeout,
                     [&] {
                       // The poll that changes the owner also stalls for 2.1 seconds, so that a
                       // renewal comes due while the job belongs to 'other'. The callback returns
                       // false throughout, so the reported cancellation does not come from it.
                       if (!taken) {
                         exec("UPDATE supervisor_jobs SET lease_owner='other' WHERE id='job-d0'");
                         std::this_thread::sleep_for(2100ms);
                       }
                       taken = true;
                       return false;
                     }),
            "supervised snapshot cancelled");
  // dispatch() acts as owner 'o', so the lease has to be handed back before the next call.
  exec("UPDATE supervisor_jobs SET lease_owner='o' WHERE id='job-d0'");
  EXPECT_EQ(state(), undispatched_);

  // Another process holds the repository lock past the bound.
  supervised_test::Holder holder(recorded_.git_common_dir + "/vorlith-supervisor.lock");
  EXPECT_EQ(dispatch(300ms), "supervised snapshot timed out");
  // Released by hand instead of at the end of the scope, because the last dispatch needs the same
  // lock.
  holder.release();
  EXPECT_EQ(state(), undispatched_);
  ASSERT_EQ(dispatch(), "dispatched");
}

TEST_F(FlowDispatchTest, CrashBeforeCommitLeavesItLeasedAndTheRerunDispatchesOnce) {
  const std::string path = db_path();
  db_.reset();
  ASSERT_TRUE(supervised_test::crashes_at("supervisor.flow_checkout.before_commit", [&] {
    auto opened = SessionDb::open(path);
    if (!opened) return;
    (void)vorlith_supervisor::checkout_flow_inputs(*opened, vorlith_supervised_runs::GitFlowCheckoutVerifier{}, "job-d0", "o", [] { return false; });
  }));
  auto reopened = SessionDb::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  db_.emplace(std::move(*reopened));
  EXPECT_EQ(state(), undispatched_);
  ASSERT_EQ(dispatch(), "dispatched");
  // Holds the dispatched flag and the fork's start together. The repeat below has to leave both as
  // they are, so a second dispatch does not start the fork anew.
  const std::string dispatched = state();
  EXPECT_TRUE(dispatched.starts_with("leased 1 ")) << dispatched;
  ASSERT_EQ(dispatch(), "dispatched");
  EXPECT_EQ(state(), dispatched);
}

}  // namespace
