// vorlith-tests: one thread
// The stage projection of the forks of a flow run (the built-in peer
// review: author f0, reviewer f1 fed by f0), with jobs, machine attempts
// and manifests seeded by SQL.
#include <gtest/gtest.h>

#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"

namespace {

using namespace supervisor_test;
using namespace vorlith_supervisor;
using namespace vorlith_persistence::session_db;

// Builds a two-stage flow run in a fresh session database, changes its rows by SQL and checks
// which stage the run view then shows for a fork. SetUp seeds the parent and the run; each test
// next edits jobs, machine attempts, fork or run status, and reads the result through view() or
// its short form stage(). Nothing is cached between reads, so a sequence of edits inside one test
// builds on the rows left by the step before. Some bad rows turn into a blocked stage, while
// others fail the whole view, and the tests keep the two apart.
class StageProjection : public SessionDbTest {
 protected:
  StageProjection() : SessionDbTest("vorlith-stage-projection") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    // The workspace and parent session must exist first, because the run created next belongs to
    // them.
    exec(*db, kParentSeed);
    auto created =
        create_supervised_run(*db, flow_run_request(preset_contract(flow_contract::peer_review_preset_document())), 1000);
    ASSERT_TRUE(created) << created.error().display();
  }

  DbResult<std::vector<ForkView>> view() {
    // The lock lasts until the view is loaded and is given up on return, before the caller's next
    // exec or run, which take it themselves.
    auto locked = db->lock_connection();
    // Ordinal order puts f0 at index 0 and f1 at index 1, which the tests that index the result
    // depend on.
    return load_run_view(locked.db(), "r", ForkOrder::Ordinal);
  }

  // "phase/reason" of the fork's stage.
  std::string stage(const std::string& fork) {
    // Failures and absences come back as text, so a mismatch shows up in the EXPECT_EQ message. A
    // stage without a reason ends in a bare slash, as in "running/".
    auto forks = view();
    if (!forks) return "error: " + forks.error().display();
    for (const auto& f : *forks) {
      if (f.id != fork) continue;
      if (!f.flow) return "no flow";
      return f.flow->phase + "/" + f.flow->reason.value_or("");
    }
    return "no fork";
  }

  void cancel_job(const std::string& id, const std::string& fork, const std::string& dispatch,
                  const std::string& status) {
    // The id is bound once and used twice, as job id and as idempotency key, so two jobs in a test
    // need different ids. The dispatch being stopped is named only inside the payload.
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
        "created_at,updated_at) VALUES(?1,'r',?2,'cancel_branch',?1,json_object('dispatch_id',?3),?4,1,1,1)",
        id, fork, dispatch, status);
  }

  void machine(const std::string& fork, const std::string& dispatch, const std::string& phase) {
    // The launch job id is built from the dispatch: "d0" gives "job-d0", the id under which the
    // tests edit the run's launch job. The prompt digest is just 64 zeros.
    run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,"
        "payload_json,prompt_sha256,phase,thread_id,turn_id,created_at,updated_at) "
        "VALUES(?2,'job-'||?2,'r',?1,'gen','c','{}',printf('%064d',0),?3,'th','tu',1,1)",
        fork, dispatch, phase);
  }
};

TEST_F(StageProjection, StagesCarryTheirKeysAndDependencies) {
  auto forks = view();
  ASSERT_TRUE(forks) << forks.error().display();
  // Checked fatally, because the next two lines index the vector.
  ASSERT_EQ(forks->size(), 2u);
  const auto& author = (*forks)[0];
  const auto& reviewer = (*forks)[1];
  ASSERT_TRUE(author.flow && reviewer.flow);
  EXPECT_EQ(author.flow->stage_key, "author");
  EXPECT_FALSE(author.flow->is_result);
  EXPECT_TRUE(author.flow->dependencies.empty());
  EXPECT_EQ(reviewer.flow->stage_key, "reviewer");
  EXPECT_TRUE(reviewer.flow->is_result);
  ASSERT_EQ(reviewer.flow->dependencies.size(), 1u);
  const auto& d = reviewer.flow->dependencies[0];
  EXPECT_EQ(d.stage_key, "author");
  EXPECT_EQ(d.fork_id, "f0");
  // A newly created author fork already has the status "running", although its launch job has not
  // been dispatched.
  EXPECT_EQ(d.status, "running");
  EXPECT_TRUE(d.is_code_input);
  // No input manifest is stored in this test, so the dependency has nothing resolved to show.
  EXPECT_EQ(d.input, std::nullopt);
}

TEST_F(StageProjection, CancelledRun) {
  // Only the run is cancelled. The forks keep their running status, so the stages below come from
  // the run's status together with the jobs.
  exec(*db, "UPDATE ensemble_runs SET status='cancelled'");
  cancel_job("c0", "f0", "d0", "pending");
  cancel_job("c1", "f1", "d1", "failed");
  EXPECT_EQ(stage("f0"), "stopping/");
  EXPECT_EQ(stage("f1"), "blocked/stop_failed");
  exec(*db, "DELETE FROM supervisor_jobs WHERE kind='cancel_branch'");
  // Still running, never dispatched: nothing to stop.
  EXPECT_EQ(stage("f0"), "cancelled/");
  // With the launch marked as started there may be something to stop, so the stage returns to
  // stopping even though no cancel job exists.
  exec(*db, "UPDATE supervisor_jobs SET dispatch_started_at=5 WHERE id='job-d0'");
  EXPECT_EQ(stage("f0"), "stopping/");
}

TEST_F(StageProjection, MachinePhasesOfARunningFork) {
  // One attempt row is moved through the phases. The updates can omit a WHERE clause because it is
  // the only row in the table.
  machine("f0", "d0", "uncertain");
  EXPECT_EQ(stage("f0"), "blocked/execution_uncertain");
  exec(*db, "UPDATE machine_attempts SET phase='terminal'");
  EXPECT_EQ(stage("f0"), "validating/");
  exec(*db, "UPDATE machine_attempts SET phase='thread_ready'");
  EXPECT_EQ(stage("f0"), "preparing/");
  exec(*db, "UPDATE machine_attempts SET phase='paused'");
  EXPECT_EQ(stage("f0"), "paused/");
  exec(*db, "UPDATE machine_attempts SET phase='running'");
  // The attempt's phase and the job's dispatch mark are both set before the next read, so the test
  // fixes the stage for the pair and not for either alone.
  exec(*db, "UPDATE supervisor_jobs SET dispatch_started_at=5 WHERE id='job-d0'");
  EXPECT_EQ(stage("f0"), "running/");
  // The fork's own status wins here: the attempt is still in phase running, as the check on the
  // machine field below confirms.
  exec(*db, "UPDATE ensemble_forks SET status='waiting' WHERE id='f0'");
  EXPECT_EQ(stage("f0"), "waiting_input/");

  auto forks = view();
  ASSERT_TRUE(forks);
  ASSERT_TRUE((*forks)[0].machine);
  EXPECT_EQ((*forks)[0].machine->phase, MachineAttemptPhase::running);
  EXPECT_FALSE((*forks)[1].machine);
}

TEST_F(StageProjection, AnUnknownMachinePhaseFailsTheView) {
  machine("f0", "d0", "running");
  // The schema would refuse this phase, so its checks are switched off for the one update and
  // restored in the same batch.
  exec(*db, "PRAGMA ignore_check_constraints=ON; UPDATE machine_attempts SET phase='dreaming'; "
            "PRAGMA ignore_check_constraints=OFF");
  auto forks = view();
  // One unreadable attempt on f0 costs the caller the whole view, f1 included, unlike the
  // contradictions that become a blocked stage.
  ASSERT_FALSE(forks);
  EXPECT_EQ(forks.error().display(), "integrity: machine dispatch: invalid projected phase");
}

TEST_F(StageProjection, LaunchWaitsOnItsUpstream) {
  // The reviewer's author is still at work: its inputs cannot resolve.
  EXPECT_EQ(stage("f1"), "waiting_dependencies/");
  exec(*db, "UPDATE ensemble_forks SET status='failed' WHERE id='f0'");
  EXPECT_EQ(stage("f1"), "blocked/upstream_unavailable");
  // The author needs no inputs: its launch job's state tells.
  exec(*db, "UPDATE ensemble_forks SET status='running' WHERE id='f0'");
  EXPECT_EQ(stage("f0"), "queued/");
  exec(*db, "UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=9 WHERE id='job-d0'");
  EXPECT_EQ(stage("f0"), "preparing/");
  // The fork is still running here, so a failed launch job blocks it. Once the fork itself has
  // failed, the same reason appears under "failed" instead.
  exec(*db, "UPDATE supervisor_jobs SET status='failed',error_text='no launcher' WHERE id='job-d0'");
  EXPECT_EQ(stage("f0"), "blocked/launch_unavailable");
}

TEST_F(StageProjection, FailuresBeforeDispatchAreClassified) {
  // The capitals differ from Git's own lower-case message, so the classification must not depend
  // on the case of the text.
  exec(*db,
       "UPDATE ensemble_forks SET status='failed' WHERE id='f0'; UPDATE supervisor_jobs SET status='failed',"
       "error_text='fatal: Not A Git Repository (or any parent)' WHERE id='job-d0'");
  EXPECT_EQ(stage("f0"), "failed/source_preflight_failed");
  exec(*db, "UPDATE supervisor_jobs SET error_text='spawn refused' WHERE id='job-d0'");
  EXPECT_EQ(stage("f0"), "failed/launch_unavailable");
  // After dispatch the stored error text no longer explains the failure: the same "spawn refused"
  // now yields no reason.
  exec(*db, "UPDATE supervisor_jobs SET dispatch_started_at=5 WHERE id='job-d0'");
  EXPECT_EQ(stage("f0"), "failed/");
}

TEST_F(StageProjection, ContradictionsBecomeTheInvalidFlowState) {
  // Done without any validation evidence.
  exec(*db, "UPDATE ensemble_forks SET status='done' WHERE id='f0'");
  auto forks = view();
  ASSERT_TRUE(forks) << forks.error().display();
  const auto& f0 = (*forks)[0];
  ASSERT_TRUE(f0.flow);
  // The whole stage is replaced, key included, while the fork's raw status stays readable as
  // "done".
  EXPECT_EQ(*f0.flow, invalid_flow_state_stage());
  EXPECT_EQ(f0.flow->stage_key, std::nullopt);
  EXPECT_EQ(f0.status, "done");

  exec(*db, "UPDATE ensemble_forks SET status='running' WHERE id='f0'");
  // A manifest frozen for another attempt of the fork.
  FlowInputManifest m;
  m.schema_version = 1;
  m.run_id = "r";
  m.fork_id = "f0";
  m.attempt = 2;
  m.dispatch_id = "d0";
  // Serialized once and hashed from the same text, so the digest fits and the attempt number is
  // what contradicts the fork.
  const std::string text = serialize_flow_input_manifest(m);
  run("INSERT INTO supervisor_flow_inputs(run_id,fork_id,attempt,dispatch_id,manifest_json,manifest_sha256,"
      "created_at) VALUES('r','f0',2,'d0',?1,?2,1)",
      text, vorlith_core::sha256_hex(text));
  EXPECT_EQ(stage("f0"), "blocked/invalid_flow_state");

  // A status no stage knows.
  exec(*db, "DELETE FROM supervisor_flow_inputs; UPDATE ensemble_forks SET status='sleeping' WHERE id='f0'");
  EXPECT_EQ(stage("f0"), "blocked/invalid_flow_state");
}

TEST_F(StageProjection, ARunningFlowForkWithoutItsLaunchJobFailsTheView) {
  exec(*db, "DELETE FROM supervisor_jobs WHERE id='job-d0'");
  auto forks = view();
  ASSERT_FALSE(forks);
  // The missing job surfaces as an SQLite error and not as an integrity error or a blocked stage.
  EXPECT_EQ(forks.error().kind(), SessionDbError::Kind::Sqlite);
}

TEST_F(StageProjection, RetryingRebuildsAndCancelledForksOfARunningRun) {
  exec(*db, "UPDATE ensemble_forks SET status='retrying' WHERE id='f0'");
  EXPECT_EQ(stage("f0"), "rebuilding/");
  // A cancelled fork of a running run whose stop is still queued.
  exec(*db, "UPDATE ensemble_forks SET status='cancelled' WHERE id='f1'");
  // A leased stop job counts as still stopping. The same row then goes to failed and complete,
  // which gives the other two stages of a cancelled fork.
  cancel_job("c1", "f1", "d1", "leased");
  EXPECT_EQ(stage("f1"), "stopping/");
  exec(*db, "UPDATE supervisor_jobs SET status='failed' WHERE id='c1'");
  EXPECT_EQ(stage("f1"), "blocked/stop_failed");
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE id='c1'");
  EXPECT_EQ(stage("f1"), "cancelled/");
}

}  // namespace
