// vorlith-tests: one thread
// Lease renewal, wake-lease expiry and wake completion on a real session
// database file, with the clock given to each operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/queue/job_leases.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using Rows = std::vector<std::string>;

// A template, because some operations return a count and others nothing; only success or the error
// text is compared here.
template <class T>
std::string outcome(const DbResult<T>& result) {
  return result ? "ok" : result.error().display();
}

// The start of a query that ends in the quoted job id. `available_at` and `updated_at` are
// selected so that a refused call can be shown to have written nothing.
const std::string kLease =
    "SELECT status,COALESCE(lease_owner,'-'),COALESCE(lease_until,'-'),available_at,updated_at,"
    "COALESCE(error_text,'-') FROM supervisor_jobs WHERE id=";

// Each test puts its jobs straight into the table as already leased, so the tests depend on no
// claim and can choose the owner, attempts and lease end freely.
class JobLeases : public SessionDbTest {
 protected:
  JobLeases() : SessionDbTest("vorlith-job-leases") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
    auto created = create_supervised_run(*db, supervised_run_request("r", 1), 1000);
    ASSERT_TRUE(created) << created.error().display();
  }

  // A job of `kind` held by owner "o" until 10000.
  void leased(const std::string& id, const std::string& kind, std::optional<std::string> fork = "f0",
              std::int64_t attempts = 1, std::optional<std::string> owner = "o", std::int64_t until = 10000) {
    // The id doubles as the idempotency key. `available_at` and `updated_at` start at 1, so any
    // other value in a later check was written by the operation under test.
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,lease_owner,lease_until,created_at,updated_at) VALUES(?1,'r',?2,?3,?1,'{}','leased',?4,1,?5,?6,"
        "1,1)",
        id, fork, kind, attempts, owner, until);
  }
  void wake(const std::string& id, std::int64_t attempts = 1, std::optional<std::string> owner = "o",
            std::int64_t until = 10000) {
    // Wakes belong to the run and not to a branch, so the fork is NULL.
    leased(id, "wake_parent", std::nullopt, attempts, owner, until);
  }
  void wake_result(const std::string& id) {
    // The result is stored for the parent session of the run, which completion checks, with an
    // empty report.
    run("INSERT INTO supervisor_wake_results(job_id,parent_session_id,report,created_at) VALUES(?1,?2,'',1)", id,
        kParentSession);
  }
  Rows lease(const std::string& id) { return rows(*db, kLease + "'" + id + "'"); }

  std::string renew(const std::string& id, const std::string& kind, std::uint64_t ms, std::int64_t now = 5000,
                    const std::string& owner = "o") {
    return outcome(renew_job_lease(*db, id, kind, owner, ms, now));
  }
  std::string finish(const std::string& id, const std::string& what, std::int64_t now = 5000,
                     const std::string& owner = "o", std::int64_t delay = 0,
                     std::optional<std::string> error = std::nullopt) {
    // The view points into `error`, a parameter by value that lives until the call below has
    // returned.
    std::optional<std::string_view> text;
    if (error) text = *error;
    return outcome(finish_wake_job(*db, id, owner, what, delay, text, now));
  }
};

TEST_F(JobLeases, RenewalExtendsOnlyALiveLeaseOfItsOwnerWithinBounds) {
  leased("job", "launch_branch");
  EXPECT_EQ(renew("job", "launch_branch", 5000), "ok");
  // The new end is counted from the clock of the call: 5000 + 5000 gives 10000, the same as
  // before, so `updated_at` is what shows the write.
  EXPECT_EQ(lease("job"), Rows{"leased|o|10000|1|5000|-"});
  EXPECT_EQ(renew("job", "launch_branch", 300000, 6000), "ok");
  // The longest renewal, 300000 ms from 6000, moves the end to 306000.
  EXPECT_EQ(lease("job"), Rows{"leased|o|306000|1|6000|-"});

  leased("validate", "validate_branch");
  leased("fu", "branch_followup");
  const std::string invalid = "schema: invalid job lease renewal";
  struct Case {
    std::string id, kind, owner;
    std::uint64_t ms;
    std::string expected;
  };
  // Two kinds of refusal are told apart. A bad duration, an empty owner or a kind that can't be
  // renewed this way is invalid; a wrong owner, an unknown id or a valid kind that isn't the job's
  // own is a mismatch.
  for (const auto& c : std::vector<Case>{
           {"job", "launch_branch", "o", 4999, invalid},
           {"job", "launch_branch", "o", 300001, invalid},
           {"job", "launch_branch", "", 5000, invalid},
           {"validate", "validate_branch", "o", 5000, invalid},
           {"job", "wake_parent", "o", 5000, invalid},
           {"job", "retire_flow_baseline", "o", 5000, invalid},
           {"job", "launch_branch", "other", 5000, "schema: job lease owner mismatch"},
           {"job", "cancel_branch", "o", 5000, "schema: job lease owner mismatch"},
           {"missing", "launch_branch", "o", 5000, "schema: job lease owner mismatch"},
           {"fu", "branch_followup", "o", 5000, "ok"},
       })
    EXPECT_EQ(renew(c.id, c.kind, c.ms, 7000, c.owner), c.expected) << c.id << " " << c.kind << " " << c.ms;
  // The refused calls ran at 7000, and `updated_at` still reads 6000.
  EXPECT_EQ(lease("job"), Rows{"leased|o|306000|1|6000|-"});
}

TEST_F(JobLeases, ALapsedLeaseIsNeverRevived) {
  leased("job", "cancel_branch");
  // The lease ends at 10000 and is already over at that millisecond. The refusals come first
  // because a successful renewal would move the end.
  EXPECT_EQ(renew("job", "cancel_branch", 5000, 10000), "schema: job lease owner mismatch");
  EXPECT_EQ(renew("job", "cancel_branch", 5000, 10001), "schema: job lease owner mismatch");
  // One millisecond earlier the lease is still alive and can be renewed.
  EXPECT_EQ(renew("job", "cancel_branch", 5000, 9999), "ok");
}

TEST_F(JobLeases, RetirementRenewalsCoverTheBaselineButNotACancelledRun) {
  leased("retire-base", "retire_flow_baseline", std::nullopt);
  leased("retire", "retire_worktree");
  // A baseline retirement is renewed under the kind "retire_worktree"; asking under its own stored
  // kind is refused.
  EXPECT_EQ(renew("retire-base", "retire_worktree", 5000), "ok");
  EXPECT_EQ(renew("retire-base", "retire_flow_baseline", 5000), "schema: invalid job lease renewal");
  EXPECT_EQ(renew("retire", "retire_worktree", 5000), "ok");
  // The renewals that follow run at 6000, before the leases end at 10000, so the cancelled run is
  // the only reason for their refusal.
  exec(*db, "UPDATE ensemble_runs SET status='cancelled' WHERE id='r'");
  EXPECT_EQ(renew("retire", "retire_worktree", 5000, 6000), "schema: job lease owner mismatch");
  EXPECT_EQ(renew("retire-base", "retire_worktree", 5000, 6000), "schema: job lease owner mismatch");
  // The row is as the renewal at 5000 left it.
  EXPECT_EQ(lease("retire"), Rows{"leased|o|10000|1|5000|-"});
}

TEST_F(JobLeases, WakeRenewalAddsAMinuteForItsOwner) {
  wake("w");
  EXPECT_EQ(outcome(renew_wake_lease(*db, "w", "", 5000)), "schema: invalid wake lease renewal");
  EXPECT_EQ(outcome(renew_wake_lease(*db, "w", "other", 5000)), "schema: wake job lease owner mismatch");
  EXPECT_EQ(outcome(renew_wake_lease(*db, "w", "o", 10000)), "schema: wake job lease owner mismatch");
  // At 9000 the lease, which ends at 10000, is still held. The new end is 9000 + 60000 = 69000, a
  // fixed minute with no duration to pass in.
  EXPECT_EQ(outcome(renew_wake_lease(*db, "w", "o", 9000)), "ok");
  EXPECT_EQ(lease("w"), Rows{"leased|o|69000|1|9000|-"});
}

TEST_F(JobLeases, ExpiredWakeLeasesBackOffAndGiveUpAfterThreeAttempts) {
  // With no wake jobs at all the call succeeds and reports zero.
  auto expired = expire_wake_leases(*db, 5000);
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, 0u);

  wake("w1", 1);
  wake("w2", 2);
  wake("w3", 3);
  // Two jobs that must be left alone: a wake whose lease runs on to 20000, and a lapsed lease of
  // another kind.
  wake("live", 1, "o", 20000);
  leased("job", "launch_branch");
  // The clock equals the lease end of the first three wakes, which counts as expired.
  expired = expire_wake_leases(*db, 10000);
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, 3u);
  // The delay doubles with the attempts, starting at 2000 ms: one attempt gives 10000 + 2000 and
  // two give 10000 + 4000.
  EXPECT_EQ(lease("w1"), Rows{"pending|-|-|12000|10000|wake lease expired"});
  EXPECT_EQ(lease("w2"), Rows{"pending|-|-|14000|10000|wake lease expired"});
  // The third attempt is the last: the job fails, although `available_at` still moves on by 8000.
  EXPECT_EQ(lease("w3"), Rows{"failed|-|-|18000|10000|wake lease expired"});
  EXPECT_EQ(lease("live"), Rows{"leased|o|20000|1|1|-"});
  EXPECT_EQ(lease("job"), Rows{"leased|o|10000|1|1|-"});
}

TEST_F(JobLeases, WakeCompletionNeedsItsPersistedResultAndIsReplayedWithoutWrites) {
  wake("w");
  // Refused without ending the lease, so the owner can store the result and complete the wake
  // afterwards.
  EXPECT_EQ(finish("w", "complete"), "schema: wake job has no persisted canonical result");
  EXPECT_EQ(lease("w"), Rows{"leased|o|10000|1|1|-"});
  wake_result("w");
  EXPECT_EQ(finish("w", "complete"), "ok");
  EXPECT_EQ(lease("w"), Rows{"complete|-|-|5000|5000|-"});
  // Repeating a completion succeeds for any owner and at a later time, and the row keeps its
  // `updated_at` of 5000.
  EXPECT_EQ(finish("w", "complete", 7000, "anyone"), "ok");
  EXPECT_EQ(lease("w"), Rows{"complete|-|-|5000|5000|-"});
  // Only the same outcome can be repeated; a completed wake can't be turned into a failed one.
  EXPECT_EQ(finish("w", "failed", 7000), "schema: wake job lease owner mismatch");

  // A result of another parent session is not this wake's result.
  wake("x");
  exec(*db, "INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id) "
            "VALUES(X'00000000000000000000000000000002','ws','rozo','p','m','active',1,'dev')");
  // The result exists under the right job id but names the second session, so completion must
  // compare the session as well.
  exec(*db, "INSERT INTO supervisor_wake_results(job_id,parent_session_id,report,created_at) "
            "VALUES('x',X'00000000000000000000000000000002','',1)");
  EXPECT_EQ(finish("x", "complete"), "schema: wake job has no persisted canonical result");
  // Completed without it: stored state contradicts itself.
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE id='x'");
  // The same lack of a result is an integrity error once the job is stored as complete, since the
  // row should not have reached that state without one.
  EXPECT_EQ(finish("x", "complete"), "integrity: completed wake job has no persisted canonical result");
  EXPECT_EQ(finish("missing", "complete"), "schema: wake job not found");
}

TEST_F(JobLeases, WakeRetryAndFailureRespectTheLeaseAndTheAttemptLimit) {
  wake("w2", 2);
  wake("w3", 3);
  wake("expiring");
  wake("unowned", 1, "");
  EXPECT_EQ(finish("w2", "pending", 5000, "o", 30000), "ok");
  // Below the attempt limit the wake goes back to pending, due after the requested delay: 5000 +
  // 30000.
  EXPECT_EQ(lease("w2"), Rows{"pending|-|-|35000|5000|-"});
  EXPECT_EQ(finish("w3", "pending", 5000, "o", 30000, "busy"), "ok");
  // The caller asked for "pending", but three attempts are used up, so the job is failed and keeps
  // the error text.
  EXPECT_EQ(lease("w3"), Rows{"failed|-|-|35000|5000|busy"});
  EXPECT_EQ(finish("expiring", "failed", 10000), "schema: wake job lease owner mismatch");
  EXPECT_EQ(finish("expiring", "failed", 5000, "other"), "schema: wake job lease owner mismatch");
  // The stored owner is empty too, so the names would match; an empty owner still holds no lease.
  EXPECT_EQ(finish("unowned", "failed", 5000, ""), "schema: wake job lease owner mismatch");

  std::string long_error;
  // Each "é" takes two bytes in UTF-8, so this makes 5000 bytes.
  for (int i = 0; i < 2500; ++i) long_error += "é";
  // The two refused calls above left this lease in place, so its owner can still end it.
  EXPECT_EQ(finish("expiring", "failed", 5000, "o", 0, long_error), "ok");
  auto stored = rows(*db, "SELECT error_text FROM supervisor_jobs WHERE id='expiring'");
  ASSERT_EQ(stored.size(), 1u);
  // 4000 bytes are kept, which is 2000 whole characters, so the text doesn't end in half of one.
  EXPECT_EQ(stored[0], long_error.substr(0, 4000));
}

}  // namespace
