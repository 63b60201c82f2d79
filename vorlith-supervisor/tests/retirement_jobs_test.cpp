// vorlith-tests: one thread
// Retirement jobs on a real SQLite file: a flow run whose one branch
// ended in its own worktree, with the registered baseline and OIDs of a
// real Git repository. The supervisor store's claim pass and the
// backend's Git steps are played as plain SQL.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "git_branch.hpp"
#include "support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/claims/claim_passes.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/retirement/retirement_jobs.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using Rows = std::vector<std::string>;

// The default time for the calls below. It lies before the end of the leases, so a test that
// passes no time acts within a valid lease, and one that wants an expired lease passes
// kLeaseUntil.
constexpr std::int64_t kNow = 5000;
constexpr std::int64_t kLeaseUntil = 50000;
// Job ids are derived from what they retire: this one is run "r", fork "f0", attempt 1. Attempt 2
// of the same fork gets its own job, "retire-r-f0-2", as the readiness test shows.
const std::string kWorktreeJob = "retire-r-f0-1";
const std::string kBaselineJob = "retire-flow-base-r";

// The helpers turn each result into a string, either the payload or the display text of the error,
// so a test can compare outcomes exactly. Most default to owner "o" at kNow, the holder of the
// leases made in SetUp.
class RetirementJobStore : public SessionDbTest {
 protected:
  RetirementJobStore() : SessionDbTest("vorlith-retirement-jobs") {}

  // Run "r" ended partial: its one fork failed in worktree "/w/f0" on the
  // registered baseline; its worktree job and its baseline job are leased
  // to "o".
  void SetUp() override {
    // The order matters from here on. The run has to exist before its rows can be changed, the
    // fork must have its worktree fields before its retirement is enqueued, and the base OID must
    // be registered before the baseline payload is read.
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
    auto created = create_supervised_run(
        *db, flow_run_request(preset_contract(flow_contract::single_agent_preset_document())), 1000);
    ASSERT_TRUE(created) << created.error().display();
    const std::string base = Branch::get().base_oid;
    run("UPDATE supervisor_flow_runs SET base_oid=?1,git_common_dir='/src/.git'", base);
    run("UPDATE ensemble_forks SET status='failed',cwd='/w/f0',source_cwd='/src',git_common_dir='/src/.git',"
        "base_oid=?1,worktree_materialized_at=2",
        base);
    // Closes the jobs created with the run, so that none of them keeps it from being ready. This
    // has to come before the retirement jobs are added, because the update has no WHERE clause and
    // would complete those too.
    exec(*db, "UPDATE ensemble_runs SET status='partial'; UPDATE supervisor_jobs SET status='complete'");
    enqueue_retirement("f0");
    lease(kWorktreeJob);
    // The expected baseline payload comes from the same function the product code uses, and
    // several tests compare against this text. The lambda ends the connection lock before the next
    // statement runs.
    baseline_text = [&] {
      auto locked = db->lock_connection();
      return load_registered_flow_baseline(locked.db(), "r")->serialize();
    }();
    // This job is written by hand and already leased, so a test can claim it without going through
    // the claim pass. Its key 'flow-baseline:r' matches the one the claim pass writes.
    run("INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
        "created_at,updated_at,lease_owner,lease_until) VALUES(?1,'r','retire_flow_baseline','flow-baseline:r',?2,"
        "'leased',1,1,1,1,'o',?3)",
        kBaselineJob, baseline_text, kLeaseUntil);
  }

  // The last argument becomes the job's available_at, which is why the lease test finds 3 there.
  // An ASSERT in a helper returns from the helper alone; the calling test goes on.
  void enqueue_retirement(const std::string& fork) {
    auto locked = db->lock_connection();
    auto ok = enqueue_retire_worktree(locked.db(), "r", fork, 3);
    ASSERT_TRUE(ok) << ok.error().display();
  }
  // Sets the lease whatever state the job is in, so it also reopens a completed job. The payload,
  // attempts and available_at stay as they were.
  void lease(const std::string& job, const std::string& owner = "o") {
    run("UPDATE supervisor_jobs SET status='leased',lease_owner=?2,lease_until=?3 WHERE id=?1", job, owner,
        kLeaseUntil);
  }

  // A null OID is a valid pin and records that there was no branch. The return value is the
  // payload as it stands after the call, which need not hold the OID just passed.
  std::string pin(std::optional<std::string> oid, const std::string& owner = "o", std::int64_t now = kNow) {
    auto pinned = record_retirement_progress(*db, kWorktreeJob, owner, oid, now);
    if (!pinned) return pinned.error().display();
    return pinned->serialize();
  }
  std::string complete(const std::string& owner = "o", std::int64_t now = kNow) {
    auto done = complete_retire_worktree_job(*db, kWorktreeJob, owner, now);
    return done ? "complete" : done.error().display();
  }
  // Separates three outcomes: the error text, "nothing" when the claim has no baseline payload to
  // give, or the payload.
  std::string claim(const std::string& job = kBaselineJob, const std::string& owner = "o", std::int64_t now = kNow) {
    auto claimed = claim_flow_baseline_retirement(*db, job, owner, now);
    if (!claimed) return claimed.error().display();
    return *claimed ? (*claimed)->serialize() : "nothing";
  }
  // The claim's own check, inside the caller's transaction.
  std::string load(const std::string& job) {
    // Runs on the locked connection without a transaction of its own, so it sees changes made
    // under a savepoint that is still open.
    auto locked = db->lock_connection();
    auto loaded = load_retirement_job(locked.db(), job, "o", kNow);
    if (!loaded) return loaded.error().display();
    return *loaded ? (*loaded)->serialize() : "nothing";
  }
  // Readiness is a plain answer and not an error, so "not ready" and a failed query stay distinct.
  std::string ready() {
    auto locked = db->lock_connection();
    auto answer = check_run_retirement_ready(locked.db(), "r");
    if (!answer) return answer.error().display();
    return *answer ? "ready" : "not ready";
  }
  // Status and payload in one string, so a comparison before and after shows that a refused call
  // changed neither. A missing job makes at(0) throw, which fails the test.
  std::string stored(const std::string& job = kWorktreeJob) {
    return rows(*db, "SELECT status||' '||payload_json FROM supervisor_jobs WHERE id='" + job + "'").at(0);
  }

  std::string baseline_text;
};

// An OID in uppercase is refused and leaves the row untouched. After one valid pin, a second call
// with a different OID succeeds but returns the first payload, so a retry keeps working with the
// branch OID recorded first.
TEST_F(RetirementJobStore, TheFirstPinStands) {
  const std::string before = stored();
  std::string upper = Branch::get().snapshot_oid;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(pin(upper), "integrity: non-canonical retirement payload");
  EXPECT_EQ(stored(), before);

  const std::string first = pin(Branch::get().snapshot_oid);
  EXPECT_NE(first.find(R"("schema_version":2)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("branch_oid_pinned":true,"expected_branch_oid":")" + Branch::get().snapshot_oid),
            std::string::npos)
      << first;
  EXPECT_EQ(pin(Branch::get().base_oid), first);
  EXPECT_EQ(stored(), "leased " + first);
}

// A lease ends at its lease_until: a call at exactly 50000 is already too late. A wrong owner and
// a cancelled run are refused as well. Pinning and completing report the refusal with different
// errors, and none of these calls changes the stored job.
TEST_F(RetirementJobStore, APinWithoutABranchAndTheLeaseRules) {
  const std::string before = stored();
  const std::string no_row = "sqlite: Query returned no rows";
  EXPECT_EQ(pin(std::nullopt, "other"), no_row);
  EXPECT_EQ(pin(std::nullopt, "o", kLeaseUntil), no_row);
  EXPECT_EQ(complete("o", kLeaseUntil), "schema: retirement lease mismatch");
  EXPECT_EQ(complete("other"), "schema: retirement lease mismatch");
  // Here the lease itself is still valid, so the refusal comes from the run's status alone. It is
  // set back to partial before the accepted calls below.
  exec(*db, "UPDATE ensemble_runs SET status='cancelled'");
  EXPECT_EQ(pin(std::nullopt), no_row);
  EXPECT_EQ(complete(), "schema: retirement lease mismatch");
  EXPECT_EQ(stored(), before);
  exec(*db, "UPDATE ensemble_runs SET status='partial'");

  // The payload keeps "pinned, and no branch" apart from "not pinned yet": branch_oid_pinned is
  // true while expected_branch_oid is null.
  const std::string pinned = pin(std::nullopt);
  EXPECT_NE(pinned.find(R"("schema_version":2)"), std::string::npos) << pinned;
  EXPECT_NE(pinned.find(R"("branch_oid_pinned":true,"expected_branch_oid":null)"), std::string::npos) << pinned;
  // Completing clears the owner and the lease and sets updated_at to the time passed in, 5000. A
  // second call by the same owner therefore no longer finds its lease.
  EXPECT_EQ(complete(), "complete");
  EXPECT_EQ(rows(*db, "SELECT status||' '||IFNULL(lease_owner,'-')||' '||IFNULL(lease_until,'-')||' '||updated_at "
                      "FROM supervisor_jobs WHERE id='" + kWorktreeJob + "'"),
            Rows{"complete - - 5000"});
  EXPECT_EQ(complete(), "schema: retirement lease mismatch");

  // The job is complete by now, so it must be leased again for the pin to get as far as reading
  // the payload. '[1]' is valid JSON but not an object, and is refused as a payload.
  lease(kWorktreeJob);
  exec(*db, "UPDATE supervisor_jobs SET payload_json='[1]' WHERE id='" + kWorktreeJob + "'");
  EXPECT_EQ(pin(std::nullopt), "integrity: invalid retirement payload");
}

TEST_F(RetirementJobStore, ABaselineIsClaimedOnlyForItsRegisteredReadyRun) {
  // Not ready while the worktree job is leased.
  EXPECT_EQ(ready(), "not ready");
  // The lease on the baseline job is valid here; the claim fails because the run still has an open
  // worktree retirement.
  EXPECT_EQ(claim(), "integrity: Flow dependencies: baseline retirement identity or readiness changed");
  // Completion succeeds although nothing was pinned, so the pin is not a condition that this call
  // checks.
  EXPECT_EQ(complete(), "complete");
  EXPECT_EQ(ready(), "ready");
  EXPECT_EQ(claim(), baseline_text);

  // A worktree job is not read at all.
  lease(kWorktreeJob);
  // Removes a field the payload needs. The answer for the worktree job is still "nothing", because
  // its kind rules it out before its payload is parsed. The same damage then fails the baseline's
  // claim, even with the worktree job complete.
  exec(*db, "UPDATE supervisor_jobs SET payload_json=json_remove(payload_json,'$.branch') WHERE id='" + kWorktreeJob +
                "'");
  EXPECT_EQ(claim(kWorktreeJob), "nothing");
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE id='" + kWorktreeJob + "'");
  // The baseline's claim reads every worktree payload of the run.
  EXPECT_TRUE(claim().starts_with("integrity: Flow dependencies: missing field `branch`")) << claim();
}

// Each case changes one thing in a state whose claim would succeed. The worktree job is completed
// first so that readiness cannot be the cause of a refusal.
TEST_F(RetirementJobStore, TheBaselineJobsIdentityAndRepository) {
  EXPECT_EQ(complete(), "complete");
  const std::string changed = "integrity: Flow dependencies: baseline retirement identity or readiness changed";
  const std::string no_row = "sqlite: Query returned no rows";
  struct Case {
    const char* name;
    std::string change;
    std::string expected;
  };
  // The offset 19 is the length of the text searched for, so the index lands on the first digit of
  // the digest. An 'a' becomes 'b' and anything else becomes 'a', so the digest always changes but
  // keeps its length and stays hexadecimal.
  std::string digest_off = baseline_text;
  const auto at = digest_off.find("\"contract_sha256\":\"") + 19;
  digest_off[at] = digest_off[at] == 'a' ? 'b' : 'a';
  // Lease faults give the plain no-row error, while a job that does not fit the registered
  // baseline gives the "changed" error. The lease case ends at 5000, equal to kNow, which again
  // counts as expired. The last three cases damage the worktree job and not the baseline job,
  // because the check compares the two.
  const Case cases[] = {
      {"other owner", "UPDATE supervisor_jobs SET lease_owner='other' WHERE id='" + kBaselineJob + "'", no_row},
      {"lease ends now", "UPDATE supervisor_jobs SET lease_until=5000 WHERE id='" + kBaselineJob + "'", no_row},
      {"a fork id", "UPDATE supervisor_jobs SET fork_id='f0' WHERE id='" + kBaselineJob + "'", changed},
      {"another run's id", "UPDATE supervisor_jobs SET id='retire-flow-base-r2' WHERE id='" + kBaselineJob + "'",
       changed},
      {"contract digest one character off",
       "UPDATE supervisor_jobs SET payload_json='" + digest_off + "' WHERE id='" + kBaselineJob + "'", changed},
      {"unreadable payload", "UPDATE supervisor_jobs SET payload_json='{}' WHERE id='" + kBaselineJob + "'",
       "integrity: Flow dependencies: "},
      {"worktree job of another repository",
       "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.git_common_dir','/other/.git') WHERE id='" +
           kWorktreeJob + "'",
       "integrity: Flow dependencies: baseline retirement repository differs from worktree receipt"},
      {"worktree job of another source checkout",
       "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.source_cwd','/other') WHERE id='" +
           kWorktreeJob + "'",
       "integrity: Flow dependencies: baseline retirement repository differs from worktree receipt"},
      {"worktree job bound to another job",
       "UPDATE supervisor_jobs SET idempotency_key='retire:r:f0:9' WHERE id='" + kWorktreeJob + "'",
       "integrity: retirement payload does not match its durable job identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint confines the change to this case. load() is used instead of claim() because it
    // runs inside the caller's transaction, which the savepoint has opened.
    exec(*db, "SAVEPOINT s;" + c.change);
    // One case renames the job itself, so the lookup has to use the new id; the old one would find
    // no row and give a different error.
    const std::string job = std::string(c.name) == "another run's id" ? "retire-flow-base-r2" : kBaselineJob;
    const std::string got = load(job);
    // An expected text ending in ": " stands for a prefix, used where the rest of the message
    // comes from the payload parser. The other texts must match in full.
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    else
      EXPECT_EQ(got, c.expected);
    // ROLLBACK TO undoes the change but leaves the savepoint open; RELEASE then ends it. Without
    // the release the transaction would stay open into the next case and into the claim after the
    // loop.
    exec(*db, "ROLLBACK TO s; RELEASE s;");
  }
  EXPECT_EQ(claim(), baseline_text);
}

// A supervised run without a flow has no registered graph. Loading its baseline for cleanup is an
// error, whereas asking if it is a flow run simply answers false. The same question about "r"
// answers true.
TEST_F(RetirementJobStore, ABaselineNeedsARegisteredGraph) {
  auto created = create_supervised_run(*db, supervised_run_request("plain", 1), 1000);
  ASSERT_TRUE(created) << created.error().display();
  auto locked = db->lock_connection();
  auto loaded = load_flow_baseline_for_cleanup(locked.db(), "plain");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "integrity: Flow dependencies: baseline cleanup requires a registered graph");
  auto exists = flow_run_exists(locked.db(), "plain");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  EXPECT_TRUE(*flow_run_exists(locked.db(), "r"));
}

// With the worktree retirement complete, the run is ready. Each blocking case then adds one
// obstacle under a savepoint, so a "not ready" can be traced to that change alone.
TEST_F(RetirementJobStore, ReadinessOfAFinishedRun) {
  EXPECT_EQ(complete(), "complete");
  EXPECT_EQ(ready(), "ready");
  struct Case {
    const char* name;
    std::string change;
  };
  // A run must have ended but not by cancellation: running and cancelled both block. The machine
  // attempt is in phase 'terminal' and blocks all the same, because its processes are not marked
  // stopped. The updates need no run id, since "r" is the one run in this file.
  const Case blocking[] = {
      {"a live fork", "UPDATE ensemble_forks SET status='waiting'"},
      {"a pending validation", "UPDATE supervisor_jobs SET status='pending' WHERE kind='launch_branch'"},
      {"a quarantine", "INSERT INTO supervised_worktree_quarantines(run_id,fork_id,attempt,materialized_cwd,"
                       "source_cwd,reason,created_at) VALUES('r','f0',1,'/w/f0','/src','x',1)"},
      {"a machine attempt whose processes may run",
       "INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
       "prompt_sha256,phase,thread_id,turn_id,processes_stopped,created_at,updated_at) VALUES('d0','job-d0','r','f0',"
       "'h','c','{}','" + std::string(64, 'a') + "','terminal','th','tu',0,1,1)"},
      {"a launch in another worktree", "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.cwd','/w/x') "
                                       "WHERE kind='launch_branch'"},
      {"a run still running", "UPDATE ensemble_runs SET status='running'"},
      {"a cancelled run", "UPDATE ensemble_runs SET status='cancelled'"},
  };
  for (const auto& c : blocking) {
    SCOPED_TRACE(c.name);
    exec(*db, "SAVEPOINT s;" + c.change);
    EXPECT_EQ(ready(), "not ready");
    exec(*db, "ROLLBACK TO s; RELEASE s;");
  }
  // The same attempt as in the blocking case but with processes_stopped 1, which shows that this
  // flag was what held the run back. No savepoint is used, so the row stays for the rest of the
  // test.
  exec(*db, "INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,"
            "payload_json,prompt_sha256,phase,thread_id,turn_id,processes_stopped,created_at,updated_at) "
            "VALUES('d0','job-d0','r','f0','h','c','{}','" + std::string(64, 'a') + "','terminal','th','tu',1,1,1)");
  EXPECT_EQ(ready(), "ready");

  // The fork moved to a new worktree for attempt 2: attempt 1's
  // retirement no longer covers it.
  exec(*db, "UPDATE ensemble_forks SET attempt=2,cwd='/w/f0-2'");
  // A completed retirement covers one attempt. Attempt 2 needs its own job, and an open job does
  // not count: the run is ready again only after "retire-r-f0-2" is complete.
  EXPECT_EQ(ready(), "not ready");
  enqueue_retirement("f0");
  EXPECT_EQ(ready(), "not ready");
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE id='retire-r-f0-2'");
  EXPECT_EQ(ready(), "ready");
  // The new job's payload took the fork's worktree path at the time of enqueueing, so cwd must be
  // updated before enqueue_retirement is called.
  EXPECT_EQ(rows(*db, "SELECT json_extract(payload_json,'$.materialized_cwd') FROM supervisor_jobs WHERE "
                      "id='retire-r-f0-2'"),
            Rows{"/w/f0-2"});
}

// The list is checked as a whole: one malformed binding refuses it even beside a valid one, and so
// does a repository other than the one being retired.
TEST_F(RetirementJobStore, RetiringInputsBelongToTheRepository) {
  const auto& b = Branch::get();
  FlowInputBinding binding;
  binding.snapshot_oid = b.snapshot_oid;
  binding.base_oid = b.base_oid;
  binding.source_cwd = "/src";
  binding.git_common_dir = "/src/.git";
  auto second = binding;
  // Dropping one character leaves an OID of the wrong length, so the binding fails on its form.
  second.base_oid.pop_back();
  auto checked = check_retiring_input_repository({binding, second}, "/src", "/src/.git");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), "schema: invalid snapshot OID");
  checked = check_retiring_input_repository({binding}, "/src", "/other/.git");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), "integrity: Flow dependencies: retiring input belongs to another repository");
  checked = check_retiring_input_repository({binding, binding}, "/src", "/src/.git");
  ASSERT_TRUE(checked) << checked.error().display();
  // There is one anchor per input, base OID first and snapshot OID second. Equal inputs are not
  // merged, so two equal bindings give two equal anchors. An empty list is accepted and gives no
  // anchors.
  EXPECT_EQ(*checked, (std::vector<RetirementAnchor>{{b.base_oid, b.snapshot_oid}, {b.base_oid, b.snapshot_oid}}));
  EXPECT_TRUE(check_retiring_input_repository({}, "/src", "/src/.git")->empty());

  auto locked = db->lock_connection();
  // With the flag true, the OID must be the run's registered base: base_oid passes and
  // snapshot_oid does not. With the flag false, the last call passes without being given that
  // base.
  EXPECT_TRUE(*worktree_on_flow_baseline(locked.db(), "r", "f0", true, b.base_oid));
  EXPECT_FALSE(*worktree_on_flow_baseline(locked.db(), "r", "f0", true, b.snapshot_oid));
  EXPECT_TRUE(*worktree_on_flow_baseline(locked.db(), "r", "f0", false, ""));
}

// ------------------------------------------------------------------ crash

// The other process of the test below (disabled, so that only that test
// runs it): pins the branch, then ends before removing anything or
// completing the job.
TEST(RetirementJobsCrash, DISABLED_EndsAfterThePin) {
  // The database path arrives through the environment. When disabled tests are run by hand without
  // it, the test skips itself instead of opening some file.
  const char* path = std::getenv("VORLITH_TEST_RETIREMENT_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = SessionDb::open(path);
  // The exit code tells the parent how far the child got: 1 if the file did not open, 2 if the pin
  // failed, 42 if it was written. _exit runs no destructors or exit handlers, so the database is
  // never closed in an orderly way, as in a crash.
  if (!db) ::_exit(1);
  auto pinned = record_retirement_progress(*db, kWorktreeJob, "o", Branch::get().snapshot_oid, kNow);
  ::_exit(pinned ? 42 : 2);
}

TEST_F(RetirementJobStore, ThePinOfACrashedWorkerReachesTheNextOwner) {
  // This process lets go of the database before the child opens it, and opens it again after the
  // child has ended. What is read afterwards can therefore only have come through the file.
  db.reset();
  auto child = vorlith_testkit::run_self("RetirementJobsCrash.DISABLED_EndsAfterThePin",
                                         {std::string("VORLITH_TEST_RETIREMENT_DB=") + path().string()});
  ASSERT_EQ(child.wait(), 42);
  open();
  const std::string pinned = stored();
  // The lease ran out; the claim pass gave the job back and another
  // worker took it.
  run("UPDATE supervisor_jobs SET status='pending',lease_owner=NULL,lease_until=NULL,error_text='retirement lease "
      "expired; idempotent retry' WHERE id=?1 AND lease_until<=?2",
      kWorktreeJob, kLeaseUntil);
  // The first worker returns after its job was given back. It no longer holds a lease, so its pin
  // is refused.
  EXPECT_EQ(pin(std::nullopt, "o", kLeaseUntil), "sqlite: Query returned no rows");
  lease(kWorktreeJob, "o2");
  // The new owner offers a different OID and still receives the one pinned before the crash.
  // stored() puts the status in front of the payload, hence the "leased " prefix. The old owner
  // cannot complete the job either; only "o2" can.
  EXPECT_EQ("leased " + pin(Branch::get().base_oid, "o2"), pinned);
  EXPECT_EQ(stored(), pinned);
  EXPECT_EQ(complete("o"), "schema: retirement lease mismatch");
  EXPECT_EQ(complete("o2"), "complete");
}

// ------------------------------------------------------------ claim pass

class RetirementClaims : public RetirementJobStore {
 protected:
  // The claim functions take a raw connection and expect a transaction around them. Here the
  // connection lock is held for the whole of an immediate transaction, which takes SQLite's write
  // lock at the start instead of at the first write.
  std::string inner(const std::function<DbResult<void>(sqlite3*)>& body) {
    auto locked = db->lock_connection();
    sqlite3* c = locked.db();
    auto ok = run_in_transaction(c, TransactionKind::Immediate, [&] { return body(c); });
    return ok ? "ok" : ok.error().display();
  }
  std::string prepare(std::int64_t now = kNow) {
    return inner([&](sqlite3* c) { return prepare_retirement_claims(c, now); });
  }
  // The transaction can return success or an error but no value, so the answer leaves through a
  // captured variable. It is read only when the transaction succeeded; otherwise the error text is
  // returned.
  std::string admit(const std::string& job = kBaselineJob, std::int64_t now = kNow) {
    std::string answer;
    auto ok = inner([&](sqlite3* c) -> DbResult<void> {
      auto admitted = admit_retirement_job(c, job, now);
      if (!admitted) return std::unexpected(admitted.error());
      answer = *admitted ? "admitted" : "skipped";
      return {};
    });
    return ok == "ok" ? answer : ok;
  }
  // NULL owners and errors are shown as '-'. Sorting by id puts the baseline job before the
  // worktree job, which the expected rows rely on.
  Rows jobs() {
    return rows(*db, "SELECT id,status,COALESCE(lease_owner,'-'),available_at,COALESCE(error_text,'-') FROM "
                     "supervisor_jobs WHERE kind IN ('retire_worktree','retire_flow_baseline') ORDER BY id");
  }
};

// The hand-written job is removed so that the pass has to create its own. It does so although the
// worktree job is still leased; waiting for that job is left to admission. Passes at 5001 and 5002
// add no second job and leave available_at at 5000, the time of the first.
TEST_F(RetirementClaims, AFinishedFlowRunGetsOneBaselineRetirement) {
  exec(*db, "DELETE FROM supervisor_jobs WHERE id='retire-flow-base-r'");
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(prepare(kNow + pass), "ok");
  EXPECT_EQ(rows(*db, "SELECT idempotency_key,fork_id IS NULL,status,attempts,available_at,payload_json FROM "
                      "supervisor_jobs WHERE kind='retire_flow_baseline'"),
            Rows{"flow-baseline:r|1|pending|0|5000|" + baseline_text});
  // A run without a base OID gets none.
  exec(*db, "DELETE FROM supervisor_jobs WHERE id='retire-flow-base-r'; UPDATE supervisor_flow_runs SET base_oid=NULL,git_common_dir=NULL");
  EXPECT_EQ(prepare(), "ok");
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_jobs WHERE kind='retire_flow_baseline'"), Rows{"0"});
}

TEST_F(RetirementClaims, LapsedLeasesComeBackAndCancelledRunsKeepTheirWorkspaces) {
  // One unit before the lease ends nothing changes. At 50000 both jobs go back to pending without
  // an owner, available from that moment, with the reason in error_text.
  EXPECT_EQ(prepare(kLeaseUntil - 1), "ok");
  EXPECT_EQ(jobs(), (Rows{"retire-flow-base-r|leased|o|1|-", "retire-r-f0-1|leased|o|3|-"}));
  EXPECT_EQ(prepare(kLeaseUntil), "ok");
  const std::string back = "|pending|-|" + std::to_string(kLeaseUntil) + "|retirement lease expired; idempotent retry";
  EXPECT_EQ(jobs(), (Rows{"retire-flow-base-r" + back, "retire-r-f0-1" + back}));

  // One job is leased again and the other left pending, so the cancelled run is seen to fail both.
  // The pass runs at 5000, well within the new lease, so a live lease does not protect the job.
  // available_at keeps the 50000 from the earlier pass.
  lease(kWorktreeJob);
  exec(*db, "UPDATE ensemble_runs SET status='cancelled'");
  EXPECT_EQ(prepare(), "ok");
  EXPECT_EQ(jobs(), (Rows{"retire-flow-base-r|failed|-|50000|workspace retained after task cancellation",
                          "retire-r-f0-1|failed|-|50000|workspace retained after task cancellation"}));
}

// Admission is where a baseline retirement waits for its run. A skipped job stays pending with its
// available_at moved to the time of the claim plus 5000: 5000 gives 10000, and 10000 gives 15000.
TEST_F(RetirementClaims, ABaselineRetirementWaitsForItsRun) {
  exec(*db, "UPDATE supervisor_jobs SET status='pending',lease_owner=NULL,lease_until=NULL WHERE "
            "id='retire-flow-base-r'");
  // The worktree job is still leased to "o" here. Admitting it leaves that lease in place, which
  // is why complete() can still succeed further down.
  EXPECT_EQ(admit(kWorktreeJob), "admitted");
  // The worktree job is still open: deferred by 5000 ms on each claim.
  EXPECT_EQ(admit(kBaselineJob, kNow), "skipped");
  EXPECT_EQ(rows(*db, "SELECT status,available_at,updated_at FROM supervisor_jobs WHERE id='retire-flow-base-r'"),
            Rows{"pending|10000|5000"});
  EXPECT_EQ(admit(kBaselineJob, 10000), "skipped");
  EXPECT_EQ(rows(*db, "SELECT available_at FROM supervisor_jobs WHERE id='retire-flow-base-r'"), Rows{"15000"});
  EXPECT_EQ(complete(), "complete");
  EXPECT_EQ(admit(kBaselineJob, 15000), "admitted");
  EXPECT_EQ(admit("retire-none"), "sqlite: Query returned no rows");

  // The graph is gone: the job can never run.
  exec(*db, "DELETE FROM supervisor_flow_dependencies; DELETE FROM supervisor_flow_inputs; DELETE FROM "
            "supervisor_flow_stages; DELETE FROM supervisor_flow_runs; UPDATE ensemble_runs SET policy_json='{}'");
  // A missing graph cannot be cured by waiting, so the job is marked failed with the error as its
  // text instead of being deferred again. The call itself reports "skipped" and not an error, so
  // one such job does not stop the claim of others.
  EXPECT_EQ(admit(kBaselineJob, 16000), "skipped");
  EXPECT_EQ(rows(*db, "SELECT status,error_text FROM supervisor_jobs WHERE id='retire-flow-base-r'"),
            Rows{"failed|integrity: Flow dependencies: baseline cleanup requires a registered graph"});
}

}  // namespace
