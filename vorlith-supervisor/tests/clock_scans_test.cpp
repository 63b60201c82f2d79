// vorlith-tests: one thread
// The clock scans on a real session database file: branches that went
// quiet or ran past their deadline, native attempts that wait for someone,
// and the parent's report cadence.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/claims/clock_scans.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using Rows = std::vector<std::string>;

// Gives a scan's count or its error as text, so one string comparison checks both success and
// value: "1" for one branch marked, "schema: ..." for a refusal.
template <class T>
std::string outcome(const DbResult<T>& result) {
  return result ? std::to_string(*result) : result.error().display();
}

// state_version is read along with the status because it shows how often a fork was marked: f0
// goes from 0 to 1 when stuck and to 2 at its timeout. A fork without an end time shows a dash.
const std::string kForks =
    "SELECT id,status,COALESCE(ended_at,'-'),state_version FROM ensemble_forks WHERE run_id='r' ORDER BY id";
const std::string kClockEvents =
    "SELECT fork_id,payload_json,occurred_at FROM supervisor_events WHERE kind='branch_state_changed' ORDER BY seq";
const std::string kWakes =
    "SELECT available_at,status FROM supervisor_jobs WHERE kind='wake_parent' AND run_id='r' ORDER BY created_at,id";

// The two limits below must equal inactivity_ms and branch_deadline_ms in the policy that create()
// writes. Inactivity counts from the last observation, so f0 is quiet at 10,000 + 300,000 =
// 310,000; the deadline counts from the start at 1000, so it passes at 3,601,000.
constexpr std::int64_t kObserved = 10'000;
constexpr std::int64_t kInactivity = 300'000;
constexpr std::int64_t kDeadline = 3'600'000;

class ClockScans : public SessionDbTest {
 protected:
  ClockScans() : SessionDbTest("vorlith-clock-scans") {}

  // Run "r" created at 1000 with two branches started then; f0 last
  // observed at 10000, f1 never.
  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
    create("r", 2);
    run("UPDATE ensemble_forks SET last_observed_at=?1 WHERE id='f0'", kObserved);
    // Clears any wake present after creation, so that kWakes shows just what a scan queued. A wake
    // still pending would also hold back the cadence report.
    exec(*db, "DELETE FROM supervisor_jobs WHERE kind='wake_parent'");
  }
  void create(const std::string& id, std::size_t forks) {
    auto request = supervised_run_request(id, forks);
    request.policy_json = R"({"branch_deadline_ms":3600000,"inactivity_ms":300000,"retry_budget":0})";
    auto created = create_supervised_run(*db, std::move(request), 1000);
    ASSERT_TRUE(created) << created.error().display();
  }
  std::string stale(std::int64_t now) { return outcome(scan_stale_branches(*db, now)); }
  std::string cadence(std::int64_t now) { return outcome(scan_report_cadence(*db, now)); }
  // A native attempt of f0's dispatch in `phase`, on thread "th", turn "tu"
  // of generation "h".
  void attempt(const std::string& phase) {
    // An attempt in one of these two phases is seeded without a thread or turn, so both columns
    // are NULL, and with its processes stopped; in the other phases the row names th and tu.
    const bool stopped_before_turn = phase == "paused_before_start" || phase == "aborted";
    run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
        "prompt_sha256,phase,thread_id,turn_id,processes_stopped,created_at,updated_at) VALUES('d0','job-d0','r','f0',"
        "'h','c','{}',?1,?2,?3,?4,?5,1,1)",
        std::string(64, 'a'), phase, stopped_before_turn ? std::nullopt : std::optional<std::string>("th"),
        stopped_before_turn ? std::nullopt : std::optional<std::string>("tu"), stopped_before_turn ? 1 : 0);
  }
  // The defaults match the attempt seeded above: still pending, in host generation h. Changing one
  // argument at a time breaks a single link between question and attempt. The id is quoted again
  // for request_id_json, which holds a JSON string.
  void interaction(const std::string& id, const std::string& thread, const std::string& turn,
                   const std::string& state = "pending", const std::string& generation = "h") {
    run("INSERT INTO machine_interactions(id,dispatch_id,host_generation,thread_id,turn_id,request_id_json,method,"
        "params_json,request_sha256,state,created_at,updated_at) VALUES(?1,'d0',?2,?3,?4,?5,'item/tool/requestUserInput',"
        "'{}',?6,?7,1,1)",
        id, generation, thread, turn, "\"" + id + "\"", std::string(64, 'b'), state);
  }
};

TEST_F(ClockScans, AQuietBranchBecomesStuckOnce) {
  EXPECT_EQ(stale(kObserved + kInactivity - 1), "0");
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|running|-|0", "f1|running|-|0"}));
  const std::int64_t now = kObserved + kInactivity;
  EXPECT_EQ(stale(now), "1");
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|stuck|-|1", "f1|running|-|0"}));
  EXPECT_EQ(rows(*db, kClockEvents),
            Rows{R"(f0|{"reason":"supervisor_clock","to":"stuck"}|)" + std::to_string(now)});
  EXPECT_EQ(rows(*db, kWakes), Rows{std::to_string(now + 350) + "|pending"});
  // A branch already stuck is not counted or reported again; otherwise each scan would wake the
  // parent once more.
  EXPECT_EQ(stale(now + 1), "0");
  EXPECT_EQ(rows(*db, kClockEvents).size(), 1u);
  // A stuck branch still times out; a branch never observed never does.
  EXPECT_EQ(stale(1000 + kDeadline), "1");
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|timeout|" + std::to_string(1000 + kDeadline) + "|2", "f1|running|-|0"}));
  EXPECT_EQ(stale(1000 + 10 * kDeadline), "0");
}

TEST_F(ClockScans, AWaitingNativeAttemptIsNeverMarked) {
  for (const std::string phase : {"paused", "paused_before_start"}) {
    attempt(phase);
    // This time is past both limits, so a pause holds off the timeout as well as the stuck mark.
    EXPECT_EQ(stale(1000 + kDeadline), "0") << phase;
    exec(*db, "DELETE FROM machine_attempts");
  }
  attempt("running");
  EXPECT_EQ(stale(kObserved + kInactivity), "1");
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|stuck|-|1", "f1|running|-|0"}));
}

// Nothing but a reconciliation moves an uncertain attempt, and none may
// come: past its inactivity limit its branch is stuck and the parent told,
// and past its deadline it times out.
TEST_F(ClockScans, ABranchWhoseAttemptStaysUncertainIsMarkedOnceItsBoundPasses) {
  attempt("uncertain");
  EXPECT_EQ(stale(kObserved + kInactivity - 1), "0");
  EXPECT_EQ(stale(kObserved + kInactivity), "1");
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|stuck|-|1", "f1|running|-|0"}));
  EXPECT_EQ(rows(*db, kWakes), Rows{std::to_string(kObserved + kInactivity + 350) + "|pending"});
  EXPECT_EQ(stale(1000 + kDeadline), "1");
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|timeout|" + std::to_string(1000 + kDeadline) + "|2", "f1|running|-|0"}));
}

TEST_F(ClockScans, AnOpenOperatorQuestionHoldsOffStuckButNotTheDeadline) {
  attempt("running");
  struct Case {
    const char* name;
    std::function<void()> seed;
    bool blocks;
  };
  // A question counts as open while pending or answered, since an answer not yet sent still leaves
  // the turn waiting. It must also belong to the attempt's host generation and to its own turn, or
  // to a turn below it that is still in progress.
  const std::vector<Case> cases = {
      {"on the attempt's own turn", [&] { interaction("i", "th", "tu"); }, true},
      {"answered, not yet sent", [&] { interaction("i", "th", "tu", "answered"); }, true},
      {"resolved", [&] { interaction("i", "th", "tu", "resolved"); }, false},
      {"of an earlier host generation", [&] { interaction("i", "th", "tu", "pending", "old"); }, false},
      {"on another turn", [&] { interaction("i", "th", "tu-old"); }, false},
      {"on a live sub-turn",
       [&] {
         // The sub-thread hangs under th and its turn st names tu as root; through these links a
         // question on another thread still counts for this attempt.
         exec(*db, "INSERT INTO machine_native_threads(thread_id,dispatch_id,parent_thread_id,cwd,depth) "
                   "VALUES('sub','d0','th','/w',1);"
                   "INSERT INTO machine_native_turns(thread_id,turn_id,dispatch_id,root_turn_id,status) "
                   "VALUES('sub','st','d0','tu','inProgress')");
         interaction("i", "sub", "st");
       },
       true},
      {"on a finished sub-turn",
       [&] {
         exec(*db, "INSERT INTO machine_native_threads(thread_id,dispatch_id,parent_thread_id,cwd,depth) "
                   "VALUES('sub','d0','th','/w',1);"
                   "INSERT INTO machine_native_turns(thread_id,turn_id,dispatch_id,root_turn_id,status) "
                   "VALUES('sub','st','d0','tu','completed')");
         interaction("i", "sub", "st");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that does not block leaves f0 stuck, and a stuck fork would give 0 in the next case,
    // which would look like blocking; so the status goes back to running. Turns are deleted before
    // the threads they name.
    exec(*db, "DELETE FROM machine_interactions; DELETE FROM machine_native_turns; DELETE FROM "
              "machine_native_threads; UPDATE ensemble_forks SET status='running'");
    c.seed();
    EXPECT_EQ(stale(kObserved + kInactivity), c.blocks ? "0" : "1");
  }
  // The deadline fires while the question is open.
  exec(*db, "DELETE FROM machine_interactions; UPDATE ensemble_forks SET status='running'");
  interaction("i", "th", "tu");
  EXPECT_EQ(stale(1000 + kDeadline), "1");
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id='f0'"), Rows{"timeout"});
}

TEST_F(ClockScans, ATimeoutKeepsAnEarlierEndAndSettlesTheRun) {
  // f0 carries an end time of 700 before it times out. The timeout keeps it, while the event
  // records when the scan ran, 3,601,000. f0 is past its inactivity limit too, yet gets a single
  // mark: the timeout.
  exec(*db, "UPDATE ensemble_forks SET status='failed',ended_at=500 WHERE id='f1'; UPDATE ensemble_forks SET "
            "status='waiting',ended_at=700 WHERE id='f0'");
  EXPECT_EQ(stale(1000 + kDeadline), "1");
  EXPECT_EQ(rows(*db, kForks).at(0), "f0|timeout|700|1");
  EXPECT_EQ(rows(*db, kClockEvents),
            Rows{R"(f0|{"reason":"supervisor_clock","to":"timeout"}|)" + std::to_string(1000 + kDeadline)});
  // With f0 timed out and f1 failed, no branch is left open, so the same scan settles the run.
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_runs WHERE id='r'"), Rows{"partial"});
  // A settled run is no longer scanned.
  EXPECT_EQ(stale(1000 + 2 * kDeadline), "0");
}

TEST_F(ClockScans, AnInvalidPolicyUndoesTheWholeScan) {
  create("r2", 1);
  run("UPDATE ensemble_forks SET last_observed_at=?1 WHERE run_id='r2'", kObserved);
  // This policy parses but breaks the bounds, which fails differently from the unreadable one
  // below. f0 of run r is due at 310,000, so its unchanged row shows that one bad run holds back
  // the marks of the others as well.
  exec(*db, "UPDATE ensemble_runs SET policy_json='{\"inactivity_ms\":1}' WHERE id='r2'");
  // Whichever run comes first, nothing of the scan remains.
  EXPECT_EQ(stale(kObserved + kInactivity), "schema: supervisor policy bounds violated");
  EXPECT_EQ(rows(*db, kForks), (Rows{"f0|running|-|0", "f1|running|-|0"}));
  EXPECT_TRUE(rows(*db, kClockEvents).empty());
  exec(*db, "UPDATE ensemble_runs SET policy_json='{' WHERE id='r2'");
  auto broken = stale(kObserved + kInactivity);
  EXPECT_TRUE(broken.starts_with("schema: invalid policy_json: ")) << broken;
  EXPECT_TRUE(rows(*db, kClockEvents).empty());
  // Runs without a parent session or no longer running are not scanned.
  exec(*db, "UPDATE ensemble_runs SET status='complete' WHERE id='r2'");
  EXPECT_EQ(stale(kObserved + kInactivity), "1");
}

// ------------------------------------------------------------------ cadence

const std::string kCadence =
    "SELECT COALESCE(fork_id,'-'),payload_json,occurred_at FROM supervisor_events WHERE "
    "kind='supervisor_cadence_due' ORDER BY seq";

TEST_F(ClockScans, TheParentHearsOncePerCadence) {
  constexpr std::int64_t kCadenceMs = 300'000;
  // The run was created at 1000, so with no report or wake result yet the first report falls due
  // at 301,000.
  EXPECT_EQ(cadence(1000 + kCadenceMs - 1), "0");
  EXPECT_EQ(cadence(1000 + kCadenceMs), "1");
  // Keys come in alphabetical order, and a branch never observed shows null instead of being left
  // out. The event belongs to the run as a whole, so its fork column reads as a dash.
  const std::string forks =
      R"([{"attempt":1,"goal":"goal","id":"f0","label":"label 0","last_observed_at":10000,"status":"running"},)"
      R"({"attempt":1,"goal":"goal","id":"f1","label":"label 1","last_observed_at":null,"status":"running"}])";
  EXPECT_EQ(rows(*db, kCadence), Rows{R"(-|{"cadence_ms":300000,"forks":)" + forks + R"(,"schema_version":1}|)" +
                                      std::to_string(1000 + kCadenceMs)});
  // This wake is due at once, without the 350 ms added after a stuck mark.
  EXPECT_EQ(rows(*db, kWakes), Rows{std::to_string(1000 + kCadenceMs) + "|pending"});
  // A wake is coming anyway, however long ago the report was.
  EXPECT_EQ(cadence(1000 + 10 * kCadenceMs), "0");
  // The pending wake has to end first, or the next check would give 0 for that reason and not
  // because of the time.
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE kind='wake_parent'");
  // Next due a cadence after the report...
  EXPECT_EQ(cadence(1000 + 2 * kCadenceMs - 1), "0");
  EXPECT_EQ(cadence(1000 + 2 * kCadenceMs), "1");
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE kind='wake_parent'");
  // ...or after a later wake result.
  const std::int64_t result_at = 1000 + 2 * kCadenceMs + 1000;
  run("INSERT INTO supervisor_wake_results(job_id,parent_session_id,report,created_at) SELECT id,?1,'',?2 FROM "
      "supervisor_jobs WHERE kind='wake_parent' ORDER BY created_at DESC LIMIT 1",
      kParentSession, result_at);
  // The result came at 602,000, so the next report moves from 901,000 to 902,000.
  EXPECT_EQ(cadence(1000 + 3 * kCadenceMs), "0");
  EXPECT_EQ(cadence(result_at + kCadenceMs), "1");
  EXPECT_EQ(rows(*db, kCadence).size(), 3u);
}

TEST_F(ClockScans, ACadenceReportListsTheFirstFiveBranches) {
  // Seven branches; ordinals tie so ids break them. Goals are whole, so
  // this report is stored as its truncation record.
  for (const auto& [id, ordinal] : std::vector<std::pair<std::string, int>>{
           {"f5", 0}, {"f2", 1}, {"f9", 1}, {"f3", 7}, {"f4", 8}}) {
    // Together with f0 and f1 the order is f0 and f5 at ordinal 0, then f1, f2 and f9 at 1, then
    // f3 at 7 and f4 at 8, so the last two fall outside the five.
    run("INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,ordinal,"
        "goal_text) VALUES(?1,'r','t'||?1,'l','codex','t','waiting',1000,?2,'short')",
        id, ordinal);
  }
  // Five goals of 4000 characters make 20,000 bytes before any other field, past the 16,384
  // checked below.
  run("UPDATE ensemble_forks SET goal_text=?1", std::string(4000, 'g'));
  EXPECT_EQ(cadence(301000), "1");
  const auto stored = rows(*db, "SELECT payload_json FROM supervisor_events WHERE kind='supervisor_cadence_due'");
  ASSERT_EQ(stored.size(), 1u);
  auto record = nlohmann::json::parse(stored[0]);
  EXPECT_EQ(record["truncated"], true);
  EXPECT_GT(record["original_utf8_bytes"].get<std::int64_t>(), 16384);
  // With short goals the whole report is stored, first five by ordinal, id.
  exec(*db, "DELETE FROM supervisor_events WHERE kind='supervisor_cadence_due'; DELETE FROM supervisor_jobs WHERE "
            "kind='wake_parent'; UPDATE ensemble_forks SET goal_text='short'");
  // The earlier event and its pending wake would each have held back a second report at this same
  // time, which is why both were deleted first.
  EXPECT_EQ(cadence(301000), "1");
  auto report = nlohmann::json::parse(
      rows(*db, "SELECT payload_json FROM supervisor_events WHERE kind='supervisor_cadence_due'").at(0));
  std::vector<std::string> ids;
  for (const auto& fork : report["forks"]) ids.push_back(fork["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"f0", "f5", "f1", "f2", "f9"}));
}

TEST_F(ClockScans, ARunWhoseBranchesAllEndedSettlesInsteadOfReporting) {
  // A report would be due at 301,000, but with no open branch the cadence scan settles the run as
  // partial and counts nothing.
  exec(*db, "UPDATE ensemble_forks SET status='failed'");
  EXPECT_EQ(cadence(301000), "0");
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_runs WHERE id='r'"), Rows{"partial"});
  EXPECT_TRUE(rows(*db, kCadence).empty());
}

}  // namespace
