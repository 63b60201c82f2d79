/*
 * Checks fork_session against a database in a temporary tree, from exact copies down to refusals,
 * rollback and lock waiting. Before each test the fixture opens the database and inserts one
 * parent session with history and one empty session through plain SQL, so ids, sequence numbers
 * and times are known. Tests fork through the library call and read the result back with SQL,
 * using queries that leave out row ids so that copies and originals can be compared as text. The
 * fixture's SQL helpers hold the connection lock only until they return. Tests that expect a
 * refusal or an aborted copy compare row counts from before and after.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread.hpp"
#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// Text form of the 16-byte ids that the SQL below inserts as blobs. It must stay in lower case,
// because the queries compare it with lower(hex(...)).
constexpr const char* kParent = "000000000000000000000000000000a0";
// A session that exists but has no turns or messages, so that "nothing to fork from" can be told
// apart from "unknown parent".
constexpr const char* kEmpty = "000000000000000000000000000000e0";

// A parent with three turns and five messages: seq 1-2 in turn 1, seq 3 in
// turn 2, seq 4 without a turn, seq 5 in turn 3; tool calls on seq 2, 3 and 5.
// Turn ids end in 1-3, message ids in 11-15, tool call ids in 21-24.
constexpr const char* kParentRows = R"sql(
INSERT INTO workspaces VALUES ('w', 'w', NULL, NULL, '/w', 1, 1);
INSERT INTO sessions (id, workspace_id, tile_id, persona_id, agent_type, provider, model, thinking_level, status,
  started_at, ended_at, device_id) VALUES
  (x'000000000000000000000000000000a0', 'w', 'parent-tile', x'beef', 'chat', 'prov', 'model', 'high', 'completed',
   10, 99, 'other-device'),
  (x'000000000000000000000000000000e0', 'w', NULL, NULL, 'chat', 'prov', 'model', NULL, 'active', 10, NULL, 'd');
INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, ended_at, stop_reason, tokens_in, tokens_out,
  tokens_cache_read, tokens_cache_write, cost_usd, runtime_run_id, delegation_recovery) VALUES
  (x'00000000000000000000000000000001', x'000000000000000000000000000000a0', 1, 7, 100, 110, 'end', 1, 2, 3, 4, 0.5,
   'run-1', 'headless'),
  (x'00000000000000000000000000000002', x'000000000000000000000000000000a0', 2, 8, 200, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, 'legacy'),
  (x'00000000000000000000000000000003', x'000000000000000000000000000000a0', 3, 9, 300, 310, 'end', 5, 6, 7, 8, 1.25,
   NULL, 'mixed');
INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, action_payload_ref, created_at,
  client_message_id) VALUES
  (x'00000000000000000000000000000011', x'000000000000000000000000000000a0', x'00000000000000000000000000000001', 1,
   'user', '{"text":"first question"}', NULL, 101, 'client-1'),
  (x'00000000000000000000000000000012', x'000000000000000000000000000000a0', x'00000000000000000000000000000001', 2,
   'assistant', '{"text":"first answer"}', 'ref-2', 102, NULL),
  (x'00000000000000000000000000000013', x'000000000000000000000000000000a0', x'00000000000000000000000000000002', 3,
   'assistant', '"plain"', NULL, 201, NULL),
  (x'00000000000000000000000000000014', x'000000000000000000000000000000a0', NULL, 4, 'system', '[1,2]', NULL, 250,
   NULL),
  (x'00000000000000000000000000000015', x'000000000000000000000000000000a0', x'00000000000000000000000000000003', 5,
   'assistant', '{"text":"last"}', NULL, 301, NULL);
INSERT INTO tool_calls (id, message_id, tool_call_id, tool_name, args_json, status, error_kind, result_artifact_ref,
  result_inline, latency_ms, started_at, ended_at) VALUES
  (x'00000000000000000000000000000021', x'00000000000000000000000000000012', 'call-a', 'read', '{"p":1}', 'ok', NULL,
   NULL, 'contents', 12, 103, 104),
  (x'00000000000000000000000000000022', x'00000000000000000000000000000012', 'call-b', 'write', '{}', 'error',
   'denied', 'art', NULL, NULL, 105, NULL),
  (x'00000000000000000000000000000023', x'00000000000000000000000000000013', 'call-c', 'grep', '{"q":"x"}', 'ok',
   NULL, NULL, 'hits', 3, 202, 203),
  (x'00000000000000000000000000000024', x'00000000000000000000000000000015', 'call-d', 'run', '{}', 'ok', NULL, NULL,
   'done', 1, 302, 303);
)sql";

// GoogleTest builds a new fixture object for each test, so rows changed or forked by one test are
// not seen by the next.
class SessionFork : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the bodies may dereference db
  // without checking it.
  void SetUp() override {
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    exec(kParentRows);
  }
  // The assertion returns from this helper only: after a failed batch the calling test is marked
  // failed but runs on.
  void exec(const std::string& sql) {
    auto locked = db->lock_connection();
    auto ok = execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display();
  }
  // Each row comes back as one string, with columns joined by "|" and SQL NULL written as NULL,
  // for example "4|NULL". The expected values in the tests rely on this form.
  std::vector<std::string> rows(const std::string& sql) {
    auto locked = db->lock_connection();
    return sqlite_rows(locked.db(), sql);
  }
  // A refused fork is recorded as a failure and gives an empty string. No session id matches that,
  // so later queries find no rows instead of reading a missing value.
  std::string fork(std::int64_t seq, std::optional<std::string_view> tile = std::nullopt,
                   std::string_view parent = kParent) {
    auto child = fork_session(*db, parent, seq, tile);
    EXPECT_TRUE(child) << child.error().display();
    return child ? *child : std::string();
  }
  // The copied history of a session, with turns named by their turn_seq
  // so copies and originals compare.
  std::vector<std::string> turns_of(const std::string& session) {
    // Left out are the columns in which a copy must differ or may differ from its original: id,
    // session_id, runtime_run_id and delegation_recovery. Times, token counts and cost are
    // included and so have to be copied unchanged.
    return rows("SELECT turn_seq, generation_id, started_at, ended_at, stop_reason, tokens_in, tokens_out, "
                "tokens_cache_read, tokens_cache_write, cost_usd FROM turns WHERE lower(hex(session_id)) = '" +
                session + "' ORDER BY turn_seq");
  }
  // The LEFT JOIN keeps messages that have no turn; an inner join would drop parent message 4,
  // which reads "4|NULL|system|[1,2]|NULL|250" here.
  std::vector<std::string> messages_of(const std::string& session) {
    return rows("SELECT m.seq, t.turn_seq, m.role, m.content_json, m.action_payload_ref, m.created_at "
                "FROM messages m LEFT JOIN turns t ON t.id = m.turn_id WHERE lower(hex(m.session_id)) = '" +
                session + "' ORDER BY m.seq");
  }
  // A tool call is tied to its message by the message's seq, since the message's row id differs
  // between parent and child.
  std::vector<std::string> tool_calls_of(const std::string& session) {
    return rows("SELECT m.seq, c.tool_call_id, c.tool_name, c.args_json, c.status, c.error_kind, "
                "c.result_artifact_ref, c.result_inline, c.latency_ms, c.started_at, c.ended_at FROM tool_calls c "
                "JOIN messages m ON m.id = c.message_id WHERE lower(hex(m.session_id)) = '" + session +
                "' ORDER BY c.tool_call_id");
  }
  // Gives a single row with six numbers, the first four being 2|3|5|4 after SetUp. The two
  // full-text tables are counted as well, so index entries left behind by a failed fork would
  // show.
  std::vector<std::string> counts() {
    return rows("SELECT (SELECT count(*) FROM sessions), (SELECT count(*) FROM turns), "
                "(SELECT count(*) FROM messages), (SELECT count(*) FROM tool_calls), "
                "(SELECT count(*) FROM messages_fts), (SELECT count(*) FROM tool_calls_fts)");
  }

  // Declared before db, so that db is destroyed first, while the folder holding its file still
  // exists.
  TempTree tree;
  std::optional<SessionDb> db;
};

TEST_F(SessionFork, AtTheLastMessageCopiesTheWholeHistory) {
  // The whole row is kept as text, so a change to any column of the parent session would show in
  // the comparison after the fork.
  const auto parent_before = rows("SELECT * FROM sessions WHERE lower(hex(id)) = '" + std::string(kParent) + "'");
  const std::string child = fork(5, "child-tile");
  ASSERT_EQ(child.size(), 32u);
  // Parsing the id and printing it again must give the same text, which shows that the returned id
  // is already in lower case, as the queries below need.
  EXPECT_EQ(child, vorlith_core::hex_lower(*parse_session_id_hex(child)));

  EXPECT_EQ(turns_of(child), turns_of(kParent));
  EXPECT_EQ(messages_of(child), messages_of(kParent));
  EXPECT_EQ(tool_calls_of(child), tool_calls_of(kParent));
  // Two empty lists would also be equal; the count proves that there was something to compare.
  EXPECT_EQ(tool_calls_of(child).size(), 4u);
  // Copies are new rows that never claim the parent's runtime run, recovery
  // mode or idempotency keys; the parent is untouched.
  EXPECT_EQ(rows("SELECT count(*) FROM turns WHERE lower(hex(session_id)) = '" + child +
                 "' AND runtime_run_id IS NULL AND delegation_recovery = 'legacy'"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(rows("SELECT count(*) FROM messages WHERE lower(hex(session_id)) = '" + child +
                 "' AND client_message_id IS NULL AND id NOT IN (SELECT id FROM messages WHERE session_id = x'" +
                 kParent + "')"),
            std::vector<std::string>{"5"});
  EXPECT_EQ(rows("SELECT * FROM sessions WHERE lower(hex(id)) = '" + std::string(kParent) + "'"), parent_before);
  // The full-text index sees the copies, found in the child's session.
  EXPECT_EQ(rows("SELECT count(*) FROM messages_fts WHERE session_id = '" + child + "'"),
            std::vector<std::string>{"5"});

  auto record = get_session(*db, child);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->workspace_id, "w");
  EXPECT_EQ(record->tile_id, "child-tile");
  EXPECT_EQ(record->parent_session_id, kParent);
  EXPECT_EQ(record->parent_seq, 5);
  // The persona is stored as the blob x'beef' and comes back as hex text.
  EXPECT_EQ(record->persona_id, "beef");
  EXPECT_EQ(record->agent_type, "chat");
  EXPECT_EQ(record->provider, "prov");
  EXPECT_EQ(record->model, "model");
  EXPECT_EQ(record->thinking_level, "high");
  // The parent is completed and ended at 99. The child is a new running session, so neither value
  // may be carried over.
  EXPECT_EQ(record->status, "active");
  EXPECT_EQ(record->ended_at, std::nullopt);
  // The parent started at 10. A value this large can only be a fresh clock reading in milliseconds
  // since 1970, not the parent's time.
  EXPECT_GT(record->started_at, 1'600'000'000'000);
  // The comparison is done in SQL, where true reads as 1. The parent carries 'other-device', so a
  // match shows that the child took the device of the database that made the fork.
  EXPECT_EQ(rows("SELECT device_id = '" + db->device_id() + "', schema_version FROM sessions WHERE lower(hex(id)) = '" +
                 child + "'"),
            std::vector<std::string>{"1|1"});
}

// The expected lists are written in the row form that rows() returns, so they can be compared
// without conversion.
struct PointCase {
  const char* name;
  std::int64_t seq;
  std::vector<std::string> turn_seqs;   // copied turns
  std::vector<std::string> messages;    // "seq|turn_seq of its copied turn, or NULL"
  std::vector<std::string> tool_calls;  // tool_call_id of each copy
};

// Messages are copied up to and including the fork's seq. Turns are copied up to the turn of the
// message at that seq, and all of them when there is no such message or it has no turn.
TEST_F(SessionFork, ForkPointDecidesWhatIsCopied) {
  const PointCase cases[] = {
      // Message 3's turn is turn 2: later turns stay behind.
      {"inside a turn", 3, {"1", "2"}, {"1|1", "2|1", "3|2"}, {"call-a", "call-b", "call-c"}},
      {"first message", 1, {"1"}, {"1|1"}, {}},
      // Message 4 has no turn, so every turn is copied.
      {"message without a turn", 4, {"1", "2", "3"}, {"1|1", "2|1", "3|2", "4|NULL"}, {"call-a", "call-b", "call-c"}},
      // No message has seq 0: no messages, every turn.
      {"before the first message", 0, {"1", "2", "3"}, {}, {}},
  };
  // All cases fork the same parent in one database, so children pile up and each query has to be
  // limited to the child just made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string child = fork(c.seq);
    EXPECT_EQ(rows("SELECT turn_seq FROM turns WHERE lower(hex(session_id)) = '" + child + "' ORDER BY turn_seq"),
              c.turn_seqs);
    EXPECT_EQ(rows("SELECT m.seq, t.turn_seq FROM messages m LEFT JOIN turns t ON t.id = m.turn_id "
                   "WHERE lower(hex(m.session_id)) = '" + child + "' ORDER BY m.seq"),
              c.messages);
    EXPECT_EQ(rows("SELECT c.tool_call_id FROM tool_calls c JOIN messages m ON m.id = c.message_id "
                   "WHERE lower(hex(m.session_id)) = '" + child + "' ORDER BY c.tool_call_id"),
              c.tool_calls);
    // Copied messages point at the child's turns, never at the parent's.
    EXPECT_EQ(rows("SELECT count(*) FROM messages m JOIN turns t ON t.id = m.turn_id "
                   "WHERE lower(hex(m.session_id)) = '" + child + "' AND t.session_id <> m.session_id"),
              std::vector<std::string>{"0"});
    // The parent sits on 'parent-tile'. Without a tile argument the child gets none; the parent's
    // is not inherited.
    EXPECT_EQ(get_session(*db, child)->tile_id, std::nullopt);
  }
}

TEST_F(SessionFork, AGapInSequenceNumbersCopiesBelowItAndEveryTurn) {
  // Moves the last message from seq 5 to 7. A fork at 6 is then still within the parent's range,
  // yet no message has that number.
  exec("UPDATE messages SET seq = 7 WHERE id = x'00000000000000000000000000000015'");
  const std::string child = fork(6);
  EXPECT_EQ(rows("SELECT group_concat(seq) FROM (SELECT seq FROM messages WHERE lower(hex(session_id)) = '" + child +
                 "' ORDER BY seq)"),
            std::vector<std::string>{"1,2,3,4"});
  // Turn 3 is copied although its only message, now at 7, stays behind: without a message at seq 6
  // there is no turn to stop at.
  EXPECT_EQ(turns_of(child).size(), 3u);
}

TEST_F(SessionFork, AForkCanBeForkedAndResumedButIsNoTileRoot) {
  const std::string child = fork(3, "t");
  // Copies keep their seq, so 2 means the same message in the child as in the parent. The child
  // holds only messages 1 to 3, and its copies serve as the source here.
  const std::string grandchild = fork(2, std::nullopt, child);
  EXPECT_EQ(get_session(*db, grandchild)->parent_session_id, child);
  EXPECT_EQ(messages_of(grandchild), (std::vector<std::string>{"1|1|user|{\"text\":\"first question\"}|NULL|101",
                                                               "2|1|assistant|{\"text\":\"first answer\"}|ref-2|102"}));

  // Names the tile and workspace of the child made above, so the two calls below differ only in
  // whether they pass the child's id.
  const SessionSpec wanted{"w", "t", "chat", "prov", "model", std::nullopt};
  auto resumed = ensure_session(*db, wanted, child, std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(vorlith_core::hex_lower(*resumed), child);
  // Without an id the same request must yield another session. The child sits on tile "t" too, but
  // a fork is not picked up as that tile's root.
  auto root = ensure_session(*db, wanted, std::nullopt, std::nullopt);
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_NE(vorlith_core::hex_lower(*root), child);
}

TEST_F(SessionFork, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::string parent;
    std::int64_t seq;
    const char* display;
  };
  // The sign of seq is checked before the id, hence the second case. An unknown id is quoted just
  // as the caller wrote it, with its capital F. For the empty session seq 0 passes the sign check,
  // and the missing messages are what is reported. Seq 6 is one past the parent's last message.
  const Case cases[] = {
      {"negative seq", kParent, -1, "schema: parent_seq must be >= 0"},
      {"negative seq before the id", "nonsense", -1, "schema: parent_seq must be >= 0"},
      {"short id", "abc", 1, "schema: session id must be 32 hex chars, got 3 chars"},
      {"bad hex", "z00000000000000000000000000000a0", 1, "schema: invalid hex char: z"},
      {"unknown parent", "00000000000000000000000000000FFF", 1,
       "integrity: parent session 00000000000000000000000000000FFF not found"},
      {"no messages", kEmpty, 0, "integrity: parent session has no messages to fork from"},
      {"past the end", kParent, 6, "integrity: parent_seq 6 exceeds parent's max seq 5"},
  };
  const auto before = counts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = fork_session(*db, c.parent, c.seq, "tile");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.display);
    // Compared after each case, so a refusal that wrote something is reported under its own name.
    EXPECT_EQ(counts(), before);
  }
}

// A failure after the child row and some copies exist takes them all back.
TEST_F(SessionFork, AFailedCopyLeavesNoPartialChild) {
  // The trigger lets the other tool calls through and aborts at 'call-c', which belongs to message
  // 3. A TEMP trigger exists only on the connection that created it, so this relies on the fork
  // writing through the same connection as exec.
  exec("CREATE TEMP TRIGGER refuse_copy BEFORE INSERT ON tool_calls WHEN new.tool_call_id = 'call-c' "
       "BEGIN SELECT RAISE(ABORT, 'copy refused'); END;");
  const auto before = counts();
  auto result = fork_session(*db, kParent, 5, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "sqlite: copy refused");
  EXPECT_EQ(counts(), before);
  {
    // SQLite reports 1 when no transaction is open. The block releases the connection lock before
    // exec below takes it again.
    auto locked = db->lock_connection();
    EXPECT_EQ(sqlite3_get_autocommit(locked.db()), 1);
  }
  exec("DROP TRIGGER refuse_copy");
  // With the trigger gone the same connection must be able to fork, so the failure left nothing
  // behind that blocks later work.
  EXPECT_EQ(fork(5).size(), 32u);
}

// The fork reads the parent before it writes the child: begun as a reader,
// its first write would be refused at once while another connection
// writes, instead of waiting its turn like every other writer.
TEST_F(SessionFork, WaitsForAnotherConnectionsWriteInsteadOfFailing) {
  // A second connection to the same file, so that SQLite's own file locking is at work and not
  // just the lock inside one SessionDb.
  auto other = SessionDb::open(tree.data_root() / "sessions.db");
  ASSERT_TRUE(other) << other.error().display();
  auto writer = other->lock_connection();
  // BEGIN IMMEDIATE takes the write lock at once, and the transaction stays open until the COMMIT
  // below.
  ASSERT_TRUE(execute_batch(writer.db(), "BEGIN IMMEDIATE; INSERT INTO workspaces VALUES "
                                         "('v', 'v', NULL, NULL, '/v', 1, 1);"));

  std::atomic<bool> finished{false};
  // Not atomic: the thread writes it before it sets finished, and the test reads it only after
  // join, which orders the two accesses.
  std::optional<DbResult<std::string>> forked;
  auto thread = vorlith_platform::spawn_named_thread("fork", [&] {
    forked = fork_session(*db, kParent, 5, std::nullopt);
    finished = true;
  });
  ASSERT_TRUE(thread);
  // A window for the fork to reach its write while the other connection
  // still holds the lock; a fork that fails there ends within it.
  const auto window = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!finished && std::chrono::steady_clock::now() < window) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Releases the write lock. A fork that waited can go on from here, while one that gave up has
  // already stored its error, which the checks below report.
  ASSERT_TRUE(execute_batch(writer.db(), "COMMIT;"));
  thread->join();

  ASSERT_TRUE(forked.has_value());
  // Two layers are unwrapped: the optional says that the thread stored a result, and the DbResult
  // inside says whether the fork worked.
  ASSERT_TRUE(*forked) << forked->error().display();
  EXPECT_EQ(messages_of(**forked), messages_of(kParent));
}

}  // namespace
