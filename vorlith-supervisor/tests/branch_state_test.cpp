// vorlith-tests: one thread
// Branch state changes from execution evidence, and the cloud burst's way
// in, on a real SQLite file: a supervised run of two running forks whose
// first launch was dispatched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/commands/tile_activity.hpp"
#include "vorlith_supervisor/runs/branch_state.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using Rows = std::vector<std::string>;

// The time of recording, kept far from the observation times near 100 so that a test can tell
// which of the two a column was filled from.
constexpr std::int64_t kNow = 9000;

// Fork `f0` on tile `t0` has a dispatched launch and can be moved by evidence; `f1` on `t1` is
// running too, but its launch was never dispatched, so it serves as the case that must not move.
class BranchState : public SessionDbTest {
 protected:
  BranchState() : SessionDbTest("vorlith-branch-state") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
    auto created = create_supervised_run(*db, supervised_run_request("r", 2), 1000);
    ASSERT_TRUE(created) << created.error().display();
    exec(*db, "UPDATE ensemble_forks SET status='running'; UPDATE supervisor_jobs SET dispatch_started_at=2 WHERE "
              "id='job-d0'");
  }

  // Calls the inner operation on a locked connection. `true` means that the fork's state changed;
  // `false` covers evidence that was ignored as well as evidence that only refreshed the
  // observation time.
  std::string change(const std::string& tile, const std::string& status, std::int64_t observed_at,
                     std::optional<std::string> thread = std::nullopt, bool authoritative = false) {
    auto locked = db->lock_connection();
    auto changed = record_branch_state_change(locked.db(), {tile, status, thread, observed_at, false}, kNow,
                                              authoritative);
    if (!changed) return changed.error().display();
    return *changed ? "true" : "false";
  }
  // Takes the database and not a connection, so no lock is held here, unlike in `change`. It also
  // has no way to pass authoritative evidence.
  std::string burst(const std::string& tile, const std::string& status, std::int64_t observed_at) {
    auto changed = record_tile_activity(*db, {tile, status, std::nullopt, observed_at}, kNow);
    if (!changed) return changed.error().display();
    return *changed ? "true" : "false";
  }
  // Columns in order: status, thread, last observation, state version, end time, with `-` for
  // null. Tests compare a prefix so as not to depend on the version number.
  std::string fork0() {
    return rows(*db, "SELECT status||' '||IFNULL(external_thread_id,'-')||' '||IFNULL(last_observed_at,'-')||' '||"
                     "state_version||' '||IFNULL(ended_at,'-') FROM ensemble_forks WHERE id='f0'")
        .at(0);
  }
  Rows state_events() {
    return rows(*db, "SELECT fork_id||' '||payload_json||' '||occurred_at FROM supervisor_events WHERE "
                     "kind='branch_state_changed' ORDER BY seq");
  }
};

TEST_F(BranchState, ACompletedWatcherQueuesTheValidation) {
  const std::string before = fork0();
  EXPECT_EQ(change("t0", "completed", 100, "th"), "true");
  EXPECT_EQ(fork0().substr(0, 17), "validating th 100");
  // The event carries the time of the observation, 100, while the validation job below becomes
  // available at the time of recording, 9000.
  EXPECT_EQ(state_events(),
            Rows{R"(f0 {"evidence":{"observed_at":100,"thread_id":"th","watcher_status":"completed"},)"
                 R"("from":"running","to":"validating"} 100)"});
  EXPECT_EQ(rows(*db, "SELECT id||' '||idempotency_key||' '||status||' '||available_at||' '||payload_json FROM "
                      "supervisor_jobs WHERE kind='validate_branch'"),
            Rows{R"(validate-d0 validate:d0 pending 9000 {"attempt":1,"dispatch_id":"d0","fork_id":"f0",)"
                 R"("run_id":"r","schema_version":1})"});
  // A validating fork is not moved by later evidence.
  EXPECT_EQ(change("t0", "working", 200), "false");
  EXPECT_NE(before, fork0());
}

// Each case breaks one condition for evidence to count, and must leave neither an event nor a
// validation job. The last one changes the attempt inside the launch payload: a dispatched launch
// counts only for the attempt the fork is on.
TEST_F(BranchState, EvidenceThatChangesNothing) {
  struct Case {
    const char* name;
    std::string setup;
    std::string tile;
    std::optional<std::string> thread;
  };
  const Case cases[] = {
      {"launch not dispatched", "", "t1", std::nullopt},
      {"unknown tile", "", "t9", std::nullopt},
      {"fork done", "UPDATE ensemble_forks SET status='done' WHERE id='f0'", "t0", std::nullopt},
      {"run not running", "UPDATE ensemble_runs SET status='partial'", "t0", std::nullopt},
      {"another thread", "UPDATE ensemble_forks SET external_thread_id='th1' WHERE id='f0'", "t0", "th2"},
      {"stale evidence", "UPDATE ensemble_forks SET last_observed_at=100 WHERE id='f0'", "t0", std::nullopt},
      {"launch of another attempt",
       "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.attempt',2) WHERE id='job-d0'", "t0",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(*db, "SAVEPOINT s;" + c.setup);
    EXPECT_EQ(change(c.tile, "completed", 100, c.thread), "false");
    EXPECT_EQ(state_events(), Rows{});
    EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_jobs WHERE kind='validate_branch'"), Rows{"0"});
    // `ROLLBACK TO` undoes the case's setup but leaves the savepoint open; `RELEASE` then closes
    // it, so the next case starts from the fixture's state outside a transaction.
    exec(*db, "ROLLBACK TO s; RELEASE s;");
  }
  // An unknown watcher status is ignored, not reported as an error. The completed signal after it
  // succeeds on the untouched fork, which shows that the cases above failed because of their
  // setup.
  EXPECT_EQ(change("t0", "sleeping", 100), "false");
  EXPECT_EQ(change("t0", "completed", 100, std::nullopt, false), "true");
}

TEST_F(BranchState, StaleEvidenceCountsOnlyWhenAuthoritative) {
  exec(*db, "UPDATE ensemble_forks SET last_observed_at=100 WHERE id='f0'");
  // An observation at 90 is older than the recorded 100 and is dropped, unless the caller vouches
  // for it with the authoritative flag.
  EXPECT_EQ(change("t0", "waiting", 90), "false");
  EXPECT_EQ(change("t0", "waiting", 90, std::nullopt, true), "true");
  // The same state again only moves the observation forward.
  EXPECT_EQ(change("t0", "waiting", 300), "false");
  EXPECT_EQ(fork0().substr(0, 14), "waiting - 300 ");
}

// With `f1` already failed and no retries allowed, the failure of `f0` ends the last open branch,
// so one call changes the fork, queues the wake and settles the run as `partial`. With budget
// left, `f0` could still be retried and the run would not be over.
TEST_F(BranchState, AFailedBranchWakesTheParentAndSettlesTheRun) {
  // Nothing can be retried any more once both branches failed.
  exec(*db, "UPDATE ensemble_forks SET status='failed',ended_at=5 WHERE id='f1'; "
            "UPDATE ensemble_runs SET policy_json='{\"retry_budget\":0}'");
  EXPECT_EQ(change("t0", "failed", 100, "th"), "true");
  EXPECT_EQ(fork0().substr(0, 13), "failed th 100");
  // The last word is the end time. It is taken from the observation, 100, and not from the time of
  // recording.
  EXPECT_EQ(fork0().substr(fork0().rfind(' ') + 1), "100");
  // 9350 is the recording time 9000 plus a delay of 350, so the parent is not woken at once.
  EXPECT_EQ(rows(*db, "SELECT available_at FROM supervisor_jobs WHERE kind='wake_parent'"), Rows{"9350"});
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_runs"), Rows{"partial"});
}

// A native attempt for the fork's dispatch keeps this path away whatever its phase, `aborted`
// included. Once the row is deleted the same evidence is accepted, so the row alone was the
// reason.
TEST_F(BranchState, TheBurstPathStaysOffForksOfTheNativeService) {
  for (const char* phase : {"preparing", "aborted"}) {
    SCOPED_TRACE(phase);
    run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,"
        "payload_json,prompt_sha256,phase,processes_stopped,created_at,updated_at) VALUES('d0','job-d0','r','f0','h',"
        "'c','{}',?1,?2,1,1,1)",
        std::string(64, 'a'), std::string(phase));
    const std::string before = fork0();
    EXPECT_EQ(burst("t0", "completed", 100), "false");
    EXPECT_EQ(fork0(), before);
    EXPECT_EQ(state_events(), Rows{});
    exec(*db, "DELETE FROM machine_attempts");
  }
  EXPECT_EQ(burst("t9", "completed", 100), "false");
  EXPECT_EQ(burst("t0", "completed", 100), "true");
  // The burst passes no thread, so the fork moves to validation with its thread still null.
  EXPECT_EQ(fork0().substr(0, 16), "validating - 100");
}

// The branch a terminal's signal names: only one its evidence could still
// move, with the conversation recorded on it.
TEST_F(BranchState, TheTargetOfATerminalsSignalIsABranchItCouldStillMove) {
  struct Case {
    const char* name;
    std::string setup;
    std::string tile;
    const char* target;  // "fork thread", or "-" for none
  };
  // A tile without a movable branch gives an empty answer, not an error. The conditions match
  // those under which a state change is refused: an undispatched launch, an unknown tile, a fork
  // already validating, or a native attempt.
  const Case cases[] = {
      {"launched and running", "", "t0", "f0 -"},
      {"with its conversation", "UPDATE ensemble_forks SET external_thread_id='th' WHERE id='f0'", "t0", "f0 th"},
      {"launch not dispatched", "", "t1", "-"},
      {"unknown tile", "", "t9", "-"},
      {"already validating", "UPDATE ensemble_forks SET status='validating' WHERE id='f0'", "t0", "-"},
      {"driven by the native service",
       "INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
       "prompt_sha256,phase,processes_stopped,created_at,updated_at) VALUES('d0','job-d0','r','f0','h','c','{}','" +
           std::string(64, 'a') + "','preparing',1,1,1)",
       "t0", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(*db, "SAVEPOINT s;" + c.setup);
    auto target = tile_branch_target(*db, c.tile);
    ASSERT_TRUE(target) << target.error().display();
    // The result has two layers: the check above rules out an error, and the optional inside says
    // whether there is a target. A lone `-` means no target, while `f0 -` is a target without a
    // recorded conversation.
    EXPECT_EQ(*target ? (*target)->fork_id + " " + (*target)->thread_id.value_or("-") : std::string("-"), c.target);
    exec(*db, "ROLLBACK TO s; RELEASE s;");
  }
}

}  // namespace
