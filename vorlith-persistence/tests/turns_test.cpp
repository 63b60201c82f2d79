// vorlith-tests: one thread
// The chat turn's rows: opening a turn once per runtime run, ending it
// (with the re-arm of headless continuations), tool calls, compactions and
// the counts behind the health metrics.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_db_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/turns.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// Opens and ends chat turns, stores tool calls and compactions, and reads windowed counts, all
// against a real SQLite file made anew for each test. The fixture seeds one workspace and two
// active sessions, which the turns, messages and compactions of the tests refer to. A test calls
// the library and then reads the tables back as text, with columns joined by a bar and nulls shown
// as NULL. Refusals are compared by their displayed text, so new wording in the library has to be
// matched here.
class Turns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary tree has created only its base directory, so open must make the missing
    // directories home/app/data itself.
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    // These blobs have to equal id_of(1) and id_of(2), because opening() names its session through
    // id_of.
    exec(*db,
         "INSERT INTO workspaces VALUES ('w', 'w', NULL, NULL, '/w', 1, 1);"
         "INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id) VALUES"
         " (x'00000000000000000000000000000001', 'w', 'chat', 'p', 'm', 'active', 1, 'd'),"
         " (x'00000000000000000000000000000002', 'w', 'chat', 'p', 'm', 'active', 1, 'd');");
  }
  // Each opening starts at time 100, the value that the stored started_at is compared with.
  TurnOpening opening(std::uint8_t session, std::int64_t generation, std::optional<std::string> run) const {
    return TurnOpening{id_of(session), generation, std::move(run), 100};
  }
  // Declared before db so that it is destroyed after it: the database closes first, and then its
  // directory is removed.
  TempTree tree;
  std::optional<SessionDb> db;
};

std::string hex(const RowId& id) { return vorlith_core::hex_lower(id); }

// Four calls leave three rows. Session 1 gets turn_seq 1 and session 2 also gets 1, since each
// session counts for itself; run-1 then becomes turn 2 of session 1, and repeating it finds that
// same turn.
TEST_F(Turns, TurnSeqCountsPerSessionAndARunIdBindsOneTurn) {
  auto first = open_turn(*db, opening(1, 7, std::nullopt));
  auto other = open_turn(*db, opening(2, 7, std::nullopt));
  auto run = open_turn(*db, opening(1, 7, "run-1"));
  auto again = open_turn(*db, opening(1, 7, "run-1"));
  ASSERT_TRUE(first && other && run && again);
  // The repeat returns the id of the existing turn instead of failing, so a caller may retry an
  // opening with the same run id.
  EXPECT_EQ(*run, *again);
  EXPECT_EQ(rows(*db, "SELECT hex(session_id), turn_seq, generation_id, started_at, runtime_run_id FROM turns "
                      "ORDER BY session_id, turn_seq"),
            (std::vector<std::string>{"00000000000000000000000000000001|1|7|100|NULL",
                                      "00000000000000000000000000000001|2|7|100|run-1",
                                      "00000000000000000000000000000002|1|7|100|NULL"}));
}

TEST_F(Turns, ARunIdIsRefusedWhenBoundElsewhereOrMalformed) {
  // Binds run-1 to session 1 and generation 7. The first two cases each differ from that in one
  // value, which shows that both belong to the binding.
  ASSERT_TRUE(open_turn(*db, opening(1, 7, "run-1")));
  struct Case {
    const char* name;
    TurnOpening opening;
    std::string error;
  };
  // The blank id is three bytes long and still gets the length message, so white space alone
  // counts as no id.
  const Case cases[] = {
      {"other generation", opening(1, 8, "run-1"), "integrity: runtime_run_id run-1 is already bound to another turn"},
      {"other session", opening(2, 7, "run-1"), "integrity: runtime_run_id run-1 is already bound to another turn"},
      {"129 bytes", opening(1, 7, std::string(129, 'r')), "schema: runtime_run_id must be 1..=128 bytes"},
      {"blank", opening(1, 7, " \t "), "schema: runtime_run_id must be 1..=128 bytes"},
      {"empty", opening(1, 7, ""), "schema: runtime_run_id must be 1..=128 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_turn(*db, c.opening);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), c.error);
  }
  // 128 bytes is the longest accepted id. The count of 2 is this turn plus the one for run-1, so
  // none of the five refusals left a row behind.
  EXPECT_TRUE(open_turn(*db, opening(1, 7, std::string(128, 'r'))));
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM turns"), (std::vector<std::string>{"2"}));
}

TEST_F(Turns, FinalizeWritesTheEndingAndReArmsOnlyHeadlessDormantWork) {
  // Turn aa is headless, bb legacy; each has a dormant, a cancelled and a
  // pending worker.
  exec(*db,
       "INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, tokens_cache_read, "
       "tokens_cache_write, delegation_recovery) VALUES"
       " (x'000000000000000000000000000000aa', x'00000000000000000000000000000001', 1, 1, 1, 5, 6, 'headless'),"
       " (x'000000000000000000000000000000bb', x'00000000000000000000000000000001', 2, 1, 1, 5, 6, 'legacy');");
  // Each turn gets three workers: dispatched and dormant, cancelled and dormant, completed and
  // complete. Only the first kind may be re-armed.
  std::string workers;
  int n = 0;
  for (std::string turn : {"aa", "bb"})
    for (auto [status, continuation] : {std::pair{"dispatched", "dormant"}, std::pair{"cancelled", "dormant"},
                                        std::pair{"completed", "complete"}}) {
      // The counter runs on across both turns, giving the tiles aa1 to aa3 and bb4 to bb6 and six
      // different nonces.
      ++n;
      // Thirty zeros and the two digits of the turn make 32 hex digits, the same 16-byte blob that
      // the turn row has as its id.
      workers += "INSERT INTO worker_tasks (tile_id, workspace_id, parent_session_id, turn_id, source_cwd, "
                 "spec_sha256, receipt_nonce, status, continuation_status, created_at, updated_at) VALUES ('" +
                 turn + std::to_string(n) + "', 'w', x'00000000000000000000000000000001', x'" +
                 std::string(30, '0') + turn + "', '/w', 's', 'n" + std::to_string(n) + "', '" + status + "', '" +
                 continuation + "', 1, 1);";
    }
  exec(*db, workers);
  // Builds the turn id by setting its last byte, and ends the turn at time 900 with fixed tokens
  // and cost. A re-armed worker is then recognised by an updated_at of 900.
  auto end = [&](std::string_view turn, std::string reason) {
    RowId id = id_of(0);
    id[15] = turn == "aa" ? 0xaa : 0xbb;
    return finalize_turn(*db, TurnEnding{id, std::move(reason), 10, 20, 0.5, 900});
  };
  auto statuses = [&] {
    return rows(*db, "SELECT tile_id, continuation_status, updated_at FROM worker_tasks ORDER BY tile_id");
  };
  // All workers were seeded with updated_at 1, so even a write that left the status alone would
  // show.
  const std::vector<std::string> untouched{"aa1|dormant|1", "aa2|dormant|1", "aa3|complete|1",
                                           "bb4|dormant|1", "bb5|dormant|1", "bb6|complete|1"};
  // Three endings that must re-arm nothing: the reason is compared with its case, end_turn is no
  // interruption, and turn bb is interrupted but legacy.
  ASSERT_TRUE(end("aa", "Interrupted"));
  ASSERT_TRUE(end("aa", "end_turn"));
  ASSERT_TRUE(end("bb", "interrupted"));
  EXPECT_EQ(statuses(), untouched);
  // Turn aa has already been ended twice; a further ending is accepted and still re-arms. Only aa1
  // changes, because the task of aa2 is cancelled and the continuation of aa3 is complete.
  ASSERT_TRUE(end("aa", "interrupted"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"aa1|pending|900", "aa2|dormant|1", "aa3|complete|1",
                                                  "bb4|dormant|1", "bb5|dormant|1", "bb6|complete|1"}));
  // The last ending wins. The cache token counts seeded as 5 and 6 become NULL, as an ending does
  // not carry them over.
  EXPECT_EQ(rows(*db, "SELECT hex(id), ended_at, stop_reason, tokens_in, tokens_out, tokens_cache_read, "
                      "tokens_cache_write, cost_usd FROM turns ORDER BY id"),
            (std::vector<std::string>{"000000000000000000000000000000AA|900|interrupted|10|20|NULL|NULL|0.5",
                                      "000000000000000000000000000000BB|900|interrupted|10|20|NULL|NULL|0.5"}));

  // An id without a turn is an error rather than an update of zero rows that passes unnoticed.
  auto unknown = finalize_turn(*db, TurnEnding{id_of(0x77), "end_turn", std::nullopt, std::nullopt, std::nullopt, 1});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "schema: finalize_turn: no turn matched the given id");
}

TEST_F(Turns, ToolCallsAndCompactionsAreCheckedAndStored) {
  // The tool call below names this message as its parent, so the row has to exist first.
  exec(*db, "INSERT INTO messages (id, session_id, seq, role, content_json, created_at) VALUES"
            " (x'000000000000000000000000000000cc', x'00000000000000000000000000000001', 1, 'assistant', '{}', 1);");
  NewToolCall call{id_of(0xcc), "call-1", "read_file", R"({"path":"a"})", "error", "boom", std::nullopt, 12, 5, 17};
  auto inserted = insert_tool_call(*db, call);
  ASSERT_TRUE(inserted) << inserted.error().display();
  // The new id is not known in advance, so SQL compares it with the returned one and yields 1 when
  // they agree.
  EXPECT_EQ(rows(*db, "SELECT lower(hex(id)) = '" + hex(*inserted) +
                          "', hex(message_id), tool_call_id, tool_name, args_json, status, error_kind, "
                          "result_artifact_ref, result_inline, latency_ms, started_at, ended_at FROM tool_calls"),
            (std::vector<std::string>{
                "1|000000000000000000000000000000CC|call-1|read_file|{\"path\":\"a\"}|error|boom|NULL|NULL|12|5|17"}));

  struct Case {
    const char* name;
    NewCompaction compaction;
    std::string error;
  };
  const std::string session = std::string(31, '0') + "1";
  // Each case spoils one argument. The id is given as hex text here, and its length is reported in
  // characters; a range must not start below zero or end before it starts.
  const Case cases[] = {
      {"short id", {std::string(31, '0'), 1, 2, "s", 1, 1, "m", "p", 3}, "schema: session id must be 32 hex chars, got 31 chars"},
      {"negative", {session, -1, 2, "s", 1, 1, "m", "p", 3}, "schema: invalid compaction range [-1, 2]"},
      {"reversed", {session, 5, 4, "s", 1, 1, "m", "p", 3}, "schema: invalid compaction range [5, 4]"},
      {"empty summary", {session, 1, 2, "", 1, 1, "m", "p", 3}, "schema: compaction summary_text must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = insert_compaction(*db, c.compaction);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.error);
  }
  // The session given as 32 hex digits is stored as the 16-byte blob that the sessions table uses.
  ASSERT_TRUE(insert_compaction(*db, {session, 1, 4, "summary", 40, 7, "model", "provider", 3}));
  EXPECT_EQ(rows(*db, "SELECT hex(session_id), from_seq, to_seq, summary_text, tokens_summarized, tokens_summary, "
                      "summarizer_model, summarizer_provider, created_at FROM compactions"),
            (std::vector<std::string>{"00000000000000000000000000000001|1|4|summary|40|7|model|provider|3"}));
}

TEST_F(Turns, MetricCountsStayInsideTheWindow) {
  // Turns, compactions and forks each have a row at 999, just before the window, and one at 1000,
  // its first instant.
  exec(*db,
       "INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at) VALUES"
       " (x'01', x'00000000000000000000000000000001', 1, 1, 999),"
       " (x'02', x'00000000000000000000000000000001', 2, 1, 1000),"
       " (x'03', x'00000000000000000000000000000001', 3, 1, 2000);"
       "INSERT INTO compactions VALUES"
       " (x'01', x'00000000000000000000000000000001', 1, 2, 'abcd', 1, 1, 'm', 'p', 999),"
       " (x'02', x'00000000000000000000000000000001', 3, 4, 'ab', 1, 1, 'm', 'p', 1000),"
       " (x'03', x'00000000000000000000000000000001', 5, 6, 'éé€€', 1, 1, 'm', 'p', 1500);"
       "INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id,"
       " parent_session_id) VALUES"
       " (x'03', 'w', 'chat', 'p', 'm', 'active', 999, 'd', x'00000000000000000000000000000001'),"
       " (x'04', 'w', 'chat', 'p', 'm', 'active', 1000, 'd', x'00000000000000000000000000000001');");
  auto counts = auto_metric_counts(*db, 1000);
  ASSERT_TRUE(counts) << counts.error().display();
  // The rows at 1000 and 1500 count. Their summaries have 2 and 4 characters, hence an average of
  // 3.
  EXPECT_EQ(counts->compactions, 2);
  // Characters, not bytes: "éé€€" is four.
  EXPECT_EQ(counts->avg_summary_chars, 3.0);
  // A fork is a session with a parent. The one started at 999 is too old, and the two sessions of
  // the fixture have no parent.
  EXPECT_EQ(counts->forks, 1);
  EXPECT_EQ(counts->turns, 2);
  EXPECT_EQ(counts->parity_pairs, 0);
  EXPECT_EQ(counts->parity_matches, 0);

  // With nothing in the window the average is 0.0, not a null or a failed read.
  auto empty = auto_metric_counts(*db, 5000);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->compactions, 0);
  EXPECT_EQ(empty->avg_summary_chars, 0.0);
}

TEST_F(Turns, RoutingParityPairsTheLegacyRouterWithEachSubTurnKind) {
  // One row per (shadow id, router kind, decision); rows before the window
  // or without a shadow id never count.
  struct Event {
    const char* sid;  // null: no shadow id
    const char* router;
    const char* decision;
    std::int64_t at;
  };
  // Three ids have both a legacy row and a known sub-turn row inside the window: s1, s2 and s3.
  // The decisions agree for s1 and s3, so 3 pairs and 2 matches are expected.
  const Event events[] = {
      {"s1", "ai-router", "route", 1000},       {"s1", "vorlithagent-subturn", "route", 1000},   // match
      {"s2", "ai-router", "route", 1000},       {"s2", "shadow-subturn", "skip", 1000},          // pair
      {"s3", "ai-router", "skip", 1000},        {"s3", "rozozozez-subturn", "skip", 1000},       // match
      {"s4", "ai-router", "route", 1000},                                                         // legacy only
      {"s5", "rozozozez-subturn", "route", 1000},                                                 // sub-turn only
      {"s6", "ai-router", "route", 999},        {"s6", "shadow-subturn", "route", 1000},         // legacy too old
      {"s7", "ai-router", "route", 1000},       {"s7", "other-router", "route", 1000},           // unknown kind
      {nullptr, "ai-router", "route", 1000},    {nullptr, "shadow-subturn", "route", 1000},
  };
  std::string sql;
  int n = 0;
  for (const auto& e : events) {
    ++n;
    // Yields a quoted SQL string holding a JSON object. Without an id the object is empty, which
    // is valid JSON and so does not fail the query.
    std::string payload = e.sid ? std::string(R"('{"shadow_event_id":")") + e.sid + R"("}')" : "'{}'";
    // The row id is the single byte n. The fourteen events stay far below ff, which the malformed
    // row uses later.
    sql += "INSERT INTO routing_events (id, workspace_id, from_tile_id, to_tile_id, trigger_kind, decision_kind, "
           "source_router_kind, payload_json, created_at) VALUES (x'" +
           vorlith_core::hex_lower(std::vector<std::uint8_t>{std::uint8_t(n)}) + "', 'w', 'a', 'b', 't', '" + e.decision + "', '" + e.router + "', " + payload + ", " +
           std::to_string(e.at) + ");";
  }
  exec(*db, sql);
  auto counts = auto_metric_counts(*db, 1000);
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(counts->parity_pairs, 3);
  EXPECT_EQ(counts->parity_matches, 2);

  // A payload that is not JSON fails the query, and with it the whole read.
  exec(*db, "INSERT INTO routing_events (id, workspace_id, from_tile_id, to_tile_id, trigger_kind, decision_kind, "
            "source_router_kind, payload_json, created_at) VALUES (x'ff', 'w', 'a', 'b', 't', 'd', 'ai-router', "
            "'not json', 1000);");
  // The bad row lies at 1000, inside the window, and turns the counts that were just readable into
  // an error.
  auto failed = auto_metric_counts(*db, 1000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "sqlite: malformed JSON");
}

}  // namespace
