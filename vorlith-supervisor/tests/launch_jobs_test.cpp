// vorlith-tests: one thread
// The launch lifecycle on a real session database file: the owner's read,
// retry and terminal completion, failing a launch, and the reconciliation
// of lapsed leases, with leases and dispatch marks set by SQL as the claim
// and the backend would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using Rows = std::vector<std::string>;

// Flattens a result into one string, so a single comparison covers both the value and the error
// text. An error comes out as its display text, a bool as "true" or "false", a count as its
// digits, and any other value, such as a loaded payload, as plain "ok".
template <class T>
std::string outcome(const DbResult<T>& result) {
  if (!result) return result.error().display();
  if constexpr (std::is_same_v<T, bool>) return *result ? "true" : "false";
  if constexpr (std::is_same_v<T, std::uint64_t>) return std::to_string(*result);
  return "ok";
}

// The query ends in "id=" so that a quoted id can be appended. A row comes back as its columns
// joined by '|', with NULL shown as '-': "leased|o|10000|1000|-" is a launch leased by "o" until
// 10000, available since 1000, without an error.
const std::string kJob =
    "SELECT status,COALESCE(lease_owner,'-'),COALESCE(lease_until,'-'),available_at,COALESCE(error_text,'-') FROM "
    "supervisor_jobs WHERE id=";
// The last column tells a real branch transition from a mere change of its job: a launch put back
// for a retry leaves state_version at 0, a failed or completed one raises it to 1.
const std::string kFork = "SELECT status,COALESCE(ended_at,'-'),state_version FROM ensemble_forks WHERE id=";
// Leaves out the two kinds that are there once a run is created, so an empty result means that the
// calls under test wrote no event. There is no filter on the run: events of a second run would
// show up too.
const std::string kEvents = "SELECT fork_id,kind,payload_json FROM supervisor_events WHERE kind<>'run_created' AND "
                            "kind<>'branch_dispatch_requested' ORDER BY seq";
// One row per queued wake of the parent. The tests find it 350 ms after the branch ended, so a
// failure at 6000 gives 6350.
const std::string kWakes = "SELECT available_at FROM supervisor_jobs WHERE kind='wake_parent' ORDER BY id";

// Each test starts with run "r" and two running branches, f0 and f1, whose pending launches are
// job-d0 and job-d1. The helpers take the number k and build these ids from it.
class LaunchJobs : public SessionDbTest {
 protected:
  LaunchJobs() : SessionDbTest("vorlith-launch-jobs") {}

  // The run is created at 1000, which is the available_at that untouched jobs show in the
  // expectations below. A failed assertion here keeps the test body from running on a half-made
  // database.
  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
    auto created = create_supervised_run(*db, supervised_run_request("r", 2), 1000);
    ASSERT_TRUE(created) << created.error().display();
  }

  // The claim's lease of fork k's launch: owner "o" until `until`.
  void lease(int k, std::int64_t attempts = 1, std::int64_t until = 10000) {
    // Sets the lease columns and attempts, whatever state the job was in; available_at and the
    // dispatch mark stay as they are. With the defaults a call at 5000 falls inside the lease and
    // one at 20000 after it.
    run("UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=?2,attempts=?3 WHERE id=?1",
        "job-d" + std::to_string(k), until, attempts);
  }
  // What the terminal backend marks when it started the dispatch.
  void dispatched(int k, std::int64_t at = 2000) {
    run("UPDATE supervisor_jobs SET dispatch_started_at=?2 WHERE id=?1", "job-d" + std::to_string(k), at);
  }
  // The worktree the backend made for fork k; with `moved` the fork works
  // in it (its launch, queued for "/src", then no longer matches).
  void materialized(int k, bool moved = false) {
    // k is bound as text, so that 'f'||?1 gives "f1" and the path "/wt/f1". The forty characters
    // have the length of a SHA-1 object id. Without `moved` the cwd is kept and the launch payload
    // still matches the branch.
    run("UPDATE ensemble_forks SET worktree_materialized_at=1500,cwd=CASE WHEN ?3 THEN '/wt/f'||?1 ELSE cwd END,"
        "base_oid=?2,git_common_dir='/src/.git',source_cwd='/src' WHERE id='f'||?1",
        std::to_string(k), std::string(40, 'a'), moved);
  }
  Rows job(int k) { return rows(*db, kJob + "'job-d" + std::to_string(k) + "'"); }
  Rows fork(int k) { return rows(*db, kFork + "'f" + std::to_string(k) + "'"); }
  Rows events() { return rows(*db, kEvents); }

  // The argument order differs from retry_launch_job's, with the values that vary most first.
  // "false" means that the launch was scheduled again, "true" that it ended for good.
  std::string retry(int k, std::int64_t now, const std::string& error = "boom", std::uint64_t delay = 1000,
                    const std::string& owner = "o") {
    return outcome(retry_launch_job(*db, "job-d" + std::to_string(k), owner, delay, error, now));
  }
};

TEST_F(LaunchJobs, RetryRefusesBeforeReadingAndOutsideTheLease) {
  lease(0);
  // Owner and lease are good here, so the delay alone is refused. 300000 is the largest accepted
  // value, as the next test shows.
  EXPECT_EQ(retry(0, 5000, "e", 300001), "schema: retry delay out of range");
  // At 9999 the lease is still live, so this refusal comes from the empty owner and the next one
  // from the wrong name.
  EXPECT_EQ(retry(0, 9999, "e", 0, ""), "schema: launch job lease owner mismatch");
  EXPECT_EQ(retry(0, 9999, "e", 0, "other"), "schema: launch job lease owner mismatch");
  // Lapsed one millisecond ago, even for its owner.
  EXPECT_EQ(retry(0, 10001, "e", 0), "schema: launch job lease owner mismatch");
  // job-d1 was not leased at all; its error names the state found, unlike the owner errors above.
  EXPECT_EQ(retry(1, 5000), "schema: launch job is pending, expected leased");
  // Once the dispatch mark is set, even the owner with a live lease can no longer retry: the
  // launch may already be running, and a second start would double it.
  dispatched(0);
  EXPECT_EQ(retry(0, 5000), "schema: launch job not found");
  // None of the refusals left a trace: lease, available_at and the empty error are as `lease` left
  // them.
  EXPECT_EQ(job(0), Rows{"leased|o|10000|1000|-"});
  EXPECT_TRUE(events().empty());
}

TEST_F(LaunchJobs, RetryPutsTheLaunchBackOrFailsItForGood) {
  lease(0);
  // The new available_at is now plus the delay: 5000 + 300000 = 305000. The lease is cleared, so
  // another claimant can take the job once that time has come.
  EXPECT_EQ(retry(0, 5000, "flaky", 300000), "false");
  EXPECT_EQ(job(0), Rows{"pending|-|-|305000|flaky"});
  // The branch still counts as running while its launch waits, with no end time and no new state
  // version; hence no wake for the parent either.
  EXPECT_EQ(fork(0), Rows{"running|-|0"});
  EXPECT_EQ(events(), Rows{R"(f0|branch_dispatch_retry_scheduled|{"delay_ms":300000,"error":"flaky","job_id":"job-d0"})"});
  EXPECT_TRUE(rows(*db, kWakes).empty());

  // A precondition failure ends the launch at once, whatever the case.
  lease(1);
  EXPECT_EQ(retry(1, 6000, "SOURCE REPOSITORY PREFLIGHT FAILED: no"), "true");
  // Although this was the first attempt, the job is failed and not pending. Its available_at stays
  // at 1000, since no further try is planned.
  EXPECT_EQ(job(1), Rows{"failed|-|-|1000|SOURCE REPOSITORY PREFLIGHT FAILED: no"});
  EXPECT_EQ(fork(1), Rows{"failed|6000|1"});
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_events WHERE kind='branch_dispatch_failed'"),
            Rows{R"({"error":"SOURCE REPOSITORY PREFLIGHT FAILED: no","job_id":"job-d1","reason":"launch_precondition_failed"})"});
  // Exactly one wake exists, for the end of f1 at 6000; the rescheduled f0 has added none.
  EXPECT_EQ(rows(*db, kWakes), Rows{"6350"});

  // The third claim failing ends it as exhausted; the error is cut to 2000
  // characters.
  lease(0, 3);
  // "é" takes two bytes in UTF-8, so a cut at 2000 bytes would keep just 1000 of them. The
  // expected text has 2000 characters, which is 4000 bytes.
  std::string long_error;
  for (int i = 0; i < 2500; ++i) long_error += "é";
  EXPECT_EQ(retry(0, 7000, long_error), "true");
  std::string cut;
  for (int i = 0; i < 2000; ++i) cut += "é";
  // 305000 is left over from the first retry: a final failure does not move available_at. The
  // helper's SQL leased the job before that time, which it does not check.
  EXPECT_EQ(job(0), Rows{"failed|-|-|305000|" + cut});
  EXPECT_EQ(fork(0), Rows{"failed|7000|1"});
  // The reason separates the two ways to fail: f1 ended on its error text at the first attempt, f0
  // on its third claim with an error that by itself would have allowed another try.
  EXPECT_EQ(rows(*db, "SELECT json_extract(payload_json,'$.reason') FROM supervisor_events WHERE "
                      "kind='branch_dispatch_failed' AND fork_id='f0'"),
            Rows{"infrastructure_retries_exhausted"});
  // Both branches ended, none done: the run settles.
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_runs WHERE id='r'"), Rows{"partial"});
}

TEST_F(LaunchJobs, FailingALaunchTouchesOnlyTheBranchRunningOnIt) {
  // The phrase is found inside a longer message and in mixed case. A timeout is no such failure,
  // so a launch that hits one may be tried again.
  EXPECT_TRUE(is_launch_precondition_failure("fatal: Not A Git Repository"));
  EXPECT_FALSE(is_launch_precondition_failure("timeout"));
  // A waiting branch is no longer running on this launch, so the failure may close the job but
  // must leave the branch alone.
  exec(*db, "UPDATE ensemble_forks SET status='waiting' WHERE id='f0'");
  {
    // fail_launch_job works on the raw connection, so the test holds the lock for the call. The
    // braces release it before the checks below read through `db` again.
    auto locked = db->lock_connection();
    auto ok = fail_launch_job(locked.db(), "job-d0", "r", std::string_view("f0"), "gone", 3000);
    ASSERT_TRUE(ok) << ok.error().display();
  }
  // The job goes from pending straight to failed: this call asks for no lease. The branch keeps
  // its status and version, and no event reports a failure.
  EXPECT_EQ(job(0), Rows{"failed|-|-|1000|gone"});
  EXPECT_EQ(fork(0), Rows{"waiting|-|0"});
  EXPECT_TRUE(events().empty());

  // A branch with a worktree of its own gets its retirement.
  materialized(1, true);
  {
    auto locked = db->lock_connection();
    auto ok = fail_launch_job(locked.db(), "job-d1", "r", std::string_view("f1"), "gone", 3000);
    ASSERT_TRUE(ok) << ok.error().display();
  }
  // Unlike f0, this branch was still running, so it fails along with its job and gets the time of
  // the call as its end.
  EXPECT_EQ(fork(1), Rows{"failed|3000|1"});
  // The retirement is a job of its own, still pending: failing the launch queues the removal of
  // the worktree and does not carry it out.
  EXPECT_EQ(rows(*db, "SELECT id,status FROM supervisor_jobs WHERE kind='retire_worktree'"),
            Rows{"retire-r-f1-1|pending"});
}

TEST_F(LaunchJobs, TheOwnerReadsItsLaunch) {
  // An empty owner is refused as a mismatch although the job has no lease yet; the same pending
  // job asked for by "o" is simply not found.
  EXPECT_EQ(outcome(load_launch_job(*db, "job-d0", "", 5000)), "schema: launch job lease owner mismatch");
  EXPECT_EQ(outcome(load_launch_job(*db, "job-d0", "o", 5000)), "schema: launch job not found");
  lease(0);
  EXPECT_EQ(outcome(load_launch_job(*db, "job-d0", "p", 5000)), "schema: launch job lease owner mismatch");
  auto payload = load_launch_job(*db, "job-d0", "o", 5000);
  ASSERT_TRUE(payload) << payload.error().display();
  EXPECT_EQ(payload->dispatch_id, "d0");
  // The end of the lease is exclusive: until is 10000, so a read at exactly 10000 finds nothing,
  // while one at 9999 would still be inside.
  EXPECT_EQ(outcome(load_launch_job(*db, "job-d0", "o", 10000)), "schema: launch job not found");
  // The lease is live again at 5000, but the branch has ended. The payload is checked against the
  // branch as it is now, so a launch for a finished branch is not handed out.
  exec(*db, "UPDATE ensemble_forks SET status='done' WHERE id='f0'");
  EXPECT_EQ(outcome(load_launch_job(*db, "job-d0", "o", 5000)), "schema: invalid launch payload");
}

TEST_F(LaunchJobs, ReconciliationSettlesLapsedLeasesByWhatTheWatcherSaw) {
  // Both values next to the allowed range are refused, 21 above and 0 below; 20 itself is used
  // further down.
  EXPECT_EQ(outcome(reconcile_launch_leases(*db, 21, 20000)), "schema: limit must be 1..=20");
  EXPECT_EQ(outcome(reconcile_launch_leases(*db, 0, 20000)), "schema: limit must be 1..=20");
  // The second run brings three more launches, so that one pass meets five lapsed leases, each in
  // a different situation. Its ids carry the run's name: s-f0 with job-s-d0, and so on.
  auto more = create_supervised_run(*db, supervised_run_request("s", 3), 1000);
  ASSERT_TRUE(more) << more.error().display();
  // f0: dispatched, observed after the dispatch: acknowledged.
  lease(0);
  dispatched(0, 2000);
  // The watcher's sighting at 2500 is later than the dispatch at 2000, which proves that the
  // launch arrived. The waiting status shows that a branch may have moved on meanwhile and still
  // be acknowledged.
  exec(*db, "UPDATE ensemble_forks SET last_observed_at=2500,status='waiting' WHERE id='f0'");
  // f1: dispatched, never observed: lost.
  lease(1);
  dispatched(1, 2000);
  // A sighting at 1999 is one millisecond older than the dispatch, so it says nothing about this
  // launch.
  exec(*db, "UPDATE ensemble_forks SET last_observed_at=1999 WHERE id='f1'");
  // s-f0: undispatched, attempts 2: pending again.
  run("UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=9000,attempts=2 WHERE id='job-s-d0'");
  // s-f1: dispatched with an invalid identity (the fork moved on): stale.
  run("UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=9500,dispatch_started_at=2000 WHERE "
      "id='job-s-d1'");
  exec(*db, "UPDATE ensemble_forks SET status='done' WHERE id='s-f1'");
  // s-f2: owned by the machine runtime: untouched.
  run("UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=9000,dispatch_started_at=2000 WHERE "
      "id='job-s-d2'");
  // Without this row s-f2 would look just like f1: dispatched, lapsed and unobserved. The row ties
  // the launch to a machine attempt, which takes it out of this reconciliation.
  run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
      "prompt_sha256,phase,created_at,updated_at) SELECT 's-d2','job-s-d2','s','s-f2','g1','c',payload_json,?1,"
      "'preparing',1,1 FROM supervisor_jobs WHERE id='job-s-d2'",
      std::string(64, '0'));

  // Four of the five lapsed leases are settled, in both runs; the machine's launch is not counted.
  EXPECT_EQ(outcome(reconcile_launch_leases(*db, 20, 20000)), "4");
  EXPECT_EQ(job(0), Rows{"complete|-|-|1000|-"});
  // The branch keeps its waiting status and version 0. Only the job is closed, unlike a completion
  // by the owner, which raises the version.
  EXPECT_EQ(fork(0), Rows{"waiting|-|0"});
  // The dispatch had begun, so the agent may or may not have been started. The job is failed and
  // not queued again, because a second launch could run beside the first.
  EXPECT_EQ(job(1), Rows{"failed|-|-|1000|launch delivery uncertain after lease expiry"});
  EXPECT_EQ(rows(*db, "SELECT status,ended_at,last_observed_at FROM ensemble_forks WHERE id='f1'"),
            Rows{"lost|20000|20000"});
  // Nothing was dispatched here, so trying again cannot start the branch twice. The job is
  // available at once, at the time of the pass, without a delay.
  EXPECT_EQ(rows(*db, kJob + "'job-s-d0'"), Rows{"pending|-|-|20000|launch lease expired before dispatch"});
  // The branch was done before the pass, so the job is closed as stale and the branch keeps its
  // result.
  EXPECT_EQ(rows(*db, kJob + "'job-s-d1'"), Rows{"failed|-|-|1000|stale launch identity after lease expiry"});
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id='s-f1'"), Rows{"done"});
  EXPECT_EQ(rows(*db, kJob + "'job-s-d2'"), Rows{"leased|o|9000|1000|-"});
  // Just two events come out of four settled jobs: neither the requeued launch nor the stale one
  // is reported.
  EXPECT_EQ(events(), (Rows{R"(f0|branch_dispatch_acknowledged|{"job_id":"job-d0","recovered_from_watcher":true})",
                            R"(f1|branch_dispatch_uncertain|{"job_id":"job-d1","reason":"lease_expired"})"}));
  // The lost branch f1 is the one that ended in this pass, so its run alone is woken, at 20000 +
  // 350.
  EXPECT_EQ(rows(*db, "SELECT run_id,available_at FROM supervisor_jobs WHERE kind='wake_parent'"), Rows{"r|20350"});
  // A second pass finds nothing to do: settled jobs have no lease any more, and the machine's
  // lease, though still lapsed, stays out of it.
  EXPECT_EQ(outcome(reconcile_launch_leases(*db, 20, 20000)), "0");
}

TEST_F(LaunchJobs, ReconciliationFailsExhaustedAndLimitsItsBatch) {
  lease(0, 3, 9000);
  lease(1, 1, 9500);
  // Both leases have lapsed by 20000, but the limit of 1 lets the pass settle just the one that
  // ended at 9000; the one that ended at 9500 stays leased for a later pass.
  EXPECT_EQ(outcome(reconcile_launch_leases(*db, 1, 20000)), "1");
  // Undispatched like s-f0 above, which went back to pending with 2 attempts; with 3 the launch is
  // out of tries and takes its branch down with it.
  EXPECT_EQ(job(0), Rows{"failed|-|-|1000|launch infrastructure retries exhausted"});
  EXPECT_EQ(fork(0), Rows{"failed|20000|1"});
  EXPECT_EQ(job(1), Rows{"leased|o|9500|1000|-"});
}

TEST_F(LaunchJobs, TerminalCompletion) {
  lease(0);
  run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
      "prompt_sha256,phase,created_at,updated_at) SELECT 'd0','job-d0','r','f0','g1','c',payload_json,?1,"
      "'preparing',1,1 FROM supervisor_jobs WHERE id='job-d0'",
      std::string(64, '0'));
  // The job has no dispatch mark yet either, so this error also shows that the machine attempt is
  // checked before the durable start.
  EXPECT_EQ(outcome(complete_terminal_launch_job(*db, "job-d0", "o", 5000)),
            "integrity: machine dispatch: machine launch cannot use the terminal dispatch path");
  exec(*db, "DELETE FROM machine_attempts");
  EXPECT_EQ(outcome(complete_terminal_launch_job(*db, "job-d0", "o", 5000)),
            "schema: launch dispatch was not durably started");
  // The worktree alone does not prove a start: the answer stays the same until the dispatch mark
  // is set as well.
  materialized(0);
  EXPECT_EQ(outcome(complete_terminal_launch_job(*db, "job-d0", "o", 5000)),
            "schema: launch dispatch was not durably started");
  dispatched(0);
  // From here job-d0 meets all conditions, so the refusal is due to the owner alone.
  EXPECT_EQ(outcome(complete_terminal_launch_job(*db, "job-d0", "p", 5000)),
            "schema: launch job lease owner mismatch");
  EXPECT_EQ(outcome(complete_terminal_launch_job(*db, "job-d1", "o", 5000)),
            "schema: launch job is pending, expected leased");
  EXPECT_EQ(outcome(complete_terminal_launch_job(*db, "job-x", "o", 5000)), "schema: launch job not found");
  EXPECT_TRUE(events().empty());

  // "false" means that this call completed the launch, "true" further down that it was complete
  // already.
  EXPECT_EQ(outcome(complete_terminal_launch_job(*db, "job-d0", "o", 5000)), "false");
  EXPECT_EQ(job(0), Rows{"complete|-|-|1000|-"});
  EXPECT_EQ(fork(0), Rows{"running|-|1"});
  EXPECT_EQ(events(), Rows{R"(f0|branch_dispatch_acknowledged|{"job_id":"job-d0"})"});
  // Repeating the completion is harmless even though the lease was cleared by the first call: no
  // second event, and the version is not raised again.
  EXPECT_EQ(outcome(complete_terminal_launch_job(*db, "job-d0", "o", 6000)), "true");
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(fork(0), Rows{"running|-|1"});
}

// A cloud branch has no watcher until its burst reports: its launch's
// completion is its first observation, once.
TEST_F(LaunchJobs, CloudCompletionMarksTheBranchObserved) {
  const std::string observed = "SELECT COALESCE(last_observed_at,'-') FROM ensemble_forks WHERE id=";
  lease(0);
  // f1 gets a lease and a worktree but no dispatch mark, so it can show that a refused completion
  // records no observation.
  lease(1);
  materialized(0);
  materialized(1);
  dispatched(0);
  EXPECT_EQ(outcome(complete_cloud_launch_job(*db, "job-d1", "o", 5000)),
            "schema: launch dispatch was not durably started");
  EXPECT_EQ(rows(*db, observed + "'f1'"), Rows{"-"});

  EXPECT_EQ(outcome(complete_cloud_launch_job(*db, "job-d0", "o", 5000)), "false");
  EXPECT_EQ(job(0), Rows{"complete|-|-|1000|-"});
  EXPECT_EQ(fork(0), Rows{"running|-|1"});
  // The observation time is the time of the completion, 5000. The repeat at 6000 must not move it,
  // or the branch would look more recently seen than it was.
  EXPECT_EQ(rows(*db, observed + "'f0'"), Rows{"5000"});
  EXPECT_EQ(events(), Rows{R"(f0|branch_dispatch_acknowledged|{"job_id":"job-d0"})"});
  EXPECT_EQ(outcome(complete_cloud_launch_job(*db, "job-d0", "o", 6000)), "true");
  EXPECT_EQ(rows(*db, observed + "'f0'"), Rows{"5000"});
  EXPECT_EQ(events().size(), 1u);
}

// The completion of a launch through this host's tmux terminal records the
// session's incarnation and creation time on the branch, or nothing at all.
TEST_F(LaunchJobs, TerminalCompletionRecordsTheBranchsTmuxSession) {
  lease(0);
  materialized(0);
  dispatched(0);
  const std::string incarnation = "0f4c2a1e-8b9d-4e3f-a2b1-c0d9e8f7a6b5";
  // Reads both columns as one value, so "-|-" means that neither was written.
  const auto identity = [&] {
    return rows(*db, "SELECT COALESCE(tmux_incarnation,'-')||'|'||COALESCE(pty_creation_started_at,'-') FROM "
                     "ensemble_forks WHERE id='f0'");
  };
  // "t1" is not the tile of f0, which is "t0". All else about the call is valid, so the tile alone
  // causes the refusal.
  EXPECT_EQ(outcome(complete_terminal_launch_job(*db, "job-d0", "o", TerminalLaunchIdentity{"t1", incarnation, 4500},
                                                 5000)),
            "integrity: launch terminal is not the branch's tile");
  // The refusal comes before any write sticks: the job keeps its lease, so the right terminal can
  // still complete it.
  EXPECT_EQ(job(0), Rows{"leased|o|10000|1000|-"});
  EXPECT_EQ(identity(), Rows{"-|-"});
  EXPECT_TRUE(events().empty());

  EXPECT_EQ(outcome(complete_terminal_launch_job(*db, "job-d0", "o", TerminalLaunchIdentity{"t0", incarnation, 4500},
                                                 5000)),
            "false");
  EXPECT_EQ(job(0), Rows{"complete|-|-|1000|-"});
  EXPECT_EQ(identity(), Rows{incarnation + "|4500"});
  // Completed again (the front end asking twice): the record stays.
  EXPECT_EQ(outcome(complete_terminal_launch_job(
                *db, "job-d0", "o", TerminalLaunchIdentity{"t0", "11111111-2222-4333-8444-555555555555", 5900}, 6000)),
            "true");
  // The repeat came with another incarnation and a later creation time, and neither replaced what
  // the first completion stored.
  EXPECT_EQ(identity(), Rows{incarnation + "|4500"});
}

TEST_F(LaunchJobs, TerminalCompletionFoldsInTheSteersItsLaunchCarried) {
  lease(0);
  materialized(0);
  // An accepted steer for f0 and its follow-up job for the launch's dispatch.
  auto steer = [&](const std::string& request) {
    // Takes the next free seq of the run, so the order of the calls is the order of the
    // directions. The event has no fork of its own; the target f0 stands inside the direction.
    run("INSERT INTO supervisor_events(run_id,fork_id,seq,kind,payload_json,occurred_at) SELECT 'r',NULL,"
        "MAX(seq)+1,'user_command_accepted',json_object('request_id',?1,'direction',json_object('operation','steer',"
        "'instruction','do '||?1,'fork_id','f0')),1 FROM supervisor_events WHERE run_id='r'",
        request);
    // The job id is built from the request, "control-user-r-q1-0" for q1, and its payload names
    // dispatch d0, the dispatch of the launch that is completed below.
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,created_at,updated_at) VALUES('control-user-r-'||?1||'-0','r','f0','branch_followup',"
        "'k-'||?1,'{\"dispatch_id\":\"d0\"}','pending',0,1,1,1)",
        request);
  };
  steer("q1");
  steer("q2");
  {
    auto locked = db->lock_connection();
    // Freezing has to come before the dispatch mark, since a started launch takes in no new
    // directions unless forced, and `false` does not force it.
    auto ok = run_in_transaction(locked.db(), TransactionKind::Immediate,
                                 [&] { return freeze_launch_requirements(locked.db(), "job-d0", 1800, false); });
    ASSERT_TRUE(ok) << ok.error().display();
  }
  // Accepted after the launch froze its requirements: not carried.
  steer("q3");
  dispatched(0);
  // Read as text, to be spliced unquoted into the expected JSON, where it is a number.
  const auto through = rows(*db, "SELECT through_seq FROM supervisor_launch_requirements").at(0);
  EXPECT_EQ(outcome(complete_terminal_launch_job(*db, "job-d0", "o", 5000)), "false");
  // q1 and q2 were part of the launch prompt, so their follow-ups are closed without being sent
  // again. q3 came after the freeze and still has to be delivered.
  EXPECT_EQ(rows(*db, "SELECT id,status FROM supervisor_jobs WHERE kind='branch_followup' ORDER BY id"),
            (Rows{"control-user-r-q1-0|complete", "control-user-r-q2-0|complete", "control-user-r-q3-0|pending"}));
  // Both events carry the same requirements_seq: it is the point up to which the launch was
  // frozen, not the seq of the single steer.
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_events WHERE kind='branch_followup_included_in_launch' "
                      "ORDER BY seq"),
            (Rows{R"({"job_id":"control-user-r-q1-0","launch_job_id":"job-d0","request_id":"q1","requirements_seq":)" +
                      through + "}",
                  R"({"job_id":"control-user-r-q2-0","launch_job_id":"job-d0","request_id":"q2","requirements_seq":)" +
                      through + "}"}));
}

// ------------------------------------------------------------------ crash

void end_process() { ::_exit(42); }

// The other process of the test below (disabled, so that only that test
// runs it): retries the launch and ends once the job row is written.
TEST(LaunchJobsCrash, DISABLED_EndsInsideTheRetry) {
  // The path comes by environment variable, so a run that includes disabled tests but lacks it
  // skips this one.
  const char* path = std::getenv("VORLITH_TEST_LAUNCH_JOBS_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = SessionDb::open(path);
  // The exit code tells the parent what happened: 1 if the database did not open, 2 if the retry
  // returned without reaching the seam, 42 if the process ended inside it.
  if (!db) ::_exit(1);
  // _exit runs no destructors, so nothing rolls the open transaction back in an orderly way. That
  // is left to SQLite when the file is next opened.
  set_launch_retry_seam_for_tests(&end_process);
  (void)retry_launch_job(*db, "job-d0", "o", 1000, "flaky", 5000);
  ::_exit(2);
}

TEST_F(LaunchJobs, ACrashInsideTheRetryLeavesTheLaunchLeased) {
  lease(0);
  // Compares whole rows, so a change to any column of any job would be noticed.
  const auto before = rows(*db, "SELECT * FROM supervisor_jobs ORDER BY id");
  // Closes this process's connection before the child opens the same file; open() below gets a
  // fresh one, which sees what a restart would see.
  db.reset();
  auto child = vorlith_testkit::run_self("LaunchJobsCrash.DISABLED_EndsInsideTheRetry",
                                         {std::string("VORLITH_TEST_LAUNCH_JOBS_DB=") + path().string()});
  ASSERT_EQ(child.wait(), 42);
  open();
  EXPECT_EQ(rows(*db, "SELECT * FROM supervisor_jobs ORDER BY id"), before);
  EXPECT_TRUE(events().empty());
  // The lease survived the crash, so the same owner can repeat the retry and this time it goes
  // through.
  EXPECT_EQ(retry(0, 5000, "flaky"), "false");
}

}  // namespace
