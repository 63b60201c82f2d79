// The session persistence hook on a real database: opening turns once per
// runtime run, messages and the tool calls that ride on assistant
// messages, ending turns, compactions, feedback with its shadow line, and
// the health metrics every tenth ended turn starts.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_db_support.hpp"
#include "memory_test_support.hpp"
#include "vorlith_agent/background.hpp"
#include "vorlith_agent/memory_hook.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using namespace vorlith_agent::session_persist;
using vorlith_agent::testing::SessionDbFixture;
using vorlith_agent::testing::turn_request;
using Strings = std::vector<std::string>;

// Runs the hook against the fixture's database. warnings() hands over what was logged since its
// last call, so a check lists just the warnings of the steps before it and an empty list means
// those steps were silent.
class SessionPersist : public SessionDbFixture {
 protected:
  TurnBeginRequest request(std::optional<std::string> run = std::nullopt, std::int64_t generation = 1) const {
    return turn_request("ws", std::move(run), generation);
  }
  // Throws instead of returning null, so a test that could not open its turn ends here and does
  // not go on to dereference the state.
  TurnState begin(std::optional<std::string> run = std::nullopt) {
    auto state = hook.begin_turn(request(std::move(run)));
    if (!state) throw std::runtime_error("no turn opened");
    return state;
  }
  // The id is repeated in the result text so that stored rows can be told apart. The numbers are
  // latency 3, start 10 and end 13, which come back as 3|10|13.
  static ToolCallRecord call(std::string id) {
    return ToolCallRecord{id, "read_file", R"({"path":"a"})", "ok", std::nullopt, "result " + id, 3, 10, 13};
  }
  // The shadow line and the metric rows are written in the background; reading them before this
  // returns would race with the writer.
  static void settle() { ASSERT_TRUE(vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait)); }

  // db is dereferenced while the fixture is being constructed, so the base class has to have it
  // ready by then, not first in SetUp.
  SessionDbPersistHook hook{*db};
};

// The run id is the key that makes begin_turn repeatable: the same id and generation give back the
// stored turn, while a changed generation or an unusable id gives none.
TEST_F(SessionPersist, ARuntimeRunOpensOneTurnPerSessionAndGeneration) {
  auto first = hook.begin_turn(request("run-1"));
  auto again = hook.begin_turn(request("run-1"));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->turn_id(), again->turn_id());
  EXPECT_EQ(first->session_id(), again->session_id());
  EXPECT_EQ(first->workspace_id(), "ws");
  EXPECT_EQ(first->last_persisted_seq(), 0);
  EXPECT_EQ(rows("SELECT turn_seq, generation_id, runtime_run_id FROM turns"), Strings{"1|1|run-1"});

  // run-1 is already bound to generation 1. Asking for it under generation 2 fails instead of
  // moving the turn or opening a second one.
  EXPECT_FALSE(hook.begin_turn(request("run-1", 2)));
  EXPECT_EQ(warnings(), Strings{"[session-persist] insert_turn failed: integrity: runtime_run_id run-1 is already "
                                "bound to another turn"});

  // 129 bytes is one over the limit. Three spaces are within it but are refused with the same
  // message, so a blank id counts as empty.
  for (const std::string& run : {std::string(129, 'r'), std::string("   ")}) {
    EXPECT_FALSE(hook.begin_turn(request(run)));
    EXPECT_EQ(warnings(), Strings{"[session-persist] insert_turn failed: schema: runtime_run_id must be 1..=128 bytes"});
  }
  auto longest = hook.begin_turn(request(std::string(128, 'r')));
  ASSERT_TRUE(longest);
  // The three refused attempts above took no number: the 128-byte run directly follows turn 1.
  EXPECT_EQ(rows("SELECT turn_seq FROM turns ORDER BY turn_seq"), (Strings{"1", "2"}));
  EXPECT_EQ(warnings(), Strings{});
}

// The workspace row is written before the session is resolved and is not undone when that fails,
// so a failed begin_turn still leaves a trace in the database.
TEST_F(SessionPersist, ASessionThatCannotBeResolvedOpensNoTurnButKeepsTheWorkspace) {
  auto r = request();
  r.workspace_path = root.string();
  // Resuming one session and creating another in the same request contradict each other, which is
  // what makes the resolution fail.
  r.resume_session_id = std::string(32, 'a');
  r.new_session_id = std::string(32, 'b');
  EXPECT_FALSE(hook.begin_turn(r));
  EXPECT_EQ(warnings(), Strings{"[session-persist] ensure_session failed: integrity: cannot create and resume a chat "
                                "session together"});
  EXPECT_EQ(rows("SELECT id, name, absolute_path FROM workspaces"), Strings{"ws|Workspace|" + root.string()});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sessions"), Strings{"0"});
}

// Recorded tool calls wait in the turn state because their rows need the id of an assistant
// message. They are written together with the next one that is really stored.
TEST_F(SessionPersist, ToolCallsGoWithTheNextPersistedAssistantMessage) {
  auto state = begin();
  auto user = hook.append_user_message(state, R"({"type":"User","text":"hi"})");
  ASSERT_TRUE(user);
  // A plain append reports no client message id, takes the first seq of the session and counts as
  // inserted.
  EXPECT_EQ(*user, (PersistedMessage{vorlith_agent::tools::hex_id(state->session_id()), std::nullopt, 1, true}));
  for (auto id : {"c1", "c2", "c3"}) hook.record_tool_call(state, call(id));

  // Content that is not JSON fails the append; the calls wait.
  EXPECT_FALSE(hook.append_assistant_message(state, "not json"));
  EXPECT_EQ(warnings(), Strings{"[session-persist] append_message(assistant) failed: sqlite: malformed JSON"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tool_calls"), Strings{"0"});
  // The queue may be emptied only once the append has succeeded; emptied earlier, the three calls
  // would be lost with the bad message.
  EXPECT_EQ(state->pending_tool_calls().size(), 3u);

  auto reply = hook.append_assistant_message(state, R"({"type":"Assistant","text":"done"})");
  ASSERT_TRUE(reply);
  // The failed append used up no seq: the user message has 1 and the reply gets 2.
  EXPECT_EQ(reply->seq, 2);
  EXPECT_EQ(state->last_persisted_seq(), 2);
  // The join shows that the three rows hang on the message with seq 2, and the rowid order shows
  // that they were written in the order recorded.
  EXPECT_EQ(rows("SELECT tc.tool_call_id, tc.tool_name, tc.args_json, tc.status, tc.error_kind, "
                 "tc.result_artifact_ref, tc.result_inline, tc.latency_ms, tc.started_at, tc.ended_at, m.seq "
                 "FROM tool_calls tc JOIN messages m ON m.id = tc.message_id ORDER BY tc.rowid"),
            (Strings{"c1|read_file|{\"path\":\"a\"}|ok|NULL|NULL|result c1|3|10|13|2",
                     "c2|read_file|{\"path\":\"a\"}|ok|NULL|NULL|result c2|3|10|13|2",
                     "c3|read_file|{\"path\":\"a\"}|ok|NULL|NULL|result c3|3|10|13|2"}));
  ASSERT_TRUE(hook.append_assistant_message(state, R"({"type":"Assistant","text":"more"})"));
  // Still three rows after another assistant message, so the successful append had emptied the
  // queue.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tool_calls"), Strings{"3"});
}

// The client message id decides whether an append is new. A replay returns the stored message with
// inserted false, and the state's last seq is a maximum, so a late replay cannot lower it.
TEST_F(SessionPersist, TheIdempotentAppendStoresOnceAndTheSeqNeverGoesBack) {
  auto state = begin();
  auto first = hook.append_user_message_idempotent(state, R"({"text":"a"})", "client-1");
  auto replay = hook.append_user_message_idempotent(state, R"({"text":"a"})", "client-1");
  ASSERT_TRUE(first && replay);
  EXPECT_EQ(first->seq, replay->seq);
  EXPECT_TRUE(first->inserted);
  EXPECT_FALSE(replay->inserted);
  EXPECT_EQ(replay->client_message_id, "client-1");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages"), Strings{"1"});

  // Moves the last seq on to 2, so that the replay of message 1 below would pull it back if the
  // state simply took over the returned seq.
  ASSERT_TRUE(hook.append_user_message(state, R"({"text":"b"})"));
  EXPECT_EQ(state->last_persisted_seq(), 2);
  auto older = hook.append_user_message_idempotent(state, R"({"text":"a"})", "client-1");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->seq, 1);
  EXPECT_EQ(state->last_persisted_seq(), 2);
  // Starting from 2, noting 1 leaves 2 and noting 7 gives 7. No message 7 exists: the state takes
  // the number without asking the database.
  state->note_persisted_seq(1);
  EXPECT_EQ(state->last_persisted_seq(), 2);
  state->note_persisted_seq(7);
  EXPECT_EQ(state->last_persisted_seq(), 7);

  // An id counts as a replay only with the same content. Other text under client-1 is an integrity
  // error, and a blank id is refused before it can match anything.
  EXPECT_FALSE(hook.append_user_message_idempotent(state, R"({"text":"other"})", "client-1"));
  EXPECT_FALSE(hook.append_user_message_idempotent(state, R"({"text":"a"})", " "));
  EXPECT_EQ(warnings(),
            (Strings{"[session-persist] append_message(user/idempotent) failed: integrity: client_message_id client-1 "
                     "was reused with different message content",
                     "[session-persist] append_message(user/idempotent) failed: schema: client_message_id must be "
                     "1..=128 bytes"}));
}

// Ending a turn marked for headless recovery turns its dormant continuations to pending, except
// for a cancelled task. The count that drives the metrics goes up per finalize call, whether or
// not a turn was updated.
TEST_F(SessionPersist, FinalizeReArmsHeadlessContinuationsAndCountsEvenWhenNothingMatched) {
  auto state = begin();
  const std::string turn = vorlith_agent::tools::hex_id(state->turn_id());
  const std::string session = vorlith_agent::tools::hex_id(state->session_id());
  // The 4 is planted so that its later NULL shows finalize overwriting the column even when the
  // outcome has no value for it. The two tasks differ in their status, dispatched against
  // cancelled, which decides who is woken. The ids go in as x'..' literals because the columns
  // hold raw bytes.
  exec("UPDATE turns SET delegation_recovery = 'headless', tokens_cache_read = 4;"
       "INSERT INTO worker_tasks (tile_id, workspace_id, parent_session_id, turn_id, source_cwd, spec_sha256, "
       "receipt_nonce, status, continuation_status, created_at, updated_at) VALUES "
       "('t1', 'ws', x'" + session + "', x'" + turn + "', '/w', 's', 'n1', 'dispatched', 'dormant', 1, 1),"
       "('t2', 'ws', x'" + session + "', x'" + turn + "', '/w', 's', 'n2', 'cancelled', 'dormant', 1, 1);");
  hook.finalize_turn(state, TurnOutcome{"interrupted", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(rows("SELECT tile_id, continuation_status FROM worker_tasks ORDER BY tile_id"),
            (Strings{"t1|pending", "t2|dormant"}));
  EXPECT_EQ(rows("SELECT stop_reason, ended_at IS NOT NULL, tokens_cache_read FROM turns"),
            Strings{"interrupted|1|NULL"});
  EXPECT_EQ(warnings(), Strings{});

  // A default RowId matches no stored turn, so the update touches no row. That is logged as a
  // failure, yet the call is counted.
  auto unknown = std::make_shared<PersistTurnState>("ws", state->session_id(), vorlith_persistence::session_db::RowId{});
  hook.finalize_turn(unknown, TurnOutcome{"end_turn", 1, 2, 0.25});
  EXPECT_EQ(warnings(),
            Strings{"[session-persist] finalize_turn failed: schema: finalize_turn: no turn matched the given id"});
  EXPECT_EQ(hook.finalized_turns(), 2u);
}

// A compaction range has to satisfy 1 <= from <= to <= last persisted seq of the turn state.
// Violations are skipped with a warning before the database is touched.
TEST_F(SessionPersist, ACompactionCoversOnlyMessagesThisTurnSawStored) {
  auto state = begin();
  auto compaction = [](std::int64_t from, std::int64_t to) {
    return CompactionRecord{"summary", "small", "anthropic", from, to, 900, 40};
  };
  // With the last seq still 0 even [1, 1] is too much, and this state has its own message instead
  // of the range one.
  hook.record_compaction(state, compaction(1, 1));
  EXPECT_EQ(warnings(), Strings{"[session-persist] record_compaction skipped: no persisted messages yet"});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(hook.append_user_message(state, R"({"text":"m"})"));

  struct Case {
    std::int64_t from, to;
    std::string warning;
  };
  // With four messages stored, 0 lies below the first seq, [5, 4] is reversed and [1, 5] ends one
  // past the last. The reversed range also starts beyond 4, but is reported as invalid because
  // order is checked first.
  const Case cases[] = {
      {0, 3, "[session-persist] record_compaction skipped: invalid range [0, 3]"},
      {5, 4, "[session-persist] record_compaction skipped: invalid range [5, 4]"},
      {1, 5, "[session-persist] record_compaction skipped: range [1, 5] exceeds last persisted seq 4"},
  };
  for (const auto& c : cases) {
    hook.record_compaction(state, compaction(c.from, c.to));
    EXPECT_EQ(warnings(), Strings{c.warning});
  }
  // The range is fine here, so the hook's own checks pass and the refusal comes from the insert,
  // as the different warning prefix shows.
  hook.record_compaction(state, CompactionRecord{"", "small", "anthropic", 1, 2, 1, 1});
  EXPECT_EQ(warnings(), Strings{"[session-persist] insert_compaction failed: schema: compaction summary_text must "
                                "not be empty"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM compactions"), Strings{"0"});

  // The upper bound is inclusive: 4 is the last persisted seq and is accepted.
  hook.record_compaction(state, compaction(1, 4));
  EXPECT_EQ(warnings(), Strings{});
  EXPECT_EQ(rows("SELECT lower(hex(session_id)), from_seq, to_seq, summary_text, tokens_summarized, tokens_summary, "
                 "summarizer_model, summarizer_provider FROM compactions"),
            Strings{vorlith_agent::tools::hex_id(state->session_id()) + "|1|4|summary|900|40|small|anthropic"});
}

// A routing event may name a workspace that has no row yet. One is then added with the id as its
// name, while an existing row keeps the name it has.
TEST_F(SessionPersist, RoutingEventsNameAMissingWorkspaceAndKeepAStoredName) {
  // Creates the row for ws, named Workspace, before the first event refers to it; the name must
  // survive that event.
  begin();
  hook.append_routing_event(RoutingEventRecord{"ws", "a", "b", "t", "route", "ai-router", std::nullopt, "why",
                                               R"({"shadow_event_id":"s"})"});
  hook.append_routing_event(RoutingEventRecord{"fresh", "a", "b", "t", "skip", "ai-router", "c", std::nullopt,
                                               std::nullopt});
  EXPECT_EQ(warnings(), Strings{});
  EXPECT_EQ(rows("SELECT id, name FROM workspaces ORDER BY id"), (Strings{"fresh|fresh", "ws|Workspace"}));
  // Although a turn is open, the events are stored without a session, and absent optional fields
  // become NULL.
  EXPECT_EQ(rows("SELECT workspace_id, session_id, decision_kind, connection_id, decision_reason, payload_json "
                 "FROM routing_events ORDER BY rowid"),
            (Strings{"ws|NULL|route|NULL|why|{\"shadow_event_id\":\"s\"}", "fresh|NULL|skip|c|NULL|NULL"}));
}

// Feedback goes to the database first and is then mirrored as a line in a log file. Refused
// feedback is returned as an error and logged, and leaves no row.
TEST_F(SessionPersist, FeedbackIsStoredAndMirroredAsAShadowLine) {
  // The log's place follows from a process-wide data root, which has to point at this test's
  // directory before the first accepted feedback.
  ASSERT_TRUE(vorlith_persistence::profile::set_process_data_root(root.string()));
  // Upper case for the target and lower case for the session: the log keeps the spelling given,
  // while hex() in SQLite gives upper case for both.
  const std::string target(32, 'A');
  const std::string session(32, 'b');
  auto rated = [](std::optional<std::string> target, std::optional<std::string> session,
                  std::optional<std::int64_t> score) {
    FeedbackInput input;
    input.target_kind = "compaction";
    input.target_id_hex = std::move(target);
    input.session_id_hex = std::move(session);
    input.score = score;
    return input;
  };

  // One character short. The next case has the right length but holds characters that are not hex
  // digits, and gets the same kind of message.
  auto refused = hook.insert_feedback(rated(std::string(31, 'a'), std::nullopt, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "feedback target_id_hex must be 32 hex chars");
  auto bad_session = hook.insert_feedback(rated(target, std::string(31, 'x') + "g", 1));
  ASSERT_FALSE(bad_session);
  EXPECT_EQ(bad_session.error(), "feedback session_id_hex must be 32 hex chars");
  // The ids are well formed here, so the refusal comes from the store's rule on scores, and the
  // returned error carries the insert's prefix.
  auto no_score = hook.insert_feedback(rated(target, session, std::nullopt));
  ASSERT_FALSE(no_score);
  EXPECT_EQ(no_score.error(), "insert_feedback failed: schema: compaction feedback must carry a score");
  EXPECT_EQ(warnings(), (Strings{"[session-persist] feedback target_id_hex must be 32 hex chars",
                                 "[session-persist] feedback session_id_hex must be 32 hex chars",
                                 "[session-persist] insert_feedback failed: schema: compaction feedback must carry a "
                                 "score"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM feedback_events"), Strings{"0"});

  // The comment and the payload are chosen to differ between the two places: the row keeps both as
  // given, while the log line leaves the comment out and writes null for a payload that is not
  // JSON.
  ASSERT_TRUE(hook.insert_feedback(FeedbackInput{"compaction", target, session, 1, "kept out", "not json"}));
  ASSERT_TRUE(hook.insert_feedback(
      FeedbackInput{"auto_metric", std::nullopt, std::nullopt, std::nullopt, std::nullopt, R"({"kind":"k","value":1.0})"}));
  settle();
  // hex(NULL) is an empty string in SQLite, so the absent ids of the second row show as nothing
  // between the bars, where the score shows as NULL.
  EXPECT_EQ(rows("SELECT target_kind, hex(target_id), hex(session_id), score, comment, metric_payload_json "
                 "FROM feedback_events ORDER BY rowid"),
            (Strings{"compaction|" + target + "|" + std::string(32, 'B') + "|1|kept out|not json",
                     "auto_metric|||NULL|NULL|{\"kind\":\"k\",\"value\":1.0}"}));

  std::ifstream file(root / "logs" / "feedback.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // Each line's time is its own; the rest is exact.
  std::sort(lines.begin(), lines.end());
  // ts is the last key of the line, so cutting from it and closing the brace again leaves the rest
  // of the object intact.
  auto without_time = [](std::string line) {
    auto at = line.find(",\"ts\":");
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.back(), '}');
    return line.substr(0, at) + "}";
  };
  // The sort puts this line first: both begin with the same key, and the n of null sorts before
  // the opening brace of an object.
  EXPECT_EQ(without_time(lines[0]), "{\"metric_payload\":null,\"score\":1,\"session_id\":\"" + session +
                                        "\",\"target_id\":\"" + target + "\",\"target_kind\":\"compaction\"}");
  EXPECT_EQ(without_time(lines[1]), "{\"metric_payload\":{\"kind\":\"k\",\"value\":1.0},\"score\":null,"
                                    "\"session_id\":null,\"target_id\":null,\"target_kind\":\"auto_metric\"}");
}

// The tenth, twentieth and so on finalize of a hook starts a metric run in the background. A run
// adds seven rows and uses up the recall counters, or on failure does neither.
TEST_F(SessionPersist, EveryTenthFinalizeWritesTheSevenMetricRows) {
  using vorlith_agent::memory_hook::memory_recall_attempts;
  using vorlith_agent::memory_hook::memory_recall_hits;
  // The counters belong to the process, not to the hook, so recalls made by other tests would show
  // up in the rates without this reset.
  memory_recall_attempts = 0;
  memory_recall_hits = 0;
  auto state = begin();
  // The same turn is ended again and again, because calls are counted, not turns. Waiting after
  // the batch lets a run it started finish before the rows are read.
  auto finalize = [&](int times) {
    for (int i = 0; i < times; ++i) hook.finalize_turn(state, TurnOutcome{"end_turn", std::nullopt, std::nullopt, std::nullopt});
    settle();
  };
  auto metrics = [&] {
    return rows("SELECT metric_payload_json, target_id, session_id, score, comment FROM feedback_events "
                "WHERE target_kind = 'auto_metric' ORDER BY rowid");
  };
  // The window is 24 hours in milliseconds: 24 * 60 * 60 * 1000 = 86400000. The trailing NULLs are
  // target, session, score and comment.
  auto row = [](std::string kind, std::string value) {
    return "{\"kind\":\"" + kind + "\",\"value\":" + value + ",\"window_ms\":86400000}|NULL|NULL|NULL|NULL";
  };

  finalize(9);
  EXPECT_EQ(metrics(), Strings{});
  finalize(1);
  // The routing and recall rates report -1.0 when there was nothing to rate, which keeps that
  // apart from a real rate of 0.0. The turn count is 1.0 after ten finalizes, since they ended one
  // turn.
  const Strings without_recalls{row("compaction_trigger_rate", "0.0"), row("avg_summary_chars", "0.0"),
                                row("fork_count_24h", "0.0"),          row("chat_turn_count_24h", "1.0"),
                                row("routing_parity_rate", "-1.0"),    row("memory_recall_hit_rate", "-1.0"),
                                row("memory_recall_queries_window", "0.0")};
  EXPECT_EQ(metrics(), without_recalls);

  // 3 hits in 4 attempts give 0.75. The second run's rows are 7 to 13, and the recall rows are its
  // last two.
  memory_recall_attempts = 4;
  memory_recall_hits = 3;
  finalize(10);
  auto all = metrics();
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(all[12], row("memory_recall_hit_rate", "0.75"));
  EXPECT_EQ(all[13], row("memory_recall_queries_window", "4.0"));
  EXPECT_EQ(memory_recall_attempts.load(), 0u);
  EXPECT_EQ(memory_recall_hits.load(), 0u);

  // A query that fails writes nothing and leaves the recalls to the next run.
  memory_recall_attempts = 2;
  // The created_at of now places the event inside the window, so the metric query has to read its
  // broken payload and fails.
  exec("INSERT INTO routing_events (id, workspace_id, from_tile_id, to_tile_id, trigger_kind, decision_kind, "
       "source_router_kind, payload_json, created_at) VALUES (x'01', 'ws', 'a', 'b', 't', 'd', 'ai-router', "
       "'not json', " + std::to_string(vorlith_persistence::session_db::unix_time_ms()) + ");");
  // Drops whatever was collected so far, so the check below sees the failed run alone.
  warnings();
  finalize(10);
  EXPECT_EQ(metrics().size(), 14u);
  EXPECT_EQ(memory_recall_attempts.load(), 2u);
  EXPECT_EQ(warnings(), Strings{"[session-persist] compute_auto_metrics failed: sqlite: malformed JSON"});
  // 9 + 1 + 10 + 10 calls: the failed metric run does not take anything off the count.
  EXPECT_EQ(hook.finalized_turns(), 30u);
}

}  // namespace
