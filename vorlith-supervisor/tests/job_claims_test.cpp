// Claiming supervisor jobs on a real session database file: the argument
// bounds, launch and wake admission, lapsed validation leases, the bounded
// head of the queue, two connections claiming at once and a crash between
// two leases of one claim.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/thread.hpp"
#include "support.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/claims/job_claims.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using Rows = std::vector<std::string>;

// "id:attempts:lease_until" of each claimed job, or the error.
std::string claimed(const DbResult<std::vector<SupervisorJob>>& result) {
  // An error is returned bare, without the brackets of a claim, so a refused claim can't be
  // mistaken for an empty one, which reads "[]".
  if (!result) return result.error().display();
  std::string out;
  for (const auto& job : *result) {
    if (!out.empty()) out += " ";
    // A lease end of -1 stands for a job that came back without one. A first claim at 2000 for
    // 60000 ms reads "job-d0:1:62000".
    out += job.id + ":" + std::to_string(job.attempts) + ":" + std::to_string(job.lease_until.value_or(-1));
  }
  return "[" + out + "]";
}

// The start of a query: the caller appends the quoted kind and, if needed, more conditions and an
// order. NULL columns become '-', so a job that was never leased compares as
// "job-d0|pending|0|-|-|-".
const std::string kJobs =
    "SELECT id,status,attempts,COALESCE(lease_owner,'-'),COALESCE(lease_until,'-'),COALESCE(error_text,'-') FROM "
    "supervisor_jobs WHERE kind=";

// Most tests here claim through one fixed clock and owner, so the expected strings can be worked
// out by hand. Runs are created at 1000 and claimed at 2000 unless a test says otherwise.
class JobClaims : public SessionDbTest {
 protected:
  JobClaims() : SessionDbTest("vorlith-job-claims") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    // The base set-up has to run first, since the seed goes in through `db`. It comes before any
    // run is created.
    exec(*db, kParentSeed);
  }

  // The creation clock of 1000 shows up later as the `created_at` and `available_at` of the launch
  // jobs. A failed assertion here only leaves this helper; the calling test goes on.
  void create(SupervisedRunRequest request) {
    auto created = create_supervised_run(*db, std::move(request), 1000);
    ASSERT_TRUE(created) << created.error().display();
  }
  // Takes the request by value and hands back the changed copy, so it can wrap
  // `supervised_run_request` inside a call to `create`.
  SupervisedRunRequest with_policy(SupervisedRunRequest request, const std::string& policy) {
    request.policy_json = policy;
    return request;
  }
  // A job of `kind` for run "r", due at `available_at`.
  void job(const std::string& id, const std::string& kind, std::int64_t available_at,
           const std::string& payload = "{}", std::optional<std::string> fork = std::nullopt) {
    // The parameters are numbered because the id is used twice: the idempotency key is built from
    // it, so jobs with different ids have different keys. `created_at` is 1 for each job made
    // here, which leaves ties in age unless a test changes it.
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
        "created_at,updated_at) VALUES(?1,'r',?5,?2,'key:'||?1,?3,'pending',?4,1,1)",
        id, kind, payload, available_at, fork);
  }
  // With the defaults a lease ends at 2000 + 60000 = 62000, the number that most expectations
  // carry.
  std::string claim(const std::string& kind, std::uint64_t limit = 5, std::int64_t now = 2000,
                    const std::string& owner = "o", std::uint64_t lease_ms = 60000) {
    return claimed(claim_supervisor_jobs(*db, kind, owner, limit, lease_ms, now));
  }
  Rows jobs(const std::string& kind) { return rows(*db, kJobs + "'" + kind + "' ORDER BY id"); }
  // A wake of run `run_id` for its event `seq`, due at `available_at`.
  void wake(const std::string& run_id, std::int64_t available_at) {
    // `locked` lives until the helper returns, so the connection stays held for the whole
    // transaction and `c` stays usable in it.
    auto locked = db->lock_connection();
    sqlite3* c = locked.db();
    // The event is appended first because the wake is queued for the sequence number that the
    // append returns. Either error leaves the lambda and reaches the assertion below.
    auto ok = run_in_transaction(c, TransactionKind::Immediate, [&]() -> DbResult<void> {
      auto seq = append_supervisor_event(c, run_id, std::nullopt, "supervisor_user_input_requested", "{}", 1500);
      if (!seq) return std::unexpected(seq.error());
      return enqueue_wake_parent(c, run_id, *seq, available_at, 1500);
    });
    ASSERT_TRUE(ok) << ok.error().display();
  }
};

// The cases sit on both sides of each bound: a limit of 1 to 20, a lease of 5000 to 300000 ms and
// an owner of up to 200 bytes are taken, and the next value outside is refused.
TEST_F(JobClaims, ArgumentsOutOfBoundsAreRefused) {
  create(supervised_run_request("r", 1));
  const std::string refused = "schema: invalid job kind, limit, or lease duration";
  struct Case {
    const char* name;
    std::string kind, owner;
    std::uint64_t limit, lease_ms;
    std::string expected;
  };
  // Blanks include the ideographic space U+3000, not just ASCII ones. A kind with a leading blank
  // is not trimmed: it passes the checks and then matches no job, giving "[]" rather than an
  // error.
  const std::vector<Case> cases = {
      {"limit 0", "launch_branch", "o", 0, 60000, refused},
      {"limit 21", "launch_branch", "o", 21, 60000, refused},
      {"lease 4999", "launch_branch", "o", 5, 4999, refused},
      {"lease 300001", "launch_branch", "o", 5, 300001, refused},
      {"owner of 201 bytes", "launch_branch", std::string(201, 'o'), 5, 60000, refused},
      {"owner of blanks", "launch_branch", " \t\u3000", 5, 60000, refused},
      {"kind of blanks", "  ", "o", 5, 60000, refused},
      {"a leading blank matches no kind", " launch_branch", "o", 5, 60000, "[]"},
      {"owner of 200 bytes, longest lease", "no_such_kind", std::string(200, 'o'), 20, 300000, "[]"},
      {"shortest lease", "no_such_kind", "o", 1, 5000, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(claimed(claim_supervisor_jobs(*db, c.kind, c.owner, c.limit, c.lease_ms, 2000)),
                                        c.expected)
                                  << c.name;
  // The one real job is still pending with no attempt counted, so none of the calls above touched
  // it.
  EXPECT_EQ(jobs("launch_branch"), Rows{"job-d0|pending|0|-|-|-"});
  // The record as the backend writes it.
  auto leased = claim_supervisor_jobs(*db, "launch_branch", "o", 1, 60000, 2000);
  // The size is checked with a fatal assertion because the next line reads the first element.
  ASSERT_TRUE(leased && leased->size() == 1u);
  auto text = vorlith_core::record::to_text((*leased)[0]);
  // Only the beginning and the end of the text are compared; the payload between them is left out.
  // The order of the fields matters as much as their values.
  EXPECT_TRUE(text.starts_with(R"({"id":"job-d0","run_id":"r","fork_id":"f0","kind":"launch_branch",)"
                               R"("idempotency_key":"launch:d0","payload_json":)"))
      << text;
  // The returned record shows the state after the claim: one attempt, a lease end of 2000 + 60000
  // and the claim's clock as `updated_at`. `available_at` and `created_at` keep the creation
  // clock.
  EXPECT_TRUE(text.ends_with(R"(,"status":"leased","attempts":1,"available_at":1000,"lease_until":62000,)"
                             R"("created_at":1000,"updated_at":2000,"error_text":null})"))
      << text;
}

TEST_F(JobClaims, LaunchesStayWithinTheRunsConcurrency) {
  // Three launches against a limit of 2. The claim may take up to 5 jobs, so it is the policy that
  // leaves job-d2 pending.
  create(with_policy(supervised_run_request("r", 3), R"({"max_concurrency":2})"));
  EXPECT_EQ(claim("launch_branch"), "[job-d0:1:62000 job-d1:1:62000]");
  EXPECT_EQ(jobs("launch_branch"), (Rows{"job-d0|leased|1|o|62000|-", "job-d1|leased|1|o|62000|-",
                                         "job-d2|pending|0|-|-|-"}));
  // A completed launch of the current attempt still counts; a finished
  // branch does not.
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE id='job-d0'");
  // job-d0 is complete and job-d1 leased, which still makes two against the limit of 2, so job-d2
  // has to wait.
  EXPECT_EQ(claim("launch_branch"), "[]");
  exec(*db, "UPDATE ensemble_forks SET status='done' WHERE id='f0'");
  // With f0 done only job-d1 counts, and one slot is free for job-d2.
  EXPECT_EQ(claim("launch_branch"), "[job-d2:1:62000]");
}

// A limit that is fractional, a string or 2^64-1, or a policy that is no object, doesn't fail the
// claim and all three launches go out. An integer is obeyed when in range, and 0 and 6 are errors.
TEST_F(JobClaims, ConcurrencyPolicyRules) {
  struct Case {
    std::string policy;
    std::string expected;
  };
  create(supervised_run_request("r", 3));
  const std::vector<Case> cases = {
      {R"({"max_concurrency":2.5})", "[job-d0:1:62000 job-d1:1:62000 job-d2:1:62000]"},
      {R"({"max_concurrency":"1"})", "[job-d0:1:62000 job-d1:1:62000 job-d2:1:62000]"},
      {R"({"max_concurrency":18446744073709551615})", "[job-d0:1:62000 job-d1:1:62000 job-d2:1:62000]"},
      {"[1]", "[job-d0:1:62000 job-d1:1:62000 job-d2:1:62000]"},
      {R"({"max_concurrency":1})", "[job-d0:1:62000]"},
      {R"({"max_concurrency":6})", "schema: supervisor max concurrency out of range"},
      {R"({"max_concurrency":0})", "schema: supervisor max concurrency out of range"},
  };
  for (const auto& c : cases) {
    // Each case starts from unleased jobs with no attempts. Without this reset the leases of the
    // case before would use up the concurrency and the attempts would not read 1.
    exec(*db, "UPDATE supervisor_jobs SET status='pending',attempts=0,lease_owner=NULL,lease_until=NULL WHERE "
              "kind='launch_branch'");
    // The policy is written straight into the stored run, so it is the claim and not run creation
    // that has to judge it. There is one run, so the update needs no condition.
    run("UPDATE ensemble_runs SET policy_json=?1", c.policy);
    EXPECT_EQ(claim("launch_branch"), c.expected) << c.policy;
  }
}

TEST_F(JobClaims, EachRunKeepsItsOwnConcurrencyInOneClaim) {
  // r and r3 carry the same policy text, r2 another; each run's launches
  // are counted against its own limit.
  create(with_policy(supervised_run_request("r", 3), R"({"max_concurrency":1})"));
  create(with_policy(supervised_run_request("r2", 3), R"({"max_concurrency":2})"));
  create(with_policy(supervised_run_request("r3", 3), R"({"max_concurrency":1})"));
  // The limit of 20 is well above the nine launches, so only the policies hold jobs back: one for
  // r, two for r2 and one for r3.
  EXPECT_EQ(claim("launch_branch", 20), "[job-d0:1:62000 job-r2-d0:1:62000 job-r2-d1:1:62000 job-r3-d0:1:62000]");
  // The leases just given fill each run's limit, so the five launches left stay where they are.
  EXPECT_EQ(claim("launch_branch", 20), "[]");
}

TEST_F(JobClaims, AnUnreadablePolicyEndsTheWholeClaim) {
  create(supervised_run_request("r", 1));
  create(supervised_run_request("r2", 1));
  // The broken text replaces the policy after the run was created, so the claim is the first to
  // parse it.
  exec(*db, "UPDATE ensemble_runs SET policy_json='{' WHERE id='r2'");
  // r's launch comes first and would be admitted; nothing stays leased.
  auto result = claim("launch_branch");
  // Only the start of the message is compared, because what follows depends on the JSON parser's
  // own wording.
  EXPECT_TRUE(result.starts_with("schema: invalid policy_json: ")) << result;
  EXPECT_EQ(jobs("launch_branch"), (Rows{"job-d0|pending|0|-|-|-", "job-r2-d0|pending|0|-|-|-"}));
}

TEST_F(JobClaims, ALaunchThatNoLongerMatchesItsBranchFails) {
  create(supervised_run_request("r", 2));
  // Changing the prompt alone is enough: the payload is still valid JSON and its identity fields
  // still agree with the branch.
  exec(*db, "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.prompt','other') WHERE id='job-d0'");
  EXPECT_EQ(claim("launch_branch"), "[job-d1:1:62000]");
  // The bad launch fails inside the claim without ever being leased, so its attempts stay at 0.
  // The launch behind it is leased by the same call.
  EXPECT_EQ(jobs("launch_branch"), (Rows{"job-d0|failed|0|-|-|invalid launch payload", "job-d1|leased|1|o|62000|-"}));
  // The failure reaches the branch as well as the job, and f1 is left running.
  EXPECT_EQ(rows(*db, "SELECT id,status FROM ensemble_forks ORDER BY id"), (Rows{"f0|failed", "f1|running"}));
  EXPECT_EQ(rows(*db, "SELECT fork_id,payload_json FROM supervisor_events WHERE kind='branch_dispatch_failed'"),
            Rows{R"(f0|{"error":"invalid launch payload","job_id":"job-d0",)"
                 R"("reason":"infrastructure_retries_exhausted"})"});
  // Launches of runs or branches no longer running are not even read.
  exec(*db, "UPDATE supervisor_jobs SET status='pending' WHERE id='job-d1'");
  // The job is pending again but its branch is not running, so it is passed over.
  exec(*db, "UPDATE ensemble_forks SET status='waiting' WHERE id='f1'");
  EXPECT_EQ(claim("launch_branch"), "[]");
  // The branch is put back to running first, so that the run's own status is the only thing left
  // to hold the launch back.
  exec(*db, "UPDATE ensemble_forks SET status='running' WHERE id='f1'; UPDATE ensemble_runs SET status='partial'");
  EXPECT_EQ(claim("launch_branch"), "[]");
}

// Interrupts each run of the statement whose text is `sql` on `db`, as a
// deadline's progress handler interrupts a statement, until destroyed.
class InterruptedStatement {
 public:
  // SQLite keeps the `this` pointer given here, so the object must stay at one address, and its
  // connection must outlive it. A connection has one trace callback and one progress handler, so
  // only one such object may be active on it at a time.
  InterruptedStatement(sqlite3* db, std::string sql) : db_(db), sql_(std::move(sql)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &InterruptedStatement::started, this);
    // A step count of 1 asks for the handler as often as SQLite can call it, so that even a very
    // short statement is caught.
    sqlite3_progress_handler(db_, 1, &InterruptedStatement::progress, this);
  }
  // Both callbacks are cleared before the object goes away, or SQLite would call into a dead
  // object on its next statement.
  ~InterruptedStatement() {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
  }
  // A copy would not be registered itself, yet its destructor would remove the callbacks of the
  // original.
  InterruptedStatement(const InterruptedStatement&) = delete;
  InterruptedStatement& operator=(const InterruptedStatement&) = delete;
  int interrupted() const { return interrupted_; }

 private:
  // For a statement event the last argument is the SQL text with its parameters unexpanded, so the
  // text to match contains "?1" and not a bound value.
  static int started(unsigned, void* self, void*, void* text) {
    auto* me = static_cast<InterruptedStatement*>(self);
    // This is assigned for each statement that starts, so the start of a different one also
    // disarms the handler.
    me->armed_ = me->sql_ == static_cast<const char*>(text);
    return 0;
  }
  static int progress(void* self) {
    auto* me = static_cast<InterruptedStatement*>(self);
    // Returning 0 lets the statement go on; a nonzero value makes SQLite stop it with an interrupt
    // error.
    if (!me->armed_) return 0;
    // Disarming before the interrupt gives one interruption per start and leaves whatever runs
    // next on the connection, such as a rollback, undisturbed.
    me->armed_ = false;
    ++me->interrupted_;
    return 1;
  }

  sqlite3* db_;
  // Compared as a whole, so spacing and case have to agree with the statement as it was prepared.
  std::string sql_;
  bool armed_ = false;
  int interrupted_ = 0;
};

// The store failing while a launch's prompt is rebuilt is the claim's
// error, which its next claim retries; the branch stays as it was.
TEST_F(JobClaims, AStoreFailureWhileCheckingALaunchFailsTheClaimNotTheBranch) {
  create(supervised_run_request("r", 2));
  // The same rows are expected before the claim and after the failed one.
  const Rows pending{"job-d0|pending|0|-|-|-", "job-d1|pending|0|-|-|-"};
  {
    // Nothing else uses the connection meanwhile.
    sqlite3* connection = db->lock_connection().db();
    // This text has to equal the claim's own query character for character. The block ends the
    // object's life before the checks below, which query the same connection and must not be
    // interrupted.
    InterruptedStatement interrupted(connection,
                                     "SELECT run_id,through_seq FROM supervisor_launch_requirements WHERE "
                                     "launch_job_id=?1");
    EXPECT_EQ(claim("launch_branch"), "sqlite: interrupted");
    // A count of 1 shows that the error came from the chosen statement; had the text matched
    // nothing, it would be 0.
    EXPECT_EQ(interrupted.interrupted(), 1);
  }
  EXPECT_EQ(jobs("launch_branch"), pending);
  EXPECT_EQ(rows(*db, "SELECT id,status FROM ensemble_forks ORDER BY id"), (Rows{"f0|running", "f1|running"}));
  // The branch was not given up: no dispatch failure was recorded, and the next claim leases both
  // launches with their first attempt.
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_events WHERE kind='branch_dispatch_failed'"), Rows{"0"});
  EXPECT_EQ(claim("launch_branch"), "[job-d0:1:62000 job-d1:1:62000]");
}

TEST_F(JobClaims, ALaunchWhoseIdentityDiffersFromItsBranchFails) {
  struct Case {
    const char* path;
    const char* value;
  };
  // Each case changes one identity field. The values are SQL literals, so strings carry their own
  // quotes and numbers have none.
  const std::vector<Case> cases = {
      {"$.dispatch_id", "'d9'"}, {"$.attempt", "7"},        {"$.ordinal", "4"},        {"$.run_id", "'r9'"},
      {"$.fork_id", "'f9'"},     {"$.tile_id", "'other'"}, {"$.cwd", "'/elsewhere'"}, {"$.schema_version", "2"},
  };
  // Each case on a run of its own; the cases before it left nothing due.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string run_id = "c" + std::to_string(i);
    // Runs other than "r" have their id in their job ids: the first case uses run c0 with
    // job-c0-d0 and job-c0-d1.
    const std::string first = "job-" + run_id + "-d0", second = "job-" + run_id + "-d1";
    create(supervised_run_request(run_id, 2));
    // The path and the value are spliced into the statement as SQL text, while the job id is
    // bound.
    run(std::string("UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'") + c.path + "'," + c.value +
            ") WHERE id=?1",
        first);
    // The second launch of each run is left intact and must still be leased, which shows that the
    // mismatch costs only its own branch.
    EXPECT_EQ(claim("launch_branch"), "[" + second + ":1:62000]") << c.path;
    EXPECT_EQ(rows(*db, kJobs + "'launch_branch' AND run_id='" + run_id + "' ORDER BY id"),
              (Rows{first + "|failed|0|-|-|invalid launch payload", second + "|leased|1|o|62000|-"}))
        << c.path;
  }
}

TEST_F(JobClaims, OneWakeAtATimePerParentSession) {
  create(supervised_run_request("r", 1));
  create(supervised_run_request("r2", 1));
  wake("r2", 1600);
  wake("r", 1700);
  // Both wakes are due and the limit is 5, yet one is leased: the two runs share a parent session.
  // The earlier one, due at 1600, goes first although its run was created second.
  EXPECT_EQ(claim("wake_parent"), "[wake-r2-3:1:62000]");
  EXPECT_EQ(claim("wake_parent"), "[]");
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE id='wake-r2-3'");
  // Completing the first wake is what frees the parent session for the second.
  EXPECT_EQ(claim("wake_parent"), "[wake-r-3:1:62000]");
}

TEST_F(JobClaims, AnUndeliverableWakeFails) {
  create(supervised_run_request("r", 1));
  wake("r", 1600);
  // The payload now ends at a sequence number other than the one the wake was queued with.
  exec(*db, "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.event_to_seq',9) WHERE "
            "kind='wake_parent'");
  EXPECT_EQ(claim("wake_parent"), "[]");
  // The wake is failed by the claim itself, with no lease taken and no attempt counted.
  EXPECT_EQ(jobs("wake_parent"), Rows{"wake-r-3|failed|0|-|-|invalid wake payload"});
}

TEST_F(JobClaims, ALapsedValidationLeaseIsLeasedAgain) {
  create(supervised_run_request("r", 2));
  exec(*db, "UPDATE ensemble_forks SET status='validating'");
  for (const auto& [fork, dispatch, until] :
       std::vector<std::tuple<std::string, std::string, std::int64_t>>{{"f0", "d0", 2000}, {"f1", "d1", 2001}}) {
    // The rows look like the work of an earlier claimant: already leased by "old", two attempts
    // used and an error text left over.
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,lease_owner,lease_until,created_at,updated_at,error_text) VALUES('validate-'||?2,'r',?1,"
        "'validate_branch','validate:'||?2,?3,'leased',2,1,'old',?4,1,1,'x')",
        fork, dispatch, validation_job_payload("r", fork, 1, dispatch), until);
  }
  // f0's lease lapsed at 2000; f1's holds one more millisecond.
  EXPECT_EQ(claim("validate_branch", 5, 2000, "new"), "[validate-d0:3:62000]");
  // A lease end equal to the clock counts as lapsed. Leasing the job again raises its attempts
  // from 2 to 3, replaces the owner and clears the old error; the other row keeps all its values.
  EXPECT_EQ(jobs("validate_branch"),
            (Rows{"validate-d0|leased|3|new|62000|-", "validate-d1|leased|2|old|2001|x"}));
}

TEST_F(JobClaims, OneClaimReadsABoundedHeadOfTheQueue) {
  create(supervised_run_request("r", 1));
  // The follow-ups below refer to this launch's dispatch, d0, so it is marked as started and
  // complete first.
  exec(*db, "UPDATE supervisor_jobs SET status='complete',dispatch_started_at=1500 WHERE id='job-d0'");
  // Follow-ups of another dispatch are skipped and stay pending; the one
  // behind them is admitted.
  auto followups = [&](int skipped) {
    // Each case builds its own queue, since a lease or a leftover job from the case before would
    // change the count of jobs ahead.
    exec(*db, "DELETE FROM supervisor_jobs WHERE kind='branch_followup'");
    for (int k = 0; k < skipped; ++k)
      job("fu-" + std::to_string(1000 + k), "branch_followup", 1000 + k, R"({"dispatch_id":"old"})", "f0");
    // Due at 1900, this one sorts behind the skipped jobs, the last of which is due at 1099 when
    // there are 100.
    job("fu-z", "branch_followup", 1900, R"({"dispatch_id":"d0"})", "f0");
  };
  struct Case {
    int skipped;
    std::uint64_t limit;
    std::string expected;
  };
  // The results fit a head of eight jobs per unit of limit, capped at 100. A limit of 12 reads 96,
  // so 95 skipped jobs leave room for fu-z and 96 don't; a limit of 13 would give 104 but stops at
  // 100.
  for (const auto& c : std::vector<Case>{{95, 12, "[fu-z:1:62000]"},
                                         {96, 12, "[]"},
                                         {96, 13, "[fu-z:1:62000]"},
                                         {99, 13, "[fu-z:1:62000]"},
                                         {100, 13, "[]"},
                                         {100, 20, "[]"}}) {
    followups(c.skipped);
    EXPECT_EQ(claim("branch_followup", c.limit), c.expected) << c.skipped << " skipped, limit " << c.limit;
  }
  // The last case leaves its 100 skipped jobs and fu-z all pending: being passed over neither
  // fails nor leases a job.
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_jobs WHERE kind='branch_followup' AND status='pending'"),
            Rows{"101"});
}

TEST_F(JobClaims, OrderAndDueness) {
  create(supervised_run_request("r", 1));
  job("b", "custom", 1500);
  job("a", "custom", 1500);
  job("early", "custom", 1200);
  job("later", "custom", 2001);
  // b and a are due at the same time, so making b older shows that creation time decides before
  // the id would.
  run("UPDATE supervisor_jobs SET created_at=0 WHERE id='b'");
  EXPECT_EQ(claim("custom", 2), "[early:1:62000 b:1:62000]");
  EXPECT_EQ(claim("custom", 5), "[a:1:62000]");
  // A job due at 2001 is not claimed at 2000 but is at 2001 exactly, and its lease counts from
  // that later clock.
  EXPECT_EQ(claim("custom", 5, 2001), "[later:1:62001]");
}

TEST_F(JobClaims, TwoConnectionsNeverLeaseOneJobTwice) {
  create(supervised_run_request("r", 1));
  for (int k = 0; k < 50; ++k) job("j" + std::to_string(100 + k), "custom", 1000 + k);
  // A second connection to the same file, so that the workers meet in the database and not on one
  // shared handle.
  auto second = SessionDb::open(path());
  ASSERT_TRUE(second) << second.error().display();
  std::mutex m;
  std::vector<std::string> leased;
  std::vector<std::string> failures;
  auto worker = [&](const SessionDb& handle, const std::string& owner) {
    for (;;) {
      // The claim runs outside the mutex, which guards only the two result vectors; holding it
      // here would make the workers take turns. All 50 jobs are due at 5000, and three per call
      // forces many rounds.
      auto got = claim_supervisor_jobs(handle, "custom", owner, 3, 60000, 5000);
      std::lock_guard lock(m);
      if (!got) {
        failures.push_back(got.error().display());
        return;
      }
      // The clock stands still at 5000 and the leases end at 65000, so no job comes back and an
      // empty claim means the queue is used up.
      if (got->empty()) return;
      for (const auto& j : *got) leased.push_back(j.id);
    }
  };
  auto a = vorlith_platform::spawn_named_thread("claim-a", [&] { worker(*db, "a"); });
  auto b = vorlith_platform::spawn_named_thread("claim-b", [&] { worker(*second, "b"); });
  ASSERT_TRUE(a && b);
  // The workers write to vectors on this stack frame, so both must have ended before the results
  // are read.
  a->join();
  b->join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(leased.size(), 50u);
  // Fifty entries and fifty different ids together mean that no job was missed and none was given
  // out twice.
  EXPECT_EQ(std::set<std::string>(leased.begin(), leased.end()).size(), 50u);
  EXPECT_EQ(rows(*db, "SELECT COUNT(*),MIN(attempts),MAX(attempts) FROM supervisor_jobs WHERE kind='custom' AND "
                      "status='leased'"),
            Rows{"50|1|1"});
}

// ------------------------------------------------------------------ crash

void end_process() { ::_exit(42); }

// The other process of the test below (disabled, so that only that test
// runs it): claims two jobs and ends once the first lease is written.
TEST(JobClaimsCrash, DISABLED_EndsAfterTheFirstLease) {
  // The parent passes the database path in the environment. Without it the test skips, even when
  // disabled tests are run by hand.
  const char* path = std::getenv("VORLITH_TEST_JOB_CLAIMS_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = SessionDb::open(path);
  // The exit codes tell the parent how far the child came: 1 if the database didn't open, 2 if the
  // claim returned and 42 from the seam.
  if (!db) ::_exit(1);
  // The hook ends the process with `_exit`, so no destructor or exit handler gets to finish or
  // undo the claim.
  set_claim_lease_seam_for_tests(&end_process);
  (void)claim_supervisor_jobs(*db, "custom", "o", 2, 60000, 2000);
  ::_exit(2);
}

TEST_F(JobClaims, ACrashBetweenTwoLeasesLeavesNeither) {
  create(supervised_run_request("r", 1));
  job("j1", "custom", 1000);
  job("j2", "custom", 1001);
  // This process lets go of the file before the child opens it, so the child alone works on it.
  db.reset();
  auto child = vorlith_testkit::run_self("JobClaimsCrash.DISABLED_EndsAfterTheFirstLease",
                                         {std::string("VORLITH_TEST_JOB_CLAIMS_DB=") + path().string()});
  // Only 42 proves that the child ended between the leases; otherwise the rows below would say
  // nothing about a crash.
  ASSERT_EQ(child.wait(), 42);
  open();
  // Neither job has a lease or an attempt, so the lease already written before the crash was not
  // kept.
  EXPECT_EQ(jobs("custom"), (Rows{"j1|pending|0|-|-|-", "j2|pending|0|-|-|-"}));
  // Nothing left behind by the dead process blocks a new claim, and both jobs still count this as
  // their first attempt.
  EXPECT_EQ(claim("custom"), "[j1:1:62000 j2:1:62000]");
}

}  // namespace
