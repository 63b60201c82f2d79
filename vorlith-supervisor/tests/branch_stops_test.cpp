// How the store stops branches and ends runs, on a real session database
// file: a wake action's cancellation, termination jobs, completion with a
// winner, the partial settlement, and worktree retirement jobs. Each inner
// operation runs inside the test's own BEGIN IMMEDIATE, as its callers run
// it.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"
#include "vorlith_testkit/joined_flow_stage.hpp"
#include "writes.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using Rows = std::vector<std::string>;

// The tests compare whole rows, written as columns joined by bars: f0|validating|0 is a fork's id,
// status and winner flag. The ORDER BY matters because the expected lists are compared in order.
const std::string kForks = "SELECT id,status,winner FROM ensemble_forks WHERE run_id='r' ORDER BY id";
// Ordering by id as text puts control-w-0 before fu and fu before job-d0, whatever the order of
// insertion. An added, failed or missing job of run r therefore shows up in a comparison of the
// whole list.
const std::string kJobs =
    "SELECT id,status,COALESCE(error_text,'') FROM supervisor_jobs WHERE run_id='r' ORDER BY id";
// This query has no run filter, unlike the others, so it returns the tombstones of every run in
// the test's database.
const std::string kTombstones =
    "SELECT tile_id,fork_id,attempt,dispatch_id,reason FROM supervised_tile_tombstones ORDER BY tile_id";
// Events other than those run creation writes.
const std::string kEvents =
    "SELECT seq,COALESCE(fork_id,''),kind,payload_json FROM supervisor_events WHERE run_id='r' AND kind NOT IN "
    "('run_created','branch_dispatch_requested','flow_graph_registered') ORDER BY seq";
const std::string kRun = "SELECT status,COALESCE(winner_fork_id,'') FROM ensemble_runs WHERE id='r'";

// Fixture that builds a run through the store, bends its rows with plain SQL into the state a case
// needs, and then calls one inner operation and compares the rows left behind.
class BranchStops : public SessionDbTest {
 protected:
  BranchStops() : SessionDbTest("vorlith-branch-stops") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
  }

  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, not the
  // calling test, which goes on and reports follow-on failures as well.
  void create(SupervisedRunRequest request) {
    auto created = create_supervised_run(*db, std::move(request), 1000);
    ASSERT_TRUE(created) << created.error().display();
  }
  void create(const std::string& run_id, std::size_t forks) { create(supervised_run_request(run_id, forks)); }
  // Author f0 and reviewer f1, the result stage, of the built-in preset.
  void create_flow() {
    create(flow_run_request(preset_contract(flow_contract::peer_review_preset_document())));
  }

  // Writes the row directly, without the store's own transitions, so no job or event follows. The
  // attempt is written too: leaving the argument out puts the fork back to attempt 1.
  void set(const std::string& fork, const std::string& status, std::int64_t attempt = 1) {
    run("UPDATE ensemble_forks SET status=?2,attempt=?3 WHERE run_id='r' AND id=?1", fork, status, attempt);
  }

  // The id serves as the idempotency key as well, so two calls need different ids. Every time is
  // 1, well before the 5000 that the operations under test are given as their time.
  void job(const std::string& id, const std::string& fork, const std::string& kind,
           const std::string& status = "pending") {
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
        "created_at,updated_at) VALUES(?1,'r',?2,?3,?1,'{}',?4,1,1,1)",
        id, fork, kind, status);
  }

  // Runs `body` inside BEGIN IMMEDIATE; "ok" or the error's text.
  std::string inner(const std::function<DbResult<void>(sqlite3*)>& body) {
    // The lock is held until the transaction has ended, and the body gets the raw connection. A
    // body should work through that connection and not go back to db for another lock.
    auto locked = db->lock_connection();
    sqlite3* connection = locked.db();
    auto ok = run_in_transaction(connection, TransactionKind::Immediate, [&] { return body(connection); });
    return ok ? "ok" : ok.error().display();
  }

  std::string cancel(const std::string& fork, const std::string& run_id = "r") {
    // The wake job w and the index 0 reappear in the job id control-w-0 and in the key
    // wake-action:w:0, so repeated calls stand for the same action. The text why becomes the
    // reason in the tombstone and the event.
    return inner([&](sqlite3* c) { return apply_cancel_action(c, "w", run_id, fork, 0, "why", 5000, false); });
  }
  std::string complete(const std::string& winner, const std::string& job_id = "w") {
    return inner([&](sqlite3* c) { return declare_run_complete(c, "r", winner, job_id, 5000); });
  }
  std::string settle(const std::string& run_id = "r") {
    return inner([&](sqlite3* c) { return settle_run_completion(c, run_id, 5000); });
  }

  // SQLite counts the rows inserted, updated or deleted on this connection since it was opened. An
  // equal count before and after a call therefore shows that it wrote nothing, not even the same
  // values over again, which comparing rows could not show.
  int total_changes() {
    auto locked = db->lock_connection();
    return sqlite3_total_changes(locked.db());
  }
};

std::string canonical_stop(const std::string& fork, std::int64_t attempt, const std::string& dispatch,
                           const std::string& tile, const std::string& run_id = "r") {
  // Expected payloads come from the same serializer the store's vocabulary offers, so the tests
  // pin which run, fork, attempt, dispatch and tile a stop names, not how the text is laid out.
  return SupervisorControlPayload::cancel(run_id, fork, attempt, dispatch, tile).serialize();
}

// ------------------------------------------------------------ cancellation

TEST_F(BranchStops, WakeCancelLeavesADoneForkAlone) {
  create("r", 2);
  set("f0", "done");
  // Taken after set, whose own update would otherwise count as a change.
  int before = total_changes();
  EXPECT_EQ(cancel("f0"), "ok");
  EXPECT_EQ(total_changes(), before);
  // A finished fork is accepted without effect, but a fork the run does not have is an error, so a
  // wrong id in a wake action does not pass for a completed stop.
  EXPECT_EQ(cancel("nope"), "schema: action fork does not belong to wake run");
}

TEST_F(BranchStops, ValidatingForkIsFencedAndStoppedButKeepsItsValidation) {
  create("r", 2);
  set("f0", "validating");
  job("fu", "f0", "branch_followup");
  // A validation already leased, to show beside the pending follow-up that cancelling fails the
  // fork's launch and follow-up but leaves its validation job running.
  job("validate-d0", "f0", "validate_branch", "leased");
  // Twice with the same wake job and index: the second adds nothing.
  EXPECT_EQ(cancel("f0"), "ok");
  EXPECT_EQ(cancel("f0"), "ok");
  // The fork itself stays validating: the stop goes to its terminal through the queued control
  // job, while the status is left for the validation to decide.
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|validating|0", "f1|running|0"}));
  EXPECT_EQ(rows(*db, kJobs), (Rows{"control-w-0|pending|", "fu|failed|cancelled by supervisor",
                                    "job-d0|failed|cancelled by supervisor", "job-d1|pending|",
                                    "validate-d0|leased|"}));
  EXPECT_EQ(rows(*db, kTombstones), Rows{"t0|f0|1|d0|why"});
  // The sequence is shared with the creation events that kEvents leaves out, so the first event
  // visible here is number 4. A single row after two cancels shows that the repeat logged nothing.
  EXPECT_EQ(rows(*db, kEvents),
            Rows{R"(4|f0|branch_cancel_requested|{"action_key":"wake-action:w:0","reason":"why"})"});
  EXPECT_EQ(rows(*db, "SELECT idempotency_key,payload_json FROM supervisor_jobs WHERE id='control-w-0'"),
            Rows{"wake-action:w:0|" + canonical_stop("f0", 1, "d0", "t0")});
  EXPECT_EQ(rows(*db, kRun), Rows{"running|"});
}

TEST_F(BranchStops, CancelledFlowStageCancelsOnlyItsPendingRebuild) {
  create_flow();
  set("f1", "cancelled");
  // The retry of the upstream f0 that the invalidation below refers to by its number, 50. Numbers
  // 50 and 51 lie clear of those run creation has used.
  run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',50,'f0',"
      "'branch_retry_requested','{\"dispatch_id\":\"d0\",\"context_version\":1,\"reason\":\"x\"}',1)");
  // Taken once before both cancels and compared at the end, so it covers the call that does
  // nothing as well as the one that records the cancelled rebuild.
  const Rows jobs = rows(*db, kJobs);

  // No invalidation of its dispatch: nothing to cancel.
  int before = total_changes();
  EXPECT_EQ(cancel("f1"), "ok");
  EXPECT_EQ(total_changes(), before);

  // Ties attempt 1 of f1 and its dispatch d1 to event 50 of f0, and names the rebuild job by the
  // id the store derives from run, fork and attempt. The dispatch has to match the fork's own,
  // since the cancel looks for an invalidation of that dispatch.
  Invalidation invalidation{1, "r", "f1", 1, "d1", "f0", 50, flow_rebuild_job_id("r", "f1", 1)};
  run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',51,'f1',"
      "'flow_stage_invalidated',?1,1)",
      vorlith_core::record::to_text(invalidation));
  // The same call as before now writes one event, numbered 52 after the highest, 51. It carries
  // the dispatch and the rebuild flag in place of an action key, and no stop is queued because the
  // stage was already cancelled.
  EXPECT_EQ(cancel("f1"), "ok");
  EXPECT_EQ(rows(*db, kEvents),
            (Rows{R"(50|f0|branch_retry_requested|{"dispatch_id":"d0","context_version":1,"reason":"x"})",
                  "51|f1|flow_stage_invalidated|" + vorlith_core::record::to_text(invalidation),
                  R"(52|f1|branch_cancel_requested|{"dispatch_id":"d1","pending_rebuild_cancelled":true,)"
                  R"("reason":"why"})"}));
  EXPECT_EQ(rows(*db, kJobs), jobs);
  EXPECT_EQ(rows(*db, kTombstones), Rows{});
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|running|0", "f1|cancelled|0"}));
}

TEST_F(BranchStops, CancellingTheLastLiveForkSettlesThePartialRun) {
  create("r", 3);
  set("f1", "failed", 3);
  set("f2", "timeout", 3);
  // No settle call follows: the cancel settles the run in its own transaction. With f1 and f2 at
  // attempt 3 and out of retries, f0 was the last fork that could still produce a result.
  EXPECT_EQ(cancel("f0"), "ok");
  EXPECT_EQ(rows(*db, kRun), Rows{"partial|"});
  // The fork being cancelled gets the wake action's control job, the two spent ones get
  // partial-cancel jobs that carry their attempt, 3. The tombstone reasons differ in the same way,
  // and f0 is not stopped a second time.
  EXPECT_EQ(rows(*db, kJobs), (Rows{"control-w-0|pending|", "job-d0|failed|cancelled by supervisor",
                                    "job-d1|failed|cancelled by supervisor", "job-d2|failed|cancelled by supervisor",
                                    "partial-cancel-r-f1-3|pending|", "partial-cancel-r-f2-3|pending|"}));
  EXPECT_EQ(rows(*db, kTombstones),
            (Rows{"t0|f0|1|d0|why", "t1|f1|3|d1|run_partial", "t2|f2|3|d2|run_partial"}));
}

// ------------------------------------------------------------ termination

TEST_F(BranchStops, TerminationJobIsQueuedOncePerAttempt) {
  create("r", 1);
  // Both rounds derive the id terminate-r-f0-1 from run, fork and attempt, so the second finds the
  // first one's job and still reports success.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(inner([](sqlite3* c) { return enqueue_termination_job(c, "r", "f0", "validation_snapshot", 5000); }),
              "ok");
  EXPECT_EQ(rows(*db, "SELECT id,idempotency_key,kind,status,attempts,available_at,payload_json FROM supervisor_jobs "
                      "WHERE kind='cancel_branch'"),
            Rows{"terminate-r-f0-1|terminate:r:f0:1|cancel_branch|pending|0|5000|" +
                 canonical_stop("f0", 1, "d0", "t0")});
  EXPECT_EQ(rows(*db, kTombstones), Rows{"t0|f0|1|d0|validation_snapshot"});

  int before = total_changes();
  // Unlike a wake cancel, a termination for an unknown fork succeeds and writes nothing.
  EXPECT_EQ(inner([](sqlite3* c) { return enqueue_termination_job(c, "r", "gone", "validation_snapshot", 5000); }),
            "ok");
  EXPECT_EQ(total_changes(), before);

  // Attempt 2 has no job yet, so the one queued above cannot answer for it, and without a dispatch
  // id a stop cannot be built. The check takes only the start of the message, since rfind with
  // position 0 matches a prefix.
  exec(*db, "UPDATE ensemble_forks SET dispatch_id=NULL,attempt=2");
  EXPECT_EQ(inner([](sqlite3* c) { return enqueue_termination_job(c, "r", "f0", "validation_snapshot", 5000); })
                .rfind("sqlite: ", 0),
            0u);
}

// ------------------------------------------------------------ completion

TEST_F(BranchStops, CompletionStopsEveryOtherBranchByItsStatus) {
  create("r", 5);
  set("f0", "done");
  set("f1", "done");
  set("f2", "running");
  set("f3", "failed");
  set("f4", "retrying");
  // Two done forks with outcomes of different rank. While f0 has passed the project's validation,
  // f1 with its Git-only outcome cannot win, and the refused call below has to leave the run open
  // for f0.
  exec(*db, "UPDATE ensemble_forks SET validation_outcome='passed' WHERE id='f0';"
            "UPDATE ensemble_forks SET validation_outcome='git_only' WHERE id='f1';");

  EXPECT_EQ(complete("f1"), "schema: a project-validated passed fork outranks Git-only candidates");
  EXPECT_EQ(complete("f0"), "ok");
  EXPECT_EQ(rows(*db, kRun), Rows{"complete|f0"});
  // Only the live statuses are rewritten: running and retrying become cancelled, while done and
  // failed stay as they ended.
  EXPECT_EQ(rows(*db, kForks),
            (Rows{"f0|done|1", "f1|done|0", "f2|cancelled|0", "f3|failed|0", "f4|cancelled|0"}));
  // Every loser's launch job is failed, but only f2, which was running, and f3, which failed, get
  // a stop. The done f1 and the retrying f4 get neither a stop nor a tombstone, and the winner's
  // own launch job is untouched.
  EXPECT_EQ(rows(*db, kJobs),
            (Rows{"complete-cancel-r-f2-1|pending|", "complete-cancel-r-f3-1|pending|", "job-d0|pending|",
                  "job-d1|failed|cancelled by supervisor", "job-d2|failed|cancelled by supervisor",
                  "job-d3|failed|cancelled by supervisor", "job-d4|failed|cancelled by supervisor"}));
  EXPECT_EQ(rows(*db, kTombstones), (Rows{"t2|f2|1|d2|run_completed", "t3|f3|1|d3|run_completed"}));
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='complete-cancel-r-f2-1'"),
            Rows{canonical_stop("f2", 1, "d2", "t2")});
  // The key carries the fork's position among the losers as read.
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_jobs WHERE idempotency_key GLOB 'complete-cancel:r:f2:1:[0-3]'"),
            Rows{"1"});
  EXPECT_EQ(rows(*db, kEvents), Rows{});

  int before = total_changes();
  // Naming the same winner again is accepted without a write, so a caller may repeat a completion.
  // Naming another one is refused, as the run is already terminal.
  EXPECT_EQ(complete("f0"), "ok");
  EXPECT_EQ(total_changes(), before);
  EXPECT_EQ(complete("f1"), "schema: supervised run is terminal");
}

TEST_F(BranchStops, CompletionRefusals) {
  // Each step removes the cause of the refusal before it: first the fork is not done, then its
  // outcome is failed, then it has no outcome though a plan is stored. The run must still be
  // running after all of them.
  create("r", 2);
  EXPECT_EQ(complete("f0"), "schema: winner must be a validated done branch");
  set("f0", "done");
  exec(*db, "UPDATE ensemble_forks SET validation_outcome='failed' WHERE id='f0'");
  EXPECT_EQ(complete("f0"), "schema: winner has no eligible validation outcome");
  exec(*db, "UPDATE ensemble_forks SET validation_outcome=NULL,validation_plan_json='{}' WHERE id='f0'");
  EXPECT_EQ(complete("f0"), "schema: winner has no eligible validation outcome");
  EXPECT_EQ(inner([](sqlite3* c) { return declare_run_complete(c, "nope", "f0", "", 5000); }),
            "schema: supervised run not found");
  EXPECT_EQ(rows(*db, kRun), Rows{"running|"});
}

TEST_F(BranchStops, FlowCompletionNeedsTheResultStageAndEveryStageValidated) {
  create_flow();
  // No stage is validated here, yet naming f0 reports the wrong stage, which shows that the result
  // stage is checked before the validations.
  EXPECT_EQ(complete("f0"), "integrity: Flow dependencies: completion must name the configured result stage");
  EXPECT_EQ(complete("f1"), "integrity: Flow dependencies: a required stage is not validated");
  EXPECT_EQ(rows(*db, kRun), Rows{"running|"});
}

// A Flow run of three side-by-side stages joined by a fourth, its result,
// over a real repository: every stage done, validated on its frozen
// snapshot, its inputs materialised. Naming the result stage completes the
// run once every stage's launch is settled.
class FlowCompletion : public SessionDbTest {
 protected:
  // A fixture of its own beside BranchStops, because its run comes from the testkit with a
  // repository and worktrees instead of from the create helpers.
  FlowCompletion() : SessionDbTest("vorlith-flow-completion") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    // Resolves symbolic links in the temporary directory, so the repository and worktree paths
    // handed to the testkit contain none.
    const std::string root = std::filesystem::canonical(dir.path()).string();
    stage = vorlith_testkit::prepare_joined_stage(*db, root + "/source", root + "/worktrees");
    // The joined stage's own result, a's tree, validated as the upstreams'
    // results were.
    const std::string tree = stage.trees[0];
    // The digest, the artifact path and the stored patch all derive from this one string, final
    // newline included. Changing a byte for one of them alone would make the evidence disagree
    // with itself.
    const std::string patch =
        vorlith_testkit::joined_flow_detail::git_output(stage.repo, {"diff", "--binary", stage.base, tree}) + "\n";
    const std::string sha = vorlith_core::sha256_hex(patch);
    const std::vector<std::string> files = {"sub/a.txt", "sub/file.txt"};
    const std::string evidence = *json_value_to_text(StoredGitValidationEvidence::to_value(
        StoredGitValidationEvidence{std::string(kSnapshotDiffCheckCommand), true, 0, "", files}));
    const std::string changed = *changed_files_to_json(files);
    const std::string path = validation_artifact_path("r", "f3", 1, sha);
    const auto job = validate_job("d3");
    // The fork row, the validation job and the snapshot describe one result: evidence, path,
    // digest and changed files are the same values in the fork and the snapshot, and job.id links
    // the snapshot to its job. Edit them together.
    run("UPDATE ensemble_forks SET status='done',validation_outcome='git_only',git_validation_evidence_json=?1,"
        "artifact_path=?2,artifact_sha256=?3,changed_files_json=?4 WHERE id='f3'",
        evidence, path, sha, changed);
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,created_at,updated_at) VALUES(?1,'r','f3','validate_branch',?2,?3,'complete',1,1,1,1)",
        job.id, job.key, validation_job_payload("r", "f3", 1, "d3"));
    // The patch is bound as text, so the cast makes SQLite store it as a blob with the same bytes.
    run("INSERT INTO supervisor_validation_snapshots(job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,"
        "git_success,git_evidence_json,patch,artifact_path,artifact_sha256,changed_files_json,"
        "artifact_published_at,captured_at) VALUES(?1,'r','f3',1,'d3',?2,1,?3,CAST(?4 AS BLOB),?5,?6,?7,20,10)",
        job.id, tree, evidence, std::string_view(patch), path, sha, changed);
  }

  std::string complete(const std::string& winner) {
    auto locked = db->lock_connection();
    sqlite3* connection = locked.db();
    auto ok = run_in_transaction(connection, TransactionKind::Immediate,
                                 [&] { return declare_run_complete(connection, "r", winner, "", 5000); });
    return ok ? "ok" : ok.error().display();
  }

  vorlith_testkit::JoinedFlowStage stage;
};

TEST_F(FlowCompletion, TheResultStageCompletesTheRunOnceEveryStageIsSettled) {
  // Every launch went out, the joined stage's not yet.
  exec(*db, "UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,lease_until=NULL,dispatch_started_at=1 "
            "WHERE kind='launch_branch' AND id<>'job-d3'");
  EXPECT_EQ(complete("f0"), "integrity: Flow dependencies: completion must name the configured result stage");
  // The right stage is named and all are validated, but job-d3 has not gone out, and that alone
  // holds the completion back.
  EXPECT_EQ(complete("f3"), "integrity: Flow dependencies: a required stage has an unsettled launch or control");
  exec(*db, "UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,lease_until=NULL,dispatch_started_at=1 "
            "WHERE id='job-d3'");
  // A follow-up still open for a stage unsettles it as well.
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
      "created_at,updated_at) VALUES('follow','r','f1','branch_followup','follow','{}','pending',1,1,1)");
  EXPECT_EQ(complete("f3"), "integrity: Flow dependencies: a required stage has an unsettled launch or control");
  EXPECT_EQ(rows(*db, kRun), Rows{"running|"});
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE id='follow'");

  // Read only after the follow-up has been closed, so that any difference later comes from the
  // completion itself.
  const Rows jobs_before = rows(*db, kJobs);
  EXPECT_EQ(complete("f3"), "ok");
  EXPECT_EQ(rows(*db, kRun), Rows{"complete|f3"});
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|done|0", "f1|done|0", "f2|done|0", "f3|done|1"}));
  // Done stages need no stop: no job is failed or queued, no tile is
  // tombstoned.
  EXPECT_EQ(rows(*db, kJobs), jobs_before);
  EXPECT_EQ(rows(*db, kTombstones), Rows{});
  EXPECT_EQ(complete("f3"), "ok");
  EXPECT_EQ(rows(*db, kRun), Rows{"complete|f3"});
}

// ------------------------------------------------------------ partial

TEST_F(BranchStops, RunBecomesPartialOnlyWhenNothingIsLeftToRetry) {
  create("r", 3);
  // A failed fork at attempt 1 can still be retried, so the run stays running even with no branch
  // at work. At attempt 3 below the retries are used up and the same call makes the run partial.
  for (const char* fork : {"f0", "f1", "f2"}) set(fork, "failed", 1);
  EXPECT_EQ(settle(), "ok");
  EXPECT_EQ(rows(*db, kRun), Rows{"running|"});

  for (const char* fork : {"f0", "f1", "f2"}) set(fork, "failed", 3);
  EXPECT_EQ(settle(), "ok");
  EXPECT_EQ(rows(*db, kRun), Rows{"partial|"});
  // The key ends with the dispatch id, which the job id leaves out: partial-cancel:r:f0:3:d0
  // against partial-cancel-r-f0-3.
  EXPECT_EQ(rows(*db, "SELECT id,idempotency_key FROM supervisor_jobs WHERE kind='cancel_branch' ORDER BY id"),
            (Rows{"partial-cancel-r-f0-3|partial-cancel:r:f0:3:d0", "partial-cancel-r-f1-3|partial-cancel:r:f1:3:d1",
                  "partial-cancel-r-f2-3|partial-cancel:r:f2:3:d2"}));
  EXPECT_EQ(rows(*db, kTombstones),
            (Rows{"t0|f0|3|d0|run_partial", "t1|f1|3|d1|run_partial", "t2|f2|3|d2|run_partial"}));
  EXPECT_EQ(rows(*db, kEvents), Rows{});
}

TEST_F(BranchStops, LaunchFailedBeforeDispatchIsNeverRetryable) {
  struct Case {
    const char* name;
    std::string launch_sql;
    std::string status;
  };
  // The fork is at attempt 1 in every case and so would have retries left. Only the launch job
  // decides: failed with no dispatch time ends the run, while a recorded dispatch or a launch
  // still pending keeps it open.
  const Case cases[] = {
      {"failed before dispatch", "UPDATE supervisor_jobs SET status='failed'", "partial"},
      {"failed after dispatch", "UPDATE supervisor_jobs SET status='failed',dispatch_started_at=2", "running"},
      {"launch still pending", "", "running"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh run for each case, u0 to u2, so one case's jobs cannot affect the next. The filter
    // added to the SQL below needs each statement to end with its SET list.
    const std::string run_id = "u" + std::to_string(n++);
    create(run_id, 1);
    run("UPDATE ensemble_forks SET status='failed' WHERE run_id=?1", run_id);
    if (!c.launch_sql.empty()) run(c.launch_sql + " WHERE run_id=?1", run_id);
    EXPECT_EQ(settle(run_id), "ok");
    EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_runs WHERE id='" + run_id + "'"), Rows{c.status}) << c.name;
  }
}

// ------------------------------------------------------------ retirement

class RetirementJobs : public BranchStops {
 protected:
  void SetUp() override {
    BranchStops::SetUp();
    auto request = supervised_run_request("r1", 1);
    // The hyphen in the fork id carries over into the derived names: retire-r1-f-1-3 as job id,
    // retire:r1:f-1:3 as key.
    request.forks[0].id = "f-1";
    create(request);
    reset();
  }

  // Puts back the state in which a retirement is due: a running run and attempt 3 in a worktree
  // apart from its source. Snapshots and quarantines are not cleared, so a test that adds them has
  // to reckon with them afterwards.
  void reset() {
    exec(*db,
         "DELETE FROM supervisor_jobs WHERE kind='retire_worktree';"
         "UPDATE ensemble_runs SET status='running' WHERE id='r1';"
         "UPDATE ensemble_forks SET attempt=3,cwd='/w/wt',source_cwd='/w/repo',git_common_dir='/w/repo/.git' "
         "WHERE id='f-1';");
  }

  std::string enqueue(const std::string& fork = "f-1", const std::string& run_id = "r1") {
    return inner([&](sqlite3* c) { return enqueue_retire_worktree(c, run_id, fork, 5000); });
  }

  Rows retirements() {
    return rows(*db, "SELECT id,idempotency_key,status,attempts,available_at,payload_json FROM supervisor_jobs "
                     "WHERE kind='retire_worktree'");
  }

  void snapshot(const std::string& job, const std::string& dispatch, char oid) {
    // The validation job is inserted first because the snapshot row refers to it by id. The
    // snapshot's attempt, 3, has to be the one reset gives the fork, or the retirement would not
    // find it.
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
        "created_at,updated_at) VALUES(?1,'r1','f-1','validate_branch',?1,'{}','complete',1,1,1)",
        job);
    run("INSERT INTO supervisor_validation_snapshots(job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,"
        "git_success,git_evidence_json,patch,artifact_path,artifact_sha256,changed_files_json,captured_at) "
        "VALUES(?1,'r1','f-1',3,?2,?3,1,'{}',X'','p',?4,'[]',1)",
        job, dispatch, std::string(40, oid), std::string(64, 'c'));
  }
};

// Compared as text, so the order of the fields counts too. The branch name is built from run, fork
// and attempt, giving vorlith/ensemble/r1/f-1/attempt-3.
const std::string kRetirePayload =
    R"({"schema_version":1,"run_id":"r1","fork_id":"f-1","attempt":3,"materialized_cwd":"/w/wt",)"
    R"("source_cwd":"/w/repo","git_common_dir":"/w/repo/.git","branch":"vorlith/ensemble/r1/f-1/attempt-3",)"
    R"("branch_oid_pinned":false,"expected_branch_oid":null})";

TEST_F(RetirementJobs, QueuesOneCanonicalJobPerAttempt) {
  EXPECT_EQ(enqueue(), "ok");
  EXPECT_EQ(enqueue(), "ok");
  EXPECT_EQ(retirements(), Rows{"retire-r1-f-1-3|retire:r1:f-1:3|pending|0|5000|" + kRetirePayload});

  reset();
  snapshot("v1", "x1", 'b');
  EXPECT_EQ(enqueue(), "ok");
  std::string with_snapshot = kRetirePayload;
  // Inserting at size minus one lands just before the closing brace, so the snapshot id becomes
  // the last field of the object.
  with_snapshot.insert(with_snapshot.size() - 1, R"(,"validation_snapshot_oid":")" + std::string(40, 'b') + "\"");
  EXPECT_EQ(retirements(), Rows{"retire-r1-f-1-3|retire:r1:f-1:3|pending|0|5000|" + with_snapshot});

  reset();
  // The snapshot v1 outlived the reset, so attempt 3 now has two. The store refuses to choose
  // between them and queues nothing.
  snapshot("v2", "x2", 'a');
  EXPECT_EQ(enqueue(), "integrity: multiple validation snapshots exist for one retirement attempt");
  EXPECT_EQ(retirements(), Rows{});
}

TEST_F(RetirementJobs, AttemptsThatKeepTheirCheckoutGetNoJob) {
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"cwd is the source", "UPDATE ensemble_forks SET cwd='/w/repo'"},
      {"quarantined", "INSERT INTO supervised_worktree_quarantines(run_id,fork_id,attempt,materialized_cwd,"
                      "source_cwd,git_common_dir,reason,created_at) VALUES('r1','f-1',3,'/w/wt','/w/repo',NULL,'x',1)"},
      {"run cancelled", "UPDATE ensemble_runs SET status='cancelled'"},
      // Half bound: retiring it must not block the branch's stop or retry.
      {"no common dir", "UPDATE ensemble_forks SET git_common_dir=NULL"},
  };
  for (const auto& c : cases) {
    // Each case starts from a state that would get a job, so its single statement is what prevents
    // one.
    reset();
    exec(*db, c.sql);
    EXPECT_EQ(enqueue(), "ok") << c.name;
    EXPECT_EQ(retirements(), Rows{}) << c.name;
    // Reset leaves quarantines alone, and one left over would keep the later cases from getting a
    // job for the wrong reason.
    exec(*db, "DELETE FROM supervised_worktree_quarantines");
  }
  reset();
  // An unknown fork is passed over quietly, but an unknown run is an error.
  EXPECT_EQ(enqueue("gone"), "ok");
  EXPECT_EQ(retirements(), Rows{});
  EXPECT_EQ(enqueue("f-1", "nope"), "sqlite: Query returned no rows");
  // An empty common directory can never be retired, so it is refused.
  exec(*db, "UPDATE ensemble_forks SET git_common_dir=''");
  EXPECT_EQ(enqueue(), "integrity: non-canonical retirement payload");
}

}  // namespace
