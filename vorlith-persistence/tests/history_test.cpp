// vorlith-tests: one thread
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "vorlith_persistence/session_db/history.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// 16-byte ids as 32 lower-case hex digits, numbered by their last bytes.
std::string hex_id(int n) { return fmt::format("{:032x}", n); }
// Packs n big-endian into the last two bytes, so it names the same id as hex_id(n) for n from 0 to
// 65535: row_id(50) ends in 0x32, as hex_id(50) does. Above that the higher bits are dropped while
// hex_id keeps them, and the two no longer agree.
RowId row_id(int n) {
  RowId id{};
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}
// Builds a single-quoted SQL literal by doubling each quote inside: it's becomes 'it''s'.
// Backslashes need no care, since SQLite gives them no meaning in a literal, so JSON escapes
// arrive unchanged.
std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Sixty-four characters each, and quoted as text in the SQL, unlike session and message ids, which
// are written as x'..' blobs.
const std::string kWorkspaceA(64, 'a');
const std::string kWorkspaceB(64, 'b');

// Rows written with plain SQL, as the writers of the other operations
// would leave them; the triggers fill the text indexes.
class Seed {
 public:
  // Keeps a reference, so the SessionDb must stay in place and alive for as long as this object is
  // used.
  explicit Seed(const SessionDb& db) : db_(db) {}

  // The connection lock is held until the batch has run. The tests therefore do their seeding
  // before they take the connection for reading. A failed ASSERT returns from this function alone;
  // the calling test is marked as failed but goes on.
  void sql(const std::string& text) {
    auto locked = db_.lock_connection();
    auto ok = execute_batch(locked.db(), text);
    ASSERT_TRUE(ok) << ok.error().display() << "\n" << text;
  }
  // No column list, so the values must match the table's columns in number and order. The same
  // holds for the compactions and routing_events inserts below.
  void workspace(const std::string& id) {
    sql(fmt::format("INSERT INTO workspaces VALUES ('{}', 'w', NULL, NULL, '/w', 1, 1)", id));
  }
  // ended_at is pasted in unquoted, so it has to be SQL text such as "NULL" or "400". The model
  // name carries n, which lets a test tell sessions apart: session 2 gets model-2.
  void session(int n, const std::string& workspace, std::int64_t started_at, std::string_view status = "active",
               std::string ended_at = "NULL") {
    sql(fmt::format("INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at,"
                    " ended_at, device_id) VALUES (x'{}', '{}', 'chat', 'prov', 'model-{}', '{}', {}, {}, 'd')",
                    hex_id(n), workspace, n, status, started_at, ended_at));
  }
  // Both ids are plain numbers run through hex_id; a message is tied to the turn later by passing
  // the same id as a blob literal.
  void turn(int n, int session, int turn_seq) {
    sql(fmt::format("INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at)"
                    " VALUES (x'{}', x'{}', {}, 1, 1)",
                    hex_id(n), hex_id(session), turn_seq));
  }
  // Message ids are the session number times 10,000 plus the seq.
  void message(int session, std::string seq, std::string_view role, std::string_view content_json,
               std::int64_t created_at, std::string turn = "NULL") {
    // seq and turn go in as raw SQL: "7.5" is sent as a real number, and turn must be a whole
    // x'..' literal or NULL. The id uses atoi, which stops at the point, so session 1 with seq
    // "7.5" gets id number 10,007, the same as seq "7" would.
    sql(fmt::format("INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, created_at)"
                    " VALUES (x'{}', x'{}', {}, {}, '{}', {}, {})",
                    hex_id(session * 10'000 + std::atoi(seq.c_str())), hex_id(session), turn, seq, role,
                    sql_text(content_json), created_at));
  }
  // Writes one transaction for the whole run of seqs, both ends included. Every field follows from
  // seq: 2 gives role assistant, text m2 and created_at 1002, while odd seqs are user messages.
  // Expected rows in the tests rely on these formulas. Seqs of 10,000 and more would run into the
  // ids of the next session.
  void messages(int session, int from, int to) {
    std::string batch = "BEGIN;";
    for (int seq = from; seq <= to; ++seq)
      batch += fmt::format("INSERT INTO messages (id, session_id, seq, role, content_json, created_at)"
                           " VALUES (x'{}', x'{}', {}, '{}', '{{\"text\":\"m{}\"}}', {});",
                           hex_id(session * 10'000 + seq), hex_id(session), seq, seq % 2 ? "user" : "assistant",
                           seq, 1000 + seq);
    sql(batch + "COMMIT;");
  }
  // Two of the numbers are derived from n, as 100 * n and n itself, so compaction 2 is expected
  // back with 200 and 2. The range from..to is not checked against stored messages.
  void compaction(int n, int session, int from, int to, std::string_view summary, std::int64_t created_at) {
    sql(fmt::format("INSERT INTO compactions VALUES (x'{}', x'{}', {}, {}, {}, {}, {}, 'sum-model', 'sum-prov', {})",
                    hex_id(n), hex_id(session), from, to, sql_text(summary), 100 * n, n, created_at));
  }
  // message is the number behind the message id, so 10'002 is seq 2 of session 1. args is quoted
  // here, but result is raw SQL and must bring its own quotes or be NULL.
  void tool_call(int n, int message, std::string_view tool, std::string_view args, std::string result,
                 std::int64_t started_at) {
    sql(fmt::format("INSERT INTO tool_calls (id, message_id, tool_call_id, tool_name, args_json, status,"
                    " result_inline, started_at) VALUES (x'{}', x'{}', 'call-{}', '{}', {}, 'ok', {}, {})",
                    hex_id(n), hex_id(message), n, tool, sql_text(args), result, started_at));
  }
  // session is raw SQL, either NULL or an x'..' literal. Connection, reason and payload start out
  // NULL; tests that need them set them afterwards with an UPDATE.
  void routing(int n, std::string session, std::string_view from, std::string_view to, std::int64_t created_at) {
    sql(fmt::format("INSERT INTO routing_events VALUES (x'{}', {}, '{}', '{}', '{}', NULL, 'complete', 'forward',"
                    " NULL, 'canvas', NULL, {})",
                    hex_id(n), session, kWorkspaceA, from, to, created_at));
  }

 private:
  // Not owned; in the fixture it refers to the value inside the optional db.
  const SessionDb& db_;
};

// Gives each test its own database file in a temporary tree, with both workspaces present before
// sessions refer to them.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use db and
    // seed without checking them.
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    // Must come after db is filled, because Seed binds to the object held there.
    seed.emplace(*db);
    seed->workspace(kWorkspaceA);
    seed->workspace(kWorkspaceB);
  }

  // Members are destroyed in reverse order: first seed, which refers to db, then db, and the tree
  // last, so the database object is gone before its folder is. The other two are optionals because
  // they can be built only once SetUp has run.
  TempTree tree;
  std::optional<SessionDb> db;
  std::optional<Seed> seed;
};

// Reduces rows to their seqs so order and gaps can be compared at once. A compaction summary
// counts as a row here and shows up with the first seq of its range.
std::vector<std::int64_t> seqs(const std::vector<HistoryMessage>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& row : rows) out.push_back(row.seq);
  return out;
}

// Both ends are included, and from greater than to gives an empty list.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto seq = from; seq <= to; ++seq) out.push_back(seq);
  return out;
}

// ------------------------------------------------------------ history reads

TEST_F(History, RangesAndLimitsWithoutCompactions) {
  seed->session(1, kWorkspaceA, 10);
  seed->messages(1, 1, 10);
  struct Case {
    const char* name;
    std::optional<std::int64_t> start, end;
    std::int64_t limit;
    std::vector<std::int64_t> expected;
  };
  // Bounds apply first and the limit then counts upward: start 4 with limit 3 gives 4, 5, 6.
  // Reversed bounds (6 to 5) and a start past the last message give an empty list, not an error.
  const Case cases[] = {
      {"everything", std::nullopt, std::nullopt, 100, range(1, 10)},
      {"both bounds inclusive", 3, 5, 100, range(3, 5)},
      {"start only", 8, std::nullopt, 100, range(8, 10)},
      {"end only", std::nullopt, 2, 100, range(1, 2)},
      {"limit counts from the start", 4, std::nullopt, 3, range(4, 6)},
      {"empty range", 6, 5, 100, {}},
      {"past the end", 11, std::nullopt, 100, {}},
  };
  for (const auto& c : cases) {
    auto rows = list_messages_in_range(*db, hex_id(1), c.start, c.end, c.limit);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().display();
    EXPECT_EQ(seqs(*rows), c.expected) << c.name;
    for (const auto& row : *rows) EXPECT_FALSE(row.is_compaction_summary) << c.name;
  }
  auto rows = list_messages_in_range(*db, hex_id(1), 2, 2, 10);
  ASSERT_TRUE(rows);
  // One row compared field by field: seq 2 is even, hence assistant, text m2 and time 1000 + 2.
  EXPECT_EQ(*rows, (std::vector<HistoryMessage>{{2, "assistant", R"({"text":"m2"})", 1002, false}}));
}

TEST_F(History, NewestCompactionSummaryReplacesTheMessagesItCovers) {
  seed->session(1, kWorkspaceA, 10);
  seed->messages(1, 1, 10);
  // Covers messages 1 to 6, so only 7 to 10 can still appear as themselves.
  seed->compaction(1, 1, 1, 6, "first six", 5000);
  // The summary row is made from the compaction: its seq is the start of the range, its role is
  // system, its time is the compaction's created_at, and the text gets a fixed prefix.
  const HistoryMessage summary{1, "system", R"({"text":"[Compaction Summary] first six"})", 5000, true};

  struct Case {
    const char* name;
    std::optional<std::int64_t> start, end;
    std::int64_t limit;
    std::vector<std::int64_t> after_summary;
  };
  // The summary is checked separately and is expected in every case, even for 8 to 9, which the
  // compaction does not touch. It is not charged to the limit: start 7 with limit 4 gives four
  // messages plus the summary, five rows in all.
  const Case cases[] = {
      {"whole session", std::nullopt, std::nullopt, 100, range(7, 10)},
      {"range under the compaction", 3, 5, 100, {}},
      {"range above the compaction still gets the summary", 8, 9, 100, range(8, 9)},
      // The limit counts stored messages: all three read lie under the summary.
      {"limit spent under the compaction", std::nullopt, std::nullopt, 3, {}},
      {"one row more than the limit", 7, std::nullopt, 4, range(7, 10)},
  };
  for (const auto& c : cases) {
    auto rows = list_messages_in_range(*db, hex_id(1), c.start, c.end, c.limit);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().display();
    // Stops before front() and begin() + 1, which are undefined on an empty vector.
    ASSERT_FALSE(rows->empty()) << c.name;
    EXPECT_EQ(rows->front(), summary) << c.name;
    std::vector<HistoryMessage> rest(rows->begin() + 1, rows->end());
    EXPECT_EQ(seqs(rest), c.after_summary) << c.name;
    for (const auto& row : rest) EXPECT_FALSE(row.is_compaction_summary) << c.name;
  }
}

TEST_F(History, OnlyTheNewestCompactionCounts) {
  seed->session(1, kWorkspaceA, 10);
  seed->messages(1, 1, 10);
  // The older one covers more; only the newer one, by created_at, is used.
  seed->compaction(1, 1, 1, 8, "older and wider", 5000);
  // Row order and created_at agree here; the tie is tested on its own further down. The leading 3
  // in the expected seqs is this summary, not message 3, and 5 is the first message past its end.
  seed->compaction(2, 1, 3, 4, "newer", 6000);
  auto rows = list_messages_in_range(*db, hex_id(1), std::nullopt, std::nullopt, 100);
  ASSERT_TRUE(rows) << rows.error().display();
  // Messages 1 and 2 lie below the newer summary's range and still go.
  EXPECT_EQ(seqs(*rows), (std::vector<std::int64_t>{3, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(rows->front().content_json, R"({"text":"[Compaction Summary] newer"})");

  auto compactions = list_compactions(*db, hex_id(1));
  ASSERT_TRUE(compactions) << compactions.error().display();
  // Listing the records is separate from choosing one: both compactions come back, oldest first,
  // including the one that the message read passed over.
  EXPECT_EQ(*compactions, (std::vector<CompactionRecord>{
                              {1, 8, "older and wider", 100, 1, "sum-model", "sum-prov", 5000},
                              {3, 4, "newer", 200, 2, "sum-model", "sum-prov", 6000},
                          }));
}

TEST_F(History, CompactionsOfTheSameMillisecondKeepTheirRecordedOrder) {
  seed->session(1, kWorkspaceA, 10);
  seed->messages(1, 1, 10);
  // Ids chosen so that id order contradicts the order of recording.
  seed->compaction(9, 1, 1, 2, "recorded first", 5000);
  // Both have time 5000. Taking the highest id would pick 9, the first one recorded, so the
  // expected result holds only if the order of insertion breaks the tie.
  seed->compaction(3, 1, 1, 5, "recorded second", 5000);
  auto rows = list_recent_messages(*db, hex_id(1));
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(rows->front().content_json, R"({"text":"[Compaction Summary] recorded second"})");
  // The 1 is the summary's seq; the second compaction covers 1 to 5, so messages start again at 6.
  EXPECT_EQ(seqs(*rows), (std::vector<std::int64_t>{1, 6, 7, 8, 9, 10}));
}

TEST_F(History, SummaryTextIsEscapedAsJson) {
  seed->session(1, kWorkspaceA, 10);
  seed->messages(1, 1, 2);
  // Holds a quote, a newline, a backslash and a tab, four characters that JSON strings must
  // escape.
  const std::string summary = "said \"yes\"\nthen a \\ and a tab\t";
  seed->compaction(1, 1, 1, 1, summary, 5000);
  auto rows = list_recent_messages(*db, hex_id(1));
  ASSERT_TRUE(rows) << rows.error().display();
  // Pins the exact bytes, including the short forms \n and \t. The parse below then shows that the
  // text survives the round trip, which a comparison of bytes alone would not prove.
  EXPECT_EQ(rows->front().content_json,
            R"({"text":"[Compaction Summary] said \"yes\"\nthen a \\ and a tab\t"})");
  EXPECT_EQ(nlohmann::json::parse(rows->front().content_json).at("text"), "[Compaction Summary] " + summary);
}

TEST_F(History, RecentMessagesAreTheNewestTwoHundredAscending) {
  seed->session(1, kWorkspaceA, 10);
  seed->session(2, kWorkspaceA, 20);
  // With 250 messages the newest 200 are 51 to 250. A read that took the first 200 would return 1
  // to 200 instead.
  seed->messages(1, 1, 250);
  seed->messages(2, 1, 3);
  auto rows = list_recent_messages(*db, hex_id(1));
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(seqs(*rows), range(51, 250));

  seed->compaction(1, 1, 1, 100, "first hundred", 9000);
  rows = list_recent_messages(*db, hex_id(1));
  ASSERT_TRUE(rows) << rows.error().display();
  // Of the 200 messages read, 51 to 100 fall under the compaction, leaving 101 to 250. That is 150
  // rows, plus the summary makes 151. The place of the hidden rows is not filled up with older
  // ones.
  ASSERT_EQ(rows->size(), 151u);
  EXPECT_TRUE(rows->front().is_compaction_summary);
  EXPECT_EQ(rows->at(1).seq, 101);
  EXPECT_EQ(rows->back().seq, 250);

  // A session with fewer than 200 messages yields what it has, and the rows of session 1 do not
  // leak in.
  auto other = list_recent_messages(*db, hex_id(2));
  ASSERT_TRUE(other);
  EXPECT_EQ(seqs(*other), range(1, 3));
}

TEST_F(History, CountMessages) {
  seed->session(1, kWorkspaceA, 10);
  seed->session(2, kWorkspaceA, 20);
  seed->messages(1, 1, 7);
  seed->compaction(1, 1, 1, 6, "s", 5000);  // compactions change no count
  EXPECT_EQ(count_messages(*db, hex_id(1)), 7);
  EXPECT_EQ(count_messages(*db, hex_id(2)), 0);
  // An unknown but well-formed id counts as zero messages; only a malformed id is refused, as the
  // last test of this file shows.
  EXPECT_EQ(count_messages(*db, hex_id(3)), 0);  // no such session
  // Upper-case digits name the same session.
  seed->session(0xab, kWorkspaceA, 30);
  // The rows are stored under hex_id(0xab), whose digits are lower case, so the count of 2 shows
  // that the id is compared as bytes, not as text.
  seed->messages(0xab, 1, 2);
  EXPECT_EQ(count_messages(*db, "000000000000000000000000000000AB"), 2);
}

TEST_F(History, FirstUserMessageOfATurn) {
  seed->session(1, kWorkspaceA, 10);
  seed->turn(50, 1, 1);
  seed->turn(51, 1, 2);
  seed->turn(52, 1, 3);
  const std::string turn50 = "x'" + hex_id(50) + "'";
  const std::string turn52 = "x'" + hex_id(52) + "'";
  // The three messages of turn 50 are written in the order 3, 5, 4. Seq 3 is an assistant's, and 5
  // is stored before 4, so the answer 4 needs both the role filter and an ordering by seq.
  seed->message(1, "3", "assistant", R"({"text":"answer"})", 1, turn50);
  seed->message(1, "5", "user", R"({"text":"later"})", 1, turn50);
  seed->message(1, "4", "user", R"({"text":"question"})", 1, turn50);
  seed->message(1, "6", "assistant", R"({"text":"only an answer"})", 1, "x'" + hex_id(51) + "'");
  // A seq that is not an integer is read as absent, not as a failure.
  seed->message(1, "7.5", "user", R"({"text":"odd seq"})", 1, turn52);

  auto locked = db->lock_connection();
  EXPECT_EQ(first_user_message(locked.connection(), row_id(50)),
            (FirstUserMessage{4, "user", R"({"text":"question"})"}));
  // Just the seq is lost: role and content of the same row are still returned. The range read of a
  // whole session treats such a value as an error instead.
  EXPECT_EQ(first_user_message(locked.connection(), row_id(52)),
            (FirstUserMessage{std::nullopt, "user", R"({"text":"odd seq"})"}));
  // Turn 51 exists but has no user message, and turn 99 does not exist. Callers get the same error
  // for both and cannot tell them apart by it.
  for (int turn : {51, 99}) {
    auto none = first_user_message(locked.connection(), row_id(turn));
    ASSERT_FALSE(none) << turn;
    EXPECT_EQ(none.error().kind(), SessionDbError::Kind::Sqlite);
    EXPECT_EQ(none.error().display(), "sqlite: Query returned no rows");
  }
}

TEST_F(History, RecentSessionsNewestFirstWithFirstQuestionAndLastAnswer) {
  // Start times 100, 300 and 200 put the sessions in the order 2, 3, 1, which differs from both id
  // order and order of insertion.
  seed->session(1, kWorkspaceA, 100);
  seed->session(2, kWorkspaceB, 300, "completed", "400");
  seed->session(3, kWorkspaceA, 200);
  seed->message(1, "1", "system", R"({"text":"setup"})", 1);
  seed->message(1, "2", "user", R"({"text":"first q"})", 1);
  seed->message(1, "3", "assistant", R"({"text":"a1"})", 1);
  seed->message(1, "4", "user", R"({"text":"second q"})", 1);
  // Content that is a bare JSON string rather than an object; it has to come back as stored,
  // quotes included.
  seed->message(1, "5", "assistant", R"("plain string answer")", 1);
  seed->message(3, "1", "system", R"({"text":"only system"})", 1);

  auto locked = db->lock_connection();
  auto all = list_recent_sessions(locked.connection(), 10);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 3u);
  // Session 2 has no messages at all and session 3 just a system one; both are still listed, with
  // the two message fields absent.
  EXPECT_EQ(all->at(0),
            (RecentSession{hex_id(2), kWorkspaceB, "chat", "prov", "model-2", "completed", 300, 400, std::nullopt,
                           std::nullopt}));
  EXPECT_EQ(all->at(1).session_id, hex_id(3));
  EXPECT_EQ(all->at(1).first_user_message_json, std::nullopt);
  EXPECT_EQ(all->at(1).last_assistant_message_json, std::nullopt);
  // The first question is seq 2, past the system message, and the last answer is seq 5, not the
  // earlier seq 3.
  EXPECT_EQ(all->at(2),
            (RecentSession{hex_id(1), kWorkspaceA, "chat", "prov", "model-1", "active", 100, std::nullopt,
                           R"({"text":"first q"})", R"("plain string answer")"}));

  auto two = list_recent_sessions(locked.connection(), 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->at(1).session_id, hex_id(3));
}

// ------------------------------------------------------------------ search

class Search : public History {
 protected:
  void SetUp() override {
    // Has to run first, since seed is empty until the base fixture has opened the database.
    History::SetUp();
    seed->session(1, kWorkspaceA, 10);
    seed->session(2, kWorkspaceB, 20);
    // The word kelvaron occurs once here, four times in the next message and once in session 2.
    // The ranking, filter and limit tests are all built on these counts.
    seed->message(1, "1", "user", R"({"text":"how do I configure the kelvaron relay?"})", 111);
    seed->message(1, "2", "assistant",
                  R"({"text":"kelvaron kelvaron kelvaron: set the kelvaron relay port first"})", 112);
    seed->message(2, "1", "user", R"({"text":"unrelated question about kelvaron timing"})", 211);
    // Without a text member the whole JSON text is indexed.
    seed->message(2, "2", "assistant", R"(["list", "form", "zephyrine"])", 212);
    // The adjacent raw literals join into one line of JSON, long enough that a snippet has to be
    // cut on both sides.
    seed->message(2, "3", "user",
                  R"({"text":"A long message that wanders on for a good while before it finally mentions the)"
                  R"( unusual phrase quartz lantern harbor near its end, and then keeps going for a bit longer)"
                  R"( still so that there is text on both sides of the match."})",
                  213);
  }
  // Holds the connection lock for this one call. Tests that need the lock for longer call
  // search_messages directly.
  DbResult<std::vector<MessageSearchHit>> search(std::string_view query,
                                                 std::optional<std::string_view> workspace = std::nullopt,
                                                 std::int64_t limit = 20) {
    auto locked = db->lock_connection();
    return search_messages(locked.connection(), query, workspace, limit);
  }
  // Finds the row by the id that Seed gave it, so session 1, seq 2 is looked up as number 10,002.
  // The temporary lock lives until the end of the full expression, which covers the query. at(0)
  // throws if there is no such row.
  std::int64_t message_rowid(int session, int seq) {
    auto rows = sqlite_rows(db->lock_connection().db(),
                            fmt::format("SELECT rowid FROM messages WHERE id = x'{}'", hex_id(session * 10'000 + seq)));
    return std::stoll(rows.at(0));
  }
};

// Shortens a hit to the last two hex digits of its session and its seq, such as "01/2". An absent
// seq shows as -1. Sessions above 255 would lose digits and could look alike.
std::vector<std::string> hit_keys(const std::vector<MessageSearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.session_id.substr(30) + "/" + std::to_string(hit.seq.value_or(-1)));
  return out;
}

TEST_F(Search, HitsBestRankFirstWithMarkedSnippets) {
  auto hits = search("kelvaron");
  // The fatal checks here also guard front() and at(2) below, which need three hits.
  ASSERT_TRUE(hits) << hits.error().display();
  // Four mentions in one short message rank above one mention.
  ASSERT_EQ(hit_keys(*hits), (std::vector<std::string>{"01/2", "01/1", "02/1"}));
  const MessageSearchHit& best = hits->front();
  EXPECT_EQ(best.rowid, message_rowid(1, 2));
  EXPECT_EQ(best.session_id, hex_id(1));
  EXPECT_EQ(best.role, "assistant");
  EXPECT_EQ(best.created_at, 112);
  EXPECT_EQ(best.workspace_id, kWorkspaceA);  // from the sessions row, not the index's copy
  // Each occurrence gets its own pair of marks, and a text that fits the snippet window has no
  // dots at either end.
  EXPECT_EQ(best.snippet,
            "<<kelvaron>> <<kelvaron>> <<kelvaron>>: set the <<kelvaron>> relay port first");
  EXPECT_EQ(hits->at(2).workspace_id, kWorkspaceB);
  EXPECT_EQ(hits->at(2).snippet, "unrelated question about <<kelvaron>> timing");
}

TEST_F(Search, WorkspaceFilterAndLimit) {
  auto a = search("kelvaron", kWorkspaceA);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(hit_keys(*a), (std::vector<std::string>{"01/2", "01/1"}));
  auto b = search("kelvaron", kWorkspaceB);
  ASSERT_TRUE(b);
  EXPECT_EQ(hit_keys(*b), (std::vector<std::string>{"02/1"}));
  // A workspace that has no rows is an empty result, not an error.
  auto none = search("kelvaron", std::string(64, 'c'));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto one = search("kelvaron", std::nullopt, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(hit_keys(*one), (std::vector<std::string>{"01/2"}));
  // Filter and limit together still give the best-ranked hit of the workspace.
  auto filtered_one = search("kelvaron", kWorkspaceA, 1);
  ASSERT_TRUE(filtered_one);
  EXPECT_EQ(hit_keys(*filtered_one), (std::vector<std::string>{"01/2"}));
}

TEST_F(Search, TrigramMatchingByQueryLength) {
  struct Case {
    const char* query;
    std::vector<std::string> keys;
    std::string first_snippet;
  };
  // An empty first_snippet means the snippet is not checked for that case. Three characters are
  // enough to match inside a word, as elv does in kelvaron; with fewer there is no trigram to look
  // up, and the result is empty rather than an error. For zephyr the marks enclose just the part
  // that matched, not the whole word.
  const Case cases[] = {
      {"kelvaro", {"01/2", "01/1", "02/1"}, ""},
      {"elv", {"01/2", "01/1", "02/1"}, ""},
      {"ke", {}, ""},  // shorter than a trigram: nothing
      {"r", {}, ""},
      {"zephyr", {"02/2"}, R"(["list", "form", "<<zephyr>>ine"])"},
      // A twenty-character phrase is marked whole, with the text on both sides
      // cut where the window ends.
      {"\"quartz lantern harbor\"",
       {"02/3"},
       "...ns the unusual phrase <<quartz lantern harbor>> near its end, and then..."},
  };
  for (const auto& c : cases) {
    auto hits = search(c.query);
    ASSERT_TRUE(hits) << c.query << ": " << hits.error().display();
    EXPECT_EQ(hit_keys(*hits), c.keys) << c.query;
    if (!c.first_snippet.empty() && !hits->empty()) {
      EXPECT_EQ(hits->front().snippet, c.first_snippet) << c.query;
    }
  }
}

TEST_F(Search, ToolCallsByArgumentsOrResultAndTool) {
  // The word stands in the arguments of calls 1 and 3 and in the result of call 2; call 4 lacks it
  // and must not appear. Calls 1 and 2 hang on a message of session 1, the others on one of
  // session 2.
  seed->tool_call(1, 10'002, "read_file", R"({"path":"src/kelvaron.rs"})", "'fn main() {}'", 500);
  seed->tool_call(2, 10'002, "grep", R"({"pattern":"relay"})", "'found kelvaron in 3 files'", 600);
  seed->tool_call(3, 20'001, "grep", R"({"pattern":"kelvaron timing"})", "NULL", 700);
  seed->tool_call(4, 20'001, "grep", R"({"pattern":"nothing here"})", "NULL", 800);
  auto locked = db->lock_connection();

  auto all = search_tool_calls(locked.connection(), "kelvaron", std::nullopt, 20);
  ASSERT_TRUE(all) << all.error().display();
  std::vector<std::string> ids;
  for (const auto& hit : *all) ids.push_back(hit.tool_call_id);
  // Sorted before comparing, so this test does not depend on how the hits are ranked.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"call-1", "call-2", "call-3"}));

  auto grep = search_tool_calls(locked.connection(), "kelvaron", "grep", 20);
  ASSERT_TRUE(grep) << grep.error().display();
  ASSERT_EQ(grep->size(), 2u);
  for (const auto& hit : *grep) EXPECT_EQ(hit.tool_name, "grep");

  auto by_result = search_tool_calls(locked.connection(), "\"in 3 files\"", std::nullopt, 20);
  ASSERT_TRUE(by_result);
  // The hit names the session, hex_id(1), which is not in the tool call's own insert but follows
  // from its message 10'002.
  EXPECT_EQ(*by_result, (std::vector<ToolCallSearchHit>{{"call-2", "grep", R"({"pattern":"relay"})",
                                                         "found kelvaron in 3 files", "ok", 600, hex_id(1)}}));

  auto null_result = search_tool_calls(locked.connection(), "timing", std::nullopt, 20);
  ASSERT_TRUE(null_result);
  // A NULL result neither hides the row from a match on its arguments nor turns into an empty
  // text.
  EXPECT_EQ(*null_result, (std::vector<ToolCallSearchHit>{{"call-3", "grep", R"({"pattern":"kelvaron timing"})",
                                                           std::nullopt, "ok", 700, hex_id(2)}}));

  auto limited = search_tool_calls(locked.connection(), "kelvaron", std::nullopt, 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
  auto short_query = search_tool_calls(locked.connection(), "ke", std::nullopt, 20);
  ASSERT_TRUE(short_query);
  EXPECT_TRUE(short_query->empty());
}

TEST_F(Search, DeadlineHandlerStopsASearch) {
  // Enough hits that the statement runs past the handler's first check.
  seed->sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
            " INSERT INTO messages (id, session_id, seq, role, content_json, created_at)"
            " SELECT randomblob(16), x'" + hex_id(1) + "', 100 + i, 'user', '{\"text\":\"more kelvaron\"}', 1"
            " FROM n");
  auto locked = db->lock_connection();
  // The flag is set from the start and the deadline is an hour away, so the flag alone can be what
  // stops the search.
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  set_sqlite_progress_deadline(locked.connection(), cancelled,
                               std::chrono::steady_clock::now() + std::chrono::hours(1));
  auto stopped = search_messages(locked.connection(), "kelvaron", std::nullopt, 1000);
  // Taken off before the assertions, so the second search on the same connection runs without the
  // handler and shows that an interrupted statement leaves the connection usable.
  clear_sqlite_progress_deadline(locked.connection());
  ASSERT_FALSE(stopped);
  ASSERT_EQ(stopped.error().kind(), SessionDbError::Kind::Sqlite);
  EXPECT_EQ(stopped.error().sqlite_error()->code, SQLITE_INTERRUPT);
  auto again = search_messages(locked.connection(), "kelvaron", std::nullopt, 1000);
  ASSERT_TRUE(again) << again.error().display();
  // The 500 added messages plus the three from SetUp that mention the word. The limit of 1000 lies
  // above this, so it cannot shorten the result.
  EXPECT_EQ(again->size(), 503u);
}

// ----------------------------------------------------------------- routing

TEST_F(History, RoutingHistoryOfATileNewestFirst) {
  seed->session(1, kWorkspaceA, 10);
  seed->routing(1, "x'" + hex_id(1) + "'", "tile-a", "tile-b", 100);
  seed->routing(2, "NULL", "tile-c", "tile-a", 300);
  seed->routing(3, "NULL", "tile-a", "tile-a", 200);  // both ends: listed once
  seed->routing(4, "NULL", "tile-b", "tile-c", 400);
  // Fills the two columns that Seed::routing leaves NULL, so that the full entry below can prove
  // they are read; the other entries keep them absent.
  seed->sql(fmt::format("UPDATE routing_events SET connection_id = 'conn-1', decision_reason = 'idle'"
                        " WHERE id = x'{}'",
                        hex_id(1)));
  auto locked = db->lock_connection();
  auto all = list_routing_history(locked.connection(), "tile-a", 10);
  ASSERT_TRUE(all) << all.error().display();
  std::vector<std::string> ids;
  for (const auto& entry : *all) ids.push_back(entry.id);
  // Times 300, 200 and 100 give the order 2, 3, 1. Event 4 is the newest of all but has tile-a at
  // neither end.
  EXPECT_EQ(ids, (std::vector<std::string>{hex_id(2), hex_id(3), hex_id(1)}));
  EXPECT_EQ(all->back(), (RoutingHistoryEntry{hex_id(1), hex_id(1), kWorkspaceA, "tile-a", "tile-b", "conn-1",
                                              "complete", "forward", "idle", "canvas", 100}));
  EXPECT_EQ(all->front().session_id, std::nullopt);
  EXPECT_EQ(all->front().connection_id, std::nullopt);
  EXPECT_EQ(all->front().decision_reason, std::nullopt);

  auto limited = list_routing_history(locked.connection(), "tile-a", 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);
  auto none = list_routing_history(locked.connection(), "tile-z", 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(History, LastRoutingEventOfAConnectionCarriesItsPayload) {
  seed->session(1, kWorkspaceA, 10);
  // The newest event of conn-1 is the second, with time 300, although the third was written after
  // it. The fourth, at 900, would win if the connection were not part of the condition.
  seed->routing(1, "x'" + hex_id(1) + "'", "tile-a", "tile-b", 100);
  seed->routing(2, "NULL", "tile-a", "tile-b", 300);
  seed->routing(3, "NULL", "tile-a", "tile-b", 200);
  seed->routing(4, "NULL", "tile-a", "tile-b", 900);  // another connection
  seed->sql(fmt::format("UPDATE routing_events SET connection_id = 'conn-1' WHERE id IN (x'{}', x'{}', x'{}')",
                        hex_id(1), hex_id(2), hex_id(3)));
  seed->sql(fmt::format("UPDATE routing_events SET payload_json = '{{\"round\":1}}', decision_reason = 'why'"
                        " WHERE id = x'{}'",
                        hex_id(2)));
  seed->sql(fmt::format("UPDATE routing_events SET connection_id = 'conn-2' WHERE id = x'{}'", hex_id(4)));
  auto locked = db->lock_connection();
  auto newest = last_routing_event(locked.connection(), "conn-1");
  ASSERT_TRUE(newest) << newest.error().display();
  // Two levels: the outer result says whether the read worked, the inner optional whether an event
  // was found. An unknown connection, as at the end of this test, is a successful read with
  // nothing in it.
  ASSERT_TRUE(newest->has_value());
  EXPECT_EQ(**newest, (RoutingEventDetail{{hex_id(2), std::nullopt, kWorkspaceA, "tile-a", "tile-b", "conn-1",
                                           "complete", "forward", "why", "canvas", 300},
                                          R"({"round":1})"}));
  auto oldest_gone = last_routing_event(locked.connection(), "conn-2");
  ASSERT_TRUE(oldest_gone);
  ASSERT_TRUE(oldest_gone->has_value());
  EXPECT_EQ((*oldest_gone)->payload_json, std::nullopt);
  auto none = last_routing_event(locked.connection(), "conn-9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(History, RecentCompactionsOfEverySession) {
  seed->session(1, kWorkspaceA, 10);
  seed->session(2, kWorkspaceB, 20);
  seed->messages(1, 1, 3);
  seed->compaction(1, 1, 1, 2, "one", 3000);
  // Covers seqs 1 to 9 of a session without any messages; the listing returns the range as
  // recorded.
  seed->compaction(2, 2, 1, 9, "two", 5000);
  seed->compaction(3, 1, 1, 3, "three", 4000);
  auto locked = db->lock_connection();
  auto all = list_recent_compactions(locked.connection(), 10);
  ASSERT_TRUE(all) << all.error().display();
  // Ordered by time across sessions, 5000, 4000, 3000, so the records of session 1 stand on either
  // side of no common block: ids run 2, 3, 1. Each record carries its own id first and then its
  // session's.
  EXPECT_EQ(*all, (std::vector<RecentCompactionRecord>{
                      {hex_id(2), hex_id(2), 1, 9, "two", 200, 2, "sum-model", "sum-prov", 5000},
                      {hex_id(3), hex_id(1), 1, 3, "three", 300, 3, "sum-model", "sum-prov", 4000},
                      {hex_id(1), hex_id(1), 1, 2, "one", 100, 1, "sum-model", "sum-prov", 3000},
                  }));
  auto one = list_recent_compactions(locked.connection(), 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().id, hex_id(2));
}

// ---------------------------------------------------------------- refusals

TEST_F(History, RefusalsCarryTheirExactTexts) {
  seed->session(1, kWorkspaceA, 10);
  seed->messages(1, 1, 3);
  // A stored seq that is not an integer fails the whole read.
  seed->message(1, "4.5", "user", R"({"text":"odd"})", 1);

  using Op = std::function<std::optional<SessionDbError>(const std::string&)>;
  // Generic, because the four operations return different value types; it keeps just the error,
  // and nullopt stands for success.
  auto error_of = [](const auto& result) -> std::optional<SessionDbError> {
    if (result) return std::nullopt;
    return result.error();
  };
  // Puts the operations behind one signature so that every bad id runs through each of them and
  // must yield the same text. The fixed range 1 to 3 keeps the odd seq 4.5 out of the second one.
  const std::pair<const char*, Op> operations[] = {
      {"list_compactions", [&](const std::string& id) { return error_of(list_compactions(*db, id)); }},
      {"list_messages_in_range",
       [&](const std::string& id) { return error_of(list_messages_in_range(*db, id, 1, 3, 10)); }},
      {"list_recent_messages", [&](const std::string& id) { return error_of(list_recent_messages(*db, id)); }},
      {"count_messages", [&](const std::string& id) { return error_of(count_messages(*db, id)); }},
  };
  struct Case {
    const char* name;
    std::string id;
    std::string display;  // empty: accepted
  };
  // The length is checked before the digits. In the fifth case both a dash and a space are wrong,
  // and the dash comes first. The two-byte case is 30 + 2 = 32 bytes long, so it passes the length
  // check; its first byte, 0xC3, is then shown as U+00C3, which is C3 83 in UTF-8.
  const Case cases[] = {
      {"31 characters", hex_id(1).substr(1), "schema: session id must be 32 hex chars, got 31 chars"},
      {"33 characters", hex_id(1) + "0", "schema: session id must be 32 hex chars, got 33 chars"},
      {"empty", "", "schema: session id must be 32 hex chars, got 0 chars"},
      {"a letter past f", "000000000000000g0000000000000001", "schema: invalid hex char: g"},
      {"the first bad byte is named", "0000000000000000-000000000000 01", "schema: invalid hex char: -"},
      // Length is counted in bytes; a byte past ASCII shows as the character of its code.
      {"a two-byte character", std::string(30, '0') + "\xc3\xa9", "schema: invalid hex char: \xc3\x83"},
      {"upper-case digits", "0000000000000000000000000000000A", ""},
  };
  for (const auto& [operation, run] : operations) {
    for (const auto& c : cases) {
      auto error = run(c.id);
      if (c.display.empty()) {
        // The message after << is evaluated only when the check fails, so error is never
        // dereferenced while empty. The accepted id names session 10, which was not created: the
        // form of the id matters here, not whether it exists.
        EXPECT_FALSE(error) << operation << " / " << c.name << ": " << error->display();
        continue;
      }
      ASSERT_TRUE(error) << operation << " / " << c.name;
      EXPECT_EQ(error->kind(), SessionDbError::Kind::Schema) << operation << " / " << c.name;
      EXPECT_EQ(error->display(), c.display) << operation << " / " << c.name;
    }
  }

  // The range 1 to 10 takes in the stored 4.5, and the three good rows are not handed back in
  // part.
  auto mismatch = list_messages_in_range(*db, hex_id(1), 1, 10, 10);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), SessionDbError::Kind::Sqlite);
  EXPECT_EQ(mismatch.error().display(), "sqlite: column seq holds real, expected integer");
  EXPECT_TRUE(list_messages_in_range(*db, hex_id(1), 1, 3, 10));  // rows outside the range are not read

  auto locked = db->lock_connection();
  auto syntax = search_messages(locked.connection(), "\"unbalanced", std::nullopt, 20);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind(), SessionDbError::Kind::Sqlite);
  EXPECT_EQ(syntax.error().display(), "sqlite: unterminated string");
  // The operator lacks its right-hand side. Only the start of the text is compared, as the rest
  // comes from FTS5 itself.
  auto tool_syntax = search_tool_calls(locked.connection(), "a AND", std::nullopt, 20);
  ASSERT_FALSE(tool_syntax);
  EXPECT_EQ(tool_syntax.error().kind(), SessionDbError::Kind::Sqlite);
  EXPECT_TRUE(tool_syntax.error().display().starts_with("sqlite: fts5: syntax error")) << tool_syntax.error().display();
}

}  // namespace
