// vorlith-tests: one thread
#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/feedback.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// Stores feedback in a real session database and reads the rows back with plain SQL. Each test
// starts from a newly opened database under its own temporary tree, so row counts begin at zero.
// The small builders make feedback that a test then alters or hands to insert_feedback, which
// takes the database itself. The reflection inserts instead take a connection the test has already
// locked, and there the test decides where the transaction begins and ends. Reads take the lock
// themselves, so a test closes its own locked block before reading.
class Feedback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    // A fatal failure in SetUp keeps the test body from running, so the bodies can dereference db
    // without checking it.
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
  }
  // Gives one string per row, with the columns joined by "|" and SQL NULL written as NULL. The
  // lock lasts until the function returns.
  std::vector<std::string> rows(const std::string& sql) const {
    auto locked = db->lock_connection();
    return sqlite_rows(locked.db(), sql);
  }
  // RowId{0xaa} sets the first byte and leaves the other fifteen zero, so the stored target reads
  // as "aa" followed by thirty zeros in hex. A missing score stays missing and isn't turned into
  // 0.
  static NewFeedback rated(std::string kind, std::optional<std::int64_t> score) {
    NewFeedback f;
    f.target_kind = std::move(kind);
    f.target_id = RowId{0xaa};
    f.score = score;
    return f;
  }
  // Leaves target, session and score unset, so such a row is stored with NULL in those columns
  // unless the test fills them in.
  static NewFeedback metric(std::optional<std::string> payload) {
    NewFeedback f;
    f.target_kind = "auto_metric";
    f.metric_payload_json = std::move(payload);
    return f;
  }
  // Declared before db, and so destroyed after it: the database is closed before the tree that
  // holds its file goes away.
  TempTree tree;
  std::optional<SessionDb> db;
};

TEST_F(Feedback, RefusalsNameTheFirstBrokenRule) {
  struct Case {
    NewFeedback feedback;
    std::string text;
  };
  // Also carries a score of 5, yet the expected message is about the empty kind. This pins the
  // order of the checks, with the kind looked at before the score.
  NewFeedback empty_with_everything = metric("{}");
  empty_with_everything.target_kind = "";
  empty_with_everything.score = 5;
  // Kinds are matched exactly: a capital letter, a hyphen or a leading space makes them unknown,
  // and the message repeats the kind as given, hence the two spaces before auto_metric. The
  // payload must be one complete JSON text, so "1 2" and "{} x" fail on what follows a valid
  // start, and an empty or blank string fails too.
  const std::vector<Case> cases = {
      {empty_with_everything, "feedback target_kind must not be empty"},
      {rated("Compaction", 1), "unknown feedback target_kind: Compaction"},
      {rated("memory-recall", 1), "unknown feedback target_kind: memory-recall"},
      {rated(" auto_metric", 1), "unknown feedback target_kind:  auto_metric"},
      {rated("memory_recall", std::nullopt), "memory_recall feedback must carry a score"},
      {rated("compaction", std::nullopt), "compaction feedback must carry a score"},
      {rated("reflection_insight", std::nullopt), "reflection_insight feedback must carry a score"},
      {rated("memory_recall", 2), "feedback score must be -1 / 0 / 1"},
      {rated("compaction", -2), "feedback score must be -1 / 0 / 1"},
      {rated("reflection_insight", INT64_MIN), "feedback score must be -1 / 0 / 1"},
      {metric(std::nullopt), "auto_metric feedback must carry metric_payload_json"},
      {metric(R"({"kind":"tokens","value":1)"), "auto_metric metric_payload_json must be valid JSON"},
      {metric(""), "auto_metric metric_payload_json must be valid JSON"},
      {metric("  "), "auto_metric metric_payload_json must be valid JSON"},
      {metric("1 2"), "auto_metric metric_payload_json must be valid JSON"},
      {metric("{} x"), "auto_metric metric_payload_json must be valid JSON"},
      {metric("[1,]"), "auto_metric metric_payload_json must be valid JSON"},
      {metric("'single'"), "auto_metric metric_payload_json must be valid JSON"},
  };
  for (const auto& c : cases) {
    auto outcome = insert_feedback(*db, c.feedback);
    ASSERT_FALSE(outcome) << c.text;
    EXPECT_EQ(outcome.error().kind(), SessionDbError::Kind::Schema) << c.text;
    // The display text puts "schema: " before the message, so the table holds the bare rule only.
    EXPECT_EQ(outcome.error().display(), "schema: " + c.text);
  }
  // Refused feedback must leave nothing behind, so the table is still empty after the whole loop.
  EXPECT_EQ(rows("SELECT count(*) FROM feedback_events"), std::vector<std::string>{"0"});
}

TEST_F(Feedback, AcceptedRowsAreStoredAsGiven) {
  struct Case {
    NewFeedback feedback;
    std::string stored;  // target_kind, target_id, session_id, score, comment, metric_payload_json
  };
  NewFeedback commented = rated("compaction", -1);
  commented.session_id = RowId{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  commented.comment = "too short";
  // This text would be refused for an auto_metric, but is stored as it stands for a compaction.
  commented.metric_payload_json = "not json: only auto metrics are checked";
  // The leading space and the trailing newline must survive: the payload is parsed to check it,
  // but the original text is stored. The score of 7 is kept as well, since the -1 to 1 range isn't
  // applied to auto metrics.
  NewFeedback scored_metric = metric(" {\"kind\":\"tokens\",\"value\":1.5}\n");
  scored_metric.score = 7;
  const std::string aa = "aa000000000000000000000000000000";
  const std::vector<Case> cases = {
      {rated("memory_recall", -1), "memory_recall|" + aa + "|NULL|-1|NULL|NULL"},
      {rated("memory_recall", 0), "memory_recall|" + aa + "|NULL|0|NULL|NULL"},
      {rated("reflection_insight", 1), "reflection_insight|" + aa + "|NULL|1|NULL|NULL"},
      {commented, "compaction|" + aa + "|00000000000000000000000000000007|-1|too short|"
                  "not json: only auto metrics are checked"},
      {metric("42"), "auto_metric|NULL|NULL|NULL|NULL|42"},
      {metric("\"text\""), "auto_metric|NULL|NULL|NULL|NULL|\"text\""},
      {scored_metric, "auto_metric|NULL|NULL|7|NULL| {\"kind\":\"tokens\",\"value\":1.5}\n"},
  };
  for (const auto& c : cases) {
    // The clock is read on both sides of the insert, so created_at must fall between the two
    // readings. Both ends are inclusive, because all three can land in the same millisecond.
    const std::int64_t before = unix_time_ms();
    auto id = insert_feedback(*db, c.feedback);
    const std::int64_t after = unix_time_ms();
    ASSERT_TRUE(id) << c.stored << ": " << id.error().display();
    const std::string where = " FROM feedback_events WHERE id = x'" + vorlith_core::hex_lower(*id) + "'";
    // SQLite's hex() turns NULL into an empty string, so iif keeps a missing id apart from an
    // empty one.
    EXPECT_EQ(rows("SELECT target_kind, iif(target_id IS NULL, NULL, lower(hex(target_id))),"
                   " iif(session_id IS NULL, NULL, lower(hex(session_id))), score, comment,"
                   " metric_payload_json" + where),
              std::vector<std::string>{c.stored});
    EXPECT_EQ(rows("SELECT device_id" + where), std::vector<std::string>{db->device_id()});
    auto created = rows("SELECT created_at" + where);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_GE(std::stoll(created[0]), before);
    EXPECT_LE(std::stoll(created[0]), after);
  }
}

// Two identical ratings give two rows with different ids. The target isn't a unique key, and the
// second insert neither replaces the first nor is refused.
TEST_F(Feedback, RepeatedFeedbackOnOneTargetIsKept) {
  auto first = insert_feedback(*db, rated("memory_recall", 1));
  auto second = insert_feedback(*db, rated("memory_recall", 1));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(rows("SELECT count(*) FROM feedback_events WHERE target_id = x'aa000000000000000000000000000000'"),
            std::vector<std::string>{"2"});
}

// The two unchecked inserts run inside the caller's transaction, on the
// connection whose lock the caller holds.
TEST_F(Feedback, ReflectionInsightRowsGoWithTheCallersTransaction) {
  const RowId session{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  {
    // Held for the whole block, since the inserts work on this connection and don't go through db.
    // The block ends before rows() asks for the lock again.
    auto locked = db->lock_connection();
    auto outcome = run_in_transaction(locked.db(), TransactionKind::Immediate, [&]() -> DbResult<void> {
      // The length is given explicitly, so the id is these three raw bytes and reads back as
      // 010203. Text ids are stored as their bytes in the same way: "cand" becomes 63616e64.
      if (auto ok =
              insert_candidate_feedback_event(locked.connection(), db->device_id(), std::string_view("\x01\x02\x03", 3),
                                              session, 1, "duplicate_of_approved", 111);
          !ok)
        return ok;
      if (auto ok = insert_candidate_feedback_event(locked.connection(), db->device_id(), "cand", std::nullopt, -1,
                                                    "duplicate_of_rejected", 222);
          !ok)
        return ok;
      // The device is whatever the caller passes, which shows as 0 in the device comparison below.
      // The two-byte session id is stored as it is. The result of this last insert is also the
      // result of the transaction body.
      return insert_feedback_event(locked.connection(), "other-device", std::string_view("\x0f", 1),
                                   std::string_view("\x01\x02", 2), 1, std::nullopt, 333);
    });
    ASSERT_TRUE(outcome) << outcome.error().display();
    // Outside any transaction the insert commits by itself.
    ASSERT_TRUE(insert_feedback_event(locked.connection(), db->device_id(), "t", std::nullopt, -1, "not helpful", 444));
  }
  // The created_at values are distinct, so the order of rows is fixed. The device is compared in
  // SQL because its id belongs to this database and can't be written into the expected text, and
  // length(id) shows that each row got a 16-byte id.
  EXPECT_EQ(rows("SELECT target_kind, iif(target_id IS NULL, NULL, lower(hex(target_id))),"
                 " iif(session_id IS NULL, NULL, lower(hex(session_id))), score, comment,"
                 " metric_payload_json, created_at, device_id = '" + db->device_id() + "', length(id)"
                 " FROM feedback_events ORDER BY created_at"),
            (std::vector<std::string>{
                "reflection_insight|010203|00000000000000000000000000000009|1|duplicate_of_approved|NULL|111|1|16",
                "reflection_insight|63616e64|NULL|-1|duplicate_of_rejected|NULL|222|1|16",
                "reflection_insight|0f|0102|1|NULL|NULL|333|0|16",
                "reflection_insight|74|NULL|-1|not helpful|NULL|444|1|16"}));

  // A failure later in the caller's transaction takes the rows with it.
  {
    auto locked = db->lock_connection();
    auto outcome = run_in_transaction(locked.db(), TransactionKind::Deferred, [&]() -> DbResult<void> {
      if (auto ok =
              insert_feedback_event(locked.connection(), db->device_id(), "gone", std::nullopt, 1, std::nullopt, 555);
          !ok)
        return ok;
      // Fails after the insert above has succeeded. Returning the error from the body is what
      // makes run_in_transaction undo that insert.
      return execute_batch(locked.db(), "INSERT INTO no_such_table VALUES (1)");
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "sqlite: no such table: no_such_table");
    // Autocommit is on again only when no transaction is open, so this shows that the failed one
    // was ended and the connection can be used for the next.
    EXPECT_TRUE(sqlite3_get_autocommit(locked.db()));
  }
  EXPECT_EQ(rows("SELECT count(*) FROM feedback_events WHERE created_at = 555"), std::vector<std::string>{"0"});
}

}  // namespace
