// vorlith-tests: one thread
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// Takes worker tasks through their whole life in a real SQLite file: prepared, bound to a dispatch
// action, confirmed, finished with a result, and then continued. A continuation starts dormant, is
// armed to pending, leased by a claim, and ends complete or cancelled; the finished workers of one
// delegating turn move through this as a set. Tests pass explicit times based on this constant
// wherever an expiry, an order or a stored time matters. The fixture's helpers build the earlier
// stages through the library, while raw SQL sets states that a test needs directly.
constexpr std::int64_t kT0 = 1'700'000'000'000;
// Has to equal the path of workspace 'w' seeded in open_fresh, since preparing and claiming both
// compare it with the workspace row.
constexpr std::string_view kRepo = "/work/repo";

RowId filled(std::uint8_t byte) {
  RowId id{};
  id.fill(byte);
  return id;
}

// Turn ids end in a small number so that the claim's generation is known.
RowId turn(std::uint8_t last) {
  // turn(1) is 7e, fourteen zero bytes and 01. A claim reads the last six bytes as its generation,
  // here 1.
  RowId id{};
  id[0] = 0x7e;
  id[15] = last;
  return id;
}

std::string hex(const RowId& id) { return vorlith_core::hex_lower(id); }
// An SQL blob literal. Ids are stored as 16 raw bytes, so a plain quoted hex string would not
// match them.
std::string blob(const RowId& id) { return "x'" + hex(id) + "'"; }

const RowId kSession = filled(0xa1);
const RowId kOtherSession = filled(0xb2);

std::string display(const SessionDbError& error) { return error.display(); }

// The members are public because the case tables hold lambdas that take a WorkerTasks& and call
// exec and add_turn on it.
class WorkerTasks : public ::testing::Test {
 public:
  void SetUp() override { open_fresh(); }

  // A new database with two sessions of workspace 'w' and one ended turn
  // each; table cases that change shared rows start from it again.
  void open_fresh() {
    // The database is closed before the tree that holds its file is removed, and only then is a
    // new tree made.
    db.reset();
    tree.reset();
    tree.emplace();
    auto opened = SessionDb::open(tree->data_root() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    // Workspace 'v' gives /work/other a row of its own, so the mismatch cases use a path that is
    // known but belongs to another workspace.
    exec("INSERT INTO workspaces VALUES ('w', 'w', NULL, NULL, '/work/repo', 1, 1);"
         "INSERT INTO workspaces VALUES ('v', 'v', NULL, NULL, '/work/other', 1, 1);"
         "INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id) VALUES"
         " (" + blob(kSession) + ", 'w', 'chat', 'p', 'm', 'active', 1, 'd'),"
         " (" + blob(kOtherSession) + ", 'w', 'chat', 'p', 'm', 'active', 1, 'd');");
    // The delegating turn has ended normally; the other session owns turn 3.
    add_turn(turn(1), kSession, 1, "end_turn");
    // Gives the other session a real turn, so a worker can name a turn that exists but is not its
    // parent's.
    add_turn(turn(3), kOtherSession, 1, "end_turn");
  }

  // The connection stays locked until this returns. A failed assertion here leaves only this
  // helper; the calling test is marked failed but runs on.
  void exec(const std::string& sql) {
    auto locked = db->lock_connection();
    auto done = execute_batch(locked.db(), sql);
    ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
  }
  std::vector<std::string> rows(const std::string& sql) {
    auto locked = db->lock_connection();
    return sqlite_rows(locked.db(), sql);
  }
  // Anything but a single row becomes a marker such as "<0 rows>", so the comparison fails and
  // shows the count.
  std::string one(const std::string& sql) {
    auto all = rows(sql);
    return all.size() == 1 ? all[0] : "<" + std::to_string(all.size()) + " rows>";
  }

  // A turn of `session`; ended with `stop_reason` unless it is null.
  void add_turn(const RowId& id, const RowId& session, int seq, std::optional<std::string> stop_reason,
                std::optional<std::string> run_id = std::nullopt) {
    // Ending time and stop reason are written together: a reason gives ended_at 2, while null
    // leaves both columns NULL, which makes the turn an open one.
    exec("INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, ended_at, stop_reason, "
         "runtime_run_id) VALUES (" + blob(id) + ", " + blob(session) + ", " + std::to_string(seq) + ", 1, 1, " +
         (stop_reason ? "2, '" + *stop_reason + "'" : std::string("NULL, NULL")) + ", " +
         (run_id ? "'" + *run_id + "'" : std::string("NULL")) + ")");
  }

  // A valid record for session kSession. The nonce depends on n alone, so task("x",
  // n).receipt_nonce gives the nonce of whichever worker was made with the same n.
  static WorkerTaskRecord task(const std::string& tile, int n, const RowId& turn_id = turn(1)) {
    WorkerTaskRecord t;
    t.tile_id = tile;
    t.workspace_id = "w";
    t.parent_session_id = kSession;
    t.turn_id = turn_id;
    t.source_cwd = std::string(kRepo);
    t.spec_sha256 = std::string(64, 'c');
    // 32 hex digits and the terminating zero. For n = 7 the nonce is 31 zeros and a 7.
    char nonce[33];
    std::snprintf(nonce, sizeof nonce, "%032x", n);
    t.receipt_nonce = nonce;
    return t;
  }

  // Prepares, binds, confirms and records a completed result.
  void finished_worker(const std::string& tile, int n, std::int64_t at, const RowId& turn_id = turn(1)) {
    // The order matters: a confirmation needs the bound action, and a result is refused for a
    // worker that was never bound. All four writes carry the same time, so `at` also fixes the
    // worker's place in lists ordered by age.
    auto t = task(tile, n, turn_id);
    ASSERT_TRUE(prepare_worker_task(*db, t, at));
    ASSERT_TRUE(bind_worker_dispatch(*db, tile, "act-" + tile, at));
    ASSERT_TRUE(confirm_worker_dispatch(*db, tile, "act-" + tile, "gen-1", at));
    ASSERT_TRUE(record_worker_result(*db, tile, t.receipt_nonce, false, R"({"done":true})", at));
  }

  // Two finished workers of turn 1, armed: a set ready to be claimed.
  void ready_set() {
    // worker-b is made 5 ms before worker-a, so order by age and order by name differ and a test
    // can tell which one was used.
    finished_worker("worker-b", 2, kT0);
    finished_worker("worker-a", 1, kT0 + 5);
    // Arming is a separate step: finished workers stay dormant, and a claim takes no dormant set.
    ASSERT_EQ(arm_worker_continuations(*db, turn(1), kT0 + 10), true);
  }

  // Claims for kSession in kRepo unless another session is given. The outer result tells whether
  // the call failed, the inner optional whether a set was ready.
  DbResult<std::optional<WorkerContinuationClaim>> claim(std::string_view owner, std::int64_t now,
                                                         std::optional<std::string> session = std::nullopt) {
    return claim_worker_continuation(*db, owner, kRepo, session.value_or(hex(kSession)), now);
  }

  // One line for all workers by tile name, each as tile|status|owner|lease end|attempts. Comparing
  // it before and after a call shows whether any continuation column changed.
  std::string continuations() {
    std::string out;
    for (const auto& row : rows("SELECT tile_id, continuation_status, continuation_owner, continuation_lease_until, "
                                "continuation_attempts FROM worker_tasks ORDER BY tile_id"))
      out += (out.empty() ? "" : " ") + row;
    return out;
  }

  // Declared before db, so that at the end of a test the database closes before its directory
  // goes.
  std::optional<TempTree> tree;
  std::optional<SessionDb> db;
};

// ------------------------------------------------------------ preparing

TEST_F(WorkerTasks, PrepareStoresTheRowAndMarksTheTurnHeadless) {
  auto t = task("tile_A-1", 7);
  // These four fields belong to later stages. Preparing must ignore them, so the row below shows
  // NULL, NULL, prepared and NULL instead.
  t.dispatch_action_id = "ignored";
  t.generation = "ignored";
  t.status = "completed";
  t.result_json = "{}";
  ASSERT_TRUE(prepare_worker_task(*db, t, kT0));
  EXPECT_EQ(one("SELECT workspace_id, lower(hex(parent_session_id)), lower(hex(turn_id)), source_cwd, "
                "receipt_nonce, dispatch_action_id, generation, status, result_json, continuation_status, "
                "continuation_owner, continuation_lease_until, continuation_attempts, created_at, updated_at "
                "FROM worker_tasks WHERE tile_id = 'tile_A-1'"),
            "w|" + hex(kSession) + "|" + hex(turn(1)) + "|/work/repo|" + t.receipt_nonce +
                "|NULL|NULL|prepared|NULL|dormant|NULL|NULL|0|" + std::to_string(kT0) + "|" + std::to_string(kT0));
  // Preparing also writes to the turn: its recovery mode goes from the legacy default to headless,
  // the mode for which an interrupted turn re-arms its workers.
  EXPECT_EQ(one("SELECT delegation_recovery FROM turns WHERE id = " + blob(turn(1))), "headless");

  auto read = get_worker_task(*db, "tile_A-1");
  ASSERT_TRUE(read && *read);
  // The record read back equals the one from task() except for the status, so the ignored values
  // did not survive anywhere else either.
  WorkerTaskRecord expected = task("tile_A-1", 7);
  expected.status = "prepared";
  EXPECT_EQ(**read, expected);
  // An unknown tile is a successful read with no record, not an error.
  auto missing = get_worker_task(*db, "nobody");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(WorkerTasks, PrepareKeepsAMixedTurnMixed) {
  // Mixed is the stronger mark: a worker prepared afterwards does not turn it into headless.
  ASSERT_TRUE(mark_delegation_mixed(*db, turn(1)));
  ASSERT_TRUE(prepare_worker_task(*db, task("a", 1)));
  EXPECT_EQ(one("SELECT delegation_recovery FROM turns WHERE id = " + blob(turn(1))), "mixed");
  // Marking is unconditional and never fails for an unknown turn.
  ASSERT_TRUE(mark_delegation_mixed(*db, turn(99)));
}

TEST_F(WorkerTasks, PrepareRefusesABadIdentity) {
  struct Case {
    std::string name;
    std::function<void(WorkerTaskRecord&)> change;
    bool admitted;
  };
  // Each case changes one field of a valid record. The admitted ones sit on a limit or use
  // upper-case hex digits, next to refused neighbours such as 128 and 129 bytes.
  const std::vector<Case> cases = {
      {"tile id of 128 bytes", [](auto& t) { t.tile_id = std::string(128, 'x'); }, true},
      {"tile id of 129 bytes", [](auto& t) { t.tile_id = std::string(129, 'x'); }, false},
      {"empty tile id", [](auto& t) { t.tile_id = ""; }, false},
      {"tile id with a dot", [](auto& t) { t.tile_id = "a.b"; }, false},
      {"tile id with a slash", [](auto& t) { t.tile_id = "a/b"; }, false},
      {"tile id with a space", [](auto& t) { t.tile_id = "a b"; }, false},
      {"tile id with a non-ASCII letter", [](auto& t) { t.tile_id = "\xc3\xa9"; }, false},
      {"upper-case nonce", [](auto& t) { t.receipt_nonce = std::string(32, 'F'); }, true},
      {"nonce of 31 digits", [](auto& t) { t.receipt_nonce = std::string(31, 'a'); }, false},
      {"nonce of 33 digits", [](auto& t) { t.receipt_nonce = std::string(33, 'a'); }, false},
      {"nonce with a non-hex letter", [](auto& t) { t.receipt_nonce = std::string(31, 'a') + "g"; }, false},
      {"upper-case digest", [](auto& t) { t.spec_sha256 = std::string(64, 'E'); }, true},
      {"digest of 63 digits", [](auto& t) { t.spec_sha256 = std::string(63, 'e'); }, false},
      {"relative directory", [](auto& t) { t.source_cwd = "work/repo"; }, false},
      {"empty directory", [](auto& t) { t.source_cwd = ""; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    auto t = task("tile-" + std::to_string(n), n);
    c.change(t);
    if (c.admitted) {
      // Accepted identities still have to match a workspace row.
      t.source_cwd = std::string(kRepo);
      EXPECT_TRUE(prepare_worker_task(*db, t));
      exec("DELETE FROM worker_tasks");  // keeps the turn below its limit
      continue;
    }
    // Without a row left by an earlier case, a refusal here can come only from the changed field,
    // and every kind of bad identity gives the same message.
    auto refused = prepare_worker_task(*db, t);
    ASSERT_FALSE(refused);
    EXPECT_EQ(display(refused.error()), "schema: invalid worker identity");
  }
  EXPECT_EQ(one("SELECT count(*) FROM worker_tasks"), "0");
}

TEST_F(WorkerTasks, PrepareRefusesAForeignTurnOrWorkspaceAndLeavesNothing) {
  struct Case {
    std::string name;
    std::function<void(WorkerTaskRecord&)> change;
    std::string error;
  };
  // A missing turn and a turn of another session get the same answer. Directories are compared
  // exactly with the workspace path: no trailing slash is dropped and case is not folded.
  const std::vector<Case> cases = {
      {"turn of another session", [](auto& t) { t.turn_id = turn(3); },
       "schema: worker turn belongs to another session"},
      {"unknown turn", [](auto& t) { t.turn_id = turn(42); }, "schema: worker turn belongs to another session"},
      {"directory of another workspace", [](auto& t) { t.source_cwd = "/work/other"; },
       "integrity: worker workspace does not match its source directory"},
      {"directory with a trailing slash", [](auto& t) { t.source_cwd = "/work/repo/"; },
       "integrity: worker workspace does not match its source directory"},
      {"directory in another case", [](auto& t) { t.source_cwd = "/WORK/repo"; },
       "integrity: worker workspace does not match its source directory"},
      {"unknown workspace", [](auto& t) { t.workspace_id = "nowhere"; },
       "integrity: worker workspace does not match its source directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = task("tile", 1);
    c.change(t);
    auto refused = prepare_worker_task(*db, t);
    ASSERT_FALSE(refused);
    EXPECT_EQ(display(refused.error()), c.error);
  }
  // A refused preparation leaves neither a worker row nor the headless mark on a turn, so the two
  // writes stand or fall together.
  EXPECT_EQ(one("SELECT count(*) FROM worker_tasks"), "0");
  EXPECT_EQ(rows("SELECT DISTINCT delegation_recovery FROM turns"), std::vector<std::string>{"legacy"});
}

TEST_F(WorkerTasks, DuplicateTileIdOrNonceIsTheDatabasesRefusal) {
  ASSERT_TRUE(prepare_worker_task(*db, task("a", 1)));
  // The first record repeats the tile id with a new nonce, the second repeats the nonce under a
  // new tile id.
  for (const auto& t : {task("a", 2), task("b", 1)}) {
    auto refused = prepare_worker_task(*db, t);
    ASSERT_FALSE(refused);
    // The kind is checked instead of the text, because the refusal comes from SQLite's own
    // constraint.
    EXPECT_EQ(refused.error().kind(), SessionDbError::Kind::Sqlite) << refused.error().display();
  }
  EXPECT_EQ(one("SELECT count(*) FROM worker_tasks"), "1");
}

TEST_F(WorkerTasks, PendingLimitCountsPreparedAndDispatchedRowsOfEveryTurn) {
  // 255 pending rows of another turn, plus finished ones that do not count.
  add_turn(turn(9), kSession, 9, "end_turn");
  // Of the 300 rows the first 255 are pending, 127 dispatched and 128 prepared, and the last 45
  // are completed. Raw SQL passes by the limit of eight per turn, and nonces from 1001 upwards
  // stay clear of those made by task().
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO worker_tasks (tile_id, workspace_id, parent_session_id, turn_id, source_cwd, spec_sha256, "
       "receipt_nonce, status, created_at, updated_at) SELECT 'seed-' || i, 'w', " + blob(kSession) + ", " +
       blob(turn(9)) + ", '/work/repo', 'x', printf('%032x', 1000 + i), "
       "CASE WHEN i > 255 THEN 'completed' WHEN i % 2 = 0 THEN 'dispatched' ELSE 'prepared' END, i, i FROM n");
  // Turn 1 has no worker yet, so its first one is the 256th pending row. The next refusal
  // therefore comes from the count over all turns.
  ASSERT_TRUE(prepare_worker_task(*db, task("the-256th", 1)));
  auto refused = prepare_worker_task(*db, task("the-257th", 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()), "schema: pending worker limit reached");
  // A finished worker frees its place.
  exec("UPDATE worker_tasks SET status = 'failed' WHERE tile_id = 'seed-1'");
  // seed-1 was prepared and now counts as finished, which brings the count from 256 back to 255.
  EXPECT_TRUE(prepare_worker_task(*db, task("the-257th", 2)));
}

TEST_F(WorkerTasks, EightWorkersPerTurnWhateverTheirStatus) {
  // Eight workers fill the turn.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(prepare_worker_task(*db, task("w" + std::to_string(i), i)));
  // No worker is pending any more, but the limit of a turn counts its rows whatever their status,
  // so finishing or cancelling frees nothing.
  exec("UPDATE worker_tasks SET status = CASE WHEN rowid % 2 = 0 THEN 'completed' ELSE 'cancelled' END");
  auto refused = prepare_worker_task(*db, task("ninth", 9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()), "schema: worker limit for this turn reached");
  // Another turn of the session still has room.
  add_turn(turn(2), kSession, 2, "end_turn");
  EXPECT_TRUE(prepare_worker_task(*db, task("ninth", 9, turn(2))));
}

// ------------------------------------------- dispatch and confirmation

TEST_F(WorkerTasks, BindIsRepeatableWithTheSameActionOnly) {
  ASSERT_TRUE(prepare_worker_task(*db, task("a", 1), kT0));
  ASSERT_TRUE(prepare_worker_task(*db, task("b", 2), kT0));
  ASSERT_TRUE(bind_worker_dispatch(*db, "a", "act-1", kT0 + 1));
  // Repeating the bind with the same action succeeds and moves updated_at on; the status stays
  // prepared until the confirmation.
  ASSERT_TRUE(bind_worker_dispatch(*db, "a", "act-1", kT0 + 2));
  EXPECT_EQ(one("SELECT dispatch_action_id, status, updated_at FROM worker_tasks WHERE tile_id = 'a'"),
            "act-1|prepared|" + std::to_string(kT0 + 2));

  const std::string refusal = "integrity: worker dispatch is no longer pending";
  // Once bound, a worker cannot be moved to another action. An unknown tile gets the same refusal.
  auto other_action = bind_worker_dispatch(*db, "a", "act-2");
  ASSERT_FALSE(other_action);
  EXPECT_EQ(display(other_action.error()), refusal);
  auto unknown = bind_worker_dispatch(*db, "nobody", "act-3");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(display(unknown.error()), refusal);
  // An action id names one worker: the database refuses it for a second.
  auto taken = bind_worker_dispatch(*db, "b", "act-1");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), SessionDbError::Kind::Sqlite);

  // Confirming moves the worker from prepared to dispatched. After that even the bind that was
  // repeatable before is refused.
  ASSERT_TRUE(confirm_worker_dispatch(*db, "a", "act-1", "g1"));
  auto after_confirm = bind_worker_dispatch(*db, "a", "act-1");
  ASSERT_FALSE(after_confirm);
  EXPECT_EQ(display(after_confirm.error()), refusal);
}

TEST_F(WorkerTasks, ConfirmationMustMatchTheBoundActionAndGeneration) {
  ASSERT_TRUE(prepare_worker_task(*db, task("a", 1), kT0));
  const std::string refusal = "integrity: worker receipt does not match its dispatch";
  // Nothing is bound yet, so there is no dispatch that this receipt could match.
  auto unbound = confirm_worker_dispatch(*db, "a", "act-1", "g1");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(display(unbound.error()), refusal);

  ASSERT_TRUE(bind_worker_dispatch(*db, "a", "act-1", kT0));
  auto other_action = confirm_worker_dispatch(*db, "a", "act-2", "g1");
  ASSERT_FALSE(other_action);
  EXPECT_EQ(display(other_action.error()), refusal);

  ASSERT_TRUE(confirm_worker_dispatch(*db, "a", "act-1", "g1", kT0 + 1));
  // A repeated receipt with the same action and generation is accepted and renews updated_at, as
  // with binding.
  ASSERT_TRUE(confirm_worker_dispatch(*db, "a", "act-1", "g1", kT0 + 2));
  EXPECT_EQ(one("SELECT status, generation, updated_at FROM worker_tasks"),
            "dispatched|g1|" + std::to_string(kT0 + 2));
  // The first confirmation fixes the generation; a receipt that carries another one belongs to a
  // different launch.
  auto other_generation = confirm_worker_dispatch(*db, "a", "act-1", "g2");
  ASSERT_FALSE(other_generation);
  EXPECT_EQ(display(other_generation.error()), refusal);

  ASSERT_TRUE(record_worker_result(*db, "a", task("a", 1).receipt_nonce, false, "{}"));
  // A late receipt must not take a finished worker back to dispatched, so it is refused though its
  // action and generation are right.
  auto finished = confirm_worker_dispatch(*db, "a", "act-1", "g1");
  ASSERT_FALSE(finished);
  EXPECT_EQ(display(finished.error()), refusal);
  EXPECT_EQ(one("SELECT status, generation FROM worker_tasks"), "completed|g1");
}

// -------------------------------------------------------------- results

TEST_F(WorkerTasks, ResultNeedsTheNonceOfABoundLiveWorker) {
  // Three starting points: bound and waiting, prepared without an action, and bound but cancelled
  // afterwards.
  ASSERT_TRUE(prepare_worker_task(*db, task("bound", 1)));
  ASSERT_TRUE(bind_worker_dispatch(*db, "bound", "act-1"));
  ASSERT_TRUE(prepare_worker_task(*db, task("unbound", 2)));
  ASSERT_TRUE(prepare_worker_task(*db, task("cancelled", 3)));
  ASSERT_TRUE(bind_worker_dispatch(*db, "cancelled", "act-3"));
  exec("UPDATE worker_tasks SET status = 'cancelled' WHERE tile_id = 'cancelled'");

  struct Case {
    std::string name, tile, nonce;
  };
  // The nonce is made from the number alone, so task("x", 2) yields the nonce of the unbound
  // worker. The cases for the unbound and the cancelled worker use their correct nonces, so there
  // the state alone causes the refusal.
  const std::vector<Case> cases = {
      {"wrong nonce", "bound", task("x", 9).receipt_nonce},
      {"nonce of another worker", "bound", task("x", 2).receipt_nonce},
      {"never bound", "unbound", task("x", 2).receipt_nonce},
      {"cancelled", "cancelled", task("x", 3).receipt_nonce},
      {"unknown tile", "nobody", task("x", 1).receipt_nonce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = record_worker_result(*db, c.tile, c.nonce, false, "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(display(refused.error()), "integrity: worker result is stale or the task was cancelled");
  }
  // No refused report has changed a status or stored its text.
  EXPECT_EQ(rows("SELECT tile_id, status, result_json FROM worker_tasks ORDER BY tile_id"),
            (std::vector<std::string>{"bound|prepared|NULL", "cancelled|cancelled|NULL", "unbound|prepared|NULL"}));

  // A prepared worker whose launch was sent may report before confirmation.
  ASSERT_TRUE(record_worker_result(*db, "bound", task("x", 1).receipt_nonce, true, R"({"failed":true})", kT0));
  // The true argument means failure: it selects the status failed, and the JSON is stored as it
  // was given.
  EXPECT_EQ(one("SELECT status, result_json, updated_at FROM worker_tasks WHERE tile_id = 'bound'"),
            "failed|{\"failed\":true}|" + std::to_string(kT0));
}

TEST_F(WorkerTasks, ResultSizeLimitIsCheckedFirst) {
  ASSERT_TRUE(prepare_worker_task(*db, task("a", 1)));
  ASSERT_TRUE(bind_worker_dispatch(*db, "a", "act"));
  const std::string nonce = task("a", 1).receipt_nonce;
  // Two quotes around limit - 2 letters make exactly the limit. The space added below goes one
  // byte over.
  const std::string at_limit = "\"" + std::string(kWorkerResultLimitBytes - 2, 'r') + "\"";
  auto over = record_worker_result(*db, "a", nonce, false, at_limit + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(display(over.error()), "schema: worker result exceeds limit");
  // An unknown tile would otherwise be reported as stale. Getting the size message shows that the
  // length is checked before the worker is looked up.
  auto unknown_over = record_worker_result(*db, "nobody", nonce, false, at_limit + " ");
  ASSERT_FALSE(unknown_over);
  EXPECT_EQ(display(unknown_over.error()), "schema: worker result exceeds limit");
  ASSERT_TRUE(record_worker_result(*db, "a", nonce, false, at_limit));
  // SQL length counts characters of a text, which equals bytes here because the result is plain
  // ASCII.
  EXPECT_EQ(one("SELECT length(result_json) FROM worker_tasks"), std::to_string(kWorkerResultLimitBytes));
}

// A completed result or a settled failure is final. Only a failure whose execution_state is
// "unknown" may be replaced, by a success or by a more definite failure.
TEST_F(WorkerTasks, TheFirstFinalResultStaysUnlessItsExecutionStateIsUnknown) {
  struct Case {
    std::string name;
    bool first_failed;
    std::string first;
    bool second_failed;
    std::string second;
    std::string stored;  // status|result_json after both recordings
  };
  // A failure with no execution_state at all counts as settled, so only the last two cases store
  // the second result.
  const std::vector<Case> cases = {
      {"same completed result", false, R"({"n":1})", false, R"({"n":1})", R"(completed|{"n":1})"},
      {"different completed result", false, R"({"n":1})", true, R"({"n":2})", R"(completed|{"n":1})"},
      {"settled failure", true, R"({"execution_state":"exited"})", false, R"({"n":2})",
       R"(failed|{"execution_state":"exited"})"},
      {"failure without a state", true, R"({"n":1})", false, R"({"n":2})", R"(failed|{"n":1})"},
      {"failure of unknown state, then success", true, R"({"execution_state":"unknown"})", false, R"({"n":2})",
       R"(completed|{"n":2})"},
      {"failure of unknown state, then failure", true, R"({"execution_state":"unknown"})", true,
       R"({"execution_state":"not_started"})", R"(failed|{"execution_state":"not_started"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tile = "t" + std::to_string(++n);
    // Each case has a worker and a turn of its own, with turn numbers 101 to 106, so no result
    // meets that of another case.
    auto t = task(tile, n, turn(static_cast<std::uint8_t>(100 + n)));
    add_turn(t.turn_id, kSession, 100 + n, "end_turn");
    ASSERT_TRUE(prepare_worker_task(*db, t));
    ASSERT_TRUE(bind_worker_dispatch(*db, tile, "act-" + tile));
    ASSERT_TRUE(record_worker_result(*db, tile, t.receipt_nonce, c.first_failed, c.first));
    // The second report succeeds even where it is not stored. A worker that repeats its report
    // gets no error, so the stored row has to be read to see which result stayed.
    ASSERT_TRUE(record_worker_result(*db, tile, t.receipt_nonce, c.second_failed, c.second));
    EXPECT_EQ(one("SELECT status, result_json FROM worker_tasks WHERE tile_id = '" + tile + "'"), c.stored);
    // A repeat with a wrong nonce is still refused after a result.
    auto stale = record_worker_result(*db, tile, task("x", 99).receipt_nonce, false, c.first);
    ASSERT_FALSE(stale);
    EXPECT_EQ(display(stale.error()), "integrity: worker result is stale or the task was cancelled");
  }
}

// ------------------------------------------------------- reads and lists

TEST_F(WorkerTasks, MalformedIdBlobIsADatabaseError) {
  ASSERT_TRUE(prepare_worker_task(*db, task("short", 1)));
  ASSERT_TRUE(prepare_worker_task(*db, task("text", 2)));
  // Neither changed id matches a parent row, so foreign keys are off for the updates. One id is a
  // blob of two bytes, the other is the right hex digits stored as text instead of a blob.
  exec("PRAGMA foreign_keys = OFF;"
       "UPDATE worker_tasks SET turn_id = x'0102' WHERE tile_id = 'short';"
       "UPDATE worker_tasks SET parent_session_id = '" + hex(kSession) + "' WHERE tile_id = 'text';"
       "PRAGMA foreign_keys = ON;");
  for (const char* tile : {"short", "text"}) {
    SCOPED_TRACE(tile);
    auto read = get_worker_task(*db, tile);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), SessionDbError::Kind::Sqlite);
  }
  // One unreadable row fails the whole list; it is not skipped.
  auto listed = list_active_worker_tasks(*db);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), SessionDbError::Kind::Sqlite);
}

// By time of preparation the order is done, early, middle, late. The worker named done is the
// oldest but has finished, so it drops out.
TEST_F(WorkerTasks, ActiveListHoldsPreparedAndDispatchedWorkersOldestFirst) {
  for (int i = 0; i < 4; ++i) add_turn(turn(static_cast<std::uint8_t>(20 + i)), kSession, 20 + i, "end_turn");
  ASSERT_TRUE(prepare_worker_task(*db, task("late", 1, turn(20)), kT0 + 30));
  ASSERT_TRUE(prepare_worker_task(*db, task("early", 2, turn(21)), kT0 + 10));
  ASSERT_TRUE(prepare_worker_task(*db, task("done", 3, turn(22)), kT0));
  ASSERT_TRUE(prepare_worker_task(*db, task("middle", 4, turn(23)), kT0 + 20));
  // These writes come after late was prepared, yet middle keeps its place: the list follows the
  // time of creation.
  ASSERT_TRUE(bind_worker_dispatch(*db, "middle", "act-m"));
  ASSERT_TRUE(confirm_worker_dispatch(*db, "middle", "act-m", "g"));
  ASSERT_TRUE(bind_worker_dispatch(*db, "done", "act-d"));
  ASSERT_TRUE(record_worker_result(*db, "done", task("x", 3).receipt_nonce, false, "{}"));

  auto listed = list_active_worker_tasks(*db);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> tiles;
  for (const auto& t : *listed) tiles.push_back(t.tile_id + ":" + t.status);
  EXPECT_EQ(tiles, (std::vector<std::string>{"early:prepared", "middle:dispatched", "late:prepared"}));
  EXPECT_EQ((*listed)[1].dispatch_action_id, "act-m");
  EXPECT_EQ((*listed)[1].generation, "g");
}

TEST_F(WorkerTasks, ActiveListStopsAt256) {
  // created_at is 1000 - i, so seed-300 is the oldest. No status is given, so the rows take the
  // column's default, which the list counts as active.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO worker_tasks (tile_id, workspace_id, parent_session_id, turn_id, source_cwd, spec_sha256, "
       "receipt_nonce, created_at, updated_at) SELECT printf('seed-%03d', i), 'w', " + blob(kSession) + ", " +
       blob(turn(1)) + ", '/work/repo', 'x', printf('%032x', i), 1000 - i, 0 FROM n");
  auto listed = list_active_worker_tasks(*db);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 256u);
  EXPECT_EQ(listed->front().tile_id, "seed-300");
  // Oldest first, the 256 rows run from 300 down to 45, since 300 - 256 + 1 = 45. The newest 44
  // are cut off.
  EXPECT_EQ(listed->back().tile_id, "seed-045");
}

// Idle time is now minus updated_at. After the bind at kT0 + 1000, asking at kT0 + 61000 gives
// 60000; asking at kT0 would give -1000 and yields 0 instead.
TEST_F(WorkerTasks, IdleTimeRunsFromTheLastStatusWrite) {
  ASSERT_TRUE(prepare_worker_task(*db, task("a", 1), kT0));
  EXPECT_EQ(worker_task_idle_ms(*db, "a", kT0 + 59'999).value(), 59'999);
  ASSERT_TRUE(bind_worker_dispatch(*db, "a", "act", kT0 + 1'000));
  EXPECT_EQ(worker_task_idle_ms(*db, "a", kT0 + 61'000).value(), 60'000);
  EXPECT_EQ(worker_task_idle_ms(*db, "a", kT0).value(), 0);  // a clock that went back
  // Unlike get_worker_task, asking for the idle time of an unknown tile is an error.
  auto missing = worker_task_idle_ms(*db, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SessionDbError::Kind::Sqlite);
}

// --------------------------------------------------------- continuations

TEST_F(WorkerTasks, ArmingMakesDormantContinuationsPendingOnce) {
  ASSERT_TRUE(prepare_worker_task(*db, task("a", 1), kT0));
  ASSERT_TRUE(prepare_worker_task(*db, task("b", 2), kT0));
  exec("UPDATE worker_tasks SET continuation_status = 'cancelled' WHERE tile_id = 'b'");
  // Worker a is only prepared: arming looks at the continuation, not at whether the work is done.
  // The claim checks that later.
  EXPECT_EQ(arm_worker_continuations(*db, turn(1), kT0 + 7).value(), true);
  // False means that nothing was dormant. The row keeps the time kT0 + 7 of the first arming, and
  // an unknown turn gives false as well, without an error.
  EXPECT_EQ(arm_worker_continuations(*db, turn(1), kT0 + 8).value(), false);
  EXPECT_EQ(arm_worker_continuations(*db, turn(77)).value(), false);
  EXPECT_EQ(rows("SELECT tile_id, continuation_status, updated_at FROM worker_tasks ORDER BY tile_id"),
            (std::vector<std::string>{"a|pending|" + std::to_string(kT0 + 7),
                                      "b|cancelled|" + std::to_string(kT0)}));
}

TEST_F(WorkerTasks, ClaimLeasesTheWholeSetAndDescribesIt) {
  ready_set();
  auto claimed = claim("backend-1", kT0 + 100);
  ASSERT_TRUE(claimed) << claimed.error().display();
  ASSERT_TRUE(*claimed);
  WorkerContinuationClaim expected;
  // The claim is named after the oldest worker, and the ids below follow the same order by age,
  // not by name.
  expected.tile_id = "worker-b";  // the oldest row
  // The run id is derived from the delegating turn, so each claim of the same set gives the same
  // one and the resume turn can be found again by it.
  expected.run_id = "worker-resume-" + hex(turn(1));
  expected.generation = 1;
  expected.session_id = hex(kSession);
  expected.workspace_path = std::string(kRepo);
  expected.source_cwd = std::string(kRepo);
  expected.worker_ids = {"worker-b", "worker-a"};
  EXPECT_EQ(**claimed, expected);
  EXPECT_EQ(worker_resume_run_id(turn(1)), "worker-resume-7e000000000000000000000000000001");
  // The lease runs from the time of the claim. Both rows carry the same owner and the same end,
  // and each counts one attempt.
  const std::string until = std::to_string(kT0 + 100 + kWorkerContinuationLeaseMs);
  EXPECT_EQ(continuations(), "worker-a|leased|backend-1|" + until + "|1 worker-b|leased|backend-1|" + until + "|1");
}

TEST_F(WorkerTasks, ClaimGenerationIsTheLastSixBytesOfTheTurnId) {
  RowId id = turn(0);
  // The bytes run from f0 to ff, so the last six are fa fb fc fd fe ff and, read with the highest
  // byte first, give the number expected below.
  for (std::size_t i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(0xf0 + (i % 16));
  // The turn was interrupted, not ended normally, and its armed workers can still be claimed.
  add_turn(id, kSession, 5, "interrupted");
  finished_worker("w", 1, kT0, id);
  ASSERT_TRUE(arm_worker_continuations(*db, id));
  auto claimed = claim("o", kT0 + 1);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->generation, 0xfafbfcfdfeffULL);
}

TEST_F(WorkerTasks, ClaimOwnerMustBeOneTo128Bytes) {
  ready_set();
  // The set is ready, so only the owner can be the reason for these refusals. They leave it free
  // for the claim with 128 bytes.
  for (const std::string& owner : {std::string(), std::string(129, 'o')}) {
    auto refused = claim(owner, kT0 + 100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(display(refused.error()), "schema: invalid worker continuation owner");
  }
  auto longest = claim(std::string(128, 'o'), kT0 + 100);
  ASSERT_TRUE(longest && *longest);
}

TEST_F(WorkerTasks, ClaimAcceptsTheSessionIdInEitherCase) {
  ready_set();
  std::string upper = hex(kSession);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto claimed = claim("o", kT0 + 100, upper);
  ASSERT_TRUE(claimed && *claimed);
  // Upper-case digits find the session, but the claim returns the id in lower case, whatever the
  // caller wrote.
  EXPECT_EQ((*claimed)->session_id, hex(kSession));
}

// A set is claimed whole or not at all: one worker or turn in the wrong state holds back the
// siblings that are ready. Finding nothing is a normal outcome and no error.
TEST_F(WorkerTasks, ClaimFindsNothingWhileTheSetIsNotReady) {
  struct Case {
    std::string name;
    // Applied to a ready set, so each case has a single reason for the claim to find nothing.
    std::function<void(WorkerTasks&)> change;
    std::string session;
    std::string workspace = std::string(kRepo);
  };
  const std::string session = hex(kSession);
  const std::vector<Case> cases = {
      {"a sibling still dispatched",
       [](WorkerTasks& f) { f.exec("UPDATE worker_tasks SET status = 'dispatched' WHERE tile_id = 'worker-a'"); },
       session},
      {"a sibling continuation cancelled",
       [](WorkerTasks& f) {
         // The other worker is still pending, but a cancelled sibling blocks the set.
         f.exec("UPDATE worker_tasks SET continuation_status = 'cancelled' WHERE tile_id = 'worker-a'");
       },
       session},
      {"the parent session has an open turn",
       [](WorkerTasks& f) { f.add_turn(turn(2), kSession, 2, std::nullopt); }, session},
      {"the delegating turn still runs",
       [](WorkerTasks& f) { f.exec("UPDATE turns SET ended_at = NULL, stop_reason = NULL WHERE turn_seq = 1"); },
       session},
      {"the delegating turn was cancelled",
       [](WorkerTasks& f) { f.exec("UPDATE turns SET stop_reason = 'cancelled'"); }, session},
      {"not armed", [](WorkerTasks& f) { f.exec("UPDATE worker_tasks SET continuation_status = 'dormant'"); },
       session},
      {"a live lease of another owner",
       [](WorkerTasks& f) {
         // The claim is made at kT0 + 100, so this lease has one millisecond left. It covers only
         // worker-a and still blocks worker-b.
         f.exec("UPDATE worker_tasks SET continuation_status = 'leased', continuation_owner = 'x', "
                "continuation_lease_until = " + std::to_string(kT0 + 101) + " WHERE tile_id = 'worker-a'");
       },
       session},
      {"another session", [](WorkerTasks&) {}, hex(kOtherSession)},
      {"a session id that is no id", [](WorkerTasks&) {}, "not-hex"},
      {"another workspace path", [](WorkerTasks&) {}, session, "/work/other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The changes touch shared rows and would pile up from case to case, so each starts with a new
    // database and a new ready set.
    open_fresh();
    ready_set();
    c.change(*this);
    const std::string before = continuations();
    auto claimed = claim_worker_continuation(*db, "o", c.workspace, c.session, kT0 + 100);
    // Even the text that is no session id passes as a claim that found nothing.
    ASSERT_TRUE(claimed) << claimed.error().display();
    EXPECT_FALSE(*claimed);
    // Unchanged columns show that no worker was leased and no attempt was counted on the way to
    // finding the set unready.
    EXPECT_EQ(continuations(), before);
  }
}

TEST_F(WorkerTasks, RenewAndCompleteNeedALiveLeaseOfTheOwner) {
  ready_set();
  ASSERT_TRUE(claim("o", kT0));
  const std::int64_t expiry = kT0 + kWorkerContinuationLeaseMs;
  const std::string stale = "integrity: worker continuation lease is stale";

  // The last millisecond in which the lease is alive. The new end is counted from this moment, not
  // added to the old end.
  ASSERT_TRUE(renew_worker_continuation(*db, "worker-a", "o", expiry - 1));
  const std::int64_t renewed = expiry - 1 + kWorkerContinuationLeaseMs;
  // A single distinct value means that worker-b was extended as well, though only worker-a was
  // named.
  EXPECT_EQ(one("SELECT DISTINCT continuation_lease_until FROM worker_tasks"), std::to_string(renewed));

  struct Case {
    std::string name, tile, owner;
    std::int64_t now;
  };
  // The middle case has the right tile and owner and fails through time alone: a lease is already
  // over at the instant of its end.
  const std::vector<Case> cases = {
      {"another owner", "worker-a", "p", renewed - 1},
      {"lease expired at its expiry", "worker-b", "o", renewed},
      {"unknown tile", "nobody", "o", renewed - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto renew = renew_worker_continuation(*db, c.tile, c.owner, c.now);
    ASSERT_FALSE(renew);
    EXPECT_EQ(display(renew.error()), stale);
    auto complete = complete_worker_continuation(*db, c.tile, c.owner, c.now);
    ASSERT_FALSE(complete);
    EXPECT_EQ(display(complete.error()), stale);
  }
  // Neither the renewals nor the completions that were refused moved the lease or the status.
  EXPECT_EQ(one("SELECT DISTINCT continuation_status || '|' || continuation_lease_until FROM worker_tasks"),
            "leased|" + std::to_string(renewed));
}

TEST_F(WorkerTasks, CompletionWaitsForTheResumeTurnToEndNormally) {
  ready_set();
  ASSERT_TRUE(claim("o", kT0));
  const std::string stale = "integrity: worker continuation lease is stale";
  const std::string run_id = worker_resume_run_id(turn(1));

  // Owner and lease are right, but no turn has the resume run id yet, so the continuation cannot
  // count as done. The refusal has the same text as a stale lease.
  auto before_resume = complete_worker_continuation(*db, "worker-a", "o", kT0 + 1);
  ASSERT_FALSE(before_resume);
  EXPECT_EQ(display(before_resume.error()), stale);

  // The resume turn is found through its run id. It is open here, which is not enough for
  // completion.
  add_turn(turn(2), kSession, 2, std::nullopt, run_id);
  auto running = complete_worker_continuation(*db, "worker-a", "o", kT0 + 1);
  ASSERT_FALSE(running);
  EXPECT_EQ(display(running.error()), stale);

  // An ended turn is not enough either: an interrupted resume leaves the continuation leased.
  exec("UPDATE turns SET ended_at = 3, stop_reason = 'interrupted' WHERE runtime_run_id = '" + run_id + "'");
  auto interrupted = complete_worker_continuation(*db, "worker-a", "o", kT0 + 1);
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(display(interrupted.error()), stale);

  exec("UPDATE turns SET stop_reason = 'end_turn' WHERE runtime_run_id = '" + run_id + "'");
  ASSERT_TRUE(complete_worker_continuation(*db, "worker-a", "o", kT0 + 1));
  // Completing through worker-a settles worker-b too. Owner and lease are cleared, while the
  // attempt count stays as a record.
  EXPECT_EQ(continuations(), "worker-a|complete|NULL|NULL|1 worker-b|complete|NULL|NULL|1");
  // The lease went with the first completion, so a second one is refused rather than accepted as a
  // repeat.
  auto again = complete_worker_continuation(*db, "worker-a", "o", kT0 + 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(display(again.error()), stale);
}

TEST_F(WorkerTasks, AnExpiredLeaseIsClaimedAgainAndTheThirdClaimIsTheLast) {
  ready_set();
  std::int64_t now = kT0;
  ASSERT_TRUE(claim("first", now).value());
  // One millisecond before the end the lease still holds, and the second owner finds nothing.
  auto while_live = claim("second", now + kWorkerContinuationLeaseMs - 1);
  ASSERT_TRUE(while_live);
  EXPECT_FALSE(*while_live);

  now += kWorkerContinuationLeaseMs;  // the lease is over at its expiry
  auto second = claim("second", now);
  ASSERT_TRUE(second && *second);
  // One distinct row: the whole set went to the new owner, and taking it over counted as the
  // second attempt.
  EXPECT_EQ(one("SELECT DISTINCT continuation_owner || '|' || continuation_attempts FROM worker_tasks"), "second|2");
  // The first claimant has lost its lease.
  auto lost = renew_worker_continuation(*db, "worker-a", "first", now);
  ASSERT_FALSE(lost);

  now += kWorkerContinuationLeaseMs;
  ASSERT_TRUE(claim("third", now).value());
  now += kWorkerContinuationLeaseMs;
  // The lease of the third claim has run out, but three attempts are the limit. The rows stay as
  // that claim left them, leased to "third", so a status of leased does not prove a live lease.
  auto given_up = claim("fourth", now);
  ASSERT_TRUE(given_up);
  EXPECT_FALSE(*given_up);
  EXPECT_EQ(one("SELECT DISTINCT continuation_status || '|' || continuation_owner || '|' || continuation_attempts "
                "FROM worker_tasks"),
            "leased|third|3");
}

// A release before any resume turn exists undoes the claim: the set is pending again, and the
// attempt does not count towards the limit of three.
TEST_F(WorkerTasks, ReleaseGivesTheAttemptBackOnlyBeforeAResumeTurnExists) {
  ready_set();
  ASSERT_TRUE(claim("o", kT0).value());
  // Another owner, or an expired lease, changes nothing and is no failure.
  ASSERT_TRUE(release_worker_continuation(*db, "worker-a", "p", kT0 + 1));
  // At its end the lease no longer belongs to the owner, so the release has no effect, yet it
  // reports success like the other two calls that change nothing.
  ASSERT_TRUE(release_worker_continuation(*db, "worker-a", "o", kT0 + kWorkerContinuationLeaseMs));
  ASSERT_TRUE(release_worker_continuation(*db, "nobody", "o", kT0 + 1));
  const std::string until = std::to_string(kT0 + kWorkerContinuationLeaseMs);
  EXPECT_EQ(continuations(), "worker-a|leased|o|" + until + "|1 worker-b|leased|o|" + until + "|1");

  // Naming worker-b frees worker-a as well, and the attempts go from 1 back to 0.
  ASSERT_TRUE(release_worker_continuation(*db, "worker-b", "o", kT0 + 1));
  EXPECT_EQ(continuations(), "worker-a|pending|NULL|NULL|0 worker-b|pending|NULL|NULL|0");

  // Once the resume turn exists the claim has been used.
  ASSERT_TRUE(claim("o", kT0 + 2).value());
  add_turn(turn(2), kSession, 2, std::nullopt, worker_resume_run_id(turn(1)));
  ASSERT_TRUE(release_worker_continuation(*db, "worker-a", "o", kT0 + 3));
  // The release above reported success but left the lease and the attempt in place, as work under
  // this claim has already begun.
  EXPECT_EQ(one("SELECT DISTINCT continuation_status || '|' || continuation_attempts FROM worker_tasks"), "leased|1");
}

TEST_F(WorkerTasks, ClaimSettlesASetWhoseResumeTurnAlreadyEnded) {
  // The two endings lead to different states: a resume turn that ended normally makes the set
  // complete, a cancelled one makes it cancelled.
  for (const std::string stop : {"end_turn", "cancelled"}) {
    SCOPED_TRACE(stop);
    open_fresh();
    ready_set();
    // A third worker in another state of the same turn is settled with them.
    exec("INSERT INTO worker_tasks (tile_id, workspace_id, parent_session_id, turn_id, source_cwd, spec_sha256, "
         "receipt_nonce, status, continuation_status, created_at, updated_at) VALUES ('worker-c', 'w', " +
         blob(kSession) + ", " + blob(turn(1)) + ", '/work/repo', 'x', 'n', 'failed', 'complete', 9, 9)");
    // The claim succeeds although worker-c is already complete; such a sibling does not hold the
    // set back as a cancelled one would.
    ASSERT_TRUE(claim("o", kT0).value());
    // The claimant ran the resume turn to its end but died before completing.
    add_turn(turn(2), kSession, 2, stop, worker_resume_run_id(turn(1)));
    // The lease has run out, so this call may take the set. It finds the resume turn ended and
    // writes the final state instead of handing the work out a second time.
    auto settled = claim("p", kT0 + kWorkerContinuationLeaseMs);
    ASSERT_TRUE(settled);
    EXPECT_FALSE(*settled);
    const std::string state = stop == "end_turn" ? "complete" : "cancelled";
    // worker-c follows the outcome of the set, from complete to cancelled in the second round. Its
    // 0 attempts show that the claim did not lease it.
    EXPECT_EQ(continuations(), "worker-a|" + state + "|NULL|NULL|1 worker-b|" + state + "|NULL|NULL|1 worker-c|" +
                                   state + "|NULL|NULL|0");
  }
}

TEST_F(WorkerTasks, CancelEndsUnfinishedContinuationsOfTheRunOrItsResume) {
  // Three delegating turns: one cancelled through its own run id, one through the run id of its
  // resume, and one that must stay as it is.
  add_turn(turn(10), kSession, 10, "end_turn", "run-parent");
  add_turn(turn(11), kSession, 11, "end_turn");
  add_turn(turn(12), kSession, 12, "end_turn");
  finished_worker("p-dormant", 1, kT0, turn(10));
  finished_worker("p-complete", 2, kT0, turn(10));
  exec("UPDATE worker_tasks SET continuation_status = 'complete' WHERE tile_id = 'p-complete'");
  finished_worker("r-leased", 3, kT0, turn(11));
  finished_worker("r-pending", 4, kT0, turn(11));
  // Only turn 11 is armed at this point, so the claim can take no other set.
  ASSERT_TRUE(arm_worker_continuations(*db, turn(11)));
  ASSERT_TRUE(claim("o", kT0).value());
  // Puts one of the two leased workers back to pending, so a single cancellation meets both
  // states. Its attempt count stays at 1.
  exec("UPDATE worker_tasks SET continuation_status = 'pending', continuation_owner = NULL, "
       "continuation_lease_until = NULL WHERE tile_id = 'r-pending'");
  finished_worker("untouched", 5, kT0, turn(12));
  ASSERT_TRUE(arm_worker_continuations(*db, turn(12)));

  ASSERT_TRUE(cancel_worker_continuations(*db, "run-parent"));
  // Turn 11 has no run id of its own and no resume turn exists; the delegating turn is worked out
  // from the text of the resume run id.
  ASSERT_TRUE(cancel_worker_continuations(*db, worker_resume_run_id(turn(11))));
  ASSERT_TRUE(cancel_worker_continuations(*db, "unknown-run"));
  // The prefix is right but no id follows it. Like an unknown run, this changes nothing and is no
  // failure.
  ASSERT_TRUE(cancel_worker_continuations(*db, "worker-resume-nothex"));
  // Dormant, pending and leased continuations become cancelled and lose owner and lease. The
  // complete one stays, and so do the attempt counts.
  EXPECT_EQ(continuations(),
            "p-complete|complete|NULL|NULL|0 p-dormant|cancelled|NULL|NULL|0 r-leased|cancelled|NULL|NULL|1 "
            "r-pending|cancelled|NULL|NULL|1 untouched|pending|NULL|NULL|0");
}

TEST_F(WorkerTasks, ResumeLeaseCheckAndResumeWorkers) {
  ready_set();
  // The run id has the prefix of a resume but no turn id after it, so the turn claims to be a
  // resume for which no lease can be found.
  add_turn(turn(50), kSession, 50, "end_turn", "worker-resume-zz");
  // Turns that are no resume need no lease and pass, among them the delegating turn and one that
  // does not exist.
  EXPECT_EQ(check_worker_resume_lease(*db, turn(1), kT0).value(), true);    // an ordinary turn
  EXPECT_EQ(check_worker_resume_lease(*db, turn(99), kT0).value(), true);   // an unknown turn
  EXPECT_EQ(check_worker_resume_lease(*db, turn(50), kT0).value(), false);  // resumes nothing

  ASSERT_TRUE(claim("o", kT0).value());
  // From here turn 2 is the resume of turn 1, and its check depends on the lease taken by the
  // claim above.
  add_turn(turn(2), kSession, 2, std::nullopt, worker_resume_run_id(turn(1)));
  const std::int64_t expiry = kT0 + kWorkerContinuationLeaseMs;
  EXPECT_EQ(check_worker_resume_lease(*db, turn(2), expiry - 1).value(), true);
  auto workers = list_resume_worker_tasks(*db, turn(2), expiry - 1);
  ASSERT_TRUE(workers);
  std::vector<std::string> tiles;
  for (const auto& t : *workers) tiles.push_back(t.tile_id + ":" + t.status);
  // The workers come oldest first, as in the claim, and with their results, which the resume turn
  // can read here.
  EXPECT_EQ(tiles, (std::vector<std::string>{"worker-b:completed", "worker-a:completed"}));
  EXPECT_EQ((*workers)[0].result_json, R"({"done":true})");

  // At the end of the lease the check fails and the list becomes empty, so a resume turn that
  // outlives its lease no longer sees the results.
  EXPECT_EQ(check_worker_resume_lease(*db, turn(2), expiry).value(), false);
  EXPECT_TRUE(list_resume_worker_tasks(*db, turn(2), expiry).value().empty());
  // For turns that are no resume the check says true but the list is empty, so an empty list alone
  // does not mean that a lease was lost.
  EXPECT_TRUE(list_resume_worker_tasks(*db, turn(1), expiry - 1).value().empty());
  EXPECT_TRUE(list_resume_worker_tasks(*db, turn(99), expiry - 1).value().empty());
}

}  // namespace
