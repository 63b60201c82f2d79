// A running validation's lease and snapshot record against a real SQLite
// file: one run with a validating fork and its leased validate_branch job,
// seeded as the supervisor store writes them, with its branch's completed
// termination; a real repository holds the snapshot's anchor ref.
#include "vorlith_build/seams.hpp"
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/validation/validation_store.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/run_self.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_validator/seams.hpp"
#include "vorlith_validator/validation_lease.hpp"

namespace vorlith_validator {
namespace {

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using vorlith_git::CapturedSnapshot;

// Must equal the id that validate_job("d0") derives; SetUp asserts this. The same text is spelled
// out in the SQL of lease_until and of the tests, so a change here has to be made there too.
constexpr const char* kJob = "validate-d0";
constexpr const char* kOwner = "worker-1";
// The tree of an empty commit.
const std::string kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// An upper bound for polling, not a delay: a passing wait ends as soon as its condition holds.
constexpr auto kPatience = std::chrono::minutes(1);

// Steps the statement once, so it suits a single INSERT or UPDATE. A failed ASSERT returns from
// this helper but not from its caller, which carries on with the failure recorded. The connection
// lock is held until return.
template <class... Values>
void run_sql(const SessionDb& db, std::string_view sql, const Values&... values) {
  auto locked = db.lock_connection();
  Statement statement;
  auto ok = prepare_bound(statement, locked.db(), sql, values...);
  ASSERT_TRUE(ok) << ok.error().display() << "\n" << sql;
  auto done = statement.step();
  ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
}

// One string per row, with columns joined by "|": the six-column query in
// TheRowIsWrittenOnceReadBackAndKeepsTheAnchor yields "1|blob|1|d0|1|1".
std::vector<std::string> rows(const SessionDb& db, const std::string& sql) {
  auto locked = db.lock_connection();
  return vorlith_testkit::sqlite_rows(locked.db(), sql);
}

// Opens the database at `path` and seeds fork "f0" of run "r" validating
// attempt 1 of dispatch "d0", its job leased by kOwner for a minute.
SessionDb seeded(const fs::path& path) {
  auto opened = SessionDb::open(path);
  if (!opened) throw std::runtime_error(opened.error().display());
  SessionDb db = std::move(*opened);
  {
    auto locked = db.lock_connection();
    // The inserts run from parent to child, because the session names the workspace, the run names
    // both, and the fork names the run. The two jobs added below refer to this run and fork.
    auto ok = execute_batch(locked.db(), R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1);
INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id)
  VALUES(X'00000000000000000000000000000001','ws','rozo','p','m','active',1,'dev');
INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,parent_session_id,policy_json)
  VALUES('r','ws','p','best-of-n','running',3,1,X'00000000000000000000000000000001','{"retry_budget":0}');
INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,attempt,ordinal,dispatch_id,
  cwd,source_cwd,git_common_dir,base_oid,validator_recipe)
  VALUES('f0','r','t0','l','codex','t','validating',1,1,0,'d0','/worktrees/f0','/src','/src/.git',
  'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb','git_integrity');
)sql");
    // Throws because ASSERT macros need a function returning void, and this one returns the
    // database.
    if (!ok) throw std::runtime_error(ok.error().display());
  }
  const auto job = vorlith_supervisor::validate_job("d0");
  // The lease end is wall-clock milliseconds, now plus 60000. Snapshot tests start no monitor to
  // extend it, so their store has to happen within that minute.
  run_sql(db,
          "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
          "available_at,lease_owner,lease_until,created_at,updated_at) VALUES(?1,'r','f0','validate_branch',?2,?3,"
          "'leased',1,1,?4,?5,1,1)",
          job.id, job.key, vorlith_supervisor::validation_job_payload("r", "f0", 1, "d0"), std::string(kOwner),
          unix_time_ms() + 60000);
  // The store's refusal text names termination beside lease and identity. Seeding this job as
  // complete leaves the lease as the one condition the expiry test breaks.
  const auto terminate = vorlith_supervisor::terminate_job("r", "f0", 1);
  run_sql(db,
          "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
          "available_at,created_at,updated_at) VALUES(?1,'r','f0','cancel_branch',?2,?3,'complete',1,1,1,1)",
          terminate.id, terminate.key,
          vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize());
  return db;
}

std::int64_t lease_until(const SessionDb& db) {
  return std::stoll(rows(db, "SELECT lease_until FROM supervisor_jobs WHERE id='validate-d0'").at(0));
}

// Checks before it sleeps, so a condition that already holds returns at once and the predicate
// runs at least once. The steady clock keeps the deadline independent of wall-clock changes.
template <class Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string active(const ValidationLease& lease) {
  auto ok = lease.ensure_active();
  return ok ? "ok" : ok.error();
}

// Takes the lease by value, so the caller gives it up with std::move. Anything needed later, such
// as the stop flag, must be fetched before this call.
std::string joined(ValidationLease lease) {
  auto ended = join_validation_lease_monitor(std::move(lease));
  return ended ? "ok" : ended.error();
}

class LeaseAndSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs against a job id that
    // does not match the seeded row.
    ASSERT_EQ(std::string(kJob), vorlith_supervisor::validate_job("d0").id);
    db.emplace(seeded(dir.path() / "data/sessions.db"));
  }
  // The hook outlives a single test, so a throwing one left in place would reach the next test's
  // monitor. Leases are locals of the test body and are already destroyed when this runs, even
  // after an early ASSERT return.
  void TearDown() override { test_seams::set_hook({}); }

  ValidationLease start(CancelFlag worker = nullptr) {
    auto lease = ValidationLease::start(*db, kJob, kOwner, std::move(worker));
    EXPECT_TRUE(lease) << lease.error();
    return std::move(*lease);
  }

  // Declared before db, so db is destroyed first, while the directory holding its file still
  // exists.
  vorlith_testkit::TempDir dir{"vorlith-validation-lease"};
  std::optional<SessionDb> db;
};

TEST_F(LeaseAndSnapshot, AHealthyLeaseIsRenewedEverySecondUntilItIsJoined) {
  auto lease = start();
  std::int64_t seen = lease_until(*db);
  for (int renewal = 0; renewal < 2; ++renewal) {
    ASSERT_TRUE(eventually([&] { return lease_until(*db) > seen; }));
    // Moves the baseline up, so the second pass needs a further renewal and cannot be satisfied by
    // the first one.
    seen = lease_until(*db);
    EXPECT_TRUE(lease.ensure_active());
  }
  EXPECT_FALSE(lease.stop_flag()->load());
  EXPECT_EQ(joined(std::move(lease)), "ok");
  // Read after the join, so a renewal that finished during the join is already counted. The 1500
  // ms pause is longer than the one-second interval, so a monitor still alive would show up as a
  // higher value.
  const auto after = lease_until(*db);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(lease_until(*db), after);
}

TEST_F(LeaseAndSnapshot, ALostLeaseStopsTheJobWithTheStoresReason) {
  auto lease = start();
  const auto stop = lease.stop_flag();
  // The theft comes after start, which needs kOwner to hold the lease. The monitor finds the new
  // owner at a later renewal.
  run_sql(*db, "UPDATE supervisor_jobs SET lease_owner='someone-else' WHERE id='validate-d0'");
  ASSERT_TRUE(eventually([&] { return stop->load(); }));
  // The monitor's own prefix followed by the store's error text. Both ensure_active and the join
  // must return it whole, so a caller that merely joins still learns why the job stopped.
  const std::string reason = "validation lease renewal failed: schema: validation lease owner mismatch";
  EXPECT_EQ(active(lease), reason);
  EXPECT_FALSE(lease.cancellation_requested());
  EXPECT_EQ(joined(std::move(lease)), reason);
}

TEST_F(LeaseAndSnapshot, ACancelledWorkerStopsTheLease) {
  auto worker = std::make_shared<std::atomic<bool>>(false);
  auto lease = start(worker);
  const auto stop = lease.stop_flag();
  worker->store(true);
  ASSERT_TRUE(eventually([&] { return stop->load(); }));
  EXPECT_EQ(joined(std::move(lease)), "validation worker was cancelled");
}

TEST_F(LeaseAndSnapshot, ACancelledRunSetsBothFlagsAndTheLeaseIsStillRenewed) {
  auto lease = start();
  run_sql(*db, "UPDATE ensemble_runs SET status='cancelled' WHERE id='r'");
  ASSERT_TRUE(eventually([&] { return lease.cancellation_requested(); }));
  // Checked once without polling, so the stop flag must be set no later than the cancellation
  // flag.
  EXPECT_TRUE(lease.stop_flag()->load());
  // Read after the cancellation was seen, so a later rise proves a renewal made under the
  // cancelled run. Unlike a cancelled worker, this case ends with an "ok" join.
  const auto seen = lease_until(*db);
  ASSERT_TRUE(eventually([&] { return lease_until(*db) > seen; }));
  EXPECT_TRUE(lease.ensure_active());
  EXPECT_EQ(joined(std::move(lease)), "ok");
}

#if defined(VORLITH_TEST_SEAMS)
TEST_F(LeaseAndSnapshot, AMonitorThatThrowsIsReportedAsPanickedAndStopsTheJob) {
  // Installed before start so that the first renewal already meets it. The monitor has to catch
  // the exception itself, since one escaping a thread ends the process. The reported reason is a
  // fixed text without "monitor broke".
  test_seams::set_hook([](test_seams::Point point, std::string_view) {
    if (point == test_seams::Point::LeaseRenewing) throw std::runtime_error("monitor broke");
  });
  auto lease = start();
  const auto stop = lease.stop_flag();
  ASSERT_TRUE(eventually([&] { return stop->load(); }));
  EXPECT_EQ(active(lease), "validation lease monitor panicked");
  EXPECT_EQ(joined(std::move(lease)), "validation lease monitor panicked");
}
#endif

TEST_F(LeaseAndSnapshot, DroppingALeaseEndsItsMonitor) {
  { auto lease = start(); }
  // No join is called here: the destructor must have ended the monitor before it returns, or a
  // late renewal could raise the value read now.
  const auto after = lease_until(*db);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(lease_until(*db), after);
}

// ------------------------------------------------------------- snapshot record

CapturedSnapshot capture(std::string patch = "diff --git a/README b/README\n+x\n") {
  return {{std::string(vorlith_git::kSnapshotCheckCommand), true, 0, "", {"README"}}, std::move(patch), kEmptyTree};
}

class SnapshotRecord : public LeaseAndSnapshot {
 protected:
  void SetUp() override {
    LeaseAndSnapshot::SetUp();
    vorlith_testkit::init_git_repo(repo);
    vorlith_testkit::commit_all(repo);
    // The repository has no files, so HEAD's tree is kEmptyTree, the same object id that guard()
    // and capture() carry.
    vorlith_testkit::git_in(repo, {"update-ref", anchor, "HEAD^{tree}"});
    ASSERT_TRUE(anchored());
  }
  ValidationAnchorGuard guard() { return {repo + "/.git", "r", "f0", 1, kEmptyTree}; }
  // Looks for the loose ref file, so a ref moved into packed-refs would count as gone.
  bool anchored() const { return fs::exists(repo + "/.git/" + anchor); }
  // Builds a fresh guard for every call and flattens the outcome into one string, either the error
  // or four columns of the returned row. Tests then check anchored() to see whether the guard kept
  // or removed the ref.
  std::string store(const CapturedSnapshot& captured) {
    auto stored = store_validation_snapshot(captured, *db, kJob, kOwner, guard());
    if (!stored) return stored.error();
    const auto& row = *stored;
    return row.job_id + " " + row.artifact_path + " " + row.changed_files_json + " " + row.git_evidence_json;
  }

  std::string repo = dir / "repo";
  // Built from the same run, fork and attempt that guard() passes; if they differ, anchored()
  // watches the wrong ref.
  std::string anchor = "refs/vorlith/validation/r/f0/attempt-1/snapshot";
};

TEST_F(SnapshotRecord, TheRowIsWrittenOnceReadBackAndKeepsTheAnchor) {
  const auto captured = capture();
  // The artifact name is the attempt, a dash and the hash of the patch bytes, so a changed patch
  // gives a different path. The evidence JSON is compared as text, which makes its key order
  // matter.
  const auto sha = vorlith_core::sha256_hex(captured.patch);
  const std::string expected =
      std::string(kJob) + " validation-artifacts/r/f0/1-" + sha + ".patch [\"README\"] " +
      R"({"changed_files":["README"],"command":"private-index snapshot + git diff <base_oid> <snapshot_oid> --check","exit_code":0,"output":"","success":true})";
  EXPECT_EQ(store(captured), expected);
  EXPECT_TRUE(anchored());
  // Repeating the identical capture returns the stored row, and the count of 1 below shows that no
  // second one was added.
  EXPECT_EQ(store(captured), expected);
  EXPECT_EQ(rows(*db, "SELECT count(*), typeof(patch), attempt, dispatch_id, git_success, artifact_published_at IS NULL "
                      "FROM supervisor_validation_snapshots"),
            std::vector<std::string>{"1|blob|1|d0|1|1"});

  // Another capture for the same job is not this row.
  EXPECT_EQ(store(capture("diff --git a/README b/README\n+y\n")),
            "integrity: frozen validation snapshot replay mismatch");
  // The refused call removes the ref, although the two matching calls before it had kept it.
  EXPECT_FALSE(anchored());
}

TEST_F(SnapshotRecord, AnExpiredLeaseStoresNothingAndReleasesTheAnchor) {
  // The owner still matches and the end time lies far in the past, so expiry alone causes the
  // refusal.
  run_sql(*db, "UPDATE supervisor_jobs SET lease_until=1 WHERE id='validate-d0'");
  EXPECT_EQ(store(capture()), "schema: validation lease, identity, or termination mismatch");
  EXPECT_FALSE(anchored());
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_validation_snapshots"), std::vector<std::string>{"0"});
}

TEST_F(SnapshotRecord, ABadCaptureIsRefusedBeforeTheStore) {
  auto bad = capture();
  bad.snapshot_oid = "not-an-oid";
  EXPECT_TRUE(store(bad).starts_with("integrity: ")) << store(bad);
  EXPECT_FALSE(anchored());
  // One byte longer than kMaxValidationPatchBytes.
  EXPECT_TRUE(store(capture(std::string(vorlith_supervisor::kMaxValidationPatchBytes + 1, 'x'))).starts_with("integrity: "));
}

#if defined(VORLITH_TEST_SEAMS)
// The store of a crash case: ends the process inside the transaction, just
// before its commit, on the database at VORLITH_TEST_SNAPSHOT_DB.
TEST(SnapshotRecordCrash, DISABLED_Store) {
  const char* path = std::getenv("VORLITH_TEST_SNAPSHOT_DB");
  ASSERT_TRUE(path);
  auto opened = SessionDb::open(path);
  ASSERT_TRUE(opened) << opened.error().display();
  // _exit runs no destructors, so nothing rolls the transaction back in this process and SQLite
  // itself must discard it. Status 42 proves the seam was reached; a store that returns normally
  // ends in status 0.
  vorlith_supervisor::set_snapshot_store_seam_for_tests([] { ::_exit(42); });
  const auto captured = capture();
  (void)vorlith_supervisor::store_validation_snapshot(*opened, kJob, kOwner, captured.evidence, captured.patch,
                                                      captured.snapshot_oid);
  ::_exit(0);
}

TEST_F(SnapshotRecord, AStoreCutBeforeItsCommitLeavesNoRowAndTheRerunStoresOnce) {
  // The child opens the same file while this process keeps its own connection. It calls the
  // supervisor's store directly, without an anchor guard, so the ref is still there for the rerun.
  auto child = vorlith_testkit::run_self("SnapshotRecordCrash.DISABLED_Store",
                                         {"VORLITH_TEST_SNAPSHOT_DB=" + (dir.path() / "data/sessions.db").string()});
  EXPECT_EQ(child.wait(), 42);
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_validation_snapshots"), std::vector<std::string>{"0"});
  EXPECT_TRUE(store(capture()).starts_with(kJob));
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_validation_snapshots"), std::vector<std::string>{"1"});
}
#endif

}  // namespace
}  // namespace vorlith_validator
