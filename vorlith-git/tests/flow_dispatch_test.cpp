// The launch dispatch of the terminal path over a real session database
// file and a real attempt worktree. A launch that is not a flow stage is
// dispatched without git: the tests run it with no git on PATH, so any git
// run would fail it.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vorlith_supervisor/flow_checkout.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "supervised_test_support.hpp"
#include "worktree_test_support.hpp"

namespace {

using supervised_test::crashes_at;
using vorlith_persistence::session_db::SessionDb;

// PATH pointing at an empty directory while it lives.
class NoGit {
 public:
  NoGit() : saved_(std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt) {
    ::setenv("PATH", empty_.path().c_str(), 1);
  }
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

class PlainDispatchTest : public worktree_test::WorktreeFixture {
 protected:
  void SetUp() override {
    prepare();
    auto created = create();
    ASSERT_TRUE(created) << created.error();
  }

  std::string dispatch(std::function<bool()> cancelled = [] { return false; }) {
    NoGit no_git;
    auto launched = vorlith_supervisor::checkout_flow_inputs(*db_, "job-d0", "o", std::move(cancelled));
    if (!launched) return launched.error();
    return launched->fork_id == "f0" && launched->dispatch_id == "d0" ? std::string("dispatched") : std::string("another launch");
  }

  std::string job_state() {
    auto state = rows("SELECT status||' '||(dispatch_started_at IS NOT NULL) FROM supervisor_jobs WHERE id='job-d0'");
    return state.empty() ? std::string("none") : state.front();
  }
};

TEST_F(PlainDispatchTest, DispatchesWithoutGitAndKeepsTheFirstStart) {
  EXPECT_EQ(job_state(), "leased 0");
  ASSERT_EQ(dispatch(), "dispatched");
  EXPECT_EQ(job_state(), "leased 1");
  const auto first = rows("SELECT dispatch_started_at FROM supervisor_jobs WHERE id='job-d0'");
  // Already dispatched: the plain path again, the first start kept.
  ASSERT_EQ(dispatch(), "dispatched");
  EXPECT_EQ(rows("SELECT dispatch_started_at FROM supervisor_jobs WHERE id='job-d0'"), first);
}

TEST_F(PlainDispatchTest, RefusalsLeaveTheLaunchUndispatched) {
  EXPECT_EQ(dispatch([] { return true; }), "launch cancelled before dispatch");
  EXPECT_EQ(job_state(), "leased 0");

  exec("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
       "prompt_sha256,phase,created_at,updated_at) VALUES('d0','job-d0','r','f0','h','c','{}','" +
       std::string(64, 'a') + "','preparing',1,1)");
  EXPECT_NE(dispatch().find("machine launch cannot use the terminal dispatch path"), std::string::npos);
  EXPECT_EQ(job_state(), "leased 0");

  auto missing = vorlith_supervisor::checkout_flow_inputs(*db_, "no-such-job", "o", [] { return false; });
  ASSERT_FALSE(missing);
}

TEST_F(PlainDispatchTest, CrashBeforeCommitLeavesItLeasedAndTheRerunDispatchesOnce) {
  const std::string path = db_path();
  const auto fork_before = rows("SELECT started_at FROM ensemble_forks WHERE id='f0'");
  db_.reset();
  ASSERT_TRUE(crashes_at("supervisor.flow_checkout.before_commit", [&] {
    auto opened = SessionDb::open(path);
    if (!opened) return;
    (void)vorlith_supervisor::checkout_flow_inputs(*opened, "job-d0", "o", [] { return false; });
  }));
  auto reopened = SessionDb::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  db_.emplace(std::move(*reopened));
  EXPECT_EQ(job_state(), "leased 0");
  EXPECT_EQ(rows("SELECT started_at FROM ensemble_forks WHERE id='f0'"), fork_before);
  ASSERT_EQ(dispatch(), "dispatched");
  EXPECT_EQ(job_state(), "leased 1");
}

}  // namespace
