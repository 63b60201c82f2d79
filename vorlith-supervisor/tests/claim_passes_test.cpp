// vorlith-tests: one thread
// The validation claim's pass on a real session database file: lapsed
// validations of the current attempt leased three times are given up, the
// branch's worktree quarantined and its processes stopped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/claims/claim_passes.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using Rows = std::vector<std::string>;

const std::string kEvents =
    "SELECT fork_id,kind,payload_json FROM supervisor_events WHERE kind LIKE 'branch_validation_%' ORDER BY seq";

class ValidationPass : public SessionDbTest {
 protected:
  ValidationPass() : SessionDbTest("vorlith-validation-pass") {}

  // Run "r": both forks validating in worktrees of their own, each with a
  // validation leased until 4000.
  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
    auto created = create_supervised_run(*db, supervised_run_request("r", 2), 1000);
    ASSERT_TRUE(created) << created.error().display();
    // Both forks are moved to validating by hand, with no launch run. Each cwd comes from the
    // fork's own id, f0 giving /w/f0, so a test can tell whose worktree was quarantined.
    exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE kind='launch_branch'; UPDATE ensemble_forks SET "
              "status='validating',cwd='/w/'||id,source_cwd='/src',git_common_dir='/src/.git'");
    validation("f0", "d0", 3);
    validation("f1", "d1", 3);
  }
  // The job's id comes from dispatch, while payload_dispatch can make the payload name another
  // one, which is how a validation left over from another dispatch is built. A second job for the
  // same dispatch needs the first deleted, as both would carry the same id and idempotency key.
  void validation(const std::string& fork, const std::string& dispatch, std::int64_t attempts,
                  const std::string& payload_dispatch = "") {
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,lease_owner,lease_until,created_at,updated_at) VALUES('validate-'||?2,'r',?1,'validate_branch',"
        "'validate:'||?2,?3,'leased',?4,1,'o',4000,1,1)",
        fork, dispatch,
        validation_job_payload("r", fork, 1, payload_dispatch.empty() ? dispatch : payload_dispatch), attempts);
  }
  // The pass works on a raw connection inside the immediate transaction opened here, so its writes
  // commit or roll back together. The default time of 5000 lies past 4000, where the seeded leases
  // end.
  std::string pass(std::int64_t now = 5000) {
    auto locked = db->lock_connection();
    sqlite3* c = locked.db();
    auto ok = run_in_transaction(c, TransactionKind::Immediate, [&] { return expire_exhausted_validations(c, now); });
    return ok ? "ok" : ok.error().display();
  }
  Rows job(const std::string& id) {
    return rows(*db, "SELECT status,COALESCE(lease_owner,'-'),COALESCE(error_text,'-') FROM supervisor_jobs WHERE "
                     "id='" + id + "'");
  }
};

TEST_F(ValidationPass, ExhaustedValidationEndsTheBranch) {
  exec(*db, "DELETE FROM supervisor_jobs WHERE id='validate-d1'");
  validation("f1", "d1", 2);
  // 4000 is exactly when the leases end, so this also pins the boundary: a lease has lapsed once
  // now equals lease_until. f0 has used three attempts and is given up; f1 has used two and is
  // not.
  EXPECT_EQ(pass(4000), "ok");
  EXPECT_EQ(job("validate-d0"), Rows{"failed|-|validation infrastructure retries exhausted"});
  EXPECT_EQ(rows(*db, "SELECT run_id,fork_id,attempt,materialized_cwd,source_cwd,git_common_dir,reason,created_at "
                      "FROM supervised_worktree_quarantines"),
            Rows{"r|f0|1|/w/f0|/src|/src/.git|validation_infrastructure_exhausted|4000"});
  EXPECT_EQ(rows(*db, "SELECT id,kind,status FROM supervisor_jobs WHERE id LIKE 'terminate-%'"),
            Rows{"terminate-r-f0-1|cancel_branch|pending"});
  EXPECT_EQ(rows(*db, "SELECT id,status,ended_at FROM ensemble_forks ORDER BY id"),
            (Rows{"f0|failed|4000", "f1|validating|NULL"}));
  EXPECT_EQ(rows(*db, kEvents),
            Rows{R"(f0|branch_validation_finished|{"infrastructure_error":"retries_exhausted","success":false})"});
  // The wake is due 350 ms after the pass: 4000 + 350 = 4350.
  EXPECT_EQ(rows(*db, "SELECT available_at FROM supervisor_jobs WHERE kind='wake_parent'"), Rows{"4350"});
  // Attempts 2: left for the claim to lease again.
  EXPECT_EQ(job("validate-d1"), Rows{"leased|o|-"});
  // Running the pass again changes nothing more.
  EXPECT_EQ(pass(4100), "ok");
  // f0's job is already failed and f1's is still below three attempts, so neither gives the second
  // pass any work.
  EXPECT_EQ(rows(*db, kEvents).size(), 1u);
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervised_worktree_quarantines"), Rows{"1"});
}

TEST_F(ValidationPass, AStopAskedForMakesTheBranchCancelled) {
  // A user cancel of f0's attempt is pending; f1's validation belongs to
  // another dispatch.
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
      "available_at,created_at,updated_at) VALUES('control-user-r-q-0','r','f0','cancel_branch','cancel:q',"
      "'{\"attempt\":1,\"dispatch_id\":\"d0\"}','pending',0,1,1,1)");
  exec(*db, "DELETE FROM supervisor_jobs WHERE id='validate-d1'");
  validation("f1", "d1", 3, "d-old");
  {
    auto locked = db->lock_connection();
    EXPECT_TRUE(*branch_stop_requested(locked.db(), "r", "f0"));
    EXPECT_FALSE(*branch_stop_requested(locked.db(), "r", "f1"));
  }
  EXPECT_EQ(pass(), "ok");
  EXPECT_EQ(rows(*db, "SELECT id,status FROM ensemble_forks ORDER BY id"), (Rows{"f0|cancelled", "f1|validating"}));
  // With a stop pending, the given-up validation is recorded as cancelled with an outcome field,
  // in place of the finished event and its success flag, and the fork ends cancelled, not failed.
  EXPECT_EQ(rows(*db, kEvents),
            Rows{R"(f0|branch_validation_cancelled|{"infrastructure_error":"retries_exhausted","outcome":"cancelled"})"});
  // f1's lease has lapsed with three attempts used, yet its payload names d-old and not d1, so the
  // pass leaves both the job and the branch alone.
  EXPECT_EQ(job("validate-d1"), Rows{"leased|o|-"});
  {
    auto locked = db->lock_connection();
    auto missing = branch_stop_requested(locked.db(), "r", "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "sqlite: Query returned no rows");
  }
}

TEST_F(ValidationPass, ABranchNoLongerValidatingKeepsItsStatus) {
  // A fork that has already ended still has its leased validation failed, its worktree quarantined
  // and its stop queued, so nothing of the attempt is left behind; only the fork's status and the
  // event are held back.
  exec(*db, "UPDATE ensemble_forks SET status='failed' WHERE id='f0'");
  EXPECT_EQ(pass(), "ok");
  EXPECT_EQ(job("validate-d0"), Rows{"failed|-|validation infrastructure retries exhausted"});
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervised_worktree_quarantines WHERE fork_id='f0'"), Rows{"1"});
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_jobs WHERE id='terminate-r-f0-1'"), Rows{"1"});
  // f1 keeps the three attempts from SetUp, so the same pass gives it up too, and it is the one
  // fork with an event.
  EXPECT_EQ(rows(*db, "SELECT fork_id FROM supervisor_events WHERE kind LIKE 'branch_validation_%'"), Rows{"f1"});
}

}  // namespace
