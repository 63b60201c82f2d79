// The checks a Flow stage's dispatch passes between its thread's binding
// and its first turn, over a real repository with the stage reserved and
// its attempt worktree materialised as the launch leaves them: an
// untouched checkout is dispatched once; a change of the checkout, its
// recorded input commit, the run's base anchor or the launch lease is
// refused with the attempt left waiting; a stop while git runs kills it,
// and the repository lock is free again on every path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "asio_thread.hpp"
#include "flow_stage_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_machine/machine_runtime/blocking_pool.hpp"
#include "vorlith_machine/machine_runtime/first_turn.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_machine/machine_runtime/thread_run.hpp"
#include "vorlith_supervised_runs/flow_checkout.hpp"
#include "vorlith_supervisor/dispatch/flow_checkout.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_testkit/joined_flow_stage.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace fs = std::filesystem;
namespace mr = vorlith_machine::machine_runtime;
using supervised_test::git_out;
using supervised_test::trimmed;
using vorlith_persistence::session_db::SessionDb;
using vorlith_testkit::git_in;

constexpr std::string_view kGeneration = "machine-host-0c9a7e21-55b4-4d3e-9f10-2a6b8c4d1e7f";

// Puts `dir` first on PATH for the fixture's lifetime.
class PathFirst {
 public:
  explicit PathFirst(const std::string& dir) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The store, the runtime's pool and the helpers every Flow stage's fixture
// shares; `admit` makes the runtime's attempt of a stage as its admission
// leaves it: the launch dispatched and leased to the generation, the
// thread bound.
class VerificationFixture : public ::testing::Test {
 protected:
  void open_store() {
    auto opened = SessionDb::open(dir_ / "data/sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }

  void admit(const std::string& dispatch, const std::string& fork) {
    const std::string job = "job-" + dispatch;
    auto dispatched = vorlith_supervisor::checkout_flow_inputs(*db_, vorlith_supervised_runs::GitFlowCheckoutVerifier{}, job, "o", [] { return false; });
    ASSERT_TRUE(dispatched) << dispatched.error();
    const std::string payload = sql_row("SELECT payload_json FROM supervisor_jobs WHERE id='" + job + "'");
    auto launch = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(payload);
    ASSERT_TRUE(launch);
    ASSERT_EQ(launch->agent_type, "codex");
    supervisor_test::run_bound(*db_, "UPDATE supervisor_jobs SET lease_owner=?1 WHERE id=?2", kGeneration, job);
    supervisor_test::run_bound(*db_,
                               "INSERT INTO "
                               "machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_"
                               "generation,claimant,payload_json,"
                               "prompt_sha256,phase,created_at,updated_at) "
                               "VALUES(?1,?2,'r',?3,?4,'o',?5,?6,'preparing',1,1)",
                               dispatch, job, fork, kGeneration, payload, vorlith_core::sha256_hex(launch->prompt));
    auto bound = mr::bind_native_thread(*db_, dispatch, kGeneration, "th-1", nlohmann::json::object());
    ASSERT_TRUE(bound) << bound.error().display();
    dispatch_ = dispatch;
  }

  std::string verify() {
    auto watcher = stop_.watch();
    auto done = asio_.run(mr::await_flow_verification(pool_, *db_, dispatch_, std::string(kGeneration), watcher));
    return done ? "dispatched" : done.error();
  }

  std::string sql_row(const std::string& sql) {
    auto locked = db_->lock_connection();
    auto got = vorlith_testkit::sqlite_rows(locked.db(), sql);
    return got.empty() ? std::string("none") : got.front();
  }
  std::string phase() { return sql_row("SELECT phase FROM machine_attempts WHERE dispatch_id='" + dispatch_ + "'"); }
  std::string dispatch_events() {
    return sql_row(
        "SELECT count(*) FROM supervisor_events WHERE "
        "kind='machine_turn_dispatch_started'");
  }
  void exec(const std::string& sql) {
    auto locked = db_->lock_connection();
    auto ok = vorlith_persistence::session_db::execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display();
  }
  // Whether the repository lock can be had now.
  bool lock_is_free() {
    auto supervision = supervised_test::supervision_for(std::chrono::seconds(5));
    return vorlith_git::lock_repository(common_dir_, supervision).has_value();
  }

  vorlith_testkit::TempDir dir_{"vorlith-flow-verify"};
  std::string root_ = dir_ / "profile/supervised-worktrees";
  std::string repo_, base_, worktree_, common_dir_, dispatch_;
  std::optional<SessionDb> db_;
  mr::HostStopSignal stop_;
  // The pool's threads may still be handing a result to the waiter's
  // context as the waiter moves on: the pool ends (joining them) first.
  vorlith_codex_test::AsioThread asio_;
  mr::BlockingPool pool_;
};

class FlowVerification : public VerificationFixture {
 protected:
  void SetUp() override {
    open_store();
    ASSERT_FALSE(HasFatalFailure());
    flow_stage_test::FlowStage stage;
    // The peer-review flow with its first stage on the native agent the
    // runtime drives.
    auto contract = supervisor_test::preset_contract(vorlith_supervisor::flow_contract::peer_review_preset_document());
    contract.stages[0].agent_type = "codex";
    flow_stage_test::prepare_first_stage(*db_, *vorlith_platform::canonical_path(dir_.path().string()) + "/source",
                                         root_, stage, contract);
    ASSERT_FALSE(HasFatalFailure());
    repo_ = stage.repo;
    base_ = stage.base;
    worktree_ = stage.worktree;
    common_dir_ = stage.recorded.git_common_dir;
    admit("d0", "f0");
  }
};

TEST_F(FlowVerification, AnUntouchedCheckoutIsDispatchedOnce) {
  EXPECT_EQ(verify(), "dispatched");
  EXPECT_EQ(phase(), "turn_starting");
  EXPECT_EQ(dispatch_events(), "1");
  EXPECT_TRUE(lock_is_free());
  // Dispatched already: the worker refuses to go again.
  EXPECT_EQ(verify(),
            "integrity: Flow dependencies: Flow file verification "
            "requires an unstarted native turn");
  EXPECT_EQ(dispatch_events(), "1");
}

TEST_F(FlowVerification, ChangesAreRefusedAndTheAttemptKeepsWaiting) {
  vorlith_testkit::write_file(repo_ + "/other.txt", "other\n");
  vorlith_testkit::commit_all(repo_, "other");
  const std::string other = trimmed(git_out(repo_, {"rev-parse", "HEAD"}));
  const std::string lease = sql_row("SELECT lease_until FROM supervisor_jobs WHERE id='job-d0'");
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<void()> repair;
    std::string expected;
  };
  const Case cases[] = {
      {"an untracked file", [&] { vorlith_testkit::write_file(worktree_ + "/new.txt", "x"); },
       [&] { fs::remove(worktree_ + "/new.txt"); }, "Flow input checkout contains unexpected untracked files"},
      {"the base anchor moved",
       [&] {
         git_in(repo_, {"update-ref", "refs/vorlith/flow-runs/r/base", other});
       },
       [&] {
         git_in(repo_, {"update-ref", "refs/vorlith/flow-runs/r/base", base_});
       },
       "Flow run baseline reference changed before dispatch"},
      // The store refuses it before the git check would.
      {"the recorded input commit changed",
       [&] { exec("UPDATE supervisor_flow_inputs SET materialized_commit_oid='" + other + "' WHERE fork_id='f0'"); },
       [&] { exec("UPDATE supervisor_flow_inputs SET materialized_commit_oid='" + base_ + "' WHERE fork_id='f0'"); },
       "integrity: Flow dependencies: materialized inputs lost their source "
       "baseline"},
      {"the worktree is on another branch",
       [&] {
         git_in(worktree_, {"checkout", "-q", "-b", "elsewhere"});
       },
       [&] {
         git_in(worktree_, {"checkout", "-q", "vorlith/ensemble/r/f0/attempt-1"});
       },
       std::string(mr::flow_inputs::kCheckoutIdentityText)},
      {"the launch lease expired after the checks",
       [&] { exec("UPDATE supervisor_jobs SET lease_until=1 WHERE id='job-d0'"); },
       [&] { exec("UPDATE supervisor_jobs SET lease_until=" + lease + " WHERE id='job-d0'"); },
       "integrity: machine dispatch: Flow launch lease expired before first "
       "turn dispatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EQ(verify(), c.expected);
    EXPECT_EQ(phase(), "thread_ready");
    EXPECT_EQ(dispatch_events(), "0");
    EXPECT_TRUE(lock_is_free());
    c.repair();
  }
  EXPECT_EQ(verify(), "dispatched");
}

TEST_F(FlowVerification, ACheckoutThatIsTheSourceCheckoutIsRefused) {
  // The source checkout itself on the attempt's branch, recorded as the
  // fork's checkout (and so as the launch's cwd).
  git_in(repo_, {"symbolic-ref", "HEAD", "refs/heads/vorlith/ensemble/r/f0/attempt-1"});
  auto launch = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(
      sql_row("SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'"));
  ASSERT_TRUE(launch);
  launch->cwd = repo_;
  const std::string payload = vorlith_supervisor::encode_launch_branch_payload(*launch);
  supervisor_test::run_bound(*db_, "UPDATE ensemble_forks SET cwd=?1 WHERE id='f0'", repo_);
  supervisor_test::run_bound(*db_, "UPDATE supervisor_jobs SET payload_json=?1 WHERE id='job-d0'", payload);
  supervisor_test::run_bound(*db_, "UPDATE machine_attempts SET payload_json=?1 WHERE dispatch_id='d0'", payload);
  EXPECT_EQ(verify(), std::string(mr::flow_inputs::kCheckoutPathText));
  EXPECT_EQ(phase(), "thread_ready");
  EXPECT_TRUE(lock_is_free());
}

TEST_F(FlowVerification, AStopWhileGitRunsKillsItAndLeavesTheAttemptWaiting) {
  // A git that hangs on "cat-file" (asked once the repository lock is
  // held) and is the real one otherwise.
  vorlith_testkit::TempDir bin{"vorlith-slow-git"};
  const std::string real = trimmed(git_out(repo_, {"--exec-path"}));
  const std::string marker = bin / "hung";
  {
    std::ofstream script(bin / "git");
    script << "#!/bin/sh\ncase \"$*\" in *cat-file*) : > '" << marker << "'; exec sleep 600;; esac\nexec '" << real
           << "/git' \"$@\"\n";
  }
  ::chmod((bin / "git").c_str(), 0700);
  PathFirst path(bin.path().string());

  auto watcher = stop_.watch();
  auto running = asio_.start(mr::await_flow_verification(pool_, *db_, "d0", std::string(kGeneration), watcher));
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return fs::exists(marker); }, vorlith_testkit::kLongWait));
  stop_.set(true);
  ASSERT_EQ(running.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
  auto done = running.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "supervised snapshot cancelled");
  EXPECT_EQ(phase(), "thread_ready");
  EXPECT_EQ(dispatch_events(), "0");
  EXPECT_TRUE(lock_is_free());
}

// A git first on PATH that logs each run's arguments, one run a line, and
// then hands over to the real one (the one found before it was put there).
class LoggingGit {
 public:
  explicit LoggingGit(const std::string& repo) {
    const std::string real = trimmed(git_out(repo, {"--exec-path"}));
    {
      std::ofstream script(bin_ / "git");
      script << "#!/bin/sh\necho \"$*\" >> '" << log_ << "'\nexec '" << real << "/git' \"$@\"\n";
    }
    ::chmod((bin_ / "git").c_str(), 0700);
    path_.emplace(bin_.path().string());
  }

  // The runs whose arguments hold `text`.
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  vorlith_testkit::TempDir bin_{"vorlith-logging-git"};
  std::string log_ = bin_ / "runs.log";
  std::optional<PathFirst> path_;
};

// The stage "join" on three validated first stages, all three inputs
// retained, its checkout on the code input's commit.
class JoinedFlowVerification : public VerificationFixture {
 protected:
  void SetUp() override {
    open_store();
    ASSERT_FALSE(HasFatalFailure());
    stage_ = vorlith_testkit::prepare_joined_stage(
        *db_, *vorlith_platform::canonical_path(dir_.path().string()) + "/source", root_);
    repo_ = stage_.repo;
    base_ = stage_.base;
    worktree_ = stage_.worktree;
    common_dir_ = stage_.git_common_dir;
    admit("d3", "f3");
  }

  // Replaces the reserved manifest of the stage by `change` of it, its
  // digest with it, as a damaged or foreign store row would hold it.
  void rewrite_manifest(const std::function<void(nlohmann::json&)>& change) {
    auto manifest = nlohmann::json::parse(sql_row("SELECT manifest_json FROM supervisor_flow_inputs "
                                                  "WHERE dispatch_id='d3'"));
    change(manifest);
    const std::string text = vorlith_core::json::dump_compact(manifest);
    supervisor_test::run_bound(*db_,
                               "UPDATE supervisor_flow_inputs SET manifest_json=?1,manifest_sha256=?2 "
                               "WHERE dispatch_id='d3'",
                               text, vorlith_core::sha256_hex(text));
  }

  vorlith_testkit::JoinedFlowStage stage_;
};

TEST_F(JoinedFlowVerification, EveryRetainedTreeIsSeenBeforeTheDispatch) {
  ASSERT_EQ(stage_.trees.size(), 3u);
  LoggingGit git(repo_);
  EXPECT_EQ(verify(), "dispatched");
  EXPECT_EQ(phase(), "turn_starting");
  EXPECT_EQ(dispatch_events(), "1");
  for (const auto& tree : stage_.trees) EXPECT_EQ(git.count("cat-file -t " + tree), 1u) << tree;
  EXPECT_EQ(git.count("cat-file -t " + base_), 1u);
  EXPECT_TRUE(lock_is_free());
}

// A retained input other than the code input, whose tree the checkout
// does not hold: only its own check can notice it is gone.
TEST_F(JoinedFlowVerification, ARetainedTreeThatIsGoneIsRefused) {
  const std::string tree = stage_.trees.at(1);
  const fs::path object = fs::path(common_dir_) / "objects" / tree.substr(0, 2) / tree.substr(2);
  ASSERT_TRUE(fs::exists(object));
  fs::remove(object);
  EXPECT_EQ(verify(), std::string(mr::flow_inputs::kRetainedTreeText));
  EXPECT_EQ(phase(), "thread_ready");
  EXPECT_EQ(dispatch_events(), "0");
  EXPECT_TRUE(lock_is_free());
}

// The worker's own source-identity and retention rules hold for any
// checkout the store hands over, and the store hands over none of these:
// it compares the reservation with the upstreams it names (their code
// input and source) and knows no context version past 2. Each is refused
// with the store's text before git runs at all.
TEST_F(JoinedFlowVerification, ManifestsTheStoreNoLongerVouchesForAreRefusedBeforeAnyGit) {
  const std::string stale =
      "integrity: Flow dependencies: stage input version is stale or launch identity changed";
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"two code inputs", [](nlohmann::json& m) { m["inputs"][1]["is_code_input"] = true; }, stale},
      {"an input of another source checkout",
       [&](nlohmann::json& m) { m["inputs"][2]["source_cwd"] = dir_.path().string() + "/elsewhere"; }, stale},
      {"an input of another repository",
       [&](nlohmann::json& m) { m["inputs"][0]["git_common_dir"] = dir_.path().string() + "/other/.git"; }, stale},
      {"context version 3", [](nlohmann::json& m) { m["context_version"] = 3; },
       "integrity: Flow dependencies: input manifest identity changed"},
  };
  const std::string original = sql_row("SELECT manifest_json FROM supervisor_flow_inputs WHERE dispatch_id='d3'");
  const std::string digest = sql_row("SELECT manifest_sha256 FROM supervisor_flow_inputs WHERE dispatch_id='d3'");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rewrite_manifest(c.change);
    {
      LoggingGit git(repo_);
      EXPECT_EQ(verify(), c.expected);
      EXPECT_EQ(git.count(""), 0u);
    }
    EXPECT_EQ(phase(), "thread_ready");
    EXPECT_EQ(dispatch_events(), "0");
    supervisor_test::run_bound(*db_,
                               "UPDATE supervisor_flow_inputs SET manifest_json=?1,manifest_sha256=?2 "
                               "WHERE dispatch_id='d3'",
                               original, digest);
  }
  EXPECT_EQ(verify(), "dispatched");
}

}  // namespace
