// The workspace event log as messages and routing decisions write it, and
// the routing decisions themselves.
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread.hpp"
#include "session_db_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/messages.hpp"
#include "vorlith_persistence/session_db/routing_events.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// Two workspaces share one database, with sessions 1 and 2 in w and session 3 in v. The tests can
// thus tell numbering per workspace from numbering per session or over the whole file.
class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    auto locked = db->lock_connection();
    ASSERT_TRUE(execute_batch(
        locked.db(),
        "INSERT INTO workspaces VALUES ('w', 'w', NULL, NULL, '/w', 1, 1), ('v', 'v', NULL, NULL, '/v', 1, 1);"
        "INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id) VALUES"
        " (x'00000000000000000000000000000001', 'w', 'chat', 'p', 'm', 'active', 1, 'd'),"
        " (x'00000000000000000000000000000002', 'w', 'chat', 'p', 'm', 'active', 1, 'd'),"
        " (x'00000000000000000000000000000003', 'v', 'chat', 'p', 'm', 'active', 1, 'd');"));
  }

  // Holds the connection lock for this one query and gives it back on return.
  std::vector<std::string> rows(const std::string& sql) const {
    auto locked = db->lock_connection();
    return sqlite_rows(locked.db(), sql);
  }

  // The time depends on the session, so an occurred_at of 1002 identifies a message of session 2.
  static NewMessage message(std::uint8_t session, std::string content) {
    NewMessage m;
    m.session_id = id_of(session);
    m.role = "user";
    m.content_json = std::move(content);
    m.created_at = 1000 + session;
    return m;
  }

  // Sets only the required fields and a fixed time. The session, connection, reason and payload
  // stay unset, to be stored as NULL.
  static NewRoutingEvent routing(std::string workspace) {
    NewRoutingEvent e;
    e.workspace_id = std::move(workspace);
    e.from_tile_id = "a";
    e.to_tile_id = "b";
    e.trigger_kind = "on-complete";
    e.decision_kind = "forwarded";
    e.source_router_kind = "ai-router";
    e.created_at = 2000;
    return e;
  }

  // Every stored envelope's checksum must be the SHA-256 of its payload bytes.
  void expect_checksums_match() const {
    // The first bar is the separator even if the payload has bars of its own, because a hex
    // checksum contains none.
    for (const auto& row : rows("SELECT checksum || '|' || payload_json FROM event_envelopes")) {
      auto bar = row.find('|');
      EXPECT_EQ(row.substr(0, bar), vorlith_core::sha256_hex(row.substr(bar + 1))) << row;
    }
  }

  TempTree tree;
  std::optional<SessionDb> db;
};

TEST_F(EventLog, EnvelopesAreNumberedPerWorkspaceAcrossKinds) {
  // Appended in the order w, w, v, w, v, with messages and decisions mixed. Each workspace must
  // count for itself, w to 3 and v to 2, and both kinds must draw on the same count.
  ASSERT_TRUE(append_message(*db, message(1, R"({"text":"one"})"), std::nullopt));
  ASSERT_TRUE(append_routing_event(*db, routing("w")));
  ASSERT_TRUE(append_routing_event(*db, routing("v")));
  ASSERT_TRUE(append_message(*db, message(2, R"({"text":"two"})"), std::nullopt));
  ASSERT_TRUE(append_message(*db, message(3, R"({"text":"three"})"), std::nullopt));

  // The device comparison yields 1 when the envelope carries this database's device id, and 16 is
  // the length of the id in bytes. Descending order puts w before v.
  EXPECT_EQ(rows("SELECT workspace_id, workspace_seq, kind, occurred_at, schema_version, synced_at,"
                 " device_id = '" + db->device_id() + "', length(id) FROM event_envelopes"
                 " ORDER BY workspace_id DESC, workspace_seq"),
            (std::vector<std::string>{
                "w|1|message_appended|1001|1|NULL|1|16", "w|2|routing_decision|2000|1|NULL|1|16",
                "w|3|message_appended|1002|1|NULL|1|16", "v|1|routing_decision|2000|1|NULL|1|16",
                "v|2|message_appended|1003|1|NULL|1|16"}));
  expect_checksums_match();
  // Computed independently of the code under test.
  EXPECT_EQ(rows("SELECT checksum FROM event_envelopes WHERE workspace_id = 'w' AND workspace_seq = 2"),
            std::vector<std::string>{"07eab8b66a174fca55a8cc0792bd6309412066a4a905b30537f5612f939be55c"});
}

TEST_F(EventLog, RoutingPayloadIsCompactSortedAndLeavesOutConnectionSessionAndTime) {
  // Unset fields are written as null and not left out, so the set of keys, in alphabetical order,
  // is the same for every decision.
  NewRoutingEvent bare = routing("w");
  EXPECT_EQ(routing_decision_payload(bare),
            "{\"decision_kind\":\"forwarded\",\"decision_reason\":null,\"from_tile_id\":\"a\",\"payload\":null,"
            "\"source_router_kind\":\"ai-router\",\"to_tile_id\":\"b\",\"trigger_kind\":\"on-complete\"}");

  NewRoutingEvent full = routing("w");
  // The session and connection are set here, yet the expected payload has neither.
  full.session_id = id_of(1);
  full.connection_id = "conn-1";
  full.decision_reason = std::string("say \"no\"\\\x01\x1f\x7f \xc3\xa9\n", 16);
  // JSON in this field is carried as a string with its quotes escaped, not nested as an object.
  full.payload_json = R"({"round":1})";
  const std::string expected =
      "{\"decision_kind\":\"forwarded\",\"decision_reason\":\"say \\\"no\\\"\\\\\\u0001\\u001f\x7f \xc3\xa9\\n\","
      "\"from_tile_id\":\"a\",\"payload\":\"{\\\"round\\\":1}\",\"source_router_kind\":\"ai-router\","
      "\"to_tile_id\":\"b\",\"trigger_kind\":\"on-complete\"}";
  EXPECT_EQ(routing_decision_payload(full), expected);
  ASSERT_TRUE(append_routing_event(*db, full));
  // The stored text must equal the payload byte for byte, because the checksum is taken over
  // exactly these bytes.
  EXPECT_EQ(rows("SELECT payload_json FROM event_envelopes"), std::vector<std::string>{expected});
  expect_checksums_match();
}

TEST_F(EventLog, RoutingEventRowHoldsEveryFieldAsGiven) {
  NewRoutingEvent full = routing("w");
  full.session_id = id_of(1);
  full.connection_id = "conn-1";
  full.decision_reason = "busy";
  // Need not be JSON: the row keeps the text as it came.
  full.payload_json = "not json either";
  ASSERT_TRUE(append_routing_event(*db, full));

  NewRoutingEvent bare = routing("v");
  // Without a time the append uses the current one, which must lie between the two clock readings
  // around the call.
  bare.created_at.reset();
  const std::int64_t before = unix_time_ms();
  ASSERT_TRUE(append_routing_event(*db, bare));
  const std::int64_t after = unix_time_ms();

  EXPECT_EQ(rows("SELECT length(id), lower(hex(session_id)), workspace_id, from_tile_id, to_tile_id, connection_id,"
                 " trigger_kind, decision_kind, decision_reason, source_router_kind, payload_json, created_at"
                 " FROM routing_events WHERE workspace_id = 'w'"),
            std::vector<std::string>{"16|00000000000000000000000000000001|w|a|b|conn-1|on-complete|forwarded|busy|"
                                     "ai-router|not json either|2000"});
  EXPECT_EQ(rows("SELECT session_id, connection_id, decision_reason, payload_json FROM routing_events"
                 " WHERE workspace_id = 'v'"),
            std::vector<std::string>{"NULL|NULL|NULL|NULL"});
  // The part after the bar is 1 when the row and its envelope have the same time. Two separate
  // clock readings could differ by a millisecond.
  auto stamp = rows("SELECT created_at || '|' || (created_at = (SELECT occurred_at FROM event_envelopes"
                    " WHERE workspace_id = 'v')) FROM routing_events WHERE workspace_id = 'v'");
  ASSERT_EQ(stamp.size(), 1u);
  // stoll stops at the bar, so this reads only the time.
  const std::int64_t created = std::stoll(stamp[0]);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_TRUE(stamp[0].ends_with("|1")) << stamp[0];
}

TEST_F(EventLog, FailedRoutingAppendLeavesNothingAndNoGap) {
  // No such workspace exists, so a foreign key refuses the append.
  auto unknown = append_routing_event(*db, routing("nowhere"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), SessionDbError::Kind::Sqlite);
  EXPECT_EQ(unknown.error().display(), "sqlite: FOREIGN KEY constraint failed");

  // The routing row is refused after its envelope was written: the envelope
  // must go with it.
  {
    auto locked = db->lock_connection();
    // A temporary trigger exists only on the connection that made it, hence the use of db's own.
    // RAISE(ABORT) undoes just the failing insert and leaves the transaction open, so the append
    // itself has to roll back the envelope.
    ASSERT_TRUE(execute_batch(locked.db(), "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.routing_events"
                                           " BEGIN SELECT RAISE(ABORT, 'routing refused'); END;"));
  }
  auto refused = append_routing_event(*db, routing("w"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "sqlite: routing refused");
  EXPECT_EQ(rows("SELECT count(*) FROM event_envelopes"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT count(*) FROM routing_events"), std::vector<std::string>{"0"});
  {
    auto locked = db->lock_connection();
    // Autocommit is on again only when no transaction was left open.
    EXPECT_TRUE(sqlite3_get_autocommit(locked.db()));
    ASSERT_TRUE(execute_batch(locked.db(), "DROP TRIGGER temp.refuse"));
  }

  ASSERT_TRUE(append_routing_event(*db, routing("w")));
  // The number is 1: the two failed appends used none up.
  EXPECT_EQ(rows("SELECT workspace_seq FROM event_envelopes"), std::vector<std::string>{"1"});
}

// Another connection to the file (a bounded worker, the execution service)
// may hold the write lock when an append starts. The append must wait for
// it like any other write rather than fail: the busy handler below stands
// in for the wait and lets the other writer commit on its first call.
TEST_F(EventLog, AppendsWaitForAWriterOnAnotherConnection) {
  struct Operation {
    const char* name;
    std::function<DbResult<void>()> run;
  };
  // append_message returns a value on success, which its lambda drops so that both operations fit
  // one signature.
  const std::vector<Operation> operations = {
      {"append_message",
       [&]() -> DbResult<void> {
         auto r = append_message(*db, message(1, "{}"), std::nullopt);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"append_routing_event", [&] { return append_routing_event(*db, routing("w")); }},
  };

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db->path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  struct Waiter {
    sqlite3* other;
    int calls = 0;
  } waiter{other};
  // SQLite calls this on the thread of the blocked append. Returning 1 makes it try the lock
  // again, and 0 makes it give up as busy. The lambda captures nothing, so that it converts to a C
  // function pointer; its state comes through `context`.
  auto on_busy = [](void* context, int) -> int {
    auto* w = static_cast<Waiter*>(context);
    ++w->calls;
    return sqlite3_exec(w->other, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 1 : 0;
  };

  for (const auto& op : operations) {
    waiter.calls = 0;
    // BEGIN IMMEDIATE takes the write lock at once. The insert and the delete cancel out, so the
    // other writer has real work to commit but leaves the table as it was.
    ASSERT_EQ(sqlite3_exec(other,
                           "BEGIN IMMEDIATE; INSERT INTO workspaces VALUES ('x', 'x', NULL, NULL, '/x', 1, 1);"
                           " DELETE FROM workspaces WHERE id = 'x';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
      auto locked = db->lock_connection();
      sqlite3_busy_handler(locked.db(), on_busy, &waiter);
    }
    auto outcome = op.run();
    {
      auto locked = db->lock_connection();
      // A connection has one busy handler, and setting the timeout replaces on_busy. This also
      // ends the use of `waiter`, which lives only in this test.
      sqlite3_busy_timeout(locked.db(), kBusyTimeoutMs);
    }
    EXPECT_TRUE(outcome) << op.name << ": " << outcome.error().display();
    // Zero would mean that the append never met the lock, and more than one that it was still
    // blocked after the commit.
    EXPECT_EQ(waiter.calls, 1) << op.name;
    EXPECT_TRUE(sqlite3_get_autocommit(other)) << op.name;
    // If the handler never committed, the lock must still be given up, or the next operation would
    // meet this leftover transaction.
    if (!sqlite3_get_autocommit(other)) sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(other);
  // Both appends were stored, in the order in which they ran.
  EXPECT_EQ(rows("SELECT group_concat(kind) FROM (SELECT kind FROM event_envelopes ORDER BY workspace_seq)"),
            std::vector<std::string>{"message_appended,routing_decision"});
}

// Appends from many threads share one numbering without a gap or a repeat.
TEST_F(EventLog, ConcurrentAppendsNumberDensely) {
  constexpr int kThreads = 8;
  constexpr int kEach = 30;
  std::atomic<int> failures{0};
  std::vector<vorlith_platform::ThreadHandle> threads;
  for (int t = 0; t < kThreads; ++t) {
    auto spawned = vorlith_platform::spawn_named_thread("append-" + std::to_string(t), [&, t] {
      for (int i = 0; i < kEach; ++i) {
        // About a third of the appends are decisions and the rest are messages. Even threads write
        // to session 1 and odd ones to session 2, so four threads compete for each session's
        // numbers and all eight for those of workspace w.
        bool ok =
            (i + t) % 3 == 0
                ? append_routing_event(*db, routing("w")).has_value()
                : append_message(*db, message(static_cast<std::uint8_t>(1 + t % 2), "{}"), std::nullopt).has_value();
        // Only counted here; the check follows once all the threads have been joined.
        if (!ok) ++failures;
      }
    });
    ASSERT_TRUE(spawned);
    threads.push_back(std::move(*spawned));
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  const std::string total = std::to_string(kThreads * kEach);
  // 8 * 30 = 240 envelopes with 240 different numbers from 1 to 240, so each number occurs exactly
  // once.
  EXPECT_EQ(rows("SELECT count(*), count(DISTINCT workspace_seq), min(workspace_seq), max(workspace_seq)"
                 " FROM event_envelopes WHERE workspace_id = 'w'"),
            std::vector<std::string>{total + "|" + total + "|1|" + total});
  for (const char* session : {"01", "02"}) {
    // Messages also have a number within their session. The count equals both the highest number
    // and the count of different ones, so none is repeated. The two digits from the loop complete
    // the 16-byte session id.
    auto dense = rows(std::string("SELECT count(*) = max(seq) AND count(*) = count(DISTINCT seq) FROM messages"
                                  " WHERE session_id = x'000000000000000000000000000000") + session + "'");
    EXPECT_EQ(dense, std::vector<std::string>{"1"}) << session;
  }
  // Messages and decisions together also come to 240, so each envelope is matched by a row of its
  // own.
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM messages) + (SELECT count(*) FROM routing_events)"),
            std::vector<std::string>{total});
  expect_checksums_match();
}

}  // namespace
