// vorlith-tests: one thread
// Start-up recovery of work an earlier host run left live, on a real
// SQLite file.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_db_support.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_persistence/session_db/recovery.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// One workspace and session; turns by the last byte of their id.
constexpr const char* kBase = R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1);
INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id)
  VALUES(X'00000000000000000000000000000001','ws','rozo','p','m','active',1,'dev');
)sql";

// Builds one INSERT for a turn. `ended_at`, `stop_reason` and `run_id` are pasted in as raw SQL,
// so a caller passes "NULL" for null and must quote text itself, as in "'run-1'"; `recovery` is
// quoted here. `n` serves as both the id and the turn_seq, so it must differ between turns of the
// session.
std::string turn(int n, const char* ended_at, const char* stop_reason, const char* run_id, const char* recovery) {
  char id[40];
  // %032x pads `n` to 32 hex digits, which SQLite reads as a 16-byte blob: 2 becomes X'00…02'.
  // With the X, two quotes and the terminator that is 36 bytes, within the 40 of the buffer.
  std::snprintf(id, sizeof id, "X'%032x'", n);
  return std::string("INSERT INTO turns(id,session_id,turn_seq,generation_id,started_at,ended_at,stop_reason,"
                     "runtime_run_id,delegation_recovery) VALUES(") +
         id + ",X'00000000000000000000000000000001'," + std::to_string(n) + ",1,10," + ended_at + "," + stop_reason +
         "," + run_id + ",'" + recovery + "');\n";
}

// Builds one INSERT for a worker task of turn `turn_n`, using the same blob id that turn() writes.
// `action`, `owner` and `lease_until` are raw SQL and need their own quotes, while `tile`,
// `status` and `continuation` are quoted here. The nonce follows from the tile, so "k-bound" gets
// "nonce-k-bound". Attempts start at 2 and updated_at at 5, which lets a test see whether recovery
// touched them.
std::string task(const char* tile, int turn_n, const char* status, const char* action, const char* continuation,
                 const char* owner, const char* lease_until) {
  char id[40];
  std::snprintf(id, sizeof id, "X'%032x'", turn_n);
  return std::string("INSERT INTO worker_tasks(tile_id,workspace_id,parent_session_id,turn_id,source_cwd,spec_sha256,"
                     "receipt_nonce,dispatch_action_id,status,continuation_status,continuation_owner,"
                     "continuation_lease_until,continuation_attempts,created_at,updated_at) VALUES('") +
         tile + "','ws',X'00000000000000000000000000000001'," + id + ",'/work','" + std::string(64, 'a') +
         "','nonce-" + tile + "'," + action + ",'" + status + "','" + continuation + "'," + owner + "," + lease_until +
         ",2,5,5);\n";
}

// Gives each test its own directory and a database file inside it. `tree` is declared before `db`,
// so the handle is destroyed before the tree it lives in.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturingLog::installed().take();
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests
    // dereference `db` without a check.
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
  }
  TempTree tree;
  std::optional<SessionDb> db;
};

// Runs recovery over one mixed set of rows and compares the resulting turns, tasks and failure
// records. The five turns and six tasks are seeded together, so a rule that reaches too far shows
// up as a change in a neighbouring row.
TEST_F(RecoveryTest, ClosesInterruptedTurnsRequeuesContinuationsAndFailsUnadmittedTasks) {
  std::string seed = kBase;
  seed += turn(1, "NULL", "NULL", "'run-1'", "legacy");           // open, owns a runtime run
  seed += turn(2, "NULL", "NULL", "NULL", "headless");            // open, owns worker tasks
  seed += turn(3, "NULL", "NULL", "NULL", "legacy");              // open, neither
  seed += turn(4, "7", "'interrupted'", "NULL", "legacy");        // interrupted by an earlier run
  seed += turn(5, "8", "'end_turn'", "NULL", "legacy");           // ended normally
  seed += task("k-unadmitted", 2, "prepared", "NULL", "dormant", "NULL", "NULL");
  seed += task("k-bound", 2, "prepared", "'action-1'", "dormant", "NULL", "NULL");
  seed += task("k-cancelled", 2, "cancelled", "'action-2'", "leased", "'gone'", "99");
  seed += task("k-earlier", 4, "prepared", "NULL", "dormant", "NULL", "NULL");
  seed += task("k-leased", 5, "completed", "'action-3'", "leased", "'gone'", "99");
  seed += task("k-dormant", 5, "completed", "'action-4'", "dormant", "NULL", "NULL");
  exec(*db, seed);

  // The clock is read on both sides of the call, because recovery takes its own time; a stamp
  // counts as right when it lies between the two readings.
  auto before = unix_time_ms();
  auto recovered = recover_interrupted_work(*db);
  ASSERT_TRUE(recovered) << recovered.error().display();
  auto after = unix_time_ms();

  auto turns = rows(*db, "SELECT hex(id),ended_at,stop_reason FROM turns ORDER BY id");
  ASSERT_EQ(turns.size(), 5u);
  // Ordering by the blob id is ordering by turn number, so indexes 0 and 1 are turns 1 and 2, the
  // open ones with a runtime run or worker tasks.
  for (int i : {0, 1}) {
    // hex(id) takes 32 characters and the separator one, so ended_at starts at offset 33 and runs
    // up to the last '|', the one before stop_reason.
    auto ended = std::stoll(turns[i].substr(33, turns[i].rfind('|') - 33));
    EXPECT_GE(ended, before);
    EXPECT_LE(ended, after);
    EXPECT_TRUE(turns[i].ends_with("|interrupted")) << turns[i];
  }
  // Turn 3 has neither a run nor a task and stays open. Turns 4 and 5 already had an end, and keep
  // their times 7 and 8.
  EXPECT_EQ(turns[2], "00000000000000000000000000000003|NULL|NULL");
  EXPECT_EQ(turns[3], "00000000000000000000000000000004|7|interrupted");
  EXPECT_EQ(turns[4], "00000000000000000000000000000005|8|end_turn");

  // status, continuation, owner, expiry, attempts; then results apart.
  EXPECT_EQ(rows(*db,
                 "SELECT tile_id,status,continuation_status,continuation_owner,continuation_lease_until,"
                 "continuation_attempts FROM worker_tasks ORDER BY tile_id"),
            (std::vector<std::string>{
                "k-bound|prepared|pending|NULL|NULL|2",      // headless: dormant woken
                "k-cancelled|cancelled|pending|NULL|NULL|2", // skipped as cancelled, lease still released
                "k-dormant|completed|dormant|NULL|NULL|2",   // legacy turn: stays asleep
                "k-earlier|failed|dormant|NULL|NULL|2",
                "k-leased|completed|pending|NULL|NULL|2",
                "k-unadmitted|failed|pending|NULL|NULL|2",
            }));
  // Expected failure record of a task that had no dispatch action: the id is made from the tile,
  // as in "prepared:k-earlier". The comparison is on the exact text, so key order and spacing are
  // part of what is checked.
  auto record = [](const std::string& tile) {
    return R"({"completion_scope":"worker_attempt","dispatch_action_id":"prepared:)" + tile +
           R"(","done":true,"error":"Host stopped before dispatch was admitted; no worker was relaunched",)"
           R"("evidence":{"kind":"worker_dispatch_not_admitted","receipt_nonce":"nonce-)" +
           tile + R"("},"execution_state":"not_started","failed":true,"task_postcondition":"unverified",)"
           R"("tile_id":")" + tile + R"("})";
  };
  EXPECT_EQ(rows(*db, "SELECT result_json FROM worker_tasks WHERE tile_id='k-unadmitted'"),
            std::vector<std::string>{record("k-unadmitted")});
  // This task belongs to turn 4, which was interrupted before this recovery, so failing tasks is
  // not limited to turns closed by the present call.
  EXPECT_EQ(rows(*db, "SELECT result_json FROM worker_tasks WHERE tile_id='k-earlier'"),
            std::vector<std::string>{record("k-earlier")});
  for (const auto& updated : rows(*db, "SELECT updated_at FROM worker_tasks WHERE status='failed'")) {
    EXPECT_GE(std::stoll(updated), before);
    EXPECT_LE(std::stoll(updated), after);
  }
  // task() wrote 5 as updated_at. Tasks whose continuation was requeued or whose lease was
  // released, such as "k-bound" and "k-leased", still carry it; a new stamp comes with the failed
  // status.
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM worker_tasks WHERE status!='failed' AND updated_at!=5"),
            std::vector<std::string>{"0"});
}

TEST_F(RecoveryTest, NothingToRecoverChangesNoRow) {
  exec(*db, kBase + turn(3, "NULL", "NULL", "NULL", "legacy"));
  // The count is read inside the lambda so that the connection lock is released on return, before
  // recovery runs. sqlite3_total_changes counts rows written since the connection opened, so an
  // UPDATE that stored the same values again would also be noticed.
  auto locked_changes = [&] {
    auto locked = db->lock_connection();
    return sqlite3_total_changes(locked.db());
  };
  int before = locked_changes();
  ASSERT_TRUE(recover_interrupted_work(*db));
  EXPECT_EQ(locked_changes(), before);
  EXPECT_EQ(rows(*db, "SELECT ended_at,stop_reason FROM turns"), std::vector<std::string>{"NULL|NULL"});
}

TEST_F(RecoveryTest, AFailedStepLeavesTheDatabaseAsItWas) {
  // The trigger makes the change to 'failed' abort. RAISE(ABORT) undoes just the statement that
  // fired it and keeps the transaction open, so whatever other steps have written disappears only
  // if recovery itself rolls back.
  exec(*db, kBase + turn(2, "NULL", "NULL", "NULL", "headless") +
                task("k-unadmitted", 2, "prepared", "NULL", "leased", "'gone'", "99") +
                "CREATE TRIGGER refuse_failure BEFORE UPDATE OF status ON worker_tasks WHEN NEW.status='failed' "
                "BEGIN SELECT RAISE(ABORT,'refused by test'); END;");
  auto recovered = recover_interrupted_work(*db);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().display(), "sqlite: refused by test");
  EXPECT_EQ(rows(*db, "SELECT ended_at,stop_reason FROM turns"), std::vector<std::string>{"NULL|NULL"});
  // The lease is still held by 'gone', so its release was undone, or not begun, along with the
  // failure.
  EXPECT_EQ(rows(*db, "SELECT status,continuation_status,continuation_owner FROM worker_tasks"),
            std::vector<std::string>{"prepared|leased|gone"});
  // A nonzero autocommit value means that no transaction is open, so the failed recovery leaves
  // the connection ready for later work.
  auto locked = db->lock_connection();
  EXPECT_TRUE(sqlite3_get_autocommit(locked.db()));
}

}  // namespace

namespace {

// The only test of this executable that installs a process handle: the
// installation lasts for the life of the process.
TEST(ProcessSessionDb, TheFirstInstalledHandleStays) {
  using namespace vorlith_persistence::session_db;
  TempTree tree;
  // The two files lie in different directories, so the path alone tells at the end which handle
  // was kept.
  auto first = SessionDb::open(tree.data_root() / "a" / "sessions.db");
  auto second = SessionDb::open(tree.data_root() / "b" / "sessions.db");
  ASSERT_TRUE(first && second);
  // This has to come before the first install, since the empty state cannot be seen again in this
  // process.
  EXPECT_FALSE(process_session_db());
  EXPECT_TRUE(install_process_session_db(*first));
  EXPECT_FALSE(install_process_session_db(*second));
  auto installed = process_session_db();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->path(), first->path());
}

}  // namespace
