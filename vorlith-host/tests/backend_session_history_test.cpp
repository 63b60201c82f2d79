// The session history commands through the built host: forking a session
// up to a message, recalling a range of messages (with a compaction's
// summary in place of what it covers), an outside agent's last reply from
// its transcript under HOME, the tail of the host's log, and a host that
// dies inside a fork.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/messages.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_persistence/session_db/turns.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"

namespace {

namespace fs = std::filesystem;
namespace sdb = vorlith_persistence::session_db;
using backend_invoke_test::invoke;
using nlohmann::json;
using vorlith_testkit::sqlite_rows;

using backend_invoke_test::message_of;
using backend_invoke_test::result_of;

// The compact dump gives {"text":"message 3"} for seq 3. extend_session builds the same bytes in
// SQL and message_row compares them as a string, so a change of spacing or wording here has to be
// made there too.
std::string content(int seq) { return json{{"text", "message " + std::to_string(seq)}}.dump(); }

// A session of `count` messages (seq 1 to count, created at 1000 + seq),
// written through a handle of the test's own beside the host's; its id.
std::string seed_session(const std::string& db_path, int count, const std::string& tile = "tile-parent") {
  // EXPECT with an early return stands in for ASSERT, which needs a function that returns void.
  // The empty id is the failure signal, and callers assert that it is not empty.
  auto db = sdb::SessionDb::open(db_path);
  EXPECT_TRUE(db) << db.error().display();
  if (!db) return {};
  sdb::WorkspaceRecord workspace{"ws-history", "history", "", std::nullopt, std::nullopt, 1, 1};
  EXPECT_TRUE(sdb::upsert_workspace(*db, workspace));
  sdb::SessionSpec spec{"ws-history", tile, "claude", "anthropic", "model-x", std::nullopt};
  auto id = sdb::ensure_session(*db, spec, std::nullopt, std::nullopt);
  EXPECT_TRUE(id) << id.error().display();
  if (!id) return {};
  // The message passed in carries no seq; the store assigns it. The check inside the loop pins
  // that numbering starts at 1 and has no gaps, which the later ranges and limits rely on.
  for (int seq = 1; seq <= count; ++seq) {
    sdb::NewMessage m;
    m.session_id = *id;
    m.role = seq % 2 ? "user" : "assistant";
    m.content_json = content(seq);
    // A time derived from seq, not the clock, lets message_row rebuild the expected row exactly.
    m.created_at = 1000 + seq;
    auto appended = sdb::append_message(*db, m, std::nullopt);
    EXPECT_TRUE(appended && appended->seq == seq);
  }
  return vorlith_core::hex_lower(*id);
}

// Messages `from` to `to` of `session` as seed_session writes them, but in
// one statement: two thousand appends one by one took seconds under the
// sanitizers. The rows are what the recall reads; each has an id of its own.
void extend_session(const std::string& db_path, const std::string& session, int from, int to) {
  // This goes through raw SQLite beside the host's own connection to the same file, so the busy
  // timeout below lets the insert wait up to a minute for a lock instead of failing at once.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 60'000);
  // The recursive query starts at `from` and adds one while seq is below `to`, so both ends are
  // included: 3 to 2001 gives 1999 rows. The x'' literal turns the hex id back into the blob the
  // table holds. The role and time expressions have to agree with seed_session and message_row.
  const std::string sql =
      "WITH RECURSIVE n(seq) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT seq + 1 FROM n WHERE seq < " +
      std::to_string(to) +
      ") INSERT INTO messages(id, session_id, seq, role, content_json, created_at) "
      "SELECT randomblob(16), x'" + session +
      "', seq, CASE seq % 2 WHEN 1 THEN 'user' ELSE 'assistant' END, "
      "'{\"text\":\"message ' || seq || '\"}', 1000 + seq FROM n";
  // SQLite leaves this null on success, and sqlite3_free accepts null, so the release needs no
  // branch.
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close_v2(db);
}

// Stores a compaction over `from` to `to`, both ends included, without touching the messages
// themselves; dropping the covered rows is left to the recall.
void compact(const std::string& db_path, const std::string& session, std::int64_t from, std::int64_t to,
             const std::string& summary, std::int64_t created_at) {
  auto db = sdb::SessionDb::open(db_path);
  ASSERT_TRUE(db);
  sdb::NewCompaction c;
  c.session_id_hex = session;
  c.from_seq = from;
  c.to_seq = to;
  c.summary_text = summary;
  c.summarizer_model = "m";
  c.summarizer_provider = "p";
  c.created_at = created_at;
  ASSERT_TRUE(sdb::insert_compaction(*db, c));
}

// The row a recall should answer for a stored message, rebuilt from seq alone with the same
// formulas as seed_session. For seq 6 that is an assistant message created at 1006.
json message_row(int seq) {
  json row = json::object();
  row["content_json"] = content(seq);
  row["created_at"] = 1000 + seq;
  row["is_compaction_summary"] = false;
  row["role"] = seq % 2 ? "user" : "assistant";
  row["seq"] = seq;
  return row;
}

// Keeps the order of the answer, so a comparison also checks that rows come back sorted as
// expected.
std::vector<std::int64_t> seqs_of(const json& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r["seq"]);
  return out;
}

// GoogleTest builds a new fixture for each test, so each one talks to a host of its own. The tests
// write to the database file directly and then read it back through that host's commands.
class SessionHistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.handshaken()); }
  json call(std::string_view command, const json& args) { return invoke(host_, command, args); }
  std::string db_path() const { return host_.file("sessions.db"); }

  testkit::ProfileHost host_;
};

TEST_F(SessionHistoryCommands, ForkCopiesThePrefixIntoAChildSession) {
  const std::string parent = seed_session(db_path(), 8);
  ASSERT_FALSE(parent.empty());

  auto whole = result_of(call("fork_session", json{{"parentSessionId", parent}, {"parentSeq", 8}}));
  const std::string child = whole.value("child_session_id", "");
  // 32 hex characters are the 16 bytes of a session id.
  EXPECT_EQ(child.size(), 32u);
  // Parsing and encoding again gives lower case, so the two are equal only if the answer was lower
  // case already.
  EXPECT_EQ(child, vorlith_core::hex_lower(*sdb::parse_session_id_hex(child))) << "lower-case hex";
  // The new id can't be predicted; taking it out lets the rest be compared as a whole, which also
  // catches an unexpected extra field.
  whole.erase("child_session_id");
  json expected = json::object();
  expected["agent_type"] = "claude";
  expected["child_tile_id"] = nullptr;
  expected["copied_message_count"] = 8;
  expected["model"] = "model-x";
  expected["persona_id"] = nullptr;
  expected["provider"] = "anthropic";
  EXPECT_EQ(whole, expected);
  // Recalled rows carry no session or message id, so equal answers mean the child has the parent's
  // texts, roles, times and seq numbers.
  EXPECT_EQ(result_of(call("recall_session_messages", json{{"sessionId", child}})),
            result_of(call("recall_session_messages", json{{"sessionId", parent}})));

  // Upper-case ids are read too; the array form takes the fields in order.
  std::string upper = parent;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto prefix = result_of(call("fork_session", json::array({upper, 3, "tile-child"})));
  EXPECT_EQ(prefix["copied_message_count"], 3);
  EXPECT_EQ(prefix["child_tile_id"], "tile-child");

  struct Refused {
    json args;
    std::string message;
  };
  // Parent seq 8 was accepted above and is the last message, so 9 is the first value past the end.
  // The last case fails while the arguments are read; the others get past that and are refused for
  // their values.
  for (const Refused& c : {
           Refused{json{{"parentSessionId", parent}, {"parentSeq", -1}}, "schema: parent_seq must be >= 0"},
           Refused{json{{"parentSessionId", parent}, {"parentSeq", 9}},
                   "integrity: parent_seq 9 exceeds parent's max seq 8"},
           Refused{json{{"parentSessionId", "abc"}, {"parentSeq", 1}},
                   "schema: session id must be 32 hex chars, got 3 chars"},
           Refused{json{{"parentSessionId", parent}}, "invalid backend arguments: missing field `parentSeq`"},
       })
    EXPECT_EQ(message_of(call("fork_session", c.args)), c.message) << c.args.dump();
}

TEST_F(SessionHistoryCommands, RecallClampsItsRowLimit) {
  const std::string session = seed_session(db_path(), 2);
  ASSERT_FALSE(session.empty());
  // Together with the two seeded rows this makes 2001 messages, one more than the largest answer,
  // so the upper clamp shows up in the row count.
  extend_session(db_path(), session, 3, 2'001);
  struct Case {
    json limit;
    std::size_t rows;
  };
  // Null stands for a limit left out, which means 500 rows. 0 is raised to 1 and 5000 is lowered
  // to 2000, while 7 and 2000 pass unchanged.
  for (const Case& c : {Case{nullptr, 500}, Case{0, 1}, Case{7, 7}, Case{2'000, 2'000}, Case{5'000, 2'000}}) {
    json args{{"sessionId", session}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto rows = result_of(call("recall_session_messages", args));
    ASSERT_EQ(rows.size(), c.rows) << c.limit;
    // Message 1 comes first whatever the limit, so a short limit keeps the oldest rows of the
    // range and not the newest.
    EXPECT_EQ(rows[0], message_row(1));
  }
  // The array gives session, start, end and limit in that order. Both ends are included: 10 to 12
  // answers three rows.
  auto range = result_of(call("recall_session_messages", json::array({session, 10, 12, nullptr})));
  EXPECT_EQ(range, json::array({message_row(10), message_row(11), message_row(12)}));
  // A range whose start lies after its end is an empty answer, not an error.
  EXPECT_EQ(result_of(call("recall_session_messages", json{{"sessionId", session}, {"startSeq", 12}, {"endSeq", 10}})),
            json::array());

  const std::string invalid = "invalid backend arguments: invalid value: ";
  // The second value is 2^32, one more than an unsigned 32-bit number can hold. Unlike 5000 above,
  // neither is clamped: they fail while the arguments are read. Only the start of the message is
  // compared.
  for (json limit : {json(-1), json(4'294'967'296)})
    EXPECT_EQ(message_of(call("recall_session_messages", json{{"sessionId", session}, {"limit", limit}}))
                  .substr(0, invalid.size()),
              invalid)
        << limit;
  EXPECT_EQ(message_of(call("recall_session_messages", json{{"sessionId", "xyz"}})),
            "schema: session id must be 32 hex chars, got 3 chars");
  // A well-formed id that no session has answers an empty list, whereas a malformed one is
  // refused.
  EXPECT_EQ(result_of(call("recall_session_messages", json{{"sessionId", std::string(32, 'b')}})), json::array());
}

TEST_F(SessionHistoryCommands, RecallPutsTheNewestCompactionInPlaceOfWhatItCovers) {
  const std::string session = seed_session(db_path(), 8);
  ASSERT_FALSE(session.empty());
  // The two compactions overlap. The expected rows below hold one summary, so the older is
  // replaced, not merged.
  compact(db_path(), session, 1, 3, "older summary", 5'000);
  compact(db_path(), session, 2, 5, "the plan so far", 6'000);

  json summary = json::object();
  summary["content_json"] = R"({"text":"[Compaction Summary] the plan so far"})";
  summary["created_at"] = 6'000;
  summary["is_compaction_summary"] = true;
  summary["role"] = "system";
  // The summary takes the seq at which its compaction starts, here 2, and not a number of its own.
  summary["seq"] = 2;

  auto all = result_of(call("recall_session_messages", json{{"sessionId", session}}));
  // Message 1 is missing as well, though the newest compaction starts at 2: what lies at or below
  // its end, 5, is left out, and 6 to 8 follow the summary.
  EXPECT_EQ(all, json::array({summary, message_row(6), message_row(7), message_row(8)}));
  // The summary leads even when the range lies wholly before the compaction.
  EXPECT_EQ(result_of(call("recall_session_messages", json{{"sessionId", session}, {"startSeq", 1}, {"endSeq", 4}})),
            json::array({summary}));
  // An empty range still yields the summary, where a session without a compaction would answer an
  // empty list.
  EXPECT_EQ(result_of(call("recall_session_messages", json{{"sessionId", session}, {"startSeq", 9}, {"endSeq", 1}})),
            json::array({summary}));
  // The row limit counts stored messages before the covered ones drop out.
  EXPECT_EQ(seqs_of(result_of(call("recall_session_messages", json{{"sessionId", session}, {"limit", 6}}))),
            (std::vector<std::int64_t>{2, 6}));
}

TEST_F(SessionHistoryCommands, TheLogTailComesFromTheLogsFolder) {
  std::string text;
  for (int i = 1; i <= 250; ++i) text += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  testkit::write_file(host_.file("logs/vorlith.log"), text);
  EXPECT_EQ(result_of(call("read_log_file", json{{"lines", 0}})), "");
  EXPECT_EQ(result_of(call("read_log_file", json{{"lines", 2}})), "line 249\nline 250");
  // Without a count the tail is 200 lines: 51 to 250, joined by 199 line feeds with none at the
  // end.
  auto tail = result_of(call("read_log_file", json::object())).get<std::string>();
  EXPECT_EQ(tail.substr(0, 9), "line 51\nl");
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 199);
  EXPECT_EQ(tail.find('\r'), std::string::npos);
  // Asking for more lines than the 250 stored answers from the first line on.
  EXPECT_EQ(result_of(call("read_log_file", json::array({1'000})))
                .get<std::string>()
                .substr(0, 14),
            "line 1\nline 2\n");

  fs::remove(host_.file("logs/vorlith.log"));
  // With vorlith.log gone, another .log file in the folder is read. Its unfinished last line still
  // counts as a line.
  testkit::write_file(host_.file("logs/x.log"), "first\nlast line without a line feed");
  EXPECT_EQ(result_of(call("read_log_file", json{{"lines", 1}})), "last line without a line feed");
  fs::remove(host_.file("logs/x.log"));
  // A missing log is an ordinary answer with a text, not an error. A null count is accepted like a
  // missing one, but the empty array below is refused.
  EXPECT_EQ(result_of(call("read_log_file", json{{"lines", nullptr}})), "No log file found");
  EXPECT_EQ(message_of(call("read_log_file", json::array())),
            "invalid backend arguments: invalid length 0, expected struct LogArgs with 1 element");
}

TEST(SessionHistoryLastResponse, ReadsTheAgentsTranscriptForTheDirectory) {
  // Declared before the host so that it is destroyed after it; the host's HOME points into this
  // folder.
  testkit::TempDir home;
  auto line = [](const json& record) { return record.dump() + "\n"; };
  // The folder name is the working directory with its slashes turned into dashes: /w/app becomes
  // -w-app. The user record comes first, so the reply has to be picked by role.
  testkit::write_file(
      home.path() + "/.claude/projects/-w-app/session.jsonl",
      line({{"type", "user"}, {"message", {{"role", "user"}, {"content", "question"}}}}) +
          line({{"type", "assistant"},
                {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "all done"}}})}}}}));
  testkit::ProfileHost host(testkit::host_options({{"HOME", home.path()}}));
  ASSERT_TRUE(host.handshaken());
  EXPECT_EQ(result_of(invoke(host, "read_agent_last_response", json{{"cwd", "/w/app"}, {"pid", nullptr}})), "all done");
  EXPECT_EQ(message_of(invoke(host, "read_agent_last_response", json{{"cwd", "/w/other"}})),
            "No agent response found for cwd: /w/other");
  EXPECT_EQ(message_of(invoke(host, "read_agent_last_response", json{{"pid", 5}})),
            "invalid backend arguments: missing field `cwd`");
}

// A host that dies after the fork copied the messages, before it committed,
// leaves no child session behind.
TEST(SessionHistoryCrash, AForkCutShortLeavesNoChild) {
  // The variable names the point at which the host is to end itself, here after the copy and
  // before the commit.
  testkit::ProfileHost host(
      testkit::host_options({{vorlith_persistence::session_db::test_seams::kCrashAtVariable, "fork_session.copied"}}));
  ASSERT_TRUE(host.handshaken());
  const std::string parent = seed_session(host.file("sessions.db"), 8);
  ASSERT_FALSE(parent.empty());
  backend_invoke_test::send_invoke(host, "fork_session", json{{"parentSessionId", parent}, {"parentSeq", 8}});
  // The seam's own exit status tells the planned end from any other failure of the host.
  EXPECT_EQ(host.p.wait_exit(), vorlith_persistence::session_db::test_seams::kCrashExitStatus);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(host.file("sessions.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 60'000);
  // COUNT of a column skips nulls, so "1|0" means one session and none with a parent: the child
  // row went with the uncommitted transaction.
  EXPECT_EQ(sqlite_rows(db, "SELECT COUNT(*), COUNT(parent_session_id) FROM sessions"), std::vector<std::string>{"1|0"});
  // Eight are the parent's messages; a copy that survived would make sixteen.
  EXPECT_EQ(sqlite_rows(db, "SELECT COUNT(*) FROM messages"), std::vector<std::string>{"8"});
  sqlite3_close_v2(db);
}

}  // namespace
