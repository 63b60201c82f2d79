// vorlith-tests: one thread
#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_db_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/messages.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// Each test runs on a new fixture object, so numbering starts at 1 every time. Both seeded
// sessions belong to workspace w, which is what lets a test tell numbering per session from
// numbering per workspace. Turn 0xaa belongs to session 1.
class AppendMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    // The database is opened here, not in a constructor, so a failed open can stop the test: a
    // fatal failure in SetUp keeps gtest from running the body, and the bodies can therefore
    // dereference db unchecked.
    db.emplace(std::move(*opened));
    auto locked = db->lock_connection();
    ASSERT_TRUE(execute_batch(
        locked.db(),
        "INSERT INTO workspaces VALUES ('w', 'w', NULL, NULL, '/w', 1, 1);"
        "INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id) VALUES"
        " (x'00000000000000000000000000000001', 'w', 'chat', 'p', 'm', 'active', 1, 'd'),"
        " (x'00000000000000000000000000000002', 'w', 'chat', 'p', 'm', 'active', 1, 'd');"
        "INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at)"
        " VALUES (x'000000000000000000000000000000aa', x'00000000000000000000000000000001', 1, 1, 1);"));
  }
  // The fixed created_at of 1234 is what the envelope checks expect back as occurred_at. Without a
  // turn argument the message belongs to no turn.
  NewMessage message(std::uint8_t session, std::string content, std::optional<RowId> turn = std::nullopt) const {
    NewMessage m;
    m.session_id = id_of(session);
    m.turn_id = turn;
    m.role = "user";
    m.content_json = std::move(content);
    m.created_at = 1234;
    return m;
  }
  // Members are destroyed in reverse order, so db goes before the tree that holds its file. Keep
  // this order.
  TempTree tree;
  std::optional<SessionDb> db;
};

TEST_F(AppendMessage, SeqPerSessionAndEnvelopesNumberedPerWorkspace) {
  auto first = append_message(*db, message(1, R"({"text":"a"})"), std::nullopt);
  auto second = append_message(*db, message(1, R"({"text":"b"})"), std::nullopt);
  auto other = append_message(*db, message(2, R"({"text":"c"})"), std::nullopt);
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(first->seq, 1);
  EXPECT_EQ(second->seq, 2);
  EXPECT_EQ(other->seq, 1);
  EXPECT_TRUE(first->inserted);
  EXPECT_NE(first->id, second->id);
  // The device id differs between databases, so SQL compares it and yields 1 instead of the value.
  // Session 2's message has seq 1 but workspace_seq 3, because envelopes count across both
  // sessions.
  EXPECT_EQ(rows(*db, "SELECT workspace_seq, kind, device_id = '" + db->device_id() +
                          "', occurred_at, schema_version, synced_at FROM event_envelopes ORDER BY workspace_seq"),
            (std::vector<std::string>{"1|message_appended|1|1234|1|NULL", "2|message_appended|1|1234|1|NULL",
                                      "3|message_appended|1|1234|1|NULL"}));
  // Only session 1 has a second message, so seq = 2 selects a single row without naming the
  // session.
  EXPECT_EQ(rows(*db, "SELECT lower(hex(id)) FROM messages WHERE seq = 2"),
            std::vector<std::string>{vorlith_core::hex_lower(second->id)});
}

TEST_F(AppendMessage, PayloadIsCompactSortedAndChecksummed) {
  // The content holds a backslash followed by t, not a real tab, and the two raw UTF-8 bytes of é.
  // Inside the payload the content is itself a JSON string, so its quotes gain a backslash and its
  // backslash doubles, while the é bytes stay as they are.
  auto plain = message(1, "{\"text\":\"tab\\there \xc3\xa9\"}");
  ASSERT_TRUE(append_message(*db, plain, std::nullopt));
  const std::string expected =
      "{\"client_message_id\":null,\"content_json\":\"{\\\"text\\\":\\\"tab\\\\there \xc3\xa9\\\"}\","
      "\"created_at\":1234,\"role\":\"user\",\"session_id\":\"00000000000000000000000000000001\",\"turn_id\":null}";
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM event_envelopes"), std::vector<std::string>{expected});
  EXPECT_EQ(message_appended_payload(plain, std::nullopt, 1234), expected);
  // The checksum covers the exact payload bytes, so a change in key order, spacing or escaping
  // changes it too.
  EXPECT_EQ(rows(*db, "SELECT checksum FROM event_envelopes"),
            std::vector<std::string>{vorlith_core::sha256_hex(expected)});

  // Here both nullable fields are set. The newline in the client id must come out escaped, and the
  // time argument 5 wins over the message's own created_at of 1234.
  auto with_turn = message(1, "{}", id_of(0xaa));
  EXPECT_EQ(message_appended_payload(with_turn, "c\n1", 5),
            "{\"client_message_id\":\"c\\n1\",\"content_json\":\"{}\",\"created_at\":5,\"role\":\"user\","
            "\"session_id\":\"00000000000000000000000000000001\",\"turn_id\":\"000000000000000000000000000000aa\"}");
}

TEST_F(AppendMessage, ClientMessageIdMakesTheAppendIdempotent) {
  auto m = message(1, R"({"text":"once"})", id_of(0xaa));
  // This call performs the append as well as the check. The repeat returns the stored id and seq
  // with inserted false, and adds no second envelope.
  auto first = validate_client_message_id(*db, m, "client-1");
  auto again = validate_client_message_id(*db, m, "client-1");
  ASSERT_TRUE(first && again);
  EXPECT_TRUE(first->inserted);
  EXPECT_FALSE(again->inserted);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->seq, first->seq);
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM messages"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM event_envelopes"), std::vector<std::string>{"1"});

  // Different content, role or turn under the same id: refused, nothing written.
  auto content = message(1, R"({"text":"twice"})", id_of(0xaa));
  // Each variant differs from the stored message in one field: the content, the role, or the turn,
  // which the last one leaves unset.
  auto role = m;
  role.role = "assistant";
  auto turn = message(1, R"({"text":"once"})");
  for (const NewMessage& changed : {content, role, turn}) {
    auto refused = validate_client_message_id(*db, changed, "client-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "integrity: client_message_id client-1 was reused with different message content");
  }
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM messages"), std::vector<std::string>{"1"});

  // The same id in another session is another message.
  auto elsewhere = validate_client_message_id(*db, message(2, R"({"text":"once"})"), "client-1");
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->inserted);
  EXPECT_EQ(elsewhere->seq, 1);
}

TEST_F(AppendMessage, ClientMessageIdBounds) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // The limit is inclusive: 128 bytes pass and 129 do not. Three spaces are within the length yet
  // refused like the empty id, so an id needs something other than blanks.
  const std::vector<Case> cases = {
      {std::string(128, 'k'), true}, {std::string(129, 'k'), false}, {"   ", false}, {"", false}, {"  lead", true}};
  for (const auto& c : cases) {
    auto outcome = validate_client_message_id(*db, message(1, "{}"), c.id);
    EXPECT_EQ(outcome.has_value(), c.accepted) << "[" << c.id << "]";
    if (!c.accepted) {
      EXPECT_EQ(outcome.error().display(), "schema: client_message_id must be 1..=128 bytes");
    }
  }
  // The pattern matches ids that start with a space. It finds the accepted one with both leading
  // spaces intact, so ids are stored untrimmed, and it would also reveal the blank id had it been
  // written.
  EXPECT_EQ(rows(*db, "SELECT client_message_id FROM messages WHERE client_message_id LIKE ' %'"),
            std::vector<std::string>{"  lead"});
}

TEST_F(AppendMessage, FailuresWriteNothing) {
  // SetUp creates no session 9, so looking it up finds no row, and that surfaces as an Sqlite
  // error rather than a schema or integrity one.
  auto unknown = append_message(*db, message(9, "{}"), std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), SessionDbError::Kind::Sqlite);
  EXPECT_EQ(unknown.error().display(), "sqlite: Query returned no rows");

  // The text index rejects the content inside the transaction, envelope included.
  auto malformed = append_message(*db, message(1, "{not json"), std::nullopt);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().display(), "sqlite: malformed JSON");
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM messages"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM event_envelopes"), std::vector<std::string>{"0"});

  // Both counters still give 1, so the failed appends used up no number in the session or in the
  // workspace.
  auto next = append_message(*db, message(1, "{}"), std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 1);
  EXPECT_EQ(rows(*db, "SELECT workspace_seq FROM event_envelopes"), std::vector<std::string>{"1"});
}

// Another writer stores the same client message id after this append found
// none but before it writes: the unique index refuses the second row, and
// the append answers with the message that won (or the reuse refusal). The
// trace hook lets the other connection write at exactly that moment, when
// the append looks up the session's workspace.
TEST_F(AppendMessage, AClientMessageIdStoredMeanwhileDecidesTheOutcome) {
  struct Case {
    std::string content;
    std::string error;  // empty: the winner is returned
  };
  const std::vector<Case> cases = {
      {R"({"text":"same"})", ""},
      {R"({"text":"other"})", "integrity: client_message_id race was reused with different message content"},
  };
  sqlite3* other = nullptr;
  // Without the create flag, a wrong path fails here instead of producing an empty database.
  ASSERT_EQ(sqlite3_open_v2(db->path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The trace callback receives this struct through its context pointer, so it must outlive the
  // registration.
  struct Hook {
    sqlite3* other;
    int writes = 0;
  } hook{other};
  // A lambda without captures converts to the plain function pointer SQLite takes, so its state
  // has to travel through context. For statement traces the third argument is the prepared
  // statement.
  auto on_statement = [](unsigned, void* context, void* statement, void*) -> int {
    auto* h = static_cast<Hook*>(context);
    std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    // The moment is recognised by the start of the SQL text. If the append's lookup is reworded,
    // the hook never fires and the check on hook.writes fails.
    if (!sql.starts_with("SELECT workspace_id FROM sessions")) return 0;
    ++h->writes;
    // This insert can only succeed while the append does not yet hold the write lock. It takes id
    // 0xff and seq 1, and writes no envelope.
    sqlite3_exec(h->other,
                 "INSERT INTO messages (id, session_id, turn_id, seq, role, content_json,"
                 " created_at, client_message_id) VALUES (x'000000000000000000000000000000ff',"
                 " x'00000000000000000000000000000001', NULL, 1, 'user', '{\"text\":\"same\"}', 1, 'race')",
                 nullptr, nullptr, nullptr);
    return 0;
  };
  for (const auto& c : cases) {
    // Otherwise the second case would find the row left by the first on its initial lookup and
    // never reach the race.
    ASSERT_EQ(sqlite3_exec(other, "DELETE FROM messages", nullptr, nullptr, nullptr), SQLITE_OK);
    hook.writes = 0;
    {
      // The inner block gives the connection back before the append needs it.
      auto locked = db->lock_connection();
      sqlite3_trace_v2(locked.db(), SQLITE_TRACE_STMT, on_statement, &hook);
    }
    auto outcome = validate_client_message_id(*db, message(1, c.content), "race");
    {
      auto locked = db->lock_connection();
      // An empty mask and a null callback remove the hook, so the queries below run untraced.
      sqlite3_trace_v2(locked.db(), 0, nullptr, nullptr);
    }
    // Exactly one write proves that the race took place; without it the case could pass or fail
    // for another reason.
    EXPECT_EQ(hook.writes, 1) << c.content;
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().display();
      // The answer carries the other writer's id, not one made for this append.
      EXPECT_EQ(outcome->id, id_of(0xff));
      EXPECT_EQ(outcome->seq, 1);
      EXPECT_FALSE(outcome->inserted);
    } else {
      ASSERT_FALSE(outcome) << c.content;
      EXPECT_EQ(outcome.error().display(), c.error);
    }
    EXPECT_EQ(rows(*db, "SELECT lower(hex(id)) FROM messages"),
              std::vector<std::string>{"000000000000000000000000000000ff"});
    // The hook stores only a message, so an envelope here could only come from the append that
    // lost.
    EXPECT_EQ(rows(*db, "SELECT count(*) FROM event_envelopes"), std::vector<std::string>{"0"});
  }
  sqlite3_close_v2(other);
}

}  // namespace
