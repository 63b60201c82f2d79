// vorlith-tests: one thread
// Patch review decisions and the winner patch apply reservation on a real
// SQLite file, over a run whose forks were validated against a real Git
// repository. The backend's side of the apply (the reservation insert)
// is played as plain SQL.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "review_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/retirement/retirement_jobs.hpp"
#include "vorlith_supervisor/review/patch_review.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;

// Passed as the time of each operation, so it reappears in the stored timestamps that the tests
// expect.
constexpr std::int64_t kNow = 7000;

// Wraps the review operations for run "r" so that each returns a short string. The tests rely on
// three seeded forks: "g", the winner with outcome git_only; "p", whose validation has a report;
// and "x", whose validation failed.
class PatchReview : public ReviewFixture<> {
 protected:
  PatchReview() : ReviewFixture("vorlith-patch-review") {}

  std::string write(const std::string& fork, PatchReviewAction action) {
    return shown(record_patch_review_decision(*db, "r", fork, action, std::nullopt, kNow));
  }
  // The digest stands for the patch the reviewer was shown. The default is the right one, so tests
  // pass another only to provoke a refusal.
  std::string open_review(const std::string& fork, const std::string& digest = patch_sha256()) {
    return shown(open_patch_review(*db, "r", fork, digest, kNow));
  }
  // Committed means that this call wrote the decision; Replay means that the same decision was
  // already stored.
  static std::string shown(const DbResult<PatchReviewWrite>& written) {
    if (!written) return written.error().display();
    return *written == PatchReviewWrite::Committed ? "Committed" : "Replay";
  }
  // A loaded target reads like "target validate-d-g 1 git_only -", where the last part is the
  // report digest or "-" when there is none.
  std::string target(const std::string& fork) {
    auto locked = db->lock_connection();
    auto t = load_patch_review_target(locked.db(), "r", fork);
    if (!t) return t.error().display();
    return "target " + t->validation_job_id + " " + std::to_string(t->attempt) + " " + t->validation_outcome + " " +
           t->validation_report_sha256.value_or("-");
  }
  // A null pointer means that the caller offers no bytes of its own. The answer is "true" when
  // this call set the mark and "false" when it was already set.
  std::string mark(const ProvedBytes* applied = nullptr) {
    auto marked = mark_winner_patch_applied(*db, "r", kNow, applied);
    if (!marked) return marked.error().display();
    return *marked ? "true" : "false";
  }
  std::string release() {
    auto released = release_winner_patch_reservation(*db, "r");
    return released ? "released" : released.error().display();
  }
  // Loads the target and checks its reservation under one lock, so nothing can change the rows
  // between the two steps.
  std::string require(const std::string& fork = "g") {
    auto locked = db->lock_connection();
    auto target = load_patch_review_target(locked.db(), "r", fork);
    if (!target) return target.error().display();
    auto ok = require_winner_patch_reservation(locked.db(), *target);
    return ok ? "reserved" : ok.error().display();
  }
  std::string applied(const std::string& fork) {
    auto locked = db->lock_connection();
    auto answer = winner_patch_applied(locked.db(), "r", fork);
    if (!answer) return answer.error().display();
    return *answer ? "true" : "false";
  }
  std::string ready() {
    auto locked = db->lock_connection();
    auto answer = check_run_retirement_ready(locked.db(), "r");
    if (!answer) return answer.error().display();
    return *answer ? "ready" : "not ready";
  }
  // Events without a fork show "-" in its place, which is how the run-wide winner_patch_applied
  // event appears.
  Rows events() {
    return rows(*db, "SELECT seq||' '||IFNULL(fork_id,'-')||' '||kind||' '||payload_json FROM supervisor_events "
                     "ORDER BY seq");
  }
};

TEST_F(PatchReview, OpeningIsRecordedOnceForTheDisplayedPatch) {
  EXPECT_EQ(open_review("g"), "Committed");
  EXPECT_EQ(open_review("g"), "Replay");
  // The replay left a single decision row. Its "-" is the missing report digest, since this fork's
  // validation produced no report.
  EXPECT_EQ(rows(*db, "SELECT validation_job_id||' '||action||' '||attempt||' '||dispatch_id||' '||"
                      "validation_outcome||' '||IFNULL(validation_report_sha256,'-')||' '||created_at FROM "
                      "supervisor_patch_review_decisions"),
            Rows{"validate-d-g patch_review_opened 1 d-g git_only - 7000"});
  EXPECT_EQ(events(), Rows{"1 g patch_review_opened {\"outcome\":\"git_only\"}"});

  // One character short, so 63 in all. This and the capitals below are refused for their form,
  // before any comparison with the stored patch.
  EXPECT_EQ(open_review("g", patch_sha256().substr(1)), "schema: invalid expected patch artifact SHA-256");
  std::string upper = patch_sha256();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(open_review("g", upper), "schema: invalid expected patch artifact SHA-256");
  // A well-formed digest of something else gets a different error: the patch on display is not the
  // one that was validated.
  EXPECT_EQ(open_review("p", std::string(64, 'a')),
            "integrity: displayed patch does not match the current validation snapshot");

  // The project fork's decision carries its report's digest.
  EXPECT_EQ(open_review("p"), "Committed");
  EXPECT_EQ(rows(*db, "SELECT validation_report_sha256 FROM supervisor_patch_review_decisions WHERE fork_id='p'"),
            Rows{vorlith_core::sha256_hex(review_report_text())});
}

TEST_F(PatchReview, TerminalDecisionsFollowAnOpenedReview) {
  EXPECT_EQ(write("x", PatchReviewAction::Rejected),
            "schema: patch review must be opened before taking a review action");
  EXPECT_EQ(open_review("x"), "Committed");
  // A fix can be requested only while the run is active, which the seeded run is not.
  exec(*db, "UPDATE ensemble_runs SET status='running'");
  EXPECT_EQ(write("x", PatchReviewAction::FixRequested), "Committed");
  // The first terminal decision stands. Repeating it is a replay, but a different one is refused,
  // so the two calls below and above differ only in the action.
  EXPECT_EQ(write("x", PatchReviewAction::Rejected), "schema: patch review already has a terminal decision");
  EXPECT_EQ(write("x", PatchReviewAction::FixRequested), "Replay");

  EXPECT_EQ(open_review("p"), "Committed");
  EXPECT_EQ(write("p", PatchReviewAction::Rejected), "Committed");
  EXPECT_EQ(write("p", PatchReviewAction::Rejected), "Replay");
  // The replayed rejection did not add a second event.
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_events WHERE kind='patch_rejected'"), Rows{"1"});
}

TEST_F(PatchReview, TheTargetMustBeACoherentTerminalValidation) {
  struct Case {
    const char* name;
    const char* change;
    std::string expected;
  };
  // Shared by the first three cases: a status that is not final, a status that contradicts the
  // outcome, and a run without a parent session.
  const std::string not_terminal = "integrity: patch review target is not a terminal supervised validation";
  const Case cases[] = {
      {"retrying fork", "UPDATE ensemble_forks SET status='retrying' WHERE id='g'", not_terminal},
      {"failed fork with a passed outcome", "UPDATE ensemble_forks SET status='failed' WHERE id='g'", not_terminal},
      {"unsupervised run", "UPDATE ensemble_runs SET parent_session_id=NULL", not_terminal},
      {"no outcome", "UPDATE ensemble_forks SET validation_outcome=NULL WHERE id='g'",
       "schema: patch review target has no validation outcome"},
      {"unpublished artifact", "UPDATE supervisor_validation_snapshots SET artifact_published_at=NULL",
       "integrity: patch review validation evidence is not coherent"},
      {"outcome the evidence does not give", "UPDATE ensemble_forks SET validation_outcome='failed',status='failed' "
       "WHERE id='g'", "integrity: patch review validation evidence is not coherent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint confines each change to its own case, so the cases cannot affect one another.
    exec(*db, std::string("SAVEPOINT s;") + c.change);
    EXPECT_EQ(target("g"), c.expected);
    exec(*db, "ROLLBACK TO s; RELEASE s;");
  }
  // Through the operation: nothing is written.
  exec(*db, "UPDATE ensemble_forks SET status='retrying' WHERE id='g'");
  // Opening a review goes through the same target check, and the refusal must come before the
  // decision and the event are written.
  EXPECT_EQ(open_review("g"), not_terminal);
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_patch_review_decisions"), Rows{"0"});
  EXPECT_EQ(events(), Rows{});
  exec(*db, "UPDATE ensemble_forks SET status='done' WHERE id='g'");
  EXPECT_EQ(target("g"), "target validate-d-g 1 git_only -");
  EXPECT_EQ(open_review("nobody"), "schema: patch review target not found");

  // A validation that failed before any snapshot was captured.
  run("INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,attempt,dispatch_id,"
      "cwd,validator_recipe,validation_outcome) VALUES('y','r','tile-y','l','codex','t','failed',1,1,'d-y','/w/y',"
      "'git_integrity','infrastructure_error')");
  // The fork itself is acceptable, failed with an outcome, so the check gets as far as its
  // snapshot. A missing snapshot has its own error, apart from evidence that is there but does not
  // fit.
  EXPECT_EQ(open_review("y"), "integrity: patch review validation snapshot is missing");
}

TEST_F(PatchReview, AStoredDecisionMustStayBoundToItsTarget) {
  EXPECT_EQ(open_review("p"), "Committed");
  // The target still has a report digest, so the stored decision no longer describes the same
  // validation. Putting the digest back makes opening a plain replay again, which shows that
  // nothing else was wrong.
  exec(*db, "UPDATE supervisor_patch_review_decisions SET validation_report_sha256=NULL");
  EXPECT_EQ(write("p", PatchReviewAction::Rejected), "integrity: patch review decision identity mismatch");
  exec(*db, "UPDATE supervisor_patch_review_decisions SET validation_report_sha256='" +
                vorlith_core::sha256_hex(review_report_text()) + "'");
  EXPECT_EQ(open_review("p"), "Replay");
  // A rejection that was never preceded by an opened review.
  exec(*db, "UPDATE supervisor_patch_review_decisions SET action='patch_rejected'");
  // A stored rejection without an opened review cannot result from the normal order of calls, so
  // it is reported as broken data and not treated as a decision.
  EXPECT_EQ(open_review("p"), "integrity: invalid patch review decision sequence");
}

TEST_F(PatchReview, AFixIsForAFailedValidationWithinTheRetryBudget) {
  exec(*db, "UPDATE ensemble_runs SET status='running'");
  EXPECT_EQ(open_review("g"), "Committed");
  // The run is active and the review open, so the outcome git_only is the reason for the refusal.
  EXPECT_EQ(write("g", PatchReviewAction::FixRequested), "schema: only a failed validation can request an agent fix");

  // Removes the rows that refer to fork x before the fork itself, so that it can be seeded again
  // with a higher attempt.
  exec(*db, "DELETE FROM supervisor_validation_snapshots WHERE fork_id='x'; DELETE FROM supervisor_jobs WHERE "
            "fork_id='x'; DELETE FROM ensemble_forks WHERE id='x'");
  seed_fork("x", "git_integrity", "failed", "failed", 3);
  EXPECT_EQ(open_review("x"), "Committed");
  exec(*db, R"(UPDATE ensemble_runs SET policy_json='{"retry_budget":2}')");
  // The fork was seeded with 3 as its last argument. A budget of 2 is refused here and a budget of
  // 3 is accepted below.
  EXPECT_EQ(write("x", PatchReviewAction::FixRequested), "schema: branch retry budget exhausted");
  exec(*db, "UPDATE ensemble_runs SET status='complete'");
  // The budget is still 2, yet the answer is about the run: its status is checked before the
  // retries are counted.
  EXPECT_EQ(write("x", PatchReviewAction::FixRequested),
            "schema: a fix can only be requested while the supervised run is active");
  exec(*db, R"(UPDATE ensemble_runs SET status='running',policy_json='{"retry_budget":3}')");
  EXPECT_EQ(write("x", PatchReviewAction::FixRequested), "Committed");
  EXPECT_EQ(rows(*db, "SELECT kind||' '||payload_json FROM supervisor_events WHERE fork_id='x' ORDER BY seq"),
            (Rows{"patch_review_opened {\"outcome\":\"failed\"}",
                  "fix_after_validation_requested {\"outcome\":\"failed\"}"}));
  // The parent's wake job becomes available at 7350, which is kNow plus 350. Its range is 3..3
  // because events 1 and 2 are the opened reviews of g and x; the refused requests used no
  // sequence number.
  EXPECT_EQ(rows(*db, "SELECT available_at||' '||json_extract(payload_json,'$.event_from_seq')||'..'||"
                      "json_extract(payload_json,'$.event_to_seq') FROM supervisor_jobs WHERE kind='wake_parent'"),
            Rows{"7350 3..3"});
}

TEST_F(PatchReview, TheReservationFencesRejectionsUntilMarkedOrReleased) {
  EXPECT_EQ(open_review("g"), "Committed");
  // Without a reservation, checking, marking and releasing all give the same error, so none of
  // them can be used to skip the reserving step.
  EXPECT_EQ(require(), "schema: winner patch application is not reserved");
  EXPECT_EQ(mark(), "schema: winner patch application is not reserved");
  EXPECT_EQ(release(), "schema: winner patch application is not reserved");

  reserve();
  EXPECT_EQ(require(), "reserved");
  // While the patch may be on its way into the checkout, a rejection would contradict it, so it
  // has to wait until the reservation is released.
  EXPECT_EQ(write("g", PatchReviewAction::Rejected), "schema: patch application is already reserved");
  EXPECT_EQ(release(), "released");
  // Releasing deletes the row, which lets the winner be reserved again below.
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_patch_apply_reservations"), Rows{"0"});

  reserve();
  EXPECT_EQ(mark(), "true");
  EXPECT_EQ(mark(), "false");
  // The second mark added no event. The event belongs to the run, so it has no fork ID.
  EXPECT_EQ(rows(*db, "SELECT IFNULL(fork_id,'-')||' '||payload_json||' '||occurred_at FROM supervisor_events WHERE "
                      "kind='winner_patch_applied'"),
            Rows{"- {\"approved\":true} 7000"});
  EXPECT_EQ(rows(*db, "SELECT winner_patch_applied_at FROM ensemble_runs"), Rows{"7000"});
  EXPECT_EQ(release(), "schema: applied winner reservation cannot be released");
  // The reservation still exists, but the reason given is now the applied patch: that is checked
  // before the pending reservation.
  EXPECT_EQ(write("g", PatchReviewAction::Rejected), "schema: an applied winner patch cannot be rejected");
  // The reservation outlives the mark, since neither the refused release nor the refused rejection
  // removed it.
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_patch_apply_reservations"), Rows{"1"});
  EXPECT_EQ(applied("g"), "true");
  EXPECT_EQ(applied("p"), "false");
  // An unknown fork is answered with false and not with an error.
  EXPECT_EQ(applied("nobody"), "false");
}

TEST_F(PatchReview, AReservationOfAReplacedSnapshotIsAMismatchEverywhere) {
  EXPECT_EQ(open_review("g"), "Committed");
  reserve();
  // Forty hex characters are a well-formed ID, so the refusals come from comparing it with the
  // current snapshot and not from its form.
  exec(*db, "UPDATE supervisor_patch_apply_reservations SET snapshot_oid='" + std::string(40, 'e') + "'");
  const std::string mismatch = "integrity: patch apply reservation identity mismatch";
  EXPECT_EQ(mark(), mismatch);
  EXPECT_EQ(release(), mismatch);
  EXPECT_EQ(write("g", PatchReviewAction::Rejected), mismatch);
  // None of the refused calls set the mark.
  EXPECT_EQ(rows(*db, "SELECT winner_patch_applied_at IS NULL FROM ensemble_runs"), Rows{"1"});
}

TEST_F(PatchReview, TheMarkProvesTheStoredPatchWithTheAppliedBytesOnlyWhenTheyAreIt) {
  EXPECT_EQ(open_review("g"), "Committed");
  reserve();
  // The pairs below combine two texts with two digests, so the right bytes, the right digest, or
  // both can be offered to the mark.
  const std::string patch = Branch::get().patch;
  const std::string sha256 = patch_sha256();
  const std::string other = patch + "x";
  const std::string other_sha256 = vorlith_core::sha256_hex(other);
  // Bytes that are not the stored patch, or another digest, prove nothing:
  // the stored patch is hashed, and a corrupt one is refused whatever the
  // caller holds.
  const ProvedBytes applied{patch, sha256};
  const ProvedBytes claimed{other, sha256};
  const ProvedBytes elsewhere{patch, other_sha256};
  exec(*db, "UPDATE supervisor_validation_snapshots SET patch=X'00' WHERE fork_id='g'");
  // The caller's pair is correct in itself but is not what is stored, so it cannot cover for the
  // corrupt patch.
  EXPECT_EQ(mark(&applied), "integrity: invalid frozen validation snapshot");
  // The text is cast back to a blob because the column holds bytes; it restores the exact patch
  // that was overwritten above.
  run_bound(*db, "UPDATE supervisor_validation_snapshots SET patch=CAST(?1 AS BLOB) WHERE fork_id='g'",
            std::string_view(patch));
  // The offered bytes do not fit their digest, but that is no error: the stored patch is proved by
  // hashing it, and the mark is set on that basis.
  EXPECT_EQ(mark(&claimed), "true");
  // From here on the answer is "false" because the mark is already set, whichever bytes are
  // offered. The timestamp checked at the end is still that of the first mark.
  EXPECT_EQ(mark(&elsewhere), "false");
  // The applied bytes themselves.
  EXPECT_EQ(mark(&applied), "false");
  EXPECT_EQ(mark(), "false");
  EXPECT_EQ(rows(*db, "SELECT winner_patch_applied_at FROM ensemble_runs"), Rows{"7000"});
}

TEST_F(PatchReview, TheWinnerSourceNeedsACompleteRunAndAnArtifact) {
  const std::string no_row = "sqlite: Query returned no rows";
  exec(*db, "UPDATE ensemble_runs SET status='partial'");
  // A run that is not complete has no winner source, which shows up as the store's no-row error
  // and not as a message about reservations.
  EXPECT_EQ(mark(), no_row);
  EXPECT_EQ(release(), no_row);
  exec(*db, "UPDATE ensemble_runs SET status='complete'; UPDATE ensemble_forks SET artifact_sha256=NULL WHERE id='g'");
  // The run is complete now, so the missing artifact digest on the winning fork is what leaves the
  // query empty.
  EXPECT_EQ(mark(), no_row);
  exec(*db, "UPDATE ensemble_forks SET artifact_sha256='" + patch_sha256() + "' WHERE id='g'");
  auto locked = db->lock_connection();
  auto source = load_winner_patch_source(locked.db(), "r");
  ASSERT_TRUE(source) << source.error().display();
  EXPECT_EQ(source->fork_id, "g");
  EXPECT_EQ(source->base_oid, Branch::get().base_oid);
  EXPECT_FALSE(source->winner_patch_applied);
}

TEST_F(PatchReview, ACompleteRunIsReadyOnlyOnceItsWinnerIsAppliedOrRejected) {
  EXPECT_EQ(ready(), "not ready");
  EXPECT_EQ(open_review("g"), "Committed");
  // Opening the review is not a decision, so the winner still holds the run back.
  EXPECT_EQ(ready(), "not ready");
  EXPECT_EQ(write("g", PatchReviewAction::Rejected), "Committed");
  // The forks' worktrees were never retired.
  EXPECT_EQ(ready(), "not ready");
  // A fork whose cwd equals its source has no worktree of its own left, and that is the last
  // condition missing here.
  exec(*db, "UPDATE ensemble_forks SET cwd=source_cwd");
  EXPECT_EQ(ready(), "ready");
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
      "created_at,updated_at) VALUES('job-d-g','r','g','launch_branch','launch:d-g','{}','pending',0,1,1,1)");
  // One pending job is enough to hold the run back again, even though the winner has been decided.
  EXPECT_EQ(ready(), "not ready");
}

// ------------------------------------------------------------------ crash

// The other process of the test below (disabled, so that only that test
// runs it): reserves the winner as the backend does, then ends before the
// checkout is changed or the mark set.
TEST(PatchReviewCrash, DISABLED_EndsAfterTheReservation) {
  // The parent passes the database path in this variable. Without it the test skips itself, so
  // running the disabled tests by hand does no harm.
  const char* path = std::getenv("VORLITH_TEST_PATCH_REVIEW_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = SessionDb::open(path);
  // The exit codes tell the parent how far the child got: 1 if the database did not open, 2 if the
  // reservation failed, 42 if it was committed. _exit runs no destructors, so the database is not
  // closed in an orderly way, as in a crash.
  if (!db) ::_exit(1);
  {
    auto locked = db->lock_connection();
    // An immediate transaction takes SQLite's write lock at the start, so the target that was read
    // is still current when the reservation is inserted and checked.
    auto reserved = run_in_transaction(locked.db(), TransactionKind::Immediate, [&]() -> DbResult<void> {
      auto target = load_patch_review_target(locked.db(), "r", "g");
      if (!target) return std::unexpected(target.error());
      // On a conflict the existing reservation is kept and not overwritten. The check after it
      // then compares that row with the target, so a leftover for another snapshot is refused.
      if (auto ok = execute_batch(locked.db(),
                                  "INSERT INTO supervisor_patch_apply_reservations(validation_job_id,run_id,fork_id,"
                                  "snapshot_oid,artifact_sha256,created_at) SELECT job_id,run_id,fork_id,"
                                  "snapshot_oid,artifact_sha256,30 FROM supervisor_validation_snapshots WHERE "
                                  "fork_id='g' ON CONFLICT(validation_job_id) DO NOTHING");
          !ok)
        return ok;
      return require_winner_patch_reservation(locked.db(), *target);
    });
    if (!reserved) ::_exit(2);
  }
  ::_exit(42);
}

TEST_F(PatchReview, AReservationLeftByACrashIsResumedOnlyByTheSameApplication) {
  EXPECT_EQ(open_review("g"), "Committed");
  // The parent gives up its own handle first, so the child works on the file alone and the parent
  // later sees only what reached the disk.
  db.reset();
  auto child = vorlith_testkit::run_self("PatchReviewCrash.DISABLED_EndsAfterTheReservation",
                                         {std::string("VORLITH_TEST_PATCH_REVIEW_DB=") + path().string()});
  // 42 proves that the reservation was committed. Any other code would mean that the steps below
  // test nothing.
  ASSERT_EQ(child.wait(), 42);

  open();
  // The reservation survived the child's end and still blocks a rejection, since the patch might
  // already be in the checkout.
  EXPECT_EQ(write("g", PatchReviewAction::Rejected), "schema: patch application is already reserved");
  // Reserving the same patch again picks up the existing row, and the count stays at 1.
  reserve();
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_patch_apply_reservations"), Rows{"1"});
  EXPECT_EQ(require(), "reserved");
  EXPECT_EQ(mark(), "true");
  EXPECT_EQ(mark(), "false");
  // Across the crash and the resumed application, the run records a single applied event.
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_events WHERE kind='winner_patch_applied'"), Rows{"1"});
}

}  // namespace
