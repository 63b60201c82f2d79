// Running and finishing branch validations on a real SQLite file: a run
// whose forks are validating, each with its leased validate_branch job and
// its completed termination job; snapshots are inserted as project
// validation stores them once their payload passed its check.
#include "vorlith_build/seams.hpp"
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/branch_evidence.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/queue/job_leases.hpp"
#include "vorlith_supervisor/recovery/shutdown.hpp"
#include "vorlith_supervisor/validation/validation_store.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_supervisor/wake/wake_decisions.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using Rows = std::vector<std::string>;

// Time is passed into nearly all calls as a number, so no test here waits. A lease seeded until
// 50000 holds at 5000, and a renewal at 5000 moves its end to 65000.
constexpr std::int64_t kNow = 5000;
constexpr std::int64_t kLeaseUntil = 50000;
// The two object ids are 40 characters long and differ, so an answer that shows "cccc" can only
// come from the snapshot and not from the base.
const std::string kBaseOid(40, 'b');
const std::string kSnapshotOid(40, 'c');
const std::string kPatch =
    "diff --git a/README b/README\n--- a/README\n+++ b/README\n@@ -1 +1 @@\n-hello\n+hello, branch\n";

// The one check is named "unit", as is the check in report() below; the plan and the report have
// to stay in step when either is changed.
ProjectValidationPlan plan() {
  return {1, ProjectValidationRecipe::ProjectChecksV1, kBaseOid, {{"unit", "make", {"test"}, 60000}}};
}
std::string plan_text() { return *plan().serialize(); }
std::string plan_sha256() { return *encode_validation_plan(plan()); }
// The trust record repeats the source paths, the base and the plan digest that seed_fork() writes
// into the fork row, so the two agree about the same repository and plan.
std::string trust_text() {
  return *ProjectValidationTrust{1, "ws", "/src", "/src/.git", kBaseOid, plan_sha256(), 1000}.serialize();
}

// Builds a report that is consistent in itself: the check ran 1200 ms, from 1000 to 2200, and its
// status and exit code follow the overall outcome. Any outcome other than Passed, GitOnly
// included, gives a failed check with exit code 1.
ProjectValidationReport report(ValidationOutcome overall = ValidationOutcome::Passed) {
  ValidationCheckResult result;
  result.check_id = "unit";
  result.status = overall == ValidationOutcome::Passed ? ValidationCheckStatus::Passed : ValidationCheckStatus::Failed;
  result.exit_code = overall == ValidationOutcome::Passed ? 0 : 1;
  result.duration_ms = 1200;
  result.stdout_tail = "ok\n";
  return {1, plan_sha256(), overall, 1000, 2200, {result}};
}

// The exit code follows the success flag, and the file list names README just as the changed files
// of snapshot() do.
std::string evidence_text(bool success) {
  StoredGitValidationEvidence e{std::string(kSnapshotDiffCheckCommand), success, success ? 0 : 1, "", {"README"}};
  return *json_value_to_text(StoredGitValidationEvidence::to_value(e));
}

// Outcomes that a fork can record use the spelling of the validation_outcome column, so "git_only"
// here can be held against "done/git_only/0/1" from fork_row(). The two answers that record no
// outcome are capitalised to stand apart. The switch has no default, which lets a compiler warn
// when an enumerator is added.
std::string result_name(ValidationStoreResult r) {
  switch (r) {
    case ValidationStoreResult::Passed: return "passed";
    case ValidationStoreResult::GitOnly: return "git_only";
    case ValidationStoreResult::Failed: return "failed";
    case ValidationStoreResult::TimedOut: return "timed_out";
    case ValidationStoreResult::MutatedWorktree: return "mutated_worktree";
    case ValidationStoreResult::InfrastructureError: return "infrastructure_error";
    case ValidationStoreResult::Cancelled: return "Cancelled";
    case ValidationStoreResult::AlreadyRecorded: return "AlreadyRecorded";
  }
  return "?";
}

template <class T>
std::string shown(const DbResult<T>& r) {
  // An error and a value both become plain text, so one EXPECT_EQ covers success and refusal and
  // prints the message on a mismatch. The branches are chosen at compile time: a type that is
  // neither bool nor a store result is never dereferenced and just reads "ok".
  if (!r) return r.error().display();
  if constexpr (std::is_same_v<T, bool>)
    return *r ? "true" : "false";
  else if constexpr (std::is_same_v<T, ValidationStoreResult>)
    return result_name(*r);
  else
    return "ok";
}

// Fork "g" validated by Git alone and fork "p" by project checks, both
// validating attempt 1 of dispatch "d-{fork}" with lease owner "o".
class ValidationStore : public SessionDbTest {
 protected:
  ValidationStore() : SessionDbTest("vorlith-validation-store") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    // The run names kParentSession as its parent, so the parent's seed goes in before seed_run().
    // reseed() leaves that part alone and need not repeat it.
    exec(*db, kParentSeed);
    seed_run();
  }

  void seed_fork(const std::string& id, const std::string& recipe, std::int64_t ordinal) {
    // The recipe decides whether the fork carries a plan, its digest and a trust record; a
    // git_integrity fork gets NULL in all three columns.
    const bool project = recipe == "project_checks_v1";
    // All names derive from the fork id: "g" has dispatch "d-g", tile "t-g", worktree
    // "/worktrees/g" and job "validate-d-g". The helpers below build the same strings, so a change
    // here has to be made there too.
    const std::string dispatch = "d-" + id;
    run("INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,attempt,ordinal,"
        "dispatch_id,cwd,source_cwd,git_common_dir,base_oid,validator_recipe,validation_plan_json,"
        "validation_plan_sha256,validation_trust_json) VALUES(?1,'r',?2,'l','codex','t','validating',1,1,?3,?4,?5,"
        "'/src','/src/.git',?6,?7,?8,?9,?10)",
        id, "t-" + id, ordinal, dispatch, "/worktrees/" + id, kBaseOid, recipe,
        project ? std::optional(plan_text()) : std::nullopt, project ? std::optional(plan_sha256()) : std::nullopt,
        project ? std::optional(trust_text()) : std::nullopt);
    // The job's id and key come from the production function, not from literals, because
    // validation looks at a job's identity as well as its id.
    const auto job = validate_job(dispatch);
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,lease_owner,lease_until,created_at,updated_at) VALUES(?1,'r',?2,'validate_branch',?3,?4,"
        "'leased',1,1,'o',?5,1,1)",
        job.id, id, job.key, validation_job_payload("r", id, 1, dispatch), kLeaseUntil);
    // Entering, acknowledging and storing are all refused while the fork's termination job is not
    // complete, so a seeded fork needs this row before anything else can be tested.
    terminated(id);
  }

  // The fork's termination job of attempt 1, completed.
  void terminated(const std::string& fork) {
    const auto terminate = terminate_job("r", fork, 1);
    // OR REPLACE makes the call work whether or not a termination row with this id exists; an
    // existing one, whatever its status, becomes a completed one with the canonical payload.
    run("INSERT OR REPLACE INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,"
        "attempts,available_at,created_at,updated_at) VALUES(?1,'r',?2,'cancel_branch',?3,?4,'complete',1,1,1,1)",
        terminate.id, fork, terminate.key,
        SupervisorControlPayload::cancel("r", fork, 1, "d-" + fork, "t-" + fork).serialize());
  }

  // Back to the two validating forks without snapshots.
  void reseed() {
    // Rows that name a fork or a run are deleted before the forks and the run themselves, so no
    // row is left pointing at a deleted one at any step.
    exec(*db,
         "DELETE FROM supervisor_validation_snapshots; DELETE FROM supervisor_events; DELETE FROM supervisor_jobs; "
         "DELETE FROM ensemble_forks; DELETE FROM ensemble_runs");
    seed_run();
  }

  void seed_run() {
    // The run allows three forks and seeds two, which leaves ordinal 2 free for the test that adds
    // a third. Its policy has a retry budget of 0, and the outcome tests expect a failed
    // validation to leave its fork failed.
    run("INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
        "parent_session_id,policy_json) VALUES('r','ws','p','best-of-n','running',3,1,?1,'{\"retry_budget\":0}')",
        kParentSession);
    seed_fork("g", "git_integrity", 0);
    seed_fork("p", "project_checks_v1", 1);
  }

  // The snapshot project validation captured for the fork's job.
  void snapshot(const std::string& fork, bool git_success = true, bool published = true) {
    const std::string dispatch = "d-" + fork;
    // The digest is taken from the patch itself and goes into both the artifact path and the
    // digest column, so a test can acknowledge the artifact by hashing kPatch again.
    const std::string sha256 = vorlith_core::sha256_hex(kPatch);
    // The patch is bound as text, and the CAST makes SQLite store it as a BLOB. With published set
    // to false the publication time is NULL, and storing a result is refused until the artifact is
    // acknowledged.
    run("INSERT INTO supervisor_validation_snapshots(job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,"
        "git_success,git_evidence_json,patch,artifact_path,artifact_sha256,changed_files_json,"
        "artifact_published_at,captured_at) VALUES(?1,'r',?2,1,?3,?4,?5,?6,CAST(?7 AS BLOB),?8,?9,'[\"README\"]',?10,"
        "10)",
        "validate-" + dispatch, fork, dispatch, kSnapshotOid, git_success, evidence_text(git_success), kPatch,
        validation_artifact_path("r", fork, 1, sha256), sha256,
        published ? std::optional<std::int64_t>(20) : std::nullopt);
  }

  // A cancel_branch job of the fork, by default aimed at its dispatch.
  void stop(const std::string& fork, const std::string& id, const std::string& key, const std::string& status,
            std::optional<std::string> payload = std::nullopt) {
    // Without a payload of its own the stop carries the canonical one for attempt 1 of the fork's
    // dispatch, so a test that varies only the id or the key knows that the payload is not what
    // was refused.
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,created_at,updated_at) VALUES(?1,'r',?2,'cancel_branch',?3,?4,?5,0,1,1,1)",
        id, fork, key,
        payload.value_or(SupervisorControlPayload::cancel("r", fork, 1, "d-" + fork, "t-" + fork).serialize()),
        status);
  }
  void wake(const std::string& run_id, const std::string& id) {
    // The wake's id doubles as its idempotency key. What counts for the intent tests is that the
    // row exists and which run it belongs to, since a wake action's key names the wake it came
    // from.
    run("INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
        "created_at,updated_at) VALUES(?1,?2,'wake_parent',?1,'{}','complete',1,1,1,1)",
        id, run_id);
  }

  std::string intent(const std::string& fork) {
    // The check takes the raw SQLite handle, so the helper holds the connection lock while it runs
    // and lets go on return. The text is built before the lock ends.
    auto locked = db->lock_connection();
    return shown(check_cancellation_intent(locked.db(), "validate-d-" + fork));
  }
  std::string renew(const std::string& fork, const std::string& owner = "o", std::int64_t now = kNow) {
    // "true" and "false" do not say whether the renewal worked but whether a cancellation has been
    // requested; a renewal that is refused shows its error instead.
    return shown(renew_validation_lease(*db, "validate-d-" + fork, owner, now));
  }
  std::string enter(const std::string& fork, std::int64_t now = kNow) {
    auto entered = load_validation_job_for_runner(*db, "validate-d-" + fork, "o", now);
    if (!entered) return entered.error().display();
    // Tells three cases apart: an error, a leased job without a snapshot ("none"), and a captured
    // snapshot, shown by the first four characters of its object id.
    return *entered ? "snapshot " + (*entered)->snapshot_oid.substr(0, 4) : "none";
  }
  std::string acknowledge(const std::string& fork, const std::string& sha256, std::int64_t now = kNow) {
    return shown(acknowledge_validation_artifact(*db, "validate-d-" + fork, "o", sha256, now));
  }
  std::string store(const std::string& fork, std::optional<ProjectValidationReport> r = std::nullopt,
                    std::int64_t now = kNow, const std::string& owner = "o") {
    // Leaving out the report is how a Git-only fork is stored; for a project fork the same call is
    // a refusal.
    return shown(store_validation_result(*db, "validate-d-" + fork, owner, std::move(r), now));
  }
  std::string cancel_before_capture(const std::string& fork, std::int64_t now = kNow) {
    return shown(complete_cancelled_validation(*db, "validate-d-" + fork, "o", now));
  }
  std::string evidence(const std::string& fork) {
    auto locked = db->lock_connection();
    return shown(project_validation_evidence(locked.db(), "r", fork));
  }
  Rows events() {
    // rows() joins the columns with "|", so an expected event reads "1|g|kind|payload". Ordering
    // by sequence number makes comparing two whole lists a check that nothing was added or
    // changed.
    return rows(*db, "SELECT seq,COALESCE(fork_id,''),kind,payload_json FROM supervisor_events ORDER BY seq");
  }
  std::string job(const std::string& fork) {
    // In SQL a NULL operand makes the whole concatenation NULL, hence the COALESCE around each
    // nullable column. A freshly seeded job reads "leased/o/50000/-", a completed one without an
    // error "complete/-/-/-".
    return rows(*db, "SELECT status||'/'||COALESCE(lease_owner,'-')||'/'||COALESCE(lease_until,'-')||'/'||"
                     "COALESCE(error_text,'-') FROM supervisor_jobs WHERE id='validate-d-" +
                         fork + "'")
        .at(0);
  }
  std::string fork_row(const std::string& fork) {
    // The four parts are status, outcome, whether a report is stored (1 or 0) and the state
    // version. A seeded fork reads "validating/-/0/0", and one finished transition raises the last
    // number to 1.
    return rows(*db, "SELECT status||'/'||COALESCE(validation_outcome,'-')||'/'||(validation_report_json IS NOT "
                     "NULL)||'/'||state_version FROM ensemble_forks WHERE id='" +
                         fork + "'")
        .at(0);
  }
};

// ------------------------------------------------------------ intents

TEST_F(ValidationStore, CancellationIntentsOfTheValidatedDispatch) {
  const std::string not_canonical = "integrity: branch cancellation intent is not canonical";
  // A second run with a wake job of its own shows that the key of a wake action must name a wake
  // of the same run, not just any wake that exists.
  exec(*db,
       "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at) "
       "VALUES('r2','ws','p','best-of-n','running',1,1)");
  wake("r", "wake-r-4");
  wake("r2", "wake-r2-1");
  const auto cancel = run_cancel_job("r", "g", 1, "d-g");
  const auto partial = partial_cancel_job("r", "g", 1, "d-g");
  const auto complete = complete_cancel_job("r", "g", 1, 3);
  // This has the fields of a stop aimed at the right dispatch, in another order. It decodes well,
  // so refusing it takes a comparison of the stored text.
  const std::string reordered =
      R"({"kind":"cancel_branch","run_id":"r","schema_version":1,"fork_id":"g","attempt":1,"dispatch_id":"d-g",)"
      R"("tile_id":"t-g","retry_plan":null,"termination":null})";
  struct Case {
    const char* name;
    std::string id, key, status;
    std::optional<std::string> payload;
    std::string expected;
  };
  // A failed cancellation does not count, while a pending, leased or complete one does. The id and
  // the key must belong to the same form: "control-" goes with a plain index, "retry-cancel-" with
  // an index followed by ":cancel". A stop for another dispatch or attempt is passed over without
  // an error, even under a meaningless id, but one aimed at this dispatch must be canonical, and
  // an undecodable payload is an error.
  const std::vector<Case> cases = {
      {"failed run cancellation", cancel.id, cancel.key, "failed", {}, "false"},
      {"pending run cancellation", cancel.id, cancel.key, "pending", {}, "true"},
      {"leased run cancellation", cancel.id, cancel.key, "leased", {}, "true"},
      {"complete run cancellation", cancel.id, cancel.key, "complete", {}, "true"},
      {"run cancellation under another key", cancel.id, partial.key, "pending", {}, not_canonical},
      {"partial run", partial.id, partial.key, "pending", {}, "true"},
      {"run completion", complete.id, complete.key, "pending", {}, "true"},
      {"run completion without a position", complete.id, "complete-cancel:r:g:1:", "pending", {}, not_canonical},
      {"run completion position with a letter", complete.id, "complete-cancel:r:g:1:12a", "pending", {},
       not_canonical},
      {"parent wake action", "control-wake-r-4-0", "wake-action:wake-r-4:0", "pending", {}, "true"},
      {"parent wake retry", "retry-cancel-wake-r-4-2", "wake-action:wake-r-4:2:cancel", "pending", {}, "true"},
      {"parent wake retry under the control key", "retry-cancel-wake-r-4-2", "wake-action:wake-r-4:2", "pending", {},
       not_canonical},
      {"action of no wake job", "control-nowake-0", "wake-action:nowake:0", "pending", {}, not_canonical},
      {"action of another run's wake", "control-wake-r2-1-0", "wake-action:wake-r2-1:0", "pending", {},
       not_canonical},
      {"action without an index", "control-wake-r-4-", "wake-action:wake-r-4:", "pending", {}, not_canonical},
      {"re-ordered payload", cancel.id, cancel.key, "pending", reordered, not_canonical},
      {"another dispatch's stop", "anything", "anything",
       "pending", SupervisorControlPayload::cancel("r", "g", 1, "d-other", "t-g").serialize(), "false"},
      {"another attempt's stop", "anything", "anything",
       "pending", SupervisorControlPayload::cancel("r", "g", 2, "d-g", "t-g").serialize(), "false"},
      {"undecodable", "anything", "anything", "pending", "{\"kind\":",
       "integrity: malformed branch cancellation intent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases insert the same job id, so each is undone before the next. ROLLBACK TO undoes
    // the changes but leaves the savepoint open; RELEASE then closes it, and without that the
    // connection would stay inside a transaction.
    exec(*db, "SAVEPOINT c");
    stop("g", c.id, c.key, c.status, c.payload);
    EXPECT_EQ(intent("g"), c.expected);
    exec(*db, "ROLLBACK TO c; RELEASE c");
  }

  // The termination job is not an intent; a run that stopped running is.
  EXPECT_EQ(intent("g"), "false");
  // No stop job exists at this point, so the run's status alone makes these answers true.
  for (const char* status : {"complete", "partial", "cancelled"}) {
    run("UPDATE ensemble_runs SET status=?1 WHERE id='r'", std::string(status));
    EXPECT_EQ(intent("g"), "true") << status;
  }
}

TEST_F(ValidationStore, TheHostsShutdownStopIsACancellationIntent) {
  // Only "p" gets a snapshot, so the two forks end by different routes below: "g" through the
  // cancellation before capture and "p" through storing a report.
  snapshot("p");
  // The host stops before the branches' terminations are queued; they
  // complete afterwards.
  exec(*db, "DELETE FROM supervisor_jobs WHERE kind='cancel_branch'");
  auto stopped = prepare_supervisor_shutdown(*db, false);
  ASSERT_TRUE(stopped) << stopped.error().display();
  terminated("g");
  terminated("p");
  // The key has the form of a wake action, yet no wake job is called "shutdown-d-g". The later
  // "true" therefore shows that a shutdown stop is recognised in its own right.
  EXPECT_EQ(rows(*db, "SELECT idempotency_key FROM supervisor_jobs WHERE id='control-shutdown-d-g-0'"),
            Rows{"wake-action:shutdown-d-g:0"});
  // Still aimed at the same dispatch, under another action's key, it is
  // no shutdown stop.
  exec(*db, "SAVEPOINT c");
  // The id still ends in index 0 while the key now says 1, so the pair no longer fits together.
  run("UPDATE supervisor_jobs SET idempotency_key='wake-action:shutdown-d-g:1' WHERE id='control-shutdown-d-g-0'");
  EXPECT_EQ(intent("g"), "integrity: branch cancellation intent is not canonical");
  exec(*db, "ROLLBACK TO c; RELEASE c");

  EXPECT_EQ(intent("g"), "true");
  EXPECT_EQ(renew("g"), "true");
  EXPECT_EQ(cancel_before_capture("g"), "Cancelled");
  EXPECT_EQ(store("p", report()), "Cancelled");
  // Ten characters are just "cancelled/", so the comparison covers the status and leaves the
  // outcome, report and version columns out.
  EXPECT_EQ(fork_row("g").substr(0, 10), "cancelled/");
  EXPECT_EQ(fork_row("p").substr(0, 10), "cancelled/");
}

// author f0 -> tester f1 -> reviewer f2 of a flow run; the tester's stage is
// validating when the author is retried, which invalidates it.
TEST_F(ValidationStore, AFlowRebuildStopCountsOnlyWithItsInvalidation) {
  auto c = peer_review_chain();
  // The fixture already seeded a run "r"; its rows go first so that the flow run can be created
  // under the same id.
  exec(*db, "DELETE FROM supervisor_jobs; DELETE FROM ensemble_forks; DELETE FROM ensemble_runs");
  ASSERT_TRUE(create_supervised_run(*db, flow_run_request(c), 1000));
  // The stages are moved by hand to the moment that matters: the author is done and the tester is
  // validating. The input row and the leased validation job give the tester's dispatch "d1" what a
  // validating stage has.
  run("UPDATE ensemble_forks SET status='done' WHERE id='f0'");
  run("UPDATE ensemble_forks SET status='validating' WHERE id='f1'");
  run("INSERT INTO supervisor_flow_inputs(run_id,fork_id,attempt,dispatch_id,manifest_json,manifest_sha256,"
      "created_at) VALUES('r','f1',1,'d1','{}',?1,1)",
      vorlith_core::sha256_hex("{}"));
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
      "available_at,created_at,updated_at) VALUES('validate-d1','r','f1','validate_branch','validate:d1',?1,"
      "'leased',1,1,1,1)",
      validation_job_payload("r", "f1", 1, "d1"));
  // The retry is applied on behalf of this wake job, so it is leased, and until 99999, well past
  // the 5000 at which the actions are applied.
  run("INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
      "lease_owner,lease_until,created_at,updated_at) VALUES('w','r','wake_parent','w','{\"event_to_seq\":100}',"
      "'leased',1,1,'o',99999,1,1)");
  auto flow_intent = [&] {
    auto locked = db->lock_connection();
    return shown(check_cancellation_intent(locked.db(), "validate-d1"));
  };
  auto no_later_stops = [&] {
    auto locked = db->lock_connection();
    return shown(no_later_stop_events(locked.db(), "r", "f1", "d1"));
  };
  // Taken before the retry, this shows that the "true" further down comes from the invalidation
  // and not from the seeded rows.
  EXPECT_EQ(no_later_stops(), "false");
  {
    auto locked = db->lock_connection();
    sqlite3* d = locked.db();
    // Validation and application share one immediate transaction, which takes the write lock at
    // its start, so no other writer can change the run between the two. A refused action returns
    // before anything is applied.
    auto applied = run_in_transaction(d, TransactionKind::Immediate, [&]() -> DbResult<void> {
      const vorlith_core::types::SupervisorAction retry{
          vorlith_core::types::SupervisorAction::RetryBranch{"f0", "again"}};
      if (auto ok = validate_wake_actions(d, "w", std::span(&retry, 1)); !ok) return ok;
      return apply_supervisor_actions(d, "w", "r", 0, retry, 5000);
    });
    ASSERT_TRUE(applied) << applied.error().display();
  }
  // The stop's id wraps the rebuild's id as "control-<id>-0", the same shape as a wake action's.
  // That likeness is why the checks below need the invalidation event to tell the two apart.
  const std::string action = flow_rebuild_job_id("r", "f1", 1);
  ASSERT_EQ(rows(*db, "SELECT id FROM supervisor_jobs WHERE kind='cancel_branch' AND fork_id='f1'"),
            Rows{"control-" + action + "-0"});
  EXPECT_EQ(flow_intent(), "true");
  EXPECT_EQ(no_later_stops(), "true");

  // Under its retry form's key it is not the rebuild's stop.
  exec(*db, "SAVEPOINT c");
  // Only the key gains the retry suffix and the id keeps its "control-" form, so the two
  // contradict each other.
  run("UPDATE supervisor_jobs SET idempotency_key=idempotency_key||':cancel' WHERE fork_id='f1' AND "
      "kind='cancel_branch'");
  EXPECT_EQ(flow_intent(), "integrity: branch cancellation intent is not canonical");
  exec(*db, "ROLLBACK TO c; RELEASE c");

  // Without the invalidation it is judged as a parent's action, and no
  // wake job bears its name.
  exec(*db, "SAVEPOINT c");
  exec(*db, "DELETE FROM supervisor_events WHERE kind='flow_stage_invalidated' AND fork_id='f1'");
  EXPECT_EQ(flow_intent(), "integrity: branch cancellation intent is not canonical");
  EXPECT_EQ(no_later_stops(), "false");
  exec(*db, "ROLLBACK TO c; RELEASE c");

  // Takes the next free sequence number, so the blocked rebuild is the newest event of the run. It
  // comes after the invalidation, and the answer turns back to false although the invalidation is
  // still there.
  auto seq = rows(*db, "SELECT MAX(seq)+1 FROM supervisor_events WHERE run_id='r'").at(0);
  exec(*db, "INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r'," + seq +
                ",'f1','flow_stage_rebuild_blocked','{}',6000)");
  EXPECT_EQ(no_later_stops(), "false");
}

// ------------------------------------------------------------ evidence

TEST_F(ValidationStore, StageProjectionReaders) {
  // Shows two answers as "pending/failed", so each step below checks that a change moves the one
  // it should and leaves the other as expected.
  auto stops = [&](const std::string& dispatch) {
    auto locked = db->lock_connection();
    return shown(has_pending_cancel(locked.db(), "r", "g", dispatch)) + "/" +
           shown(has_failed_cancel_job(locked.db(), "r", "g", dispatch));
  };
  // The fixture's termination of the dispatch completed.
  EXPECT_EQ(stops("d-g"), "false/false");
  const auto cancel = run_cancel_job("r", "g", 1, "d-g");
  // The failed run cancellation does not count while the dispatch's termination is complete. Once
  // the termination is only leased, the same failed row does count, and the termination itself
  // counts as pending.
  stop("g", cancel.id, cancel.key, "failed");
  EXPECT_EQ(stops("d-g"), "false/false");
  run("UPDATE supervisor_jobs SET status='leased' WHERE id='terminate-r-g-1'");
  EXPECT_EQ(stops("d-g"), "true/true");
  EXPECT_EQ(stops("d-other"), "false/false");
  run("UPDATE supervisor_jobs SET status='failed' WHERE id='terminate-r-g-1'");
  EXPECT_EQ(stops("d-g"), "false/true");

  // dispatch_started_at is left out and stays NULL, which is what makes this launch undispatched.
  // Fork "p" has no launch job at all, and asking for it is an error rather than an empty state.
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
      "available_at,created_at,updated_at,error_text) VALUES('job-d-g','r','g','launch_branch','launch:d-g','{}',"
      "'failed',1,1,1,1,'fatal: Not A Git Repository')");
  {
    auto locked = db->lock_connection();
    sqlite3* d = locked.db();
    EXPECT_EQ(shown(launch_dispatch_started(d, "job-d-g", "r", "g")), "false");
    auto undispatched = undispatched_launch_state(d, "job-d-g", "r", "g");
    ASSERT_TRUE(undispatched) << undispatched.error().display();
    EXPECT_EQ(undispatched->status, "failed");
    EXPECT_EQ(undispatched->error_text, "fatal: Not A Git Repository");
    EXPECT_EQ(shown(undispatched_launch_state(d, "job-d-p", "r", "p")), "sqlite: Query returned no rows");
  }
  // With a start time set, the undispatched reader no longer finds the row, while
  // launch_job_state() still reads it. The error text is cleared as well, so its absence must come
  // back as nullopt and not as an empty string.
  run("UPDATE supervisor_jobs SET dispatch_started_at=7,error_text=NULL WHERE id='job-d-g'");
  {
    auto locked = db->lock_connection();
    sqlite3* d = locked.db();
    EXPECT_EQ(shown(launch_dispatch_started(d, "job-d-g", "r", "g")), "true");
    EXPECT_EQ(shown(undispatched_launch_state(d, "job-d-g", "r", "g")), "sqlite: Query returned no rows");
    auto state = launch_job_state(d, "job-d-g", "r", "g");
    ASSERT_TRUE(state) << state.error().display();
    EXPECT_EQ(state->dispatch_started_at, 7);
    EXPECT_EQ(state->error_text, std::nullopt);
  }

  using C = LaunchFailureClass;
  // The mixed case in these messages shows that the match ignores case, and the text around them
  // shows that it looks for a part of the message. Anything else, a missing message included,
  // counts as the launch being unavailable.
  EXPECT_EQ(classify_launch_failure("fatal: Not A Git Repository (or any parent)"), C::SourcePreflightFailed);
  EXPECT_EQ(classify_launch_failure("Source Repository Preflight FAILED: dirty"), C::SourcePreflightFailed);
  EXPECT_EQ(classify_launch_failure("tmux server went away"), C::LaunchUnavailable);
  EXPECT_EQ(classify_launch_failure(std::nullopt), C::LaunchUnavailable);
}

TEST_F(ValidationStore, EvidenceProjectionFollowsTheFrozenEvidence) {
  EXPECT_EQ(evidence("p"), "false");  // nothing stored yet
  // The report passed but the Git check did not, so the result is "failed". That outcome follows
  // from the evidence, which is why the projection accepts it.
  snapshot("p", false);
  ASSERT_EQ(store("p", report()), "failed");
  EXPECT_EQ(evidence("p"), "true");
  // A passed outcome over a passed report whose Git check failed is not
  // borne out.
  run("UPDATE ensemble_forks SET validation_outcome='passed' WHERE id='p'");
  EXPECT_EQ(evidence("p"), "false");

  snapshot("g");
  ASSERT_EQ(store("g"), "git_only");
  EXPECT_EQ(evidence("g"), "true");
  exec(*db, "SAVEPOINT c");
  // Contradicts the snapshot, whose Git check passed; a recorded failure has to be borne out just
  // like a recorded pass.
  run("UPDATE ensemble_forks SET validation_outcome='failed' WHERE id='g'");
  EXPECT_EQ(evidence("g"), "false");
  exec(*db, "ROLLBACK TO c; RELEASE c");
  exec(*db, "SAVEPOINT c");
  run("UPDATE ensemble_forks SET git_validation_evidence_json='{\"command\":' WHERE id='g'");
  EXPECT_EQ(evidence("g"), "false");  // not the snapshot's evidence
  run("UPDATE supervisor_validation_snapshots SET artifact_published_at=NULL WHERE fork_id='g'");
  EXPECT_EQ(evidence("g"), "false");
  exec(*db, "ROLLBACK TO c; RELEASE c");
  // At the start "p" had no snapshot either and read "false", because it was not finished. "g" is
  // finished, and a finished fork without its snapshot is an error.
  exec(*db, "DELETE FROM supervisor_validation_snapshots WHERE fork_id='g'");
  EXPECT_EQ(evidence("g"), "sqlite: Query returned no rows");
}

// ------------------------------------------------------------ leases

TEST_F(ValidationStore, LeaseRenewalAndTheRunnersEntry) {
  // An empty owner is refused as a malformed request, before it is compared with the owner in the
  // row.
  EXPECT_EQ(renew("g", ""), "schema: invalid validation lease renewal");
  EXPECT_EQ(renew("g", "other"), "schema: validation lease owner mismatch");
  EXPECT_EQ(renew("g"), "false");
  // The new end is counted from the time of the call and not from the old end: 5000 + 60000 =
  // 65000.
  EXPECT_EQ(job("g"), "leased/o/65000/-");
  EXPECT_EQ(enter("g"), "none");
  EXPECT_EQ(shown(load_validation_job_for_runner(*db, "validate-d-g", "", kNow)),
            "schema: validation lease owner mismatch");
  snapshot("g");
  EXPECT_EQ(enter("g"), "snapshot cccc");

  // A lease ending now no longer holds, for any operation.
  const std::int64_t end = 65000;
  const std::string no_lease = "schema: validation lease, identity, or termination mismatch";
  EXPECT_EQ(renew("g", "o", end), "schema: validation lease owner mismatch");
  EXPECT_EQ(enter("g", end), no_lease);
  EXPECT_EQ(acknowledge("g", vorlith_core::sha256_hex(kPatch), end), no_lease);
  EXPECT_EQ(store("g", std::nullopt, end), "schema: validation lease owner mismatch");
  EXPECT_EQ(cancel_before_capture("p", 50000), no_lease);
  EXPECT_EQ(job("g"), "leased/o/65000/-");

  // A requested cancellation still extends the lease.
  const auto cancel = run_cancel_job("r", "g", 1, "d-g");
  stop("g", cancel.id, cancel.key, "pending");
  // "true" reports the cancellation, and the end still moves to 6000 + 60000 = 66000, so the
  // runner keeps its lease while it winds down.
  EXPECT_EQ(renew("g", "o", 6000), "true");
  EXPECT_EQ(job("g"), "leased/o/66000/-");
}

TEST_F(ValidationStore, TheBranchTerminationMustBeConfirmedAndCanonical) {
  // With a published snapshot and a valid lease in place, the termination job is the only thing
  // left that can refuse the calls below.
  snapshot("g");
  const std::string not_canonical = "integrity: validation termination payload is not canonical";
  struct Case {
    const char* name;
    std::string change;
    std::string expected;
  };
  // Each change is the SET clause of an update on the termination row. Three refusals are told
  // apart: the job is not complete, its payload cannot be decoded, or it decodes but differs from
  // the canonical payload or key for this attempt.
  const std::vector<Case> cases = {
      {"pending", "status='pending'", "schema: validation branch termination is not confirmed"},
      {"failed", "status='failed'", "schema: validation branch termination is not confirmed"},
      {"of another dispatch",
       "payload_json='" + SupervisorControlPayload::cancel("r", "g", 1, "d-x", "t-g").serialize() + "'",
       not_canonical},
      {"of another tile",
       "payload_json='" + SupervisorControlPayload::cancel("r", "g", 1, "d-g", "t-x").serialize() + "'",
       not_canonical},
      {"without its kind", "payload_json=replace(payload_json,'\"kind\":\"cancel_branch\",','')||''",
       "integrity: invalid validation termination payload"},
      {"re-ordered keys",
       R"(payload_json='{"run_id":"r","kind":"cancel_branch","schema_version":1,"fork_id":"g","attempt":1,)"
       R"("dispatch_id":"d-g","tile_id":"t-g","retry_plan":null,"termination":null}')",
       not_canonical},
      {"under another key", "idempotency_key='terminate:r:g:2'", not_canonical},
      {"undecodable", "payload_json='{'", "integrity: invalid validation termination payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(*db, "UPDATE supervisor_jobs SET " + c.change + " WHERE id='terminate-r-g-1'");
    // All three operations must give the same answer, so the termination check cannot be dropped
    // from one of them unnoticed.
    EXPECT_EQ(enter("g"), c.expected);
    EXPECT_EQ(acknowledge("g", vorlith_core::sha256_hex(kPatch)), c.expected);
    EXPECT_EQ(store("g"), c.expected);
    // The renewal does not wait for the termination.
    EXPECT_EQ(renew("g"), "false");
    exec(*db, "DELETE FROM supervisor_jobs WHERE id='terminate-r-g-1'");
    terminated("g");
  }
}

TEST_F(ValidationStore, ArtifactAcknowledgementKeepsTheFirstTime) {
  const std::string sha256 = vorlith_core::sha256_hex(kPatch);
  EXPECT_EQ(acknowledge("g", sha256), "schema: frozen validation snapshot not found");
  snapshot("g", true, false);
  std::string upper = sha256;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold. The result is the same digest in capitals, refused for its form; a
  // well-formed digest of other bytes is refused as a mismatch instead.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(acknowledge("g", upper), "schema: invalid artifact SHA-256");
  EXPECT_EQ(acknowledge("g", vorlith_core::sha256_hex("other")),
            "schema: validation artifact acknowledgement mismatch");
  EXPECT_EQ(store("g"), "schema: validation artifact is not published");
  // The second acknowledgement at 7000 succeeds and changes nothing: the time stays 6000, so a
  // runner may repeat the call after losing the answer.
  EXPECT_EQ(acknowledge("g", sha256, 6000), "ok");
  EXPECT_EQ(acknowledge("g", sha256, 7000), "ok");
  EXPECT_EQ(rows(*db, "SELECT artifact_published_at FROM supervisor_validation_snapshots"), Rows{"6000"});
}

// ------------------------------------------------------------ outcomes

TEST_F(ValidationStore, OutcomeOfTheEvidenceAndTheReport) {
  auto bad = report();
  // Only the plan digest is changed, so the refusal can come from nothing else in the report.
  bad.plan_sha256 = std::string(64, '0');
  auto git_only = report(ValidationOutcome::GitOnly);
  struct Case {
    const char* name;
    std::string fork;
    bool git_success;
    std::optional<ProjectValidationReport> report;
    std::string expected, job_after, fork_after;
  };
  // The last two strings are what job() and fork_row() show afterwards. A failed validation still
  // completes its job, with "failed" as the error text. A failed Git check outweighs a passed
  // report, yet the report is stored (the 1 in "failed/failed/1/1"). A refused call leaves the
  // lease and the fork as seeded.
  const std::vector<Case> cases = {
      {"Git-only, Git passed", "g", true, std::nullopt, "git_only", "complete/-/-/-", "done/git_only/0/1"},
      {"Git-only, Git failed", "g", false, std::nullopt, "failed", "complete/-/-/failed", "failed/failed/0/1"},
      {"project passed", "p", true, report(), "passed", "complete/-/-/-", "done/passed/1/1"},
      {"project passed, Git failed", "p", false, report(), "failed", "complete/-/-/failed", "failed/failed/1/1"},
      {"project failed", "p", true, report(ValidationOutcome::Failed), "failed", "complete/-/-/failed",
       "failed/failed/1/1"},
      {"Git-only with a report", "g", true, report(),
       "schema: Git-only validation cannot store a project report", "leased/o/50000/-", "validating/-/0/0"},
      {"project without a report", "p", true, std::nullopt, "schema: project validation requires a durable report",
       "leased/o/50000/-", "validating/-/0/0"},
      {"report of another plan", "p", true, bad,
       "schema: invalid project validation report: validation report references a different plan", "leased/o/50000/-",
       "validating/-/0/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that succeeds finishes its fork for good, so each one starts from fresh rows.
    reseed();
    snapshot(c.fork, c.git_success);
    EXPECT_EQ(store(c.fork, c.report), c.expected);
    EXPECT_EQ(job(c.fork), c.job_after);
    EXPECT_EQ(fork_row(c.fork), c.fork_after);
  }
  reseed();
  snapshot("p");
  // This report is tested outside the table because only the start of its message is fixed here,
  // while the table compares whole strings.
  auto refused = store("p", git_only);
  EXPECT_TRUE(refused.starts_with("schema: invalid project validation report: ")) << refused;
  EXPECT_EQ(store("g"), "schema: frozen validation snapshot not found");
}

TEST_F(ValidationStore, StoringCompletesTheJobAndQueuesWhatFollows) {
  snapshot("g");
  const std::int64_t n = 7000;
  ASSERT_EQ(store("g", std::nullopt, n), "git_only");
  const std::string sha256 = vorlith_core::sha256_hex(kPatch);
  std::string snapshot_digest;
  {
    // The row is read again after storing, and the lock ends with the block because the helpers
    // that follow take it themselves. The expected event is thus built from the stored snapshot
    // and not from the values the fixture wrote.
    auto locked = db->lock_connection();
    auto loaded = load_snapshot_row_by_job(locked.db(), "validate-d-g");
    ASSERT_TRUE(loaded && *loaded);
    snapshot_digest = canonical_snapshot_json(**loaded);
  }
  // The whole payload is compared as text, so key order counts too. report_sha256 is null because
  // a Git-only result has no report.
  EXPECT_EQ(events(), Rows{"1|g|branch_validation_finished|{\"completion\":{\"attempt\":1,\"dispatch_id\":\"d-g\","
                           "\"fork_id\":\"g\",\"job_id\":\"validate-d-g\",\"report_sha256\":null,\"run_id\":\"r\","
                           "\"schema_version\":1,\"snapshot_sha256\":\"" +
                           snapshot_digest + "\"},\"outcome\":\"git_only\"}"});
  // The parent's wake becomes due 350 ms after the result: 7000 + 350 = 7350.
  EXPECT_EQ(rows(*db, "SELECT id,available_at FROM supervisor_jobs WHERE kind='wake_parent'"), Rows{"wake-r-1|7350"});
  EXPECT_EQ(rows(*db, "SELECT id FROM supervisor_jobs WHERE kind='retire_worktree'"), Rows{"retire-r-g-1"});
  // The fork takes over the snapshot's artifact, file list and Git evidence unchanged; the first
  // column is 1 only when all four are equal.
  EXPECT_EQ(rows(*db, "SELECT f.artifact_path=s.artifact_path AND f.artifact_sha256=s.artifact_sha256 AND "
                      "f.changed_files_json=s.changed_files_json AND "
                      "f.git_validation_evidence_json=s.git_evidence_json,"
                      "f.ended_at,f.updated_at FROM ensemble_forks f JOIN supervisor_validation_snapshots s ON "
                      "s.fork_id=f.id WHERE f.id='g'"),
            Rows{"1|7000|7000"});
  EXPECT_EQ(rows(*db, "SELECT artifact_sha256 FROM ensemble_forks WHERE id='g'"), Rows{sha256});
  // "p" is still validating, so one finished fork does not end the run.
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_runs WHERE id='r'"), Rows{"running"});
}

TEST_F(ValidationStore, AFailedLastLiveForkMakesTheRunPartial) {
  seed_fork("x", "git_integrity", 2);
  // The other two forks are failed by a direct update, which leaves "g" as the last live one. When
  // it fails too the run becomes partial, and a cancellation is queued for all three forks,
  // including the two that had failed before.
  run("UPDATE ensemble_forks SET status='failed' WHERE id IN ('x','p')");
  snapshot("g", false);
  ASSERT_EQ(store("g"), "failed");
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_runs WHERE id='r'"), Rows{"partial"});
  EXPECT_EQ(rows(*db, "SELECT id FROM supervisor_jobs WHERE id LIKE 'partial-cancel-%' ORDER BY id"),
            (Rows{"partial-cancel-r-g-1", "partial-cancel-r-p-1", "partial-cancel-r-x-1"}));
}

// ------------------------------------------------------------ replay

TEST_F(ValidationStore, RepeatedStoresAreAnsweredFromWhatWasStored) {
  snapshot("p");
  ASSERT_EQ(store("p", report()), "passed");
  const Rows stored = events();
  // The lease is gone; the stored result answers.
  EXPECT_EQ(store("p", report(), 9000, "someone else"), "AlreadyRecorded");
  EXPECT_EQ(events(), stored);
  // A repeat must bring the same report; a different one is an integrity error and does not
  // overwrite the stored result.
  EXPECT_EQ(store("p", report(ValidationOutcome::Failed)), "integrity: completed frozen validation replay mismatch");
  EXPECT_EQ(store("p"), "schema: project validation requires a durable report");

  // After a retry the event is the only account of the old attempt.
  run("UPDATE ensemble_forks SET attempt=2,dispatch_id='d-p-2',status='running' WHERE id='p'");
  EXPECT_EQ(store("p", report()), "AlreadyRecorded");
  EXPECT_EQ(store("p", report(ValidationOutcome::Failed)), "integrity: historical validation receipt mismatch");
  EXPECT_EQ(store("p"), "integrity: historical validation receipt mismatch");
  EXPECT_EQ(cancel_before_capture("p"), "integrity: historical validation receipt mismatch");
  EXPECT_EQ(events(), stored);

  snapshot("g");
  ASSERT_EQ(store("g"), "git_only");
  run("UPDATE ensemble_forks SET attempt=2,dispatch_id='d-g-2',status='running' WHERE id='g'");
  EXPECT_EQ(store("g"), "AlreadyRecorded");
  EXPECT_EQ(store("g", report()), "integrity: historical validation receipt mismatch");
}

// ------------------------------------------------------------ cancelled

TEST_F(ValidationStore, ACancellationInForceCancelsTheStore) {
  snapshot("p");
  const auto cancel = run_cancel_job("r", "p", 1, "d-p");
  stop("p", cancel.id, cancel.key, "pending");
  ASSERT_EQ(store("p", report()), "Cancelled");
  // The fork row keeps neither an outcome nor the report. The event does keep the report's digest,
  // and that lets the repeat below be recognised as the same store.
  EXPECT_EQ(fork_row("p"), "cancelled/-/0/1");
  EXPECT_EQ(job("p"), "complete/-/-/-");
  auto payload = rows(*db, "SELECT kind,payload_json FROM supervisor_events").at(0);
  EXPECT_TRUE(payload.starts_with("branch_validation_cancelled|")) << payload;
  EXPECT_TRUE(payload.ends_with(",\"outcome\":null}")) << payload;
  EXPECT_NE(payload.find("\"report_sha256\":\"" + vorlith_core::sha256_hex(*report().serialize(plan())) + "\""),
            std::string::npos)
      << payload;
  EXPECT_EQ(store("p", report()), "AlreadyRecorded");
}

TEST_F(ValidationStore, ACancellationBeforeCapture) {
  // A job may not be ended as cancelled just because its runner says so: without an intent in the
  // database the call is refused and the lease stays.
  EXPECT_EQ(cancel_before_capture("g"), "schema: pre-snapshot validation has no canonical cancellation intent");
  EXPECT_EQ(job("g"), "leased/o/50000/-");

  const auto cancel = run_cancel_job("r", "g", 1, "d-g");
  stop("g", cancel.id, cancel.key, "pending");
  // The wake is again due 350 ms later, at 8000 + 350 = 8350. Nothing was captured, so both
  // digests in the event are null.
  ASSERT_EQ(cancel_before_capture("g", 8000), "Cancelled");
  EXPECT_EQ(job("g"), "complete/-/-/-");
  EXPECT_EQ(fork_row("g"), "cancelled/-/0/1");
  EXPECT_EQ(rows(*db, "SELECT kind,payload_json FROM supervisor_events"),
            Rows{"branch_validation_cancelled|{\"completion\":{\"attempt\":1,\"dispatch_id\":\"d-g\",\"fork_id\":"
                 "\"g\",\"job_id\":\"validate-d-g\",\"report_sha256\":null,\"run_id\":\"r\",\"schema_version\":1,"
                 "\"snapshot_sha256\":null},\"outcome\":null}"});
  EXPECT_EQ(rows(*db, "SELECT available_at FROM supervisor_jobs WHERE kind='wake_parent'"), Rows{"8350"});
  EXPECT_EQ(rows(*db, "SELECT id FROM supervisor_jobs WHERE kind='retire_worktree'"), Rows{"retire-r-g-1"});
  EXPECT_EQ(cancel_before_capture("g"), "AlreadyRecorded");
  // After the retry the event alone still answers the repeat, and the count of 1 shows that
  // neither repeat wrote a second one.
  run("UPDATE ensemble_forks SET attempt=2,dispatch_id='d-g-2',status='running' WHERE id='g'");
  EXPECT_EQ(cancel_before_capture("g"), "AlreadyRecorded");
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_events"), Rows{"1"});

  // The stop is in place this time, so the snapshot is the only reason to refuse; once something
  // is captured, the cancellation has to go through the store.
  snapshot("p");
  stop("p", run_cancel_job("r", "p", 1, "d-p").id, run_cancel_job("r", "p", 1, "d-p").key, "pending");
  EXPECT_EQ(cancel_before_capture("p"), "schema: cancelled pre-snapshot validation already has a frozen snapshot");
  EXPECT_EQ(job("p"), "leased/o/50000/-");
}

// ------------------------------------------------------------ wake retry

TEST_F(ValidationStore, AWakeGivenBackForARetry) {
  run("INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
      "lease_owner,lease_until,created_at,updated_at) VALUES('wake-r-1','r','wake_parent','wake:r:1','{}','leased',1,"
      "1,'w',9000,1,1)");
  // The job does not exist, yet the delay is what gets refused: the range is checked before the
  // row is looked up. 300001 is one above the largest delay accepted below.
  EXPECT_EQ(shown(schedule_wake_retry(*db, "unknown", "w", 300001, std::nullopt, kNow)),
            "schema: retry delay out of range");
  EXPECT_EQ(shown(schedule_wake_retry(*db, "wake-r-1", "w", 300001, std::nullopt, kNow)),
            "schema: retry delay out of range");
  // The lease ends at 9000 and the call comes at 9000, so it no longer holds, as with validation
  // leases.
  EXPECT_EQ(shown(schedule_wake_retry(*db, "wake-r-1", "w", 0, std::nullopt, 9000)),
            "schema: wake job lease owner mismatch");
  const std::string wake = "SELECT status,available_at,COALESCE(lease_owner,'-'),COALESCE(error_text,'-') FROM "
                           "supervisor_jobs WHERE id='wake-r-1'";
  EXPECT_EQ(rows(*db, wake), Rows{"leased|1|w|-"});
  // A delay of 0 makes the job due at 5000 + 0. The owner is cleared so that another worker can
  // claim it, and the reason is kept in the error text.
  ASSERT_EQ(shown(schedule_wake_retry(*db, "wake-r-1", "w", 0, "parent busy", kNow)), "ok");
  EXPECT_EQ(rows(*db, wake), Rows{"pending|5000|-|parent busy"});
  // Claimable at once: due now.
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_jobs WHERE id='wake-r-1' AND status='pending' AND "
                      "available_at<=5000"),
            Rows{"1"});

  // With three attempts used the wake is not queued again but fails. available_at is still
  // written, as 5000 + 300000 = 305000, and passing no error clears the earlier "parent busy".
  run("UPDATE supervisor_jobs SET status='leased',attempts=3,lease_owner='w',lease_until=9000 WHERE id='wake-r-1'");
  ASSERT_EQ(shown(schedule_wake_retry(*db, "wake-r-1", "w", 300000, std::nullopt, kNow)), "ok");
  EXPECT_EQ(rows(*db, wake), Rows{"failed|305000|-|-"});
}

// ------------------------------------------------------------ deadline

struct Entered {
  std::latch latch{1};
  // The function runs once per row but the latch may be counted down only once, since going below
  // zero is undefined. A plain bool is enough because only the thread that runs the statement
  // touches it.
  bool signalled = false;
};

// SQLite calls this from inside the statement: the first call lets the
// test know the statement is running.
void signal_entered(sqlite3_context* context, int, sqlite3_value** values) {
  auto* entered = static_cast<Entered*>(sqlite3_user_data(context));
  if (!entered->signalled) {
    entered->signalled = true;
    entered->latch.count_down();
  }
  // Hands the argument back unchanged, so the recursion in the query goes on counting as if the
  // function were not there.
  sqlite3_result_value(context, values[0]);
}

TEST_F(ValidationStore, ACancelFlagSetFromAnotherThreadInterruptsAStatement) {
  Entered entered;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The lock is held for the rest of the test. The other thread touches only the latch and the
  // flag, so it never has to wait for the connection.
  auto locked = db->lock_connection();
  ASSERT_EQ(sqlite3_create_function(locked.db(), "entered", 1, SQLITE_UTF8, &entered, signal_entered, nullptr,
                                    nullptr),
            SQLITE_OK);
  // The deadline is far off: only the flag can end the statement.
  set_sqlite_progress_deadline(locked.connection(), flag, std::chrono::steady_clock::now() + std::chrono::minutes(10));
  // Waiting for the latch puts the flag after the statement's start. Were it set earlier, the test
  // could pass without ever interrupting a running statement.
  auto setter = vorlith_platform::spawn_named_thread("test-canceller", [&] {
    entered.latch.wait();
    flag->store(true, std::memory_order_release);
  });
  ASSERT_TRUE(setter);
  Statement statement;
  // The recursion has no end condition, so COUNT never gets a last row and the step can return
  // only by being stopped.
  ASSERT_TRUE(prepare_bound(statement, locked.db(),
                            "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT entered(n)+1 FROM c) "
                            "SELECT COUNT(*) FROM c"));
  auto stepped = statement.step();
  // The thread uses locals of this test, so it is joined before any assertion that could leave the
  // function. The deadline is cleared here for the same reason.
  setter->join();
  clear_sqlite_progress_deadline(locked.connection());
  ASSERT_FALSE(stepped);
  ASSERT_NE(stepped.error().sqlite_error(), nullptr);
  EXPECT_EQ(stepped.error().sqlite_error()->code, SQLITE_INTERRUPT);
}

// ------------------------------------------------------------ threads

TEST_F(ValidationStore, ARenewalThreadBesideTheStoringThread) {
  snapshot("g");
  // This test renews and stores without passing a time, so the lease must lie ahead of the real
  // clock; the seeded end of 50000 ms after the epoch is long past.
  run("UPDATE supervisor_jobs SET lease_until=?1 WHERE id='validate-d-g'", unix_time_ms() + 60000);
  // The mutex guards "renewed" and "last", which the renewing thread writes and the test reads.
  // The stop flag is atomic because the loop reads it without the lock.
  std::mutex m;
  std::condition_variable cv;
  int renewed = 0;
  std::string last;
  std::atomic<bool> stop_renewing{false};
  auto renewer = vorlith_platform::spawn_named_thread("test-renewal", [&] {
    while (!stop_renewing.load()) {
      auto r = renew_validation_lease(*db, "validate-d-g", "o");
      {
        std::lock_guard lock(m);
        last = shown(r);
        if (r) ++renewed;
      }
      cv.notify_all();
      // The first refusal ends the loop, so "last" keeps that error and is not overwritten by a
      // later round.
      if (!r) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ASSERT_TRUE(renewer);
  {
    std::unique_lock lock(m);
    // Waits for one successful renewal, so the store below really runs beside a working renewer
    // and "last" already reads "false".
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return renewed >= 1; }));
  }
  EXPECT_EQ(shown(store_validation_result(*db, "validate-d-g", "o", std::nullopt)), "git_only");
  {
    std::unique_lock lock(m);
    // Once the job is complete no lease is left to renew, so the next round has to fail. The wait
    // ends on that change of text, whichever round brings it.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return last != "false"; }));
    EXPECT_EQ(last, "schema: validation lease owner mismatch");
  }
  stop_renewing.store(true);
  renewer->join();
  EXPECT_EQ(job("g"), "complete/-/-/-");
}

// ------------------------------------------------------------------ crash

#if defined(VORLITH_TEST_SEAMS)
// The other process of the test below (disabled, so that only that test
// runs it): ends itself inside the storing transaction right after the
// job row was completed.
TEST(ValidationStoreCrash, DISABLED_EndsAfterTheJobUpdate) {
  const char* path = std::getenv("VORLITH_TEST_VALIDATION_STORE_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of the crash test";
  // _exit runs no destructors, so the open transaction is neither committed nor rolled back by the
  // process. The code 42 is given only from inside the seam; falling through to the end gives 1,
  // which tells the parent that the seam was never reached.
  set_validation_store_seam_for_tests([] { ::_exit(42); });
  auto db = SessionDb::open(path);
  if (db) (void)store_validation_result(*db, "validate-d-g", "o", std::nullopt, kNow);
  ::_exit(1);
}

TEST_F(ValidationStore, AStoreCutShortLeavesNothingAndStoresOnceAgain) {
  snapshot("g");
  // The parent closes its connection first, so the child is the only user of the file while it
  // writes.
  db.reset();
  // The name has to match the suite and the test above exactly, and the variable carries the path
  // of this test's database; without it the child skips.
  auto child = vorlith_testkit::run_self("ValidationStoreCrash.DISABLED_EndsAfterTheJobUpdate",
                                         {std::string("VORLITH_TEST_VALIDATION_STORE_DB=") + path().string()});
  ASSERT_EQ(child.wait(), 42);

  open();
  // The child had completed the job row before it ended, and opening the file again shows the old
  // lease. The update, the fork's change and the event therefore stand or fall together.
  EXPECT_EQ(job("g"), "leased/o/50000/-");
  EXPECT_EQ(fork_row("g"), "validating/-/0/0");
  EXPECT_EQ(events(), Rows{});
  // The lease survived along with the rest, so the same owner can store again at once. The repeat
  // after it is recognised, and the event exists exactly once.
  EXPECT_EQ(store("g"), "git_only");
  EXPECT_EQ(store("g"), "AlreadyRecorded");
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_events WHERE kind='branch_validation_finished'"), Rows{"1"});
}
#endif

}  // namespace
