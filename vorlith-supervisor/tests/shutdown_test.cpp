// Shutdown preparation of the supervisor store on a real SQLite file: which
// tasks, branches, runs and wakes a host stops before it exits.
#include "vorlith_build/seams.hpp"
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/thread.hpp"
#include "support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/recovery/shutdown.hpp"
#include "vorlith_testkit/run_self.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "writes.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace supervisor_test;
using vorlith_supervisor::prepare_supervisor_shutdown;

// The workspace, session and turn exist so that the rows built below can name them: run() uses the
// session as parent, and task() uses all three. Their times are 1, which lets the tests tell
// seeded rows from rows written by the shutdown.
constexpr const char* kBase = R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1);
INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id)
  VALUES(X'00000000000000000000000000000001','ws','rozo','p','m','active',1,'dev');
INSERT INTO turns(id,session_id,turn_seq,generation_id,started_at) VALUES(X'00000000000000000000000000000002',
  X'00000000000000000000000000000001',1,1,1);
)sql";

// A run with a parent session unless `legacy`.
std::string run(const std::string& id, const std::string& status, bool legacy = false) {
  // The arguments are pasted into the SQL unescaped, so they must not contain single quotes.
  // Neither state_version nor ended_at is set, which is why an untouched run reads as version 0
  // and not ended, even when its status is "complete".
  return "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
         "parent_session_id) VALUES('" + id + "','ws','p','consensus','" + status + "',2,1," +
         (legacy ? "NULL" : "X'00000000000000000000000000000001'") + ");\n";
}

// Fork `id` with tile "t-{id}" and dispatch "d-{id}" at attempt 1.
std::string fork(const std::string& run_id, const std::string& id, const std::string& status) {
  // The attempt is left to the column default. The dispatch id must keep the form "d-{id}",
  // because current(), launch() and machine() build the same text to refer to this fork.
  return "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,dispatch_id) "
         "VALUES('" + id + "','" + run_id + "','t-" + id + "','l','codex','task','" + status + "',1,'d-" + id +
         "');\n";
}

// An empty fork_id becomes NULL, for jobs of the run as a whole. `started` sets
// dispatch_started_at, which is separate from the status: a job can be "complete" and still not
// have begun its dispatch. No lease owner is written, even for the status "leased".
std::string job(const std::string& id, const std::string& run_id, const std::string& fork_id, const std::string& kind,
                const std::string& status, const std::string& payload, bool started = false) {
  return "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
         "created_at,updated_at,dispatch_started_at) VALUES('" + id + "','" + run_id + "'," +
         (fork_id.empty() ? "NULL" : "'" + fork_id + "'") + ",'" + kind + "','key-" + id + "','" + payload + "','" +
         status + "',1,1,1," + (started ? "5" : "NULL") + ");\n";
}

std::string current(const std::string& fork_id) {
  // This payload ties a job to the fork's present attempt: current("a") gives attempt 1 and
  // dispatch "d-a", the same values that fork() stores. A payload that cannot be read matches no
  // attempt, as one of the cases shows.
  return R"({"attempt":1,"dispatch_id":"d-)" + fork_id + R"("})";
}

// The fork's launch job "job-d-{fork}", begun or not.
std::string launch(const std::string& run_id, const std::string& fork_id, bool started) {
  // The status is "complete" in both forms, so `started` alone decides whether the shutdown has a
  // begun dispatch to stop.
  return job("job-d-" + fork_id, run_id, fork_id, "launch_branch", "complete", current(fork_id), started);
}

// The fork's current dispatch runs in the native execution service.
std::string machine(const std::string& run_id, const std::string& fork_id) {
  // The launch job is included and comes first, because the attempt row names it. A seed must not
  // also call launch() for the same fork, or the job would be inserted twice under one id.
  return launch(run_id, fork_id, true) +
         "INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
         "prompt_sha256,phase,created_at,updated_at) VALUES('d-" + fork_id + "','job-d-" + fork_id + "','" + run_id +
         "','" + fork_id + "','g','c','{}','" + std::string(64, '0') + "','preparing',1,1);\n";
}

std::string wake(const std::string& id, const std::string& run_id, const std::string& status) {
  // The empty fork id makes this a job of the run and not of one branch.
  return job(id, run_id, "", "wake_parent", status, "{}");
}

std::string task(const std::string& tile, const std::string& status, const std::string& continuation) {
  // Owner and lease end are filled in for a "leased" continuation and NULL for the rest, so a case
  // can check that the shutdown clears them. For example, "k-dispatched" starts with 'owner' and
  // 99 and must end with NULL and NULL.
  return "INSERT INTO worker_tasks(tile_id,workspace_id,parent_session_id,turn_id,source_cwd,spec_sha256,"
         "receipt_nonce,status,continuation_status,continuation_owner,continuation_lease_until,created_at,updated_at) "
         "VALUES('" + tile +
         "','ws',X'00000000000000000000000000000001',X'00000000000000000000000000000002','/work','" +
         std::string(64, 'a') + "','nonce-" + tile + "','" + status + "','" + continuation + "'," +
         (continuation == "leased" ? "'owner',99" : "NULL,NULL") + ",1,1);\n";
}

// ended_at is reduced to 0 or 1 so that no clock value enters the expected text. "r|cancelled|2|1"
// means two changes of state and a recorded end.
const std::string kRuns = "SELECT id,status,state_version,ended_at IS NOT NULL FROM ensemble_runs ORDER BY id";
const std::string kForks = "SELECT id,status FROM ensemble_forks ORDER BY id";
// A job without an error ends in an empty field, as in "w|wake_parent|pending|".
const std::string kJobs = "SELECT id,kind,status,COALESCE(error_text,'') FROM supervisor_jobs ORDER BY id";
// Ordering by sequence number makes the order of the events part of the expectation: the branch
// stops come before the run's cancellation. An event of the run itself has an empty fork field, as
// in "r|3||run_cancelled|...".
const std::string kEvents =
    "SELECT run_id,seq,COALESCE(fork_id,''),kind,payload_json FROM supervisor_events ORDER BY run_id,seq";
const std::string kTombstones = "SELECT tile_id,fork_id,attempt,dispatch_id,reason FROM supervised_tile_tombstones";
// The lease columns are read without COALESCE, so a cleared lease shows as the text NULL.
const std::string kTasks =
    "SELECT tile_id,status,continuation_status,continuation_owner,continuation_lease_until FROM worker_tasks "
    "ORDER BY tile_id";

using Rows = std::vector<std::string>;

// A case seeds the database, runs one shutdown and compares the listed queries. Tables that a case
// does not query are not compared with expected rows, so a new effect needs a query in the case
// that should notice it.
struct ShutdownCase {
  const char* name;
  std::string seed;
  bool preserve_machine_runs;
  // This counts the branch stops that the call recorded, not runs, tasks or wakes. A done branch
  // with a begun launch counts 1 although its status stays "done"; a call that cancels a run whose
  // branch already has a recorded stop counts 0.
  std::uint64_t cancelled;
  // Each pair is a query and its full result, so an empty list demands that the query return no
  // rows.
  std::vector<std::pair<std::string, Rows>> expect;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ShutdownCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

// The seeds are built at namespace scope, where `run` means the function above. Inside a test of
// this class, the fixture's own `run` would hide it.
class SupervisorShutdown : public SessionDbFixture<::testing::TestWithParam<ShutdownCase>> {
 protected:
  SupervisorShutdown() : SessionDbFixture("vorlith-supervisor") {}

  void SetUp() override {
    SessionDbFixture::SetUp();
    exec(*db, kBase);
  }
};

TEST_P(SupervisorShutdown, StopsWhatTheCaseSays) {
  const auto& c = GetParam();
  exec(*db, c.seed);
  // The time is taken before the call, so it is a lower bound for every time the call writes.
  auto before = unix_time_ms();
  auto cancelled = prepare_supervisor_shutdown(*db, c.preserve_machine_runs);
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(*cancelled, c.cancelled);
  // The query is added to the message because several expectations share this line.
  for (const auto& [query, expected] : c.expect) EXPECT_EQ(rows(*db, query), expected) << query;
  // Every write of the call carries one time.
  auto times = rows(*db,
                    "SELECT DISTINCT t FROM (SELECT updated_at t FROM worker_tasks WHERE updated_at>1 UNION ALL "
                    "SELECT updated_at FROM supervisor_jobs WHERE updated_at>1 UNION ALL SELECT occurred_at FROM "
                    "supervisor_events UNION ALL SELECT updated_at FROM ensemble_runs WHERE updated_at>0 UNION ALL "
                    "SELECT created_at FROM supervised_tile_tombstones)");
  // Seeded times are filtered out, and the seeds write no events or tombstones. What remains is
  // empty when the call wrote nothing, and one value otherwise. Two values would mean that the
  // clock was read again during the call.
  ASSERT_LE(times.size(), 1u);
  if (!times.empty()) {
    EXPECT_GE(std::stoll(times[0]), before);
  }
}

// The key contains the dispatch id and not the fork id, as does the id of the matching job,
// "control-shutdown-d-a-0". Both therefore change if fork() names its dispatches differently.
const std::string kActionA = R"({"action_key":"wake-action:shutdown-d-a:0","reason":"app shutdown"})";
const std::string kActionB = R"({"action_key":"wake-action:shutdown-d-b:0","reason":"app shutdown"})";

// When preserving, a run with a machine attempt stays running, and so do its machine branches and
// a sibling whose launch has not begun; a sibling begun outside the service is cancelled. Without
// preserving, the machine branches and their run are cancelled too. Runs without a parent session
// are left alone either way. The version shows the steps taken: stopping two live branches settles
// the run and then cancels it, giving 2, while a branch with a recorded stop is left as it is and
// the run is cancelled directly, giving 1.
INSTANTIATE_TEST_SUITE_P(
    SessionDb, SupervisorShutdown,
    ::testing::Values(
        ShutdownCase{"two_live_branches_of_a_running_run",
                     run("r", "running") + fork("r", "a", "running") + fork("r", "b", "waiting") +
                         wake("w", "r", "leased"),
                     true,
                     2,
                     {{kRuns, {"r|cancelled|2|1"}},  // settled partial once both ended, then cancelled
                      {kForks, {"a|cancelled", "b|cancelled"}},
                      {kJobs,
                       {"control-shutdown-d-a-0|cancel_branch|pending|",
                        "control-shutdown-d-b-0|cancel_branch|pending|",
                        "w|wake_parent|failed|run cancelled"}},
                      {kEvents,
                       {"r|1|a|branch_cancel_requested|" + kActionA, "r|2|b|branch_cancel_requested|" + kActionB,
                        R"(r|3||run_cancelled|{"reason":"app shutdown"})"}},
                      {kTombstones, {"t-a|a|1|d-a|app shutdown", "t-b|b|1|d-b|app shutdown"}},
                      {"SELECT payload_json FROM supervisor_jobs WHERE id='control-shutdown-d-a-0'",
                       {R"({"kind":"cancel_branch","schema_version":1,"run_id":"r","fork_id":"a","attempt":1,)"
                        R"("dispatch_id":"d-a","tile_id":"t-a","retry_plan":null,"termination":null})"}}}},
        ShutdownCase{"machine_run_spared_when_preserving",
                     run("r", "running") + fork("r", "a", "running") + machine("r", "a") + wake("w", "r", "pending"),
                     true,
                     0,
                     {{kRuns, {"r|running|0|0"}},
                      {kForks, {"a|running"}},
                      {kJobs, {"job-d-a|launch_branch|complete|", "w|wake_parent|pending|"}},
                      {kEvents, {}}}},
        ShutdownCase{"machine_run_stopped_when_not_preserving",
                     run("r", "running") + fork("r", "a", "running") + machine("r", "a") + wake("w", "r", "pending"),
                     false,
                     1,
                     {{kRuns, {"r|cancelled|2|1"}},
                      {kForks, {"a|cancelled"}},
                      {kJobs,
                       {"control-shutdown-d-a-0|cancel_branch|pending|", "job-d-a|launch_branch|complete|",
                        "w|wake_parent|failed|run cancelled"}}}},
        ShutdownCase{"run_whose_every_branch_is_machine_backed_spared_when_preserving",
                     run("r", "running") + fork("r", "a", "running") + machine("r", "a") +
                         fork("r", "b", "waiting") + machine("r", "b") + wake("w", "r", "leased"),
                     true,
                     0,
                     {{kRuns, {"r|running|0|0"}},
                      {kForks, {"a|running", "b|waiting"}},
                      {kTombstones, {}},
                      {"SELECT id,status FROM supervisor_jobs WHERE kind<>'launch_branch'", {"w|leased"}}}},
        ShutdownCase{"run_whose_every_branch_is_machine_backed_stopped_when_not_preserving",
                     run("r", "running") + fork("r", "a", "running") + machine("r", "a") +
                         fork("r", "b", "waiting") + machine("r", "b") + wake("w", "r", "leased"),
                     false,
                     2,
                     {{kRuns, {"r|cancelled|2|1"}},
                      {kForks, {"a|cancelled", "b|cancelled"}},
                      {kTombstones, {"t-a|a|1|d-a|app shutdown", "t-b|b|1|d-b|app shutdown"}},
                      {"SELECT id,status FROM supervisor_jobs WHERE kind<>'launch_branch' ORDER BY id",
                       {"control-shutdown-d-a-0|pending", "control-shutdown-d-b-0|pending", "w|failed"}}}},
        ShutdownCase{"unstarted_sibling_of_a_machine_branch_is_spared",
                     run("r", "running") + fork("r", "a", "running") + machine("r", "a") + fork("r", "b", "running") +
                         launch("r", "b", false),
                     true,
                     0,
                     {{kRuns, {"r|running|0|0"}}, {kForks, {"a|running", "b|running"}}, {kTombstones, {}}}},
        ShutdownCase{"started_sibling_outside_the_service_is_stopped",
                     run("r", "running") + fork("r", "a", "running") + machine("r", "a") + fork("r", "b", "running") +
                         launch("r", "b", true),
                     true,
                     1,
                     // The run is the service's and stays running; only b stops.
                     {{kRuns, {"r|running|0|0"}},
                      {kForks, {"a|running", "b|cancelled"}},
                      {kEvents, {"r|1|b|branch_cancel_requested|" + kActionB}}}},
        ShutdownCase{"branch_with_a_recorded_stop_is_not_stopped_again",
                     run("r", "running") + fork("r", "a", "running") + launch("r", "a", true) +
                         job("old-stop", "r", "a", "cancel_branch", "failed", current("a")),
                     true,
                     0,
                     {{kRuns, {"r|cancelled|1|1"}},
                      {kForks, {"a|running"}},
                      {kJobs, {"job-d-a|launch_branch|complete|", "old-stop|cancel_branch|failed|"}},
                      {kEvents, {R"(r|1||run_cancelled|{"reason":"app shutdown"})"}}}},
        ShutdownCase{"done_branch_of_a_completed_run_gets_its_stop_and_stays_done",
                     run("r", "complete") + fork("r", "a", "done") + launch("r", "a", true),
                     true,
                     1,
                     {{kRuns, {"r|complete|0|0"}},
                      {kForks, {"a|done"}},
                      {kJobs, {"control-shutdown-d-a-0|cancel_branch|pending|", "job-d-a|launch_branch|complete|"}},
                      {kTombstones, {"t-a|a|1|d-a|app shutdown"}}}},
        ShutdownCase{"worker_tasks_and_their_continuations",
                     task("k-prepared", "prepared", "dormant") + task("k-dispatched", "dispatched", "leased") +
                         task("k-completed", "completed", "pending") + task("k-failed", "failed", "complete"),
                     true,
                     0,
                     {{kTasks,
                       {"k-completed|completed|cancelled|NULL|NULL", "k-dispatched|cancelled|cancelled|NULL|NULL",
                        "k-failed|failed|complete|NULL|NULL", "k-prepared|cancelled|cancelled|NULL|NULL"}}}},
        ShutdownCase{"waiting_wakes_fail_but_those_of_service_runs_and_legacy_runs",
                     run("done-run", "complete") + wake("w1", "done-run", "pending") +
                         wake("w2", "done-run", "complete") +
                         run("m", "complete") + fork("m", "a", "done") + machine("m", "a") + wake("w3", "m", "leased") +
                         run("legacy", "running", true) + wake("w4", "legacy", "pending"),
                     true,
                     0,
                     {{"SELECT id,status,COALESCE(error_text,''),lease_owner IS NULL FROM supervisor_jobs WHERE "
                       "kind='wake_parent' ORDER BY id",
                       {"w1|failed|app shutdown|1", "w2|complete||1", "w3|leased||1", "w4|pending||1"}},
                      {kRuns, {"done-run|complete|0|0", "legacy|running|0|0", "m|complete|0|0"}}}},
        // One unreadable payload must not keep every later shutdown from
        // being recorded: it simply matches no attempt.
        ShutdownCase{"unreadable_launch_payload_matches_no_attempt",
                     run("r", "complete") + fork("r", "a", "done") +
                         job("job-d-a", "r", "a", "launch_branch", "complete", "not json", true) +
                         task("k", "prepared", "dormant"),
                     true,
                     0,
                     {{kForks, {"a|done"}}, {kTombstones, {}}, {kTasks, {"k|cancelled|cancelled|NULL|NULL"}}}},
        ShutdownCase{"legacy_run_is_left_alone",
                     run("r", "running", true) + fork("r", "a", "running") + launch("r", "a", true),
                     false,
                     0,
                     {{kRuns, {"r|running|0|0"}}, {kForks, {"a|running"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Its tests build rows with this file's `run`, which the fixture's own
// statement helper would hide, so it opens the database itself.
class SupervisorShutdownTest : public ::testing::Test {
 protected:
  // The assertion can leave SetUp before db is filled; GoogleTest then skips the test body, so the
  // tests may dereference db without checking it.
  void SetUp() override {
    auto opened = SessionDb::open(dir.path() / "data" / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    exec(*db, kBase);
  }
  // SQLite counts the rows changed since the connection was opened, so two equal readings mean
  // that no row was written between them. The lock ends on return, which the shutdown needs: it
  // answers Busy while another holder has the connection.
  int total_changes() {
    auto locked = db->lock_connection();
    return sqlite3_total_changes(locked.db());
  }
  // The directory is declared before the database so that it is destroyed after it: the file is
  // closed before its directory is removed.
  vorlith_testkit::TempDir dir{"vorlith-supervisor"};
  // It is optional because the crash test must close the database and open it again within one
  // test.
  std::optional<SessionDb> db;
};

TEST_F(SupervisorShutdownTest, NothingPendingAnswersZeroWithoutATransaction) {
  // Each row here is already finished. The branch has no begun launch, unlike the done branch in
  // the cases above, which still gets a stop.
  exec(*db, run("r", "complete") + fork("r", "a", "done") + task("k", "completed", "complete"));
  int before = total_changes();
  auto cancelled = prepare_supervisor_shutdown(*db, true);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, 0u);
  // The seeding was done before the first reading, so any difference here would come from the
  // shutdown itself.
  EXPECT_EQ(total_changes(), before);
}

TEST_F(SupervisorShutdownTest, AHeldLockIsBusyAtOnceAndChangesNothing) {
  exec(*db, task("k", "prepared", "dormant"));
  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by m. `entered` tells the test that the connection is taken, and
  // `release` tells the holder to let go.
  bool entered = false, release = false;
  auto holder = vorlith_platform::spawn_named_thread("test-holder", [&] {
    // The connection is locked first and kept through the wait below. cv.wait releases m but not
    // the connection, which is the state the test needs.
    auto locked = db->lock_connection();
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  // Without this check, a thread that failed to start would leave the test waiting forever for
  // `entered`.
  ASSERT_TRUE(holder);
  {
    std::unique_lock lock(m);
    // Without this wait, the shutdown could reach the connection before the holder and succeed.
    cv.wait(lock, [&] { return entered; });
  }
  // The holder is released after this call returns, so a shutdown that waited for the lock would
  // hang the test instead of failing it.
  auto busy = prepare_supervisor_shutdown(*db, true);
  {
    // The flag is set under m so that the holder cannot miss the change between testing it and
    // going to sleep.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The join comes before the assertions, since a failing one would leave the test while the
  // thread still uses its local variables. It also frees the connection for the last query.
  holder->join();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), SessionDbError::Kind::Busy);
  EXPECT_EQ(busy.error().display(), "session database busy");
  EXPECT_EQ(rows(*db, "SELECT status FROM worker_tasks"), Rows{"prepared"});
}

TEST_F(SupervisorShutdownTest, AFailedWriteRollsEverythingBack) {
  // The trigger refuses the run's cancellation, which follows the stop of its branch. RAISE(ABORT)
  // undoes just the failing statement and leaves the transaction open, so undoing the earlier
  // writes is up to the shutdown.
  exec(*db, task("k", "prepared", "dormant") + run("r", "running") + fork("r", "a", "running") +
                "CREATE TRIGGER refuse_cancel BEFORE UPDATE OF status ON ensemble_runs WHEN NEW.status='cancelled' "
                "BEGIN SELECT RAISE(ABORT,'refused by test'); END;");
  auto failed = prepare_supervisor_shutdown(*db, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "sqlite: refused by test");
  // The task, the fork, the jobs and the tombstones must all read as seeded: the call takes effect
  // as a whole or not at all.
  EXPECT_EQ(rows(*db, kTasks), Rows{"k|prepared|dormant|NULL|NULL"});
  EXPECT_EQ(rows(*db, kForks), Rows{"a|running"});
  EXPECT_EQ(rows(*db, kJobs), Rows{});
  EXPECT_EQ(rows(*db, kTombstones), Rows{});
  auto locked = db->lock_connection();
  // A nonzero value means that no transaction is open. One left behind would hold later writes on
  // this connection uncommitted.
  EXPECT_TRUE(sqlite3_get_autocommit(locked.db()));
}

struct AppendCase {
  const char* name;
  std::string kind;
  std::string payload;
  std::string stored;  // empty: stored unchanged
};

// A payload of 16,384 bytes is stored unchanged; one byte more is replaced by an object with the
// original size and a preview of at most 16,128 bytes. A revision receipt is not cut: it is stored
// whole, or refused when it is too large.
TEST_F(SupervisorShutdownTest, EventPayloadsAreBoundedAsStored) {
  exec(*db, run("r", "running"));
  // With its wrapper this is 20,033 bytes, above the limit for a note, yet it must be stored
  // unchanged. Cutting it would lose part of the prompt.
  std::string receipt = R"({"context_version":1,"prompt":")" + std::string(20'000, 'p') + "\"}";
  // A three-byte character straddling the preview limit ends the preview
  // before it.
  std::string straddling = std::string(16'127, 'a') + "\xe2\x82\xac" + std::string(300, 'b');
  const AppendCase cases[] = {
      {"at_limit", "note", std::string(16'384, 'x'), ""},
      {"over_limit", "note", std::string(16'385, 'x'),
       R"({"original_utf8_bytes":16385,"preview":")" + std::string(16'128, 'x') + R"(","truncated":true})"},
      {"straddling", "note", straddling,
       R"({"original_utf8_bytes":16430,"preview":")" + std::string(16'127, 'a') + R"(","truncated":true})"},
      {"revision_receipt", "branch_retry_requested", receipt, ""},
  };
  // The cases share one run, so the numbers must go 1, 2, 3, 4 without a gap, whether or not a
  // payload was cut.
  std::int64_t expected_seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock belongs to one pass of the loop and is gone before the lock after the loop is
    // taken.
    auto locked = db->lock_connection();
    auto seq = vorlith_supervisor::append_supervisor_event(locked.db(), "r", std::nullopt, c.kind, c.payload, 7);
    ASSERT_TRUE(seq) << seq.error().display();
    EXPECT_EQ(*seq, ++expected_seq);
    // The row is read through the connection already held here, and not through the helper that
    // takes the database.
    auto stored =
        sqlite_rows(locked.db(), "SELECT payload_json FROM supervisor_events WHERE seq=" + std::to_string(*seq));
    EXPECT_EQ(stored, Rows{c.stored.empty() ? c.payload : c.stored});
  }
  auto locked = db->lock_connection();
  // This receipt is 32,788 bytes long. It is refused with an error, where a note of that size
  // would be stored as a preview.
  std::string oversized = R"({"context_version":1,"p":")" + std::string(32'760, 'p') + "\"}";
  auto refused = vorlith_supervisor::append_supervisor_event(locked.db(), "r", std::nullopt, "branch_retry_requested",
                                                            oversized, 7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "schema: revision receipt exceeds execution bounds");
}

// ------------------------------------------------------------------ crash

#if defined(VORLITH_TEST_SEAMS)
// The other process of the test below (disabled, so that only that test
// runs it): ends itself inside the shutdown, after the first branch.
TEST(SupervisorShutdownCrash, DISABLED_EndsAfterTheFirstBranch) {
  // The variable is set by the parent test. Without it there is no database to work on, so a run
  // that includes disabled tests skips this one.
  const char* path = std::getenv("VORLITH_TEST_SHUTDOWN_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of the crash test";
  // _exit runs no destructors and no exit handlers, so the open transaction is neither rolled back
  // nor closed in order, as in a real crash. The code 42 tells the parent that the seam was
  // reached.
  vorlith_supervisor::set_supervisor_shutdown_seam_for_tests([] { ::_exit(42); });
  auto db = SessionDb::open(path);
  // If opening fails or the shutdown returns, control reaches the exit with 1 below, which the
  // parent does not take for the planned end.
  if (db) (void)prepare_supervisor_shutdown(*db, true);
  ::_exit(1);
}

TEST_F(SupervisorShutdownTest, AShutdownEndedAfterTheFirstBranchLeavesTheFileAsItWas) {
  // The seed has work of every kind for the shutdown: a task, two live branches, their run and a
  // waiting wake. A write that escaped the transaction would show in one of the six queries.
  exec(*db, task("k", "dispatched", "leased") + run("r", "running") + fork("r", "a", "running") +
                fork("r", "b", "waiting") + wake("w", "r", "pending"));
  // The results of all six queries are joined into one list, so one comparison covers the whole
  // state. It reads through db and must not be called while db is empty.
  auto state = [&] {
    Rows all;
    for (const auto& query : {kRuns, kForks, kJobs, kEvents, kTombstones, kTasks}) {
      auto part = rows(*db, query);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  const Rows before = state();
  const auto path = dir.path() / "data" / "sessions.db";
  // The parent closes its connection first, so the child works on the file alone and the later
  // open has to read what the crash left on disk.
  db.reset();

  auto child = vorlith_testkit::run_self("SupervisorShutdownCrash.DISABLED_EndsAfterTheFirstBranch",
                                         {"VORLITH_TEST_SHUTDOWN_DB=" + path.string()});
  // The exact code matters: any other result means that the child did not end inside the shutdown,
  // and the comparison below would prove nothing.
  ASSERT_EQ(child.wait(), 42);

  auto reopened = SessionDb::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  db.emplace(std::move(*reopened));
  // The child stopped after the first branch without committing, so SQLite must drop its writes
  // when the file is opened again.
  EXPECT_EQ(state(), before);
  auto cancelled = prepare_supervisor_shutdown(*db, true);
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  // Both branches are counted, so the stop begun by the child left no trace that would make the
  // first branch look already stopped.
  EXPECT_EQ(*cancelled, 2u);
  EXPECT_EQ(rows(*db, kJobs), (Rows{"control-shutdown-d-a-0|cancel_branch|pending|",
                                   "control-shutdown-d-b-0|cancel_branch|pending|", "w|wake_parent|failed|run cancelled"}));
  EXPECT_EQ(rows(*db, kTasks), Rows{"k|cancelled|cancelled|NULL|NULL"});
  // Version 2 is what an uninterrupted shutdown of two live branches gives, so the crash added no
  // change of state.
  EXPECT_EQ(rows(*db, kRuns), Rows{"r|cancelled|2|1"});
}
#endif

}  // namespace
