// vorlith-tests: one thread
// The front end's ensemble commands on a real session database file:
// cancelling and dismissing supervised and legacy runs, choosing a winner,
// recording a legacy fork's end, and a cancellation cut short by the end
// of its process.
#include "vorlith_build/seams.hpp"
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/review/ensemble_commands.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_testkit/run_self.hpp"

extern char** environ;

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using Rows = std::vector<std::string>;
namespace fs = std::filesystem;

// The rows helper joins columns with a bar, so f0|cancelled|0|5000 is a cancelled fork, not the
// winner, ended at 5000; COALESCE turns a missing end into an empty last part.
const std::string kForks =
    "SELECT id,status,winner,COALESCE(ended_at,'') FROM ensemble_forks WHERE run_id='r' ORDER BY id";
const std::string kJobs =
    "SELECT id,idempotency_key,status,COALESCE(error_text,'') FROM supervisor_jobs WHERE run_id='r' ORDER BY id";
const std::string kTombstones =
    "SELECT tile_id,fork_id,attempt,dispatch_id,reason FROM supervised_tile_tombstones ORDER BY tile_id";
const std::string kRun =
    "SELECT status,COALESCE(winner_fork_id,''),COALESCE(ended_at,''),COALESCE(dismissed_at,'') FROM ensemble_runs "
    "WHERE id='r'";
const std::string kEventCount = "SELECT count(*) FROM supervisor_events";

std::string outcome(const DbResult<void>& result) { return result ? "ok" : result.error().display(); }

class EnsembleCommands : public SessionDbTest {
 protected:
  EnsembleCommands() : SessionDbTest("vorlith-ensemble-commands") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
  }

  // A legacy run is made as a supervised one and then loses its parent_session_id, the one thing
  // that sets it apart here; its launch jobs stay in the table.
  void create(const std::string& run_id, std::size_t forks, bool legacy = false) {
    auto created = create_supervised_run(*db, supervised_run_request(run_id, forks), 1000);
    ASSERT_TRUE(created) << created.error().display();
    if (legacy) run("UPDATE ensemble_runs SET parent_session_id=NULL WHERE id=?1", run_id);
  }

  void set(const std::string& fork, const std::string& status) {
    run("UPDATE ensemble_forks SET status=?2 WHERE id=?1", fork, status);
  }

  // The id doubles as idempotency key. Only a leased job gets an owner and a lease end; for other
  // statuses the CASE without ELSE gives NULL.
  void job(const std::string& id, const std::string& run_id, std::optional<std::string> fork, const std::string& kind,
           const std::string& status, const std::string& payload = "{}") {
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
        "created_at,updated_at,lease_owner,lease_until) VALUES(?1,?2,?3,?4,?1,?5,?6,1,1,1,"
        "CASE WHEN ?6='leased' THEN 'owner' END,CASE WHEN ?6='leased' THEN 99 END)",
        id, run_id, fork, kind, payload, status);
  }

  std::string cancel(const std::string& run_id, std::int64_t now) {
    return outcome(cancel_supervised_run(*db, run_id, now));
  }
};

// ------------------------------------------------------------ cancellation

TEST_F(EnsembleCommands, CancellingARunningSupervisedRunStopsEachLiveBranch) {
  create("r", 4);
  set("f1", "retrying");
  set("f2", "validating");
  set("f3", "done");
  job("validate-d2", "r", "f2", "validate_branch", "pending");
  job("wake", "r", std::nullopt, "wake_parent", "leased");
  const Rows events = rows(*db, kEventCount);

  EXPECT_EQ(cancel("r", 5000), "ok");
  // Running f0 and retrying f1 end at once, but validating f2 keeps its status though it gets a
  // stop job and a tombstone below. f3 is done and is left alone, with its launch job still
  // pending.
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|cancelled|0|5000", "f1|cancelled|0|5000", "f2|validating|0|",
                                     "f3|done|0|"}));
  // A stop's id is built from run, fork and attempt, and its key adds the dispatch. Retrying f1
  // gets none. The wake job fails although it was leased, while the validation job stays pending.
  const Rows jobs = {"job-d0|launch:d0|failed|cancelled by supervisor",
                     "job-d1|launch:d1|failed|cancelled by supervisor",
                     "job-d2|launch:d2|failed|cancelled by supervisor",
                     "job-d3|launch:d3|pending|",
                     "run-cancel-r-f0-1|run-cancel:r:f0:1:d0|pending|",
                     "run-cancel-r-f2-1|run-cancel:r:f2:1:d2|pending|",
                     "validate-d2|validate-d2|pending|",
                     "wake|wake|failed|run cancelled"};
  EXPECT_EQ(rows(*db, kJobs), jobs);
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='run-cancel-r-f2-1'"),
            Rows{SupervisorControlPayload::cancel("r", "f2", 1, "d2", "t2").serialize()});
  EXPECT_EQ(rows(*db, "SELECT lease_owner IS NULL AND lease_until IS NULL FROM supervisor_jobs WHERE id='wake'"),
            Rows{"1"});
  EXPECT_EQ(rows(*db, kTombstones),
            (Rows{"t0|f0|1|d0|run_cancelled", "t1|f1|1|d1|run_cancelled", "t2|f2|1|d2|run_cancelled"}));
  EXPECT_EQ(rows(*db, kRun), Rows{"cancelled||5000|"});
  EXPECT_EQ(rows(*db, kEventCount), events);

  // Again while its stops are pending: only the dismissal is tried, and
  // the run stays listed.
  EXPECT_EQ(cancel("r", 6000), "ok");
  EXPECT_EQ(rows(*db, kJobs), jobs);
  EXPECT_EQ(rows(*db, kRun), Rows{"cancelled||5000|"});

  // Once both stops are complete, the third call dismisses the run at 7000; its end stays 5000.
  // f3's pending launch job does not hold it back.
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE kind='cancel_branch'");
  EXPECT_EQ(cancel("r", 7000), "ok");
  EXPECT_EQ(rows(*db, kRun), Rows{"cancelled||5000|7000"});
}

TEST_F(EnsembleCommands, EndedRunIsDismissedOnceNoneOfItsWorkCanBeAlive) {
  create("r", 2);
  // Both are stops for f0, but only the first names its live attempt 1 and dispatch d0. The second
  // says nothing about the live attempt, so it must not hold the run back.
  const std::string current = SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize();
  const std::string older = SupervisorControlPayload::cancel("r", "f0", 0, "old", "t0").serialize();
  struct Case {
    const char* name;
    std::string seed;
    bool dismissed;
  };
  const std::string machine =
      "INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
      "prompt_sha256,phase,processes_stopped,created_at,updated_at) VALUES('d1','job-d1','r','f1','g','c','{}','" +
      std::string(64, '0') + "','preparing',";
  // A seed holds one job per line as id|status|payload. A failed stop blocks as much as a pending
  // one, because nothing shows that the branch ended, until a completed stop for the same dispatch
  // stands beside it. A stop that cannot be read does not block.
  const std::vector<Case> cases = {
      {"nothing left", "", true},
      {"stop pending", "p|pending|" + current, false},
      {"stop leased", "p|leased|" + current, false},
      {"stop failed", "p|failed|" + current, false},
      {"stop failed then completed", "p|failed|" + current + "\nq|complete|" + current, true},
      {"stop of an older dispatch", "p|pending|" + older, true},
      {"unreadable stop", "p|pending|not json", true},
  };
  for (const auto& c : cases) {
    exec(*db, "DELETE FROM machine_attempts; DELETE FROM supervisor_jobs WHERE kind='cancel_branch';"
              "UPDATE ensemble_runs SET status='complete',dismissed_at=NULL");
    std::string seed = c.seed;
    // Takes one line off the front per round until no line feed is left. Only the first two bars
    // split a line, so the payload stays whole; it must hold no raw line feed, which the encoder
    // writes as an escape.
    while (!seed.empty()) {
      auto line = seed.substr(0, seed.find('\n'));
      seed = seed.find('\n') == std::string::npos ? "" : seed.substr(seed.find('\n') + 1);
      auto first = line.find('|'), second = line.find('|', first + 1);
      job(line.substr(0, first), "r", "f0", "cancel_branch", line.substr(first + 1, second - first - 1),
          line.substr(second + 1));
    }
    EXPECT_EQ(cancel("r", 5000), "ok") << c.name;
    EXPECT_EQ(rows(*db, "SELECT status,COALESCE(dismissed_at,'') FROM ensemble_runs WHERE id='r'"),
              Rows{c.dismissed ? "complete|5000" : "complete|"})
        << c.name;
  }

  // Now the machine attempt of f1 is the only thing in the way, as the stop left by the last case
  // is the unreadable one. Setting processes_stopped from 0 to 1 frees the run.
  exec(*db, "UPDATE ensemble_runs SET dismissed_at=NULL;" + machine + "0,1,1)");
  EXPECT_EQ(cancel("r", 5000), "ok");
  EXPECT_EQ(rows(*db, "SELECT COALESCE(dismissed_at,'') FROM ensemble_runs WHERE id='r'"), Rows{""});
  exec(*db, "UPDATE machine_attempts SET processes_stopped=1");
  EXPECT_EQ(cancel("r", 6000), "ok");
  EXPECT_EQ(cancel("r", 7000), "ok");
  // Dismissed once; a later call keeps the first time.
  EXPECT_EQ(rows(*db, "SELECT COALESCE(dismissed_at,'') FROM ensemble_runs WHERE id='r'"), Rows{"6000"});
}

TEST_F(EnsembleCommands, UnknownRunFailsOnlyTheRetirementsOfCancelledRuns) {
  create("r", 1);
  create("c", 1);
  // The status is written directly, so run c is cancelled without the job changes that
  // cancel_supervised_run would make.
  run("UPDATE ensemble_runs SET status='cancelled' WHERE id='c'");
  job("retire-live", "r", "f0", "retire_worktree", "pending");
  job("retire-kept", "c", "c-f0", "retire_worktree", "pending");
  job("retire-base", "c", std::nullopt, "retire_flow_baseline", "leased");
  job("retire-done", "c", "c-f0", "retire_worktree", "complete");
  const Rows runs = rows(*db, "SELECT * FROM ensemble_runs ORDER BY id");

  // An unknown id is no error, and the call still has an effect: open retirements of cancelled run
  // c fail and get updated_at 5000, whereas the completed one and that of running run r keep 1.
  EXPECT_EQ(cancel("nope", 5000), "ok");
  EXPECT_EQ(rows(*db, "SELECT id,status,COALESCE(error_text,''),lease_owner IS NULL,updated_at FROM supervisor_jobs "
                      "WHERE kind LIKE 'retire%' ORDER BY id"),
            (Rows{"retire-base|failed|workspace retained after task cancellation|1|5000", "retire-done|complete||1|1",
                  "retire-kept|failed|workspace retained after task cancellation|1|5000", "retire-live|pending||1|1"}));
  EXPECT_EQ(rows(*db, "SELECT * FROM ensemble_runs ORDER BY id"), runs);
}

TEST_F(EnsembleCommands, LegacyRunIsCancelledAndHiddenAtOnce) {
  create("r", 3, true);
  set("f1", "stuck");
  set("f2", "done");
  const Rows jobs = rows(*db, kJobs);
  EXPECT_EQ(cancel("r", 5000), "ok");
  // Only the running fork is ended; for a legacy run stuck is left as it is. No stop jobs are
  // queued, so nothing delays the dismissal and both times are 5000.
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|cancelled|0|5000", "f1|stuck|0|", "f2|done|0|"}));
  EXPECT_EQ(rows(*db, kRun), Rows{"cancelled||5000|5000"});
  EXPECT_EQ(rows(*db, kJobs), jobs);
  EXPECT_EQ(rows(*db, kTombstones), Rows{});
}

// ------------------------------------------------------------ winner

TEST_F(EnsembleCommands, LegacyWinnerEndsTheLiveForksAsDone) {
  create("r", 3, true);
  set("f1", "stuck");
  set("f2", "timeout");
  EXPECT_EQ(outcome(set_ensemble_winner(*db, "r", "f0", 5000)), "ok");
  // Choosing a winner treats stuck as live, unlike the legacy cancellation above: f1 ends as done
  // with winner 0, while f2 keeps its timeout and its empty end.
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|done|1|5000", "f1|done|0|5000", "f2|timeout|0|"}));
  EXPECT_EQ(rows(*db, kRun), Rows{"complete|f0|5000|"});
}

TEST_F(EnsembleCommands, SupervisedWinnerGoesThroughRunCompletion) {
  create("r", 2);
  create("x", 1);
  // Ownership is checked before the branch's state: x-f0 is not a validated done branch either,
  // yet the message is about the run.
  EXPECT_EQ(outcome(set_ensemble_winner(*db, "r", "x-f0", 5000)), "schema: fork x-f0 does not belong to ensemble run r");
  EXPECT_EQ(outcome(set_ensemble_winner(*db, "r", "f0", 5000)), "schema: winner must be a validated done branch");
  EXPECT_EQ(rows(*db, kRun), Rows{"running|||"});

  set("f0", "done");
  run("UPDATE ensemble_forks SET validation_outcome='passed' WHERE id='f0'");
  EXPECT_EQ(outcome(set_ensemble_winner(*db, "r", "f0", 5000)), "ok");
  EXPECT_EQ(rows(*db, kRun), Rows{"complete|f0|5000|"});
  // The loser is cancelled and gets a stop under the complete-cancel prefix, not run-cancel. f0's
  // end is empty because the set helper wrote only the status and completion adds no time to the
  // winner.
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|done|1|", "f1|cancelled|0|5000"}));
  EXPECT_EQ(rows(*db, "SELECT id FROM supervisor_jobs WHERE kind='cancel_branch'"), Rows{"complete-cancel-r-f1-1"});
}

// ------------------------------------------------------------ fork finish

TEST_F(EnsembleCommands, FinishingAForkIsForLegacyRunsOnly) {
  create("r", 1, true);
  create("s", 1);
  run("UPDATE ensemble_forks SET summary_text='old' WHERE id='f0'");
  EXPECT_EQ(outcome(finish_ensemble_fork(*db, "f0", "retrying", std::nullopt, 5000)),
            "schema: unknown ensemble fork status: retrying");
  EXPECT_EQ(outcome(finish_ensemble_fork(*db, "s-f0", "done", std::nullopt, 5000)),
            "schema: supervised fork lifecycle is controlled by the supervisor");
  EXPECT_EQ(outcome(finish_ensemble_fork(*db, "f", "done", std::nullopt, 5000)), "schema: ensemble fork f not found");

  const std::string fork = "SELECT status,COALESCE(summary_text,''),ended_at FROM ensemble_forks WHERE id='f0'";
  // Passing no summary keeps the old one. The next call shows that running is accepted too and
  // still moves ended_at, to 6000.
  EXPECT_EQ(outcome(finish_ensemble_fork(*db, "f0", "failed", std::nullopt, 5000)), "ok");
  EXPECT_EQ(rows(*db, fork), Rows{"failed|old|5000"});
  EXPECT_EQ(outcome(finish_ensemble_fork(*db, "f0", "running", "new", 6000)), "ok");
  EXPECT_EQ(rows(*db, fork), Rows{"running|new|6000"});
}

// ------------------------------------------------------------------ crash

#if defined(VORLITH_TEST_SEAMS)
// The other process of the test below (disabled, so that only that test
// runs it): ends itself inside the cancellation, after the first branch.
TEST(RunCancellationCrash, DISABLED_EndsAfterTheFirstBranch) {
  const char* path = std::getenv("VORLITH_TEST_RUN_CANCELLATION_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of the crash test";
  // Must be set before the cancellation starts. _exit runs no destructors, so nothing rolls back
  // or closes the database in order, as in a real crash; 42 tells this end apart from the 1 below.
  set_run_cancellation_seam_for_tests([] { ::_exit(42); });
  auto db = SessionDb::open(path);
  // The result does not matter: coming back at all means the seam did not fire, and exit code 1
  // makes the parent's check fail.
  if (db) (void)cancel_supervised_run(*db, "r", 5000);
  ::_exit(1);
}

TEST_F(EnsembleCommands, CancellationEndedAfterTheFirstBranchLeavesTheFileAsItWas) {
  create("r", 3);
  job("wake", "r", std::nullopt, "wake_parent", "pending");
  // Forks, jobs, tombstones, run and event count go into one list, so a partial write to any of
  // them shows in a single comparison.
  auto state = [&] {
    Rows all;
    for (const auto& query : {kForks, kJobs, kTombstones, kRun, kEventCount}) {
      auto part = rows(*db, query);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  const Rows before = state();
  // Closes this process's own connection, so the child works on the file alone.
  db.reset();

  auto child = vorlith_testkit::run_self("RunCancellationCrash.DISABLED_EndsAfterTheFirstBranch", {std::string("VORLITH_TEST_RUN_CANCELLATION_DB=") + path().string()});
  ASSERT_EQ(child.wait(), 42);

  open();
  EXPECT_EQ(state(), before);
  // A fresh cancellation finds nothing half done: all three branches get their stops and the end
  // is 6000, not the 5000 of the call that was cut short.
  EXPECT_EQ(cancel("r", 6000), "ok");
  EXPECT_EQ(rows(*db, "SELECT id FROM supervisor_jobs WHERE kind='cancel_branch' ORDER BY id"),
            (Rows{"run-cancel-r-f0-1", "run-cancel-r-f1-1", "run-cancel-r-f2-1"}));
  EXPECT_EQ(rows(*db, kRun), Rows{"cancelled||6000|"});
}
#endif

}  // namespace
