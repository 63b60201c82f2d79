// vorlith-tests: one thread
// The recovery listings on a real SQLite file: which runs still need the
// front end's attention after a restart, which wake reports it may show,
// and which flow run a companion request started.
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_supervisor/recovery/recovery.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace supervisor_test;
using namespace vorlith_supervisor;
using Rows = std::vector<std::string>;

// A supervised run of the parent session.
std::string run_row(const std::string& id, const std::string& status, int created_at, bool dismissed = false,
                    const std::string& policy = "{}") {
  // The arguments are pasted between SQL quotes, so an id, status or policy holding a single quote
  // would break the statement. max_forks is fixed at 3 and the parent session id is the blob that
  // ends in 01; the listing test below checks both. A dismissed run gets dismissed_at 9, any other
  // run NULL.
  return "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
         "parent_session_id,policy_json,dismissed_at) VALUES('" + id + "','ws','p','consensus','" + status + "',3," +
         std::to_string(created_at) + ",X'00000000000000000000000000000001','" + policy + "'," +
         (dismissed ? "9" : "NULL") + ");\n";
}

// Fork `id` at attempt 1 with dispatch "d-{id}" and tile "tile-{id}".
std::string fork_row(const std::string& run_id, const std::string& id, const std::string& status, int started_at = 1) {
  // The attempt is not among the columns, so the table's default supplies it. The derived dispatch
  // id is what ties a fork to its stop work: fork "a" gets "d-a", the text that cancel_row and
  // machine_row must name to mean its current dispatch.
  return "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,dispatch_id) "
         "VALUES('" + id + "','" + run_id + "','tile-" + id + "','l','codex','task','" + status + "'," +
         std::to_string(started_at) + ",'d-" + id + "');\n";
}

// The dispatch a cancel is aimed at is stored in the JSON payload and not in a column, so a case
// can aim it at the fork's current dispatch ("d-a") or at an earlier one ("d-old"). The
// idempotency key is built from the job id, which lets two cancels of one fork stand side by side.
std::string cancel_row(const std::string& id, const std::string& run_id, const std::string& fork_id,
                       const std::string& dispatch_id, const std::string& status) {
  // The raw string pieces begin with the quote that closes the previous SQL value and open the
  // payload, so the quotes have to be read across the pieces when the column list changes.
  return "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
         "created_at,updated_at) VALUES('" + id + "','" + run_id + "','" + fork_id + "','cancel_branch','key-" + id +
         R"(','{"attempt":1,"dispatch_id":")" + dispatch_id + R"("}',')" + status + "',1,1,1);\n";
}

// A machine attempt of the fork's dispatch, its processes stopped or not.
std::string machine_row(const std::string& run_id, const std::string& fork_id, bool stopped) {
  // Two statements in one string: the launch job goes in first because the attempt row names it in
  // launch_job_id. The phase is 'preparing' in both variants, so the two cases that use this row
  // differ in processes_stopped alone.
  return "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
         "created_at,updated_at,dispatch_started_at) VALUES('job-d-" + fork_id + "','" + run_id + "','" + fork_id +
         "','launch_branch','launch:d-" + fork_id + R"(','{"attempt":1,"dispatch_id":"d-)" + fork_id +
         R"("}','complete',1,1,1,5);)"
         "INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
         "prompt_sha256,phase,processes_stopped,created_at,updated_at) VALUES('d-" + fork_id + "','job-d-" + fork_id +
         "','" + run_id + "','" + fork_id + "','g','c','{}','" + std::string(64, '0') + "','preparing'," +
         (stopped ? "1" : "0") + ",1,1);\n";
}

// Keeps the order of the listing, so a comparison with the result checks the sorting as well as
// the membership.
Rows ids(const std::vector<SupervisedRunView>& runs) {
  Rows out;
  for (const auto& run : runs) out.push_back(run.id);
  return out;
}

// Every test starts with the parent session already in the file, because run_row and the wake
// results refer to it. The base set-up comes first since the seed is written through db.
class RecoveryListings : public SessionDbTest {
 protected:
  RecoveryListings() : SessionDbTest("vorlith-recovery") {}
  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
  }
  // A failed listing is recorded without ending the test and comes back as the row "<error>", so
  // it cannot pass for an empty list. The streamed error() runs only when the expectation fails,
  // which is why it may be written next to a result that normally holds a value.
  Rows recoverable(std::int64_t since = 100) {
    auto runs = list_recoverable_runs(*db, since);
    EXPECT_TRUE(runs) << runs.error().display();
    return runs ? ids(*runs) : Rows{"<error>"};
  }
};

// The finished runs are created at 1000 to 1024 with alternating statuses, so complete and
// cancelled both count as finished. The newest twenty are done-24 down to done-5. With the widest
// window "old" also comes into range but loses to those twenty, which leaves 20 finished plus 2
// running, 22 in all.
TEST_F(RecoveryListings, NewestTwentyFinishedRunsPlusEveryRunningRun) {
  std::string seed;
  for (int k = 0; k < 25; ++k) seed += run_row("done-" + std::to_string(k), k % 2 ? "complete" : "cancelled", 1000 + k);
  // Outside the window, and dismissed: never listed when finished.
  seed += run_row("old", "complete", 50) + run_row("hidden", "complete", 2000, true);
  // Running runs are listed however old they are.
  seed += run_row("running-a", "running", 10) + run_row("running-b", "running", 20);
  // The start times 3, 1 and 2 differ from the insertion order x, y, z, so the expected order y,
  // z, x shows that forks are sorted by started_at.
  seed += fork_row("running-b", "x", "running", 3) + fork_row("running-b", "y", "running", 1) +
          fork_row("running-b", "z", "waiting", 2);
  exec(*db, seed);

  auto runs = list_recoverable_runs(*db, 100);
  ASSERT_TRUE(runs) << runs.error().display();
  // Finished runs come first and running runs after them, newest first within each group:
  // running-b was created at 20 and running-a at 10.
  Rows expected;
  for (int k = 24; k >= 5; --k) expected.push_back("done-" + std::to_string(k));
  expected.insert(expected.end(), {"running-b", "running-a"});
  EXPECT_EQ(ids(*runs), expected);

  // Index 20 is the first entry after the twenty finished runs, which is running-b, the run that
  // has the forks. The list comparison above does not end the test on failure, so this line relies
  // on the listing being at least 21 long.
  const auto& b = (*runs)[20];
  EXPECT_EQ(b.status, "running");
  EXPECT_EQ(b.parent_session_id, std::optional<std::string>("00000000000000000000000000000001"));
  EXPECT_EQ(b.max_forks, 3);
  Rows forks;
  for (const auto& f : b.forks) forks.push_back(f.id);
  EXPECT_EQ(forks, (Rows{"y", "z", "x"}));
  EXPECT_EQ(b.forks[0].tile_id, "tile-y");

  // A window reaching back past every run still caps the finished ones.
  EXPECT_EQ(recoverable(std::numeric_limits<std::int64_t>::min()).size(), 22u);
  // The window start is the given time minus 604,800,000. Near the lowest 64-bit value that
  // subtraction would overflow, so the result stops at the minimum; the second check shows the
  // plain case, 604,800,001 giving 1.
  EXPECT_EQ(recovery_window_start(std::numeric_limits<std::int64_t>::min() + 5),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(recovery_window_start(604'800'001), 1);
}

// One row of the table below: seed is SQL run after the dismissed run and its fork are in place,
// and listed says whether the run is then expected in the listing.
struct StopWorkCase {
  const char* name;
  std::string seed;
  bool listed;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it a failing case would be
// described by the raw bytes of the struct instead of its name.
void PrintTo(const StopWorkCase& c, std::ostream* os) { *os << c.name; }

// A value-parameterised test needs TestWithParam as its base, so this fixture cannot reuse
// RecoveryListings and its SetUp; the test body inserts the parent seed itself.
class RecoveryStopWork : public SessionDbFixture<::testing::TestWithParam<StopWorkCase>> {
 protected:
  RecoveryStopWork() : SessionDbFixture("vorlith-recovery") {}
};

// Run "r" is dismissed and long finished: only open stop work lists it.
TEST_P(RecoveryStopWork, ADismissedRunIsListedOnlyWhileItsStopWorkIsOpen) {
  const auto& c = GetParam();
  // The run would be left out on two counts, being dismissed and being created at 1 with a window
  // from 100. Whatever gets it listed must therefore come from c.seed. The fork "a" has to exist
  // first, since the seeds refer to it and to its dispatch "d-a".
  exec(*db, std::string(kParentSeed) + run_row("r", "cancelled", 1, true) + fork_row("r", "a", "cancelled") + c.seed);
  auto runs = list_recoverable_runs(*db, 100);
  ASSERT_TRUE(runs) << runs.error().display();
  EXPECT_EQ(ids(*runs), c.listed ? Rows{"r"} : Rows{});
}

// The cases turn on which dispatch the cancel names. A failed cancel of "d-a" keeps the run listed
// until a complete cancel of the same "d-a" exists; a complete one of "d-old" settles nothing, and
// a pending one of "d-old" lists nothing. A payload that is not JSON is passed over without
// failing the whole listing. The name of each case becomes part of the test name, so it must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    SessionDb, RecoveryStopWork,
    ::testing::Values(
        StopWorkCase{"no_stop_work", "", false},
        StopWorkCase{"pending_cancel_of_the_current_dispatch", cancel_row("c1", "r", "a", "d-a", "pending"), true},
        StopWorkCase{"leased_cancel_of_the_current_dispatch", cancel_row("c1", "r", "a", "d-a", "leased"), true},
        StopWorkCase{"failed_cancel_and_none_complete", cancel_row("c1", "r", "a", "d-a", "failed"), true},
        StopWorkCase{"failed_cancel_beside_a_complete_one_of_an_older_dispatch",
                     cancel_row("c1", "r", "a", "d-a", "failed") + cancel_row("c0", "r", "a", "d-old", "complete"),
                     true},
        StopWorkCase{"failed_cancel_settled_by_a_complete_one_of_that_dispatch",
                     cancel_row("c1", "r", "a", "d-a", "failed") + cancel_row("c2", "r", "a", "d-a", "complete"),
                     false},
        StopWorkCase{"open_cancel_of_an_older_dispatch", cancel_row("c0", "r", "a", "d-old", "pending"), false},
        StopWorkCase{"cancel_with_an_unreadable_payload",
                     "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,"
                     "available_at,created_at,updated_at) VALUES('c','r','a','cancel_branch','k','not json',"
                     "'pending',1,1,1);",
                     false},
        StopWorkCase{"machine_processes_not_yet_stopped", machine_row("r", "a", false), true},
        StopWorkCase{"machine_processes_stopped", machine_row("r", "a", true), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Dismissal outweighs the running status: "r" is newer than "s" and has a running fork, but no
// cancel job or machine attempt, so "s" alone remains.
TEST_F(RecoveryListings, ADismissedRunningRunWithoutStopWorkIsNotListed) {
  exec(*db, run_row("r", "running", 500, true) + fork_row("r", "a", "running") + run_row("s", "running", 400));
  EXPECT_EQ(recoverable(), Rows{"s"});
}

// ------------------------------------------------------------ wake reports

class WakeReports : public RecoveryListings {
 protected:
  // The time given to the listing. It leaves room to place results on both sides of the window's
  // edge, which falls at 9,395,200,000.
  static constexpr std::int64_t kNow = 10'000'000'000;
  static constexpr std::int64_t kSince = kNow - 604'800'000;

  // A wake job of run "r" and its result, with an assistant message of
  // sequence `seq` unless `seq` is negative.
  void result(const std::string& job, std::int64_t created_at, std::int64_t seq,
              const std::string& session = "00000000000000000000000000000001") {
    // The job row goes in first because the wake result refers to it by id. Numbered parameters
    // let one bound value serve several places, here the id and the idempotency key.
    run("INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,available_at,created_at,"
        "updated_at) VALUES(?1,'r','wake_parent','key-'||?1,'{}','complete',1,1,1)",
        job);
    // A result without a message leaves both message columns NULL and stores an empty report.
    // Sessions are looked up through lower(hex(id)), so they must be passed as 32 lowercase hex
    // digits.
    if (seq < 0) {
      run("INSERT INTO supervisor_wake_results(job_id,parent_session_id,report,created_at) VALUES(?1,(SELECT id FROM sessions WHERE lower(hex(id))=?2),'',?3)",
          job, session, created_at);
      return;
    }
    run("INSERT INTO messages(id,session_id,seq,role,content_json,created_at) VALUES(randomblob(16),(SELECT id FROM sessions WHERE lower(hex(id))=?1),?2,"
        "'assistant','{}',1)",
        session, seq);
    // The message's id and seq are copied from the row just inserted, so the result cannot
    // disagree with it. If the SELECT matched no message, the statement would insert nothing and
    // still succeed. A seq may be used once per session for that reason: two matches would try to
    // insert the same job twice.
    run("INSERT INTO supervisor_wake_results(job_id,parent_session_id,assistant_message_id,assistant_seq,report,"
        "created_at) SELECT ?1,(SELECT id FROM sessions WHERE lower(hex(id))=?2),id,seq,'report of '||?1,?3 FROM messages WHERE session_id=(SELECT id FROM sessions WHERE lower(hex(id))=?2) AND "
        "seq=?4",
        job, session, created_at, seq);
  }
  std::vector<WakeReport> reports() {
    auto listed = list_wake_reports(*db, kNow);
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? *listed : std::vector<WakeReport>{};
  }
};

// The window includes its first instant: "at-window" stays while "too-old", one unit earlier,
// drops out. "late" is inserted first and listed last, so the order comes from the creation time.
// For the two results of equal time, insertion order and job id both give the expected order, so
// the test does not tell those two rules apart.
TEST_F(WakeReports, RecentReportsWithAMessageOldestFirst) {
  // The second session lives in a workspace with the path "/other", so the expected rows show that
  // each report carries the path of its own session's workspace.
  exec(*db, run_row("r", "running", 1) +
                "INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws2','ws2','/other',1,1);"
                "INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id) VALUES("
                "X'00000000000000000000000000000002','ws2','rozo','p','m','active',1,'dev');");
  result("late", kNow, 1);
  result("at-window", kSince, 2);
  result("too-old", kSince - 1, 3);
  result("no-message", kNow - 5, -1);
  result("same-time-first", kNow - 10, 4);
  result("same-time-second", kNow - 10, 1, "00000000000000000000000000000002");
  std::vector<WakeReport> expected = {
      {"at-window", "00000000000000000000000000000001", "/work", 2, "report of at-window"},
      {"same-time-first", "00000000000000000000000000000001", "/work", 4, "report of same-time-first"},
      {"same-time-second", "00000000000000000000000000000002", "/other", 1, "report of same-time-second"},
      {"late", "00000000000000000000000000000001", "/work", 1, "report of late"},
  };
  EXPECT_EQ(reports(), expected);
}

// The limit is applied before the sessions are looked up. The newest 1000 results are "gone" and
// w1000 down to w2; "gone" then drops out, which leaves 999 with w2 as the oldest. Filtering first
// would have returned w1 as well.
TEST_F(WakeReports, AReportOfADeletedSessionDropsOutButCountsTowardTheLimit) {
  exec(*db, run_row("r", "running", 1) +
                "INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id) VALUES("
                "X'00000000000000000000000000000009','ws','rozo','p','m','active',1,'dev');");
  // The newest result belongs to a session deleted since; below it 1000
  // results of the kept session, the oldest of them one place too far.
  result("gone", kNow, 1, "00000000000000000000000000000009");
  exec(*db,
       "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM k WHERE n<1000) "
       "INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,available_at,created_at,"
       "updated_at) SELECT 'w'||n,'r','wake_parent','key-w'||n,'{}','complete',1,1,1 FROM k;"
       "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM k WHERE n<1000) "
       "INSERT INTO messages(id,session_id,seq,role,content_json,created_at) "
       "SELECT randomblob(16),X'00000000000000000000000000000001',100+n,'assistant','{}',1 FROM k;"
       "INSERT INTO supervisor_wake_results(job_id,parent_session_id,assistant_message_id,assistant_seq,report,"
       "created_at) SELECT 'w'||(seq-100),session_id,id,seq,'r',9999998000+seq FROM messages WHERE seq>100;"
       "PRAGMA foreign_keys=OFF;"
       "DELETE FROM messages WHERE session_id=X'00000000000000000000000000000009';"
       "DELETE FROM sessions WHERE id=X'00000000000000000000000000000009';"
       "PRAGMA foreign_keys=ON;");
  auto listed = reports();
  ASSERT_EQ(listed.size(), 999u);
  EXPECT_EQ(listed.front().job_id, "w2");
  EXPECT_EQ(listed.back().job_id, "w1000");
}

// --------------------------------------------------------------- companion

class CompanionFlowRequest : public RecoveryListings {
 protected:
  // Builds the two policy fields these tests vary, the run kind and the request id. The values are
  // not JSON-escaped, so they must not contain quotes or backslashes.
  static std::string flow_policy(const std::string& request_id, const std::string& kind = "agent-native-flow") {
    return R"({"run_kind":")" + kind + R"(","flow_contract":{"companion_request_id":")" + request_id + R"("}})";
  }
  // Folds the three outcomes into one string: the error text, "none" for no match, or the run id
  // followed by its policy text.
  std::string found(const std::string& request_id) {
    auto run = find_companion_flow_request(*db, request_id);
    if (!run) return run.error().display();
    return *run ? (*run)->first + " " + (*run)->second : "none";
  }
};

// "req-2" is stored on a run of another kind and must not match. The run with a broken policy is
// present during every lookup, so these also show that unreadable JSON in one row does not make
// the search fail for the others.
TEST_F(CompanionFlowRequest, FindsOnlyTheFlowRunOfThatRequest) {
  exec(*db, run_row("flow", "running", 5, false, flow_policy("req-1")) +
                run_row("other-kind", "running", 6, false, flow_policy("req-2", "ensemble")) +
                run_row("broken", "running", 7, false, "{not json"));
  EXPECT_EQ(found("req-1"), "flow " + flow_policy("req-1"));
  EXPECT_EQ(found("req-2"), "none");
  EXPECT_EQ(found("not json"), "none");
  EXPECT_EQ(found("missing"), "none");
}

TEST_F(CompanionFlowRequest, TwoFlowRunsOfOneRequestAreAnIntegrityError) {
  // The unique index keeps this from happening; a file written without it
  // must still not be answered with one of the two.
  exec(*db, "DROP INDEX ux_ensemble_runs_companion_request_id;" + run_row("a", "running", 5, false, flow_policy("req")) +
                run_row("b", "complete", 6, false, flow_policy("req")));
  // One of the two runs is running and the other complete, so the status is not used to choose
  // between them. Once "a" is deleted, the finished run "b" is found normally.
  EXPECT_EQ(found("req"), "integrity: duplicate Companion flow request id: req");
  exec(*db, "DELETE FROM ensemble_runs WHERE id='a'");
  EXPECT_EQ(found("req"), "b " + flow_policy("req"));
}

}  // namespace
