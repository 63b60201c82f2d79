// vorlith-tests: one thread
// Import of native agent history into the chat tables, on a real SQLite file
// seeded with supervisor journal events and native turns.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlith_core/hex.hpp"
#include "vorlith_machine/machine_history.hpp"
#include "vorlith_persistence/session_db/native_import.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using vorlith_machine::machine_history::import_native_memory;
using vorlith_testkit::sqlite_rows;
namespace fs = std::filesystem;

// Gives the same lowercase text as `lower(hex(id))` in the queries below, so an id computed in C++
// can be compared directly with one read back from SQLite.
std::string hex(const RowId& id) {
  return vorlith_core::hex_lower(std::span<const std::uint8_t>(id.data(), id.size()));
}

// Makes an SQL string literal by doubling each single quote, so `it's` becomes `'it''s'`. Every
// other byte passes through unchanged, which the case with the raw 0xFF byte depends on to reach
// the table as written.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}

// A payload as the machine journal writes it; `truncated` is JSON text, or
// empty to leave the member out.
std::string payload(const std::string& dispatch, const std::string& thread, const std::string& turn,
                    const std::string& role, const std::string& text, const std::string& truncated = "false") {
  // The pieces are joined without JSON escaping, so `text` must hold no double quote or backslash
  // if the result is to parse. `truncated` goes in as raw JSON: `false` gives a boolean, `"yes"`
  // with its quotes gives a string, and an empty argument drops the member.
  std::string details = R"({"message_id":"m","role":")" + role + R"(","text":")" + text + "\"";
  if (!truncated.empty()) details += R"(,"truncated":)" + truncated;
  details += "}";
  return R"({"dispatch_id":")" + dispatch + R"(","thread_id":")" + thread + R"(","turn_id":")" + turn +
         R"(","details":)" + details + "}";
}

// `seq` and `occurred_at` are separate arguments because the import orders its batches by time
// while messages keep the journal's seq; a test can make the two disagree. The default kind is the
// one the import takes, and another kind serves to show that it is passed over.
std::string event(const std::string& run_id, std::int64_t seq, std::int64_t occurred_at, const std::string& json,
                  const std::string& kind = "machine_history_message") {
  return "INSERT INTO supervisor_events(run_id,seq,kind,payload_json,occurred_at) VALUES(" + quoted(run_id) + "," +
         std::to_string(seq) + "," + quoted(kind) + "," + quoted(json) + "," + std::to_string(occurred_at) + ");\n";
}

// Each test starts from a freshly seeded file and adds its own native turns and events. The static
// helpers take the database as an argument so that a test can work on a second one; the overloads
// without it use `db_`.
class NativeImport : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_seeded(tree_.path() / "a" / "sessions.db"); }

  // A database with workspaces "ws" and "other", run "run-1" of "ws" and
  // "run-o" of "other", and dispatch "d-1" of run-1 whose native turns
  // (thread "th-1") are added by each test.
  static std::optional<SessionDb> open_seeded(const fs::path& path) {
    auto db = SessionDb::open(path);
    if (!db) {
      // A fatal ASSERT needs a function returning void, so the failure is recorded with
      // ADD_FAILURE and an empty optional tells the caller that there is no database.
      ADD_FAILURE() << db.error().display();
      return std::nullopt;
    }
    // Workspaces come before the runs that name them, and runs before the forks, jobs and attempts
    // added next, so each row's parent already exists when it is inserted.
    exec(*db, R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1);
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('other','other','/other',1,1);
INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at)
  VALUES('run-1','ws','p','consensus','running',2,1);
INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at)
  VALUES('run-o','other','p','consensus','running',2,1);
)sql");
    // `d-o` belongs to the other workspace's run; its events must stay out of an import for `ws`.
    exec(*db, dispatch("run-1", "d-1") + dispatch("run-o", "d-o"));
    return std::move(*db);
  }

  // Fork, launch job and machine attempt of dispatch `id` in `run_id`.
  static std::string dispatch(const std::string& run_id, const std::string& id) {
    // All keys derive from the one id, so several dispatches can share a database without
    // clashing: `d-1` yields fork `f-d-1`, tile `t-d-1`, job `job-d-1` and idempotency key
    // `key-d-1`. The agent type `codex` set on the fork is the value the imported session is
    // expected to carry.
    return "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,dispatch_id) "
           "VALUES('f-" + id + "','" + run_id + "','t-" + id + "','l','codex','task','running',1,'" + id + "');\n"
           "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
           "created_at,updated_at,dispatch_started_at) VALUES('job-" + id + "','" + run_id + "','f-" + id +
           "','launch_branch','key-" + id + "','{}','complete',1,1,1,5);\n"
           "INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,"
           "payload_json,prompt_sha256,phase,created_at,updated_at) VALUES('" + id + "','job-" + id + "','" +
           run_id + "','f-" + id + "','g','c','{}','" + std::string(64, '0') + "','preparing',1,1);\n";
  }

  // The status decides whether the turn's events may be imported: only `completed`, the default
  // here, lets them through. Each turn is its own root turn.
  static std::string native_turn(const std::string& dispatch_id, const std::string& thread, const std::string& turn,
                                 const std::string& status = "completed") {
    return "INSERT INTO machine_native_turns(thread_id,turn_id,dispatch_id,root_turn_id,status) VALUES('" + thread +
           "','" + turn + "','" + dispatch_id + "','" + turn + "','" + status + "');\n";
  }

  static void exec(const SessionDb& db, const std::string& sql) {
    // The connection lock lasts only until this helper returns, so it is no longer held when a
    // test goes on to call the import on the same database.
    auto locked = db.lock_connection();
    auto ok = execute_batch(locked.db(), sql);
    // A failed ASSERT leaves only this helper, not the test that called it. The SQL is printed
    // with the error because most batches are assembled from several pieces.
    ASSERT_TRUE(ok) << ok.error().display() << "\n" << sql;
  }

  // Each row comes back as one string with its columns joined by `|` and SQL nulls shown as
  // `NULL`, the form in which the tests write their expectations.
  static std::vector<std::string> rows(const SessionDb& db, const std::string& sql) {
    auto locked = db.lock_connection();
    return sqlite_rows(locked.db(), sql);
  }

  // The count is of messages written, not of events dealt with: a batch of nothing but unusable
  // events gives 0. A failed import also returns 0 but marks the test as failed, and `error()` is
  // read only in that case.
  static std::uint64_t import(const SessionDb& db, const std::string& workspace = "ws") {
    auto imported = import_native_memory(db, workspace);
    EXPECT_TRUE(imported) << imported.error().display();
    return imported ? *imported : 0;
  }

  void exec(const std::string& sql) { exec(*db_, sql); }
  std::vector<std::string> rows(const std::string& sql) { return rows(*db_, sql); }
  std::uint64_t import(const std::string& workspace = "ws") { return import(*db_, workspace); }

  // Sorting uses the two columns rather than the joined text, so `run-1:10` follows `run-1:9`
  // instead of `run-1:1`.
  std::vector<std::string> recorded() {
    return rows("SELECT run_id || ':' || event_seq FROM om_native_imports ORDER BY run_id, event_seq");
  }
  std::vector<std::string> message_texts() {
    return rows("SELECT seq, role, json_extract(content_json, '$.text') FROM messages ORDER BY seq");
  }

  // Must stay declared before `db_`: members are destroyed in reverse order, so the database goes
  // before the directory that holds its file.
  vorlith_testkit::TempDir tree_{"native-import"};
  std::optional<SessionDb> db_;
};

TEST_F(NativeImport, CompletedTurnBecomesOneSessionOneTurnAndItsMessages) {
  exec(native_turn("d-1", "th-1", "tu-1") + native_turn("d-1", "th-1", "tu-2"));
  exec(event("run-1", 3, 1000, payload("d-1", "th-1", "tu-1", "user", "hello")) +
       event("run-1", 4, 1005, payload("d-1", "th-1", "tu-1", "assistant", "hi there", "")) +
       event("run-1", 7, 1010, payload("d-1", "th-1", "tu-2", "user", "more", R"("yes")")));

  // Three events over two turns give three messages; the turns and the session they bring along
  // are not counted.
  EXPECT_EQ(import(), 3u);

  // The ids are functions of workspace, dispatch, thread and turn, so the test can compute them
  // independently of the import and demand exact matches.
  const std::string session = hex(native_session_id("ws", "d-1"));
  const std::string turn1 = hex(native_turn_id("ws", "d-1", "th-1", "tu-1"));
  const std::string turn2 = hex(native_turn_id("ws", "d-1", "th-1", "tu-2"));
  // The session starts at 1000, the time of its earliest event, and has no end time even though
  // its status is `completed`.
  EXPECT_EQ(rows("SELECT lower(hex(id)), workspace_id, tile_id, agent_type, provider, model, status, started_at, "
                 "ended_at, device_id, schema_version FROM sessions"),
            std::vector<std::string>{session + "|ws|NULL|codex|native|native|completed|1000|NULL|native-host|1"});
  // The first event of a turn fixes its position and times.
  EXPECT_EQ(rows("SELECT lower(hex(id)), lower(hex(session_id)), turn_seq, generation_id, started_at, ended_at, "
                 "stop_reason FROM turns ORDER BY turn_seq"),
            (std::vector<std::string>{turn1 + "|" + session + "|3|1|1000|1000|end_turn",
                                      turn2 + "|" + session + "|7|1|1010|1010|end_turn"}));
  // The payload's `truncated` value is carried over as it stands: `false` stays `false`, the
  // string `"yes"` stays a string, and a missing member becomes `null`. The run and seq are added
  // to the content so that a message can be traced back to its journal event.
  EXPECT_EQ(
      rows("SELECT lower(hex(id)), lower(hex(session_id)), lower(hex(turn_id)), seq, role, content_json, "
           "action_payload_ref, created_at FROM messages ORDER BY seq"),
      (std::vector<std::string>{
          hex(native_message_id("ws", "run-1", 3)) + "|" + session + "|" + turn1 +
              R"(|3|user|{"dispatch_id":"d-1","event_seq":3,"run_id":"run-1","source":"native_item_journal",)"
              R"("text":"hello","thread_id":"th-1","truncated":false,"turn_id":"tu-1"}|NULL|1000)",
          hex(native_message_id("ws", "run-1", 4)) + "|" + session + "|" + turn1 +
              R"(|4|assistant|{"dispatch_id":"d-1","event_seq":4,"run_id":"run-1","source":"native_item_journal",)"
              R"("text":"hi there","thread_id":"th-1","truncated":null,"turn_id":"tu-1"}|NULL|1005)",
          hex(native_message_id("ws", "run-1", 7)) + "|" + session + "|" + turn2 +
              R"(|7|user|{"dispatch_id":"d-1","event_seq":7,"run_id":"run-1","source":"native_item_journal",)"
              R"("text":"more","thread_id":"th-1","truncated":"yes","turn_id":"tu-2"}|NULL|1010)"}));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"run-1:3", "run-1:4", "run-1:7"}));
  // The imported text is searchable like any chat message.
  EXPECT_EQ(rows("SELECT role FROM messages_fts WHERE messages_fts MATCH 'there'"),
            std::vector<std::string>{"assistant"});

  // Nothing is left to import, and nothing changes.
  EXPECT_EQ(import(), 0u);
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM sessions), (SELECT count(*) FROM turns), "
                 "(SELECT count(*) FROM messages), (SELECT count(*) FROM om_native_imports)"),
            std::vector<std::string>{"1|2|3|3"});
}

// Events passed over because of their turn's status must not be recorded as imported, or they
// could not be picked up once the turn completes.
TEST_F(NativeImport, OnlyEventsOfTheWorkspacesCompletedTurnsAreTaken) {
  exec(native_turn("d-1", "th-1", "running", "inProgress") + native_turn("d-1", "th-1", "failed", "failed") +
       native_turn("d-1", "th-1", "interrupted", "interrupted") + native_turn("d-o", "th-o", "done"));
  // Each event fails a condition: a turn still in progress, failed, interrupted or absent, a
  // different kind, or another workspace. `run-o` reuses seq 1, so an event is identified by run
  // and seq together.
  exec(event("run-1", 1, 100, payload("d-1", "th-1", "running", "user", "later")) +
       event("run-1", 2, 101, payload("d-1", "th-1", "failed", "user", "failed turn")) +
       event("run-1", 3, 102, payload("d-1", "th-1", "interrupted", "user", "interrupted turn")) +
       event("run-1", 4, 103, payload("d-1", "th-1", "unknown", "user", "no such turn")) +
       event("run-1", 5, 104, payload("d-1", "th-1", "running", "user", "other kind"), "machine_turn_started") +
       event("run-o", 1, 105, payload("d-o", "th-o", "done", "user", "other workspace")));

  EXPECT_EQ(import(), 0u);
  EXPECT_EQ(recorded(), std::vector<std::string>{});

  // Once the turn completes, its event is taken by the next call.
  exec("UPDATE machine_native_turns SET status = 'completed' WHERE turn_id = 'running';");
  // Two events name the turn `running`, but the one with seq 5 is of another kind, so completing
  // the turn releases one message and not two.
  EXPECT_EQ(import(), 1u);
  EXPECT_EQ(message_texts(), std::vector<std::string>{"1|user|later"});
  // The event left alone by the imports for `ws` is still available to its own workspace.
  EXPECT_EQ(import("other"), 1u);
  EXPECT_EQ(rows("SELECT workspace_id FROM sessions ORDER BY workspace_id"),
            (std::vector<std::string>{"other", "ws"}));
}

TEST_F(NativeImport, EventsUpToTheClearingTimeAreNeverImported) {
  exec(native_turn("d-1", "th-1", "tu-1"));
  exec(event("run-1", 1, 500, payload("d-1", "th-1", "tu-1", "user", "before")) +
       event("run-1", 2, 600, payload("d-1", "th-1", "tu-1", "user", "at the clearing")) +
       event("run-1", 3, 601, payload("d-1", "th-1", "tu-1", "assistant", "after")));
  // The limit is inclusive: with 600 stored, the events at 500 and 600 stay out and the one at 601
  // is imported.
  exec("INSERT INTO om_reflection_state(workspace_id, deleted_before) VALUES('ws', 600);");

  EXPECT_EQ(import(), 1u);
  EXPECT_EQ(message_texts(), std::vector<std::string>{"3|assistant|after"});
  // Events held back by the clearing time leave no record, unlike unusable events, which are
  // recorded when skipped.
  EXPECT_EQ(recorded(), std::vector<std::string>{"run-1:3"});
}

TEST_F(NativeImport, LargeJournalImportsInOrderedBatchesWithTheSameIdsEverywhere) {
  // 250 events over two native turns, occurring out of seq order so that
  // the batches follow occurred_at, not seq.
  std::string sql = native_turn("d-1", "th-1", "tu-1") + native_turn("d-1", "th-1", "tu-2");
  // Time runs against seq: seq 250 occurs at 9750 and seq 1 at 9999, so the highest seq is the
  // oldest event and is imported first.
  for (int seq = 1; seq <= 250; ++seq)
    sql += event("run-1", seq, 10'000 - seq,
                 payload("d-1", "th-1", seq <= 125 ? "tu-1" : "tu-2", seq % 2 ? "user" : "assistant",
                         "message " + std::to_string(seq)));
  exec(sql);

  // One call takes at most 100 events. The first covers seq 250 down to 151, the second 150 to 51
  // and the third the last 50.
  EXPECT_EQ(import(), 100u);
  EXPECT_EQ(rows("SELECT min(seq), max(seq) FROM messages"), std::vector<std::string>{"151|250"});
  EXPECT_EQ(import(), 100u);
  EXPECT_EQ(import(), 50u);
  EXPECT_EQ(import(), 0u);
  // Each turn took the seq of its first imported event.
  EXPECT_EQ(rows("SELECT turn_seq FROM turns ORDER BY turn_seq"), (std::vector<std::string>{"125", "250"}));

  // The kind prefix and the sort on the whole text give a fixed order whatever order the rows were
  // stored in, so the results of two databases can be compared as plain lists.
  const std::string ids =
      "SELECT 'session ' || lower(hex(id)) || ' ' || started_at FROM sessions "
      "UNION ALL SELECT 'turn ' || lower(hex(id)) || ' ' || turn_seq FROM turns "
      "UNION ALL SELECT 'message ' || lower(hex(id)) || ' ' || seq || ' ' || content_json FROM messages ORDER BY 1";
  auto first = rows(ids);
  EXPECT_EQ(first.size(), 1u + 2u + 250u);

  // The same journal in another database yields the very same rows.
  auto fresh = open_seeded(tree_.path() / "b" / "sessions.db");
  ASSERT_TRUE(fresh);
  exec(*fresh, sql);
  std::uint64_t total = 0;
  // Three calls bring in 100, 100 and 50 messages; the fourth finds nothing and adds 0.
  for (int call = 0; call < 4; ++call) total += import(*fresh);
  EXPECT_EQ(total, 250u);
  EXPECT_EQ(rows(*fresh, ids), first);
}

// Events that can never import are skipped and recorded, so they neither
// fail the batch nor come back to crowd later events out of it.
TEST_F(NativeImport, UnusableEventIsSkippedAndRecordedWhileTheRestImports) {
  struct Case {
    const char* name;
    std::string payload;
  };
  // The payload `{` names no dispatch or turn at all, yet its event must still be recorded against
  // the run. The others each spoil one thing the import needs: valid JSON and UTF-8, a role of
  // exactly `user` or `assistant`, and a string `text` inside an object `details`.
  const std::vector<Case> cases = {
      {"not JSON", R"({"dispatch_id":"d-1","thread_id":"th-1","turn_id":"tu-1","details":{"role":"user")"},
      {"truncated text", "{"},
      {"a string that is not UTF-8", payload("d-1", "th-1", "tu-1", "user", "bad \xff byte")},
      {"role outside user and assistant", payload("d-1", "th-1", "tu-1", "system", "rules")},
      {"role of another case", payload("d-1", "th-1", "tu-1", "User", "shouted")},
      {"no text", R"({"dispatch_id":"d-1","thread_id":"th-1","turn_id":"tu-1","details":{"role":"user"}})"},
      {"text not a string",
       R"({"dispatch_id":"d-1","thread_id":"th-1","turn_id":"tu-1","details":{"role":"user","text":5}})"},
      {"details not an object", R"({"dispatch_id":"d-1","thread_id":"th-1","turn_id":"tu-1","details":"hi"})"},
  };
  exec(native_turn("d-1", "th-1", "tu-1"));
  // Each unusable event sits between two good ones, all in one batch.
  std::string sql;
  std::vector<std::string> expected_texts;
  std::vector<std::string> expected_recorded;
  std::int64_t seq = 0;
  // Advances `seq` before using it, and the time rises with it, so events are imported in the
  // order they are added here.
  auto next = [&](const std::string& json) {
    ++seq;
    sql += event("run-1", seq, 100 + seq, json);
  };
  for (const auto& c : cases) {
    // The argument is built before `next` raises `seq`, hence the `+ 1`. On the first pass `seq`
    // is 0, the text is `good 1`, and the line below then sees `seq` as 1 and expects `1|user|good
    // 1`.
    next(payload("d-1", "th-1", "tu-1", "user", "good " + std::to_string(seq + 1)));
    expected_texts.push_back(std::to_string(seq) + "|user|good " + std::to_string(seq));
    next(c.payload);
  }
  next(payload("d-1", "th-1", "tu-1", "assistant", "last"));
  expected_texts.push_back(std::to_string(seq) + "|assistant|last");
  // Good and unusable events alike are expected in the record, so the list covers every seq: eight
  // cases make 17 events, the good ones at the odd numbers.
  for (std::int64_t s = 1; s <= seq; ++s) expected_recorded.push_back("run-1:" + std::to_string(s));
  exec(sql);

  // One good event per case plus the closing one: 9 messages from 17 events.
  EXPECT_EQ(import(), cases.size() + 1);
  EXPECT_EQ(message_texts(), expected_texts);
  EXPECT_EQ(recorded(), expected_recorded);
  EXPECT_EQ(import(), 0u);
  EXPECT_EQ(recorded().size(), expected_recorded.size());
}

TEST_F(NativeImport, UnusableEventsDoNotHoldBackLaterOnes) {
  // A full batch of unusable events ahead of a good one: the first call
  // takes them all, the next reaches the good event.
  exec(native_turn("d-1", "th-1", "tu-1"));
  std::string sql;
  // Odd seqs are malformed JSON and even ones are well formed with the role `tool`, so both sorts
  // of unusable event fill the batch of 100.
  for (int seq = 1; seq <= 100; ++seq)
    sql += event("run-1", seq, seq, seq % 2 ? "{broken" : payload("d-1", "th-1", "tu-1", "tool", "output"));
  sql += event("run-1", 101, 101, payload("d-1", "th-1", "tu-1", "user", "finally"));
  exec(sql);

  // A result of 0 does not mean that the journal is exhausted: this call used up 100 events, and
  // the next one still finds a message.
  EXPECT_EQ(import(), 0u);
  EXPECT_EQ(recorded().size(), 100u);
  EXPECT_EQ(import(), 1u);
  EXPECT_EQ(message_texts(), std::vector<std::string>{"101|user|finally"});
}

TEST_F(NativeImport, FailedStepRollsBackTheWholeBatch) {
  exec(native_turn("d-1", "th-1", "tu-1"));
  exec(event("run-1", 1, 1, payload("d-1", "th-1", "tu-1", "user", "one")) + event("run-1", 2, 2, "{broken") +
       event("run-1", 3, 3, payload("d-1", "th-1", "tu-1", "assistant", "three")));
  // Refuses the record of the third event, so the failure comes when the two earlier events of the
  // batch have already been handled.
  exec("CREATE TRIGGER refuse_third BEFORE INSERT ON om_native_imports WHEN NEW.event_seq = 3 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  // Called directly because the `import` helper treats any error as a test failure.
  auto failed = import_native_memory(*db_, "ws");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "sqlite: refused");
  // The session, turn and message of the first event are gone, and so is the record of the
  // unusable second one: skipping an event is undone along with the rest of the batch.
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM sessions), (SELECT count(*) FROM turns), "
                 "(SELECT count(*) FROM messages), (SELECT count(*) FROM om_native_imports)"),
            std::vector<std::string>{"0|0|0|0"});

  exec("DROP TRIGGER refuse_third;");
  // With the trigger gone, the same call takes all three events again: two become messages and the
  // broken one is only recorded.
  EXPECT_EQ(import(), 2u);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"run-1:1", "run-1:2", "run-1:3"}));
}

}  // namespace
