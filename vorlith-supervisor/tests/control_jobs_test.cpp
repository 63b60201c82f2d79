// vorlith-tests: one thread
// Control jobs through the terminal delivery path on a real session
// database file: the claim's sweep of lapsed leases, the dispatch mark,
// completion, and the refusal of controls that belong to native dispatches.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/claims/control_jobs.hpp"
#include "vorlith_supervisor/launch/branch_retry.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using Rows = std::vector<std::string>;

// Writes a claim as its job ids, each with its attempt count after the lease, as in [fu:2];
// nothing leased gives [], and a refusal gives the error text.
std::string claimed(const DbResult<std::vector<SupervisorJob>>& result) {
  if (!result) return result.error().display();
  std::string out;
  for (const auto& job : *result) out += (out.empty() ? "" : " ") + job.id + ":" + std::to_string(job.attempts);
  return "[" + out + "]";
}

// The text stops at id= because job() appends the quoted id. A row reads status, attempts, owner,
// lease end, available_at, dispatch mark, error: leased|1|o|1500|1000|1400|- is a first lease to o
// until 1500, dispatched at 1400, without an error.
const std::string kJob =
    "SELECT status,attempts,COALESCE(lease_owner,'-'),COALESCE(lease_until,'-'),available_at,"
    "COALESCE(dispatch_started_at,'-'),COALESCE(error_text,'-') FROM supervisor_jobs WHERE id=";
// Leaves out the two kinds that setting up the run leaves behind, so a test that expects no events
// can check for an empty list.
const std::string kEvents =
    "SELECT COALESCE(fork_id,'-'),kind,payload_json FROM supervisor_events WHERE kind NOT IN "
    "('run_created','branch_dispatch_requested') ORDER BY seq";
const std::string kWakes = "SELECT available_at FROM supervisor_jobs WHERE kind='wake_parent' ORDER BY id";

// Built through the same type and serialize() that begin() answers with, so a test can compare the
// whole returned payload as a string.
std::string followup_payload(const std::string& fork, std::int64_t attempt, const std::string& dispatch,
                             const std::string& tile) {
  ControlBranchFollowup followup;
  followup.run_id = "r";
  followup.fork_id = fork;
  followup.attempt = attempt;
  followup.dispatch_id = dispatch;
  followup.tile_id = tile;
  followup.agent_type = "codex";
  followup.instruction = "look again";
  return SupervisorControlPayload{followup}.serialize();
}

class ControlJobs : public SessionDbTest {
 protected:
  ControlJobs() : SessionDbTest("vorlith-control-jobs") {}

  // Run "r" with two branches whose launches reached their terminals.
  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
    auto created = create_supervised_run(*db, supervised_run_request("r", 2), 1000);
    ASSERT_TRUE(created) << created.error().display();
    // A follow-up can be neither claimed nor begun while its branch's launch is still leased, so
    // both launches are marked complete here.
    exec(*db, "UPDATE supervisor_jobs SET status='complete',dispatch_started_at=1500 WHERE kind='launch_branch'");
  }

  // A control job of fork k of `kind` with `payload`.
  void control(const std::string& id, const std::string& kind, const std::string& payload,
               std::optional<std::string> fork = "f0") {
    // The idempotency key comes from the id, so one branch can have several controls queued at a
    // time. A fork of nullopt is stored as NULL, which ties the row to the run alone.
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
        "created_at,updated_at) VALUES(?1,'r',?4,?2,'key:'||?1,?3,'pending',1000,1000,1000)",
        id, kind, payload, fork);
  }
  void followup(const std::string& id = "fu", std::optional<std::string> fork = "f0") {
    control(id, "branch_followup", followup_payload("f0", 1, "d0", "t0"), fork);
  }
  void cancel(const std::string& id = "cx") {
    control(id, "cancel_branch", SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize());
  }
  // Leased to "o" until `until`, dispatched at `dispatched` when given.
  void leased(const std::string& id, std::int64_t until, std::optional<std::int64_t> dispatched = std::nullopt) {
    // Takes a lease without the claim's sweep or checks, so it can be given any end. It counts an
    // attempt as a claim does, and leaving out dispatched clears an earlier mark.
    run("UPDATE supervisor_jobs SET status='leased',attempts=attempts+1,lease_owner='o',lease_until=?2,"
        "dispatch_started_at=?3 WHERE id=?1",
        id, until, dispatched);
  }
  // A native dispatch of fork k (its own dispatch id).
  void machine_attempt(const std::string& dispatch, const std::string& fork, const std::string& launch) {
    run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
        "prompt_sha256,phase,created_at,updated_at) VALUES(?1,?3,'r',?2,'h','c','{}',?4,'preparing',1,1)",
        dispatch, fork, launch, std::string(64, 'a'));
  }

  Rows job(const std::string& id) { return rows(*db, kJob + "'" + id + "'"); }
  // For a control kind, a claim first sweeps the lapsed leases of that kind and then leases what
  // is due, here as o for 60,000 ms.
  std::string claim(const std::string& kind, std::int64_t now, std::uint64_t limit = 5) {
    return claimed(claim_control_jobs(*db, kind, "o", limit, 60000, now));
  }
  std::string begin(const std::string& id, std::int64_t now, const std::string& owner = "o") {
    auto begun = begin_control_dispatch(*db, id, owner, now);
    if (!begun) return begun.error().display();
    return begun->serialize();
  }
  std::string complete(const std::string& id, const std::string& kind, std::int64_t now,
                       const std::string& owner = "o") {
    auto done = complete_control_job(*db, id, owner, kind, now);
    return done ? "ok" : done.error().display();
  }
};

TEST_F(ControlJobs, OnlyControlKindsAreClaimedOrCompletedHere) {
  followup();
  leased("fu", 1500, 1400);
  // fu lapsed at 1500 after its dispatch, so a sweep at 2000 would have failed it. The unchanged
  // row shows that the kind is refused before anything is swept.
  EXPECT_EQ(claim("launch_branch", 2000), "schema: invalid control job kind");
  EXPECT_EQ(complete("fu", "launch_branch", 1000), "schema: invalid control completion kind");
  EXPECT_EQ(job("fu"), Rows{"leased|1|o|1500|1000|1400|-"});
  EXPECT_TRUE(rows(*db, kEvents).empty());
}

TEST_F(ControlJobs, TheSweepPutsBackWhatNeverReachedTheBranch) {
  followup("fu");
  followup("fu-live");
  cancel("cx");
  // The three leases sit around the claim at 2000: one ends exactly then and counts as lapsed, one
  // ends a millisecond later and is live, and one has lapsed but is of another kind.
  leased("fu", 2000);
  leased("fu-live", 2001);
  leased("cx", 1999);
  // The claim then refuses its limit; the sweep stays committed.
  EXPECT_EQ(claim("branch_followup", 2000, 0), "schema: invalid job kind, limit, or lease duration");
  EXPECT_EQ(job("fu"), Rows{"pending|1|-|-|2000|-|control lease expired before dispatch"});
  EXPECT_EQ(job("fu-live"), Rows{"leased|1|o|2001|1000|-|-"});
  // Only the kind claimed is swept.
  EXPECT_EQ(job("cx"), Rows{"leased|1|o|1999|1000|-|-"});
  EXPECT_TRUE(rows(*db, kEvents).empty());
  // Due at once: the next claim leases it again.
  EXPECT_EQ(claim("branch_followup", 2000), "[fu:2]");
}

TEST_F(ControlJobs, ALostDispatchedFollowupIsUncertainAndWakesTheParent) {
  followup("fu");
  followup("fu-run", std::nullopt);
  leased("fu", 2000, 1800);
  leased("fu-run", 1000, 900);
  EXPECT_EQ(claim("branch_followup", 2000), "[]");
  EXPECT_EQ(job("fu"), Rows{"failed|1|-|-|2000|1800|control delivery uncertain"});
  EXPECT_EQ(job("fu-run"), Rows{"failed|1|-|-|2000|900|control delivery uncertain"});
  auto events = rows(*db, kEvents);
  // Sorted so that the comparison does not depend on which of the two jobs the sweep took first.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (Rows{R"(-|branch_followup_delivery_uncertain|{"job_id":"fu-run","reason":"lease_expired"})",
                          R"(f0|branch_followup_delivery_uncertain|{"job_id":"fu","reason":"lease_expired"})"}));
  // Two lost follow-ups of one run share a single wake, due at 2000 + 350.
  EXPECT_EQ(rows(*db, kWakes), Rows{"2350"});
  // Failed for good: a later claim neither sweeps nor reports it again.
  EXPECT_EQ(claim("branch_followup", 9000), "[]");
  EXPECT_EQ(rows(*db, kEvents).size(), 2u);
}

TEST_F(ControlJobs, ALostCancellationIsAlwaysSafeToRetry) {
  cancel("cx");
  leased("cx", 2000, 1800);
  // A limit of 21 is refused after the sweep, as 0 is for follow-ups, which leaves the swept row
  // to be looked at before it is leased again.
  EXPECT_EQ(claim("cancel_branch", 2000, 21), "schema: invalid job kind, limit, or lease duration");
  // Unlike a follow-up, a dispatched cancellation goes back to pending with its dispatch mark
  // cleared: a stop can be repeated without changing its effect, while an instruction delivered
  // twice could be acted on twice.
  EXPECT_EQ(job("cx"), Rows{"pending|1|-|-|2000|-|cancel confirmation lease expired; safe to retry"});
  leased("cx", 2000, 1800);
  EXPECT_EQ(claim("cancel_branch", 2000), "[cx:3]");
  // Two leases by hand and one by this claim make 3 attempts, and the new lease runs to 2000 +
  // 60,000 = 62,000.
  EXPECT_EQ(job("cx"), Rows{"leased|3|o|62000|2000|-|-"});
  EXPECT_TRUE(rows(*db, kEvents).empty());
}

TEST_F(ControlJobs, NativeDispatchesKeepTheirControls) {
  // A machine control in flight for the follow-up: the sweep leaves it.
  followup("fu");
  leased("fu", 1000, 900);
  machine_attempt("dm", "f1", "job-d1");
  run("INSERT INTO machine_controls(id,job_id,dispatch_id,host_generation,thread_id,expected_turn_id,kind,state,"
      "payload_json,created_at,updated_at) VALUES('mc','fu','dm','h','th','tu','steer','sent','{}',1,1)");
  // A lapsed lease with a dispatch mark would otherwise end as uncertain. The machine_controls row
  // that names job fu is what holds the sweep off.
  EXPECT_EQ(claim("branch_followup", 2000), "[]");
  EXPECT_EQ(job("fu"), Rows{"leased|1|o|1000|1000|900|-"});
  EXPECT_TRUE(rows(*db, kEvents).empty());

  // A cancellation of a native dispatch is never claimed, begun or
  // completed here.
  control("cm", "cancel_branch", SupervisorControlPayload::cancel("r", "f1", 1, "dm", "t1").serialize(), "f1");
  EXPECT_EQ(claim("cancel_branch", 2000), "[]");
  EXPECT_EQ(job("cm"), Rows{"pending|0|-|-|1000|-|-"});
  // The claim does not hand this job out, so it is leased by hand to show that begin and complete
  // refuse it themselves. The second lease below adds a dispatch mark, so that complete is not
  // refused for lack of one.
  leased("cm", 9000);
  const std::string machine = "integrity: machine dispatch: machine control cannot use the terminal delivery path";
  EXPECT_EQ(begin("cm", 2000), machine);
  leased("cm", 9000, 2000);
  EXPECT_EQ(complete("cm", "cancel_branch", 2000), machine);
  EXPECT_EQ(job("cm"), Rows{"leased|2|o|9000|1000|2000|-"});
}

TEST_F(ControlJobs, BeginMarksTheDispatchOnce) {
  followup("fu");
  leased("fu", 3000);
  const std::string refused = "schema: control lease expired or dispatch already began";
  // A lease at its end, a wrong owner and an unknown id all give one message, and none of them
  // sets the mark: the right call afterwards still succeeds.
  EXPECT_EQ(begin("fu", 3000), refused);
  EXPECT_EQ(begin("fu", 2000, "other"), refused);
  EXPECT_EQ(begin("missing", 2000), refused);
  EXPECT_EQ(begin("fu", 2000), followup_payload("f0", 1, "d0", "t0"));
  EXPECT_EQ(job("fu"), Rows{"leased|1|o|3000|1000|2000|-"});
  // Owner and lease still hold at 2100; the mark set at 2000 alone causes this refusal, which
  // keeps one instruction from being delivered twice.
  EXPECT_EQ(begin("fu", 2100), refused);
  // A job of another kind is no control.
  exec(*db, "UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=9000,dispatch_started_at=NULL "
            "WHERE id='job-d1'");
  // Lease and owner are right and the mark is clear, so the job's kind is what gets it refused.
  EXPECT_EQ(begin("job-d1", 2000), refused);
}

TEST_F(ControlJobs, AFollowupWaitsForTheLaunchAcknowledgement) {
  followup("fu");
  leased("fu", 3000);
  exec(*db, "UPDATE supervisor_jobs SET status='leased' WHERE id='job-d0'");
  EXPECT_EQ(begin("fu", 2000), "schema: followup must wait for the initial launch acknowledgement");
  // This refusal is temporary: the job keeps its lease and gets neither a dispatch mark nor an
  // error, unlike a stale payload, which fails the job.
  EXPECT_EQ(job("fu"), Rows{"leased|1|o|3000|1000|-|-"});
  // Nor is it claimed meanwhile.
  followup("fu2");
  EXPECT_EQ(claim("branch_followup", 2000), "[]");
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE id='job-d0'");
  EXPECT_EQ(claim("branch_followup", 2000), "[fu2:1]");
}

TEST_F(ControlJobs, AStalePayloadFailsTheJobDurably) {
  const std::string stale = "schema: control payload is malformed or stale";
  // The branch moved to its next attempt after the stop was queued.
  cancel("cx");
  leased("cx", 3000);
  exec(*db, "UPDATE ensemble_forks SET attempt=2 WHERE id='f0'");
  EXPECT_EQ(begin("cx", 2000), stale);
  // Begin returns an error, yet the failure is committed: the lease is gone and the row stays
  // failed, so the stop meant for attempt 1 cannot reach attempt 2.
  EXPECT_EQ(job("cx"), Rows{"failed|1|-|-|1000|-|malformed or stale control payload"});
  // A payload that does not read.
  control("bad", "cancel_branch", R"({"kind":"cancel_branch"})");
  leased("bad", 3000);
  EXPECT_EQ(begin("bad", 2000), stale);
  EXPECT_EQ(job("bad"), Rows{"failed|1|-|-|1000|-|malformed or stale control payload"});
  // A follow-up of a run no longer running.
  followup("fu");
  leased("fu", 3000);
  exec(*db, "UPDATE ensemble_runs SET status='cancelled'");
  EXPECT_EQ(begin("fu", 2000), stale);
  EXPECT_EQ(job("fu"), Rows{"failed|1|-|-|1000|-|malformed or stale control payload"});
}

TEST_F(ControlJobs, ADeliveredFollowupCompletes) {
  followup("fu");
  leased("fu", 3000);
  // The lease is good but nothing has begun, and a job without a dispatch mark cannot be
  // completed.
  EXPECT_EQ(complete("fu", "branch_followup", 2000), "schema: control job lease or dispatch mismatch");
  ASSERT_EQ(begin("fu", 2000), followup_payload("f0", 1, "d0", "t0"));
  EXPECT_EQ(complete("fu", "branch_followup", 2100, "other"), "schema: control job lease or dispatch mismatch");
  EXPECT_EQ(complete("fu", "cancel_branch", 2100), "schema: control job lease or dispatch mismatch");
  // 3000 is the lease's end and already too late. The sweep uses the same boundary, so there is no
  // moment at which both a completion and the sweep could take the job.
  EXPECT_EQ(complete("fu", "branch_followup", 3000), "schema: control job lease or dispatch mismatch");
  EXPECT_EQ(complete("fu", "branch_followup", 2100), "ok");
  EXPECT_EQ(job("fu"), Rows{"complete|1|-|-|1000|2000|-"});
  EXPECT_EQ(complete("fu", "branch_followup", 2200), "schema: control job lease or dispatch mismatch");
}

TEST_F(ControlJobs, AFollowupWhoseRunEndedAfterItsDispatchEndsUncertain) {
  followup("fu");
  leased("fu", 3000);
  ASSERT_EQ(begin("fu", 2000), followup_payload("f0", 1, "d0", "t0"));
  exec(*db, "UPDATE ensemble_runs SET status='cancelled'");
  // The refusal changes nothing in the row. The job stays leased until its end, and the sweep of
  // the claim at 3000 is what fails it and tells the parent.
  EXPECT_EQ(complete("fu", "branch_followup", 2100), "integrity: control payload changed before completion");
  EXPECT_EQ(job("fu"), Rows{"leased|1|o|3000|1000|2000|-"});
  run("UPDATE supervisor_jobs SET payload_json='{' WHERE id='fu'");
  EXPECT_EQ(complete("fu", "branch_followup", 2100), "integrity: invalid canonical control payload");
  // The payload is unreadable by now, so the sweep has to manage without it; the event still names
  // the job and its fork.
  EXPECT_EQ(claim("branch_followup", 3000), "[]");
  EXPECT_EQ(job("fu"), Rows{"failed|1|-|-|3000|2000|control delivery uncertain"});
  EXPECT_EQ(rows(*db, kEvents),
            Rows{R"(f0|branch_followup_delivery_uncertain|{"job_id":"fu","reason":"lease_expired"})"});
  EXPECT_EQ(rows(*db, kWakes), Rows{"3350"});
}

class ControlRetry : public ControlJobs {
 protected:
  // f0 failed after its dispatch; the parent asked for another attempt,
  // which queued the stop "retry-cancel-w-0" carrying its plan.
  void SetUp() override {
    ControlJobs::SetUp();
    // Attempt 1 gets a worktree and a started terminal, which leaves something for a confirmed
    // stop to retire.
    exec(*db, "UPDATE ensemble_forks SET status='failed',cwd='/wt/f0',git_common_dir='/src/.git',"
              "worktree_materialized_at=1500,pty_creation_started_at=1500 WHERE id='f0'");
    auto locked = db->lock_connection();
    sqlite3* c = locked.db();
    auto ok = run_in_transaction(c, TransactionKind::Immediate,
                                 [&] { return apply_retry_action(c, "w", "r", 0, "f0", "again", false, 1800); });
    ASSERT_TRUE(ok) << ok.error().display();
  }
  void dispatch_stop() {
    leased("retry-cancel-w-0", 9000);
    auto begun = begin("retry-cancel-w-0", 2000);
    // Only the start is compared, since this payload also carries the plan of the next attempt.
    ASSERT_TRUE(begun.starts_with(R"({"kind":"cancel_branch")")) << begun;
  }
};

TEST_F(ControlRetry, AConfirmedStopRetiresTheWorktreeAndStartsTheNextAttempt) {
  dispatch_stop();
  EXPECT_EQ(complete("retry-cancel-w-0", "cancel_branch", 2100), "ok");
  EXPECT_EQ(job("retry-cancel-w-0"), Rows{"complete|1|-|-|1800|2000|-"});
  // The ids carry the attempt they concern: retire-r-f0-1 is for the worktree of attempt 1, while
  // job-retry-f0-2 launches attempt 2 under the new dispatch retry-f0-2.
  EXPECT_EQ(rows(*db, "SELECT id,status FROM supervisor_jobs WHERE kind IN ('retire_worktree','launch_branch') AND "
                      "fork_id='f0' ORDER BY id"),
            (Rows{"job-d0|complete", "job-retry-f0-2|pending", "retire-r-f0-1|pending"}));
  EXPECT_EQ(rows(*db, "SELECT status,attempt,dispatch_id FROM ensemble_forks WHERE id='f0'"),
            Rows{"running|2|retry-f0-2"});
  EXPECT_TRUE(rows(*db, "SELECT 1 FROM supervisor_events WHERE kind='branch_retry_abandoned'").empty());
}

TEST_F(ControlRetry, AStopWhoseRetryCannotStartRecordsTheAbandonment) {
  dispatch_stop();
  // The branch was cancelled meanwhile: the stop still stands, the retry
  // does not.
  exec(*db, "UPDATE ensemble_forks SET status='cancelled' WHERE id='f0'");
  // Completion succeeds although the retry is dropped, because the stop itself was delivered. The
  // event is what tells of the lost retry, and the worktree of attempt 1 is still queued for
  // retirement.
  EXPECT_EQ(complete("retry-cancel-w-0", "cancel_branch", 2100), "ok");
  EXPECT_EQ(rows(*db, "SELECT fork_id,payload_json,occurred_at FROM supervisor_events WHERE "
                      "kind='branch_retry_abandoned'"),
            Rows{"f0|{}|2100"});
  EXPECT_EQ(rows(*db, "SELECT status,attempt FROM ensemble_forks WHERE id='f0'"), Rows{"cancelled|1"});
  EXPECT_EQ(rows(*db, "SELECT status FROM supervisor_jobs WHERE id='retire-r-f0-1'"), Rows{"pending"});
}

TEST_F(ControlRetry, AValidatingBranchKeepsItsWorktree) {
  dispatch_stop();
  // A failed branch would have its worktree retired by this completion; once it is validating the
  // worktree is still needed, so no retirement is queued.
  exec(*db, "UPDATE ensemble_forks SET status='validating' WHERE id='f0'");
  EXPECT_EQ(complete("retry-cancel-w-0", "cancel_branch", 2100), "ok");
  EXPECT_TRUE(rows(*db, "SELECT 1 FROM supervisor_jobs WHERE kind='retire_worktree'").empty());
  {
    auto locked = db->lock_connection();
    auto status = fork_status(locked.db(), "r", "f0");
    EXPECT_EQ(status ? *status : status.error().display(), "validating");
    auto missing = fork_status(locked.db(), "r", "nope");
    EXPECT_EQ(missing ? *missing : missing.error().display(), "sqlite: Query returned no rows");
  }
}

}  // namespace
