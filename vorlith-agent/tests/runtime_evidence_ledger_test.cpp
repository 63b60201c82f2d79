// vorlith-tests: one thread
// The evidence ledger's recording rules, driven with the (name, arguments,
// result text, error flag) of tool calls as a round hands them over, and
// the bounded texts and packet the verifier reads.
#include "vorlith_agent/runtime/evidence_ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlith_agent/runtime/completion_verify.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/types/action_receipt.hpp"
#include "tools/catalogue.hpp"

namespace {

using nlohmann::json;
using vorlith_agent::runtime::DelegationRecord;
using vorlith_agent::runtime::EvidenceLedger;
using vorlith_agent::runtime::PostconditionEvidence;
using vorlith_agent::runtime::RoundCall;
using vorlith_agent::runtime::TerminalEvidence;
using vorlith_core::types::ActionReceiptTarget;
using vorlith_core::types::TerminalActionReceipt;
namespace verify = vorlith_agent::runtime::completion_verify;

// One call as the loop reports it; owns what RoundCall borrows.
struct Call {
  std::string id;
  std::string name;
  json arguments = json::object();
  std::string result;
  bool is_error = false;
};

// The calls with the traits of their catalogue rows, as the loop hands them.
void round(EvidenceLedger& ledger, const std::vector<Call>& calls) {
  namespace catalogue = vorlith_agent::tools::catalogue;
  // The views borrow from `calls`, which belongs to the caller and so outlives the record_round
  // call below. Copying a Call inside the loop would leave them dangling.
  std::vector<RoundCall> views;
  for (const auto& c : calls) {
    // A name without a catalogue row gives null, and both trait flags are then false. Such a call
    // counts neither as a delegation nor as a check.
    const catalogue::Entry* row = catalogue::find(c.name);
    views.push_back({c.id, c.name, c.arguments, c.result, c.is_error, row != nullptr && row->has(catalogue::kDelegates),
                     row != nullptr && row->has(catalogue::kChecks)});
  }
  // Everything in one vector is one round. That matters where a delegation and a read are passed
  // together: the ledger judges them as simultaneous, while two round() calls let the second see
  // what the first left behind.
  ledger.record_round(views);
}

// A receipt good in every respect but one: it names no target. On its own it is therefore recorded
// as a failed delivery, and to_tiles or a tile_id has to supply the target. Pass std::nullopt as
// the scope for a receipt that carries none.
TerminalActionReceipt receipt(std::string action_id, std::optional<std::string> scope = "dispatch_only") {
  TerminalActionReceipt r;
  r.action_id = std::move(action_id);
  r.status = "completed";
  r.delivery = "confirmed";
  r.postcondition = "satisfied";
  r.completion_scope = std::move(scope);
  r.observed_at_ms = 5;
  return r;
}

// Appends the tiles as given, keeping order and duplicates, so a case can show that the ledger
// itself sorts and removes repeats.
TerminalActionReceipt to_tiles(TerminalActionReceipt r, std::vector<std::string> tiles) {
  for (auto& t : tiles) r.targets.push_back(ActionReceiptTarget{std::move(t), std::nullopt, std::nullopt});
  return r;
}

// The text of a finished worker. It settles a tile only if both the tile and the action id match a
// dispatch the ledger still waits for.
std::string worker_result(const std::string& tile, const std::string& action, const std::string& state = "exited") {
  return vorlith_core::json::dump_compact(
      json{{"done", true}, {"tile_id", tile}, {"dispatch_action_id", action}, {"execution_state", state}});
}

// One delegating call and all it should leave in an empty ledger: the delegation record, any
// terminal evidence and the tiles still owed an answer.
struct DelegationCase {
  const char* label;
  Call call;
  DelegationRecord delegation;
  std::vector<TerminalEvidence> terminal;
  std::vector<std::string> pending;
};

TEST(EvidenceLedgerRecording, EachKindOfDelegationResult) {
  const json args = {{"tile_id", "a"}, {"task", "fix it"}};
  // Arguments are recorded as compact JSON with keys in byte order, so "task" comes before
  // "tile_id" although `args` lists them the other way round.
  const std::string request = R"({"task":"fix it","tile_id":"a"})";
  // A failed receipt with an error text of its own. That text becomes the delegation's error in
  // place of the generic "not fully confirmed" sentence.
  auto partial = to_tiles(receipt("act-p"), {"b"});
  partial.status = "failed";
  partial.error = "terminal refused input";
  auto bare = receipt("act-bare");
  // No target list, but a tile_id on the receipt itself. The ledger takes that tile as the single
  // target, hence "targets=1" and "solo" pending in its case.
  auto by_tile = receipt("act-tile");
  by_tile.tile_id = "solo";
  // Two receipts whose scope is not dispatch_only. The recorded error names the scope found, or
  // "missing", and then the receipt's error: "lost" for the second, "no receipt error" for the
  // first, which has none.
  auto wrong_scope = receipt("act-w", "worker_turn");
  auto no_scope = receipt("act-n", std::nullopt);
  no_scope.error = "lost";
  const std::string scope_error =
      "Dispatch receipt had unexpected completion_scope=worker_turn: no receipt error";

  // Every case leaves a delegation record, even when delivery failed. Evidence is added at once
  // unless the delivery was fully confirmed. Its result is the error text when there is no receipt
  // or the scope is wrong, and the whole receipt text when a dispatch_only receipt falls short.
  // Named targets stay pending even then: "solo" and "b" are still owed an answer although their
  // deliveries count as failed.
  const DelegationCase cases[] = {
      {"no receipt (the tool is unknown)",
       {"c1", "spawn_agent", args, "Unknown tool: spawn_agent", true},
       {"unconfirmed:c1", "spawn_agent", {}, request, "failed", "unconfirmed", "Unknown tool: spawn_agent"},
       {{"unconfirmed:c1", "dispatch_receipt", "delivery_unconfirmed", std::nullopt, "Unknown tool: spawn_agent",
         false}},
       {}},
      {"worker_turn scope",
       {"c2", "assign_task", args, wrong_scope.to_json_text(), false},
       {"act-w", "assign_task", {}, request, "completed", "confirmed", scope_error},
       {{"act-w", "dispatch_receipt", "invalid_receipt", std::nullopt, scope_error, false}},
       {}},
      {"missing scope",
       {"c3", "dispatch_codex", args, no_scope.to_json_text(), false},
       {"act-n", "dispatch_codex", {}, request, "completed", "confirmed",
        "Dispatch receipt had unexpected completion_scope=missing: lost"},
       {{"act-n", "dispatch_receipt", "invalid_receipt", std::nullopt,
         "Dispatch receipt had unexpected completion_scope=missing: lost", false}},
       {}},
      {"confirmed without any target",
       {"c4", "assign_task", args, bare.to_json_text(), false},
       {"act-bare", "assign_task", {}, request, "completed", "confirmed",
        "Dispatch was not fully confirmed (status=completed, delivery=confirmed, postcondition=satisfied, "
        "targets=0)"},
       {{"act-bare", "dispatch_receipt", "delivery_failed", std::nullopt, bare.to_json_text(), false}},
       {}},
      {"fully confirmed, targets sorted and unique",
       {"c5", "assign_tasks", args, to_tiles(receipt("act-ok"), {"b", "a", "b"}).to_json_text(), false},
       {"act-ok", "assign_tasks", {"a", "b"}, request, "completed", "confirmed", std::nullopt},
       {},
       {"a", "b"}},
      {"the receipt's own tile, but the result is an error",
       {"c6", "broadcast_to_agents", args, by_tile.to_json_text(), true},
       {"act-tile", "broadcast_to_agents", {"solo"}, request, "completed", "confirmed",
        "Dispatch was not fully confirmed (status=completed, delivery=confirmed, postcondition=satisfied, "
        "targets=1)"},
       {{"act-tile", "dispatch_receipt", "delivery_failed", std::nullopt, by_tile.to_json_text(), false}},
       {"solo"}},
      {"the receipt's error stands",
       {"c7", "assign_task", args, partial.to_json_text(), true},
       {"act-p", "assign_task", {"b"}, request, "failed", "confirmed", "terminal refused input"},
       {{"act-p", "dispatch_receipt", "delivery_failed", std::nullopt, partial.to_json_text(), false}},
       {"b"}},
  };
  for (const auto& c : cases) {
    // A new ledger per case, because delegations, evidence and pending tiles all carry over from
    // round to round.
    EvidenceLedger ledger;
    round(ledger, {c.call});
    // Fatal on purpose: front() on an empty list on the next line would be undefined.
    ASSERT_EQ(ledger.delegations().size(), 1u) << c.label;
    EXPECT_EQ(ledger.delegations().front(), c.delegation) << c.label;
    EXPECT_EQ(std::vector<TerminalEvidence>(ledger.terminal_evidence().begin(), ledger.terminal_evidence().end()),
              c.terminal)
        << c.label;
    EXPECT_EQ(ledger.pending_tiles(), c.pending) << c.label;
  }
}

TEST(EvidenceLedgerRecording, LongRequestsAndErrorsAreCutTo800Characters) {
  EvidenceLedger ledger;
  const std::string long_text(900, 'x');
  // The leading "é" takes two bytes, which tells a character limit from a byte limit: 800
  // characters keep 799 of the x's, while 800 bytes would keep 798.
  round(ledger, {{"c", "spawn_agent", {{"task", long_text}}, "é" + long_text, true}});
  const auto& d = ledger.delegations().front();
  // The cut is made on the finished JSON text: the nine characters of {"task":" and 791 x's
  // remain, the closing quote and brace are lost, and so the recorded request no longer parses as
  // JSON.
  EXPECT_EQ(d.request, verify::truncate_chars(R"({"task":")" + long_text + "\"}", 800));
  EXPECT_TRUE(d.request.ends_with("… [truncated]"));
  EXPECT_EQ(*d.error, "é" + std::string(799, 'x') + "… [truncated]");
  // The evidence carries the shortened error, not the full tool output.
  EXPECT_EQ(ledger.terminal_evidence().front().result, *d.error);
}

// The ledger remembers for each pending tile which action it is owed an answer to. This follows
// one tile through a stale result, several unusable ones, the real answer and a later repeat.
TEST(EvidenceLedgerRecording, AWorkerResultCountsOnlyForTheDispatchItAnswers) {
  EvidenceLedger ledger;
  round(ledger, {{"c", "dispatch_codex", json::object(), to_tiles(receipt("act-new"), {"t1"}).to_json_text()}});
  ASSERT_EQ(ledger.pending_tiles(), std::vector<std::string>{"t1"});

  // An older task's result on the same terminal.
  round(ledger, {{"w", "collect_worker", json::object(), worker_result("t1", "act-old")}});
  // The tile matches but act-old is not act-new, so t1 stays owed and nothing is recorded.
  // Matching by tile alone would let an earlier task's answer close the new one.
  EXPECT_EQ(ledger.pending_tiles(), std::vector<std::string>{"t1"});
  EXPECT_TRUE(ledger.terminal_evidence().empty());
  // Still running, not an object, no tile: nothing.
  round(ledger, {{"w", "collect_worker", json::object(),
                  R"({"done":false,"tile_id":"t1","dispatch_action_id":"act-new"})"},
                 {"w", "wait_for_agent", json::object(), "[1,2]"},
                 {"w", "await_agents", json::object(), "not json"},
                 {"w", "wait_for_agent", json::object(),
                  R"({"tile_id":"t1","status":"running","dispatch_action_id":"act-new"})"}});
  // Four results, four reasons to ignore them: done is false, the JSON is an array, the text is
  // not JSON, and the status is "running". Malformed output is skipped without an error and leaves
  // the tile pending.
  EXPECT_EQ(ledger.pending_tiles(), std::vector<std::string>{"t1"});
  EXPECT_TRUE(ledger.terminal_evidence().empty());

  // done settles the tile, failed turns the recorded status into "failed", and an execution_state
  // of "unknown" sets the last flag of the evidence. The keys are already in byte order, and the
  // text is expected back unchanged as the evidence's result.
  const std::string answer = R"({"dispatch_action_id":"act-new","done":true,"execution_state":"unknown",)"
                             R"("failed":true,"tile_id":"t1"})";
  round(ledger, {{"w", "collect_worker", json::object(), answer}});
  EXPECT_TRUE(ledger.pending_tiles().empty());
  ASSERT_EQ(ledger.terminal_evidence().size(), 1u);
  EXPECT_EQ(ledger.terminal_evidence().front(), (TerminalEvidence{"act-new", "worker_turn", "failed", "t1", answer, true}));

  // A later result of the same delivery replaces the item.
  round(ledger, {{"w", "wait_for_agent", json::object(),
                  R"({"tile_id":"t1","status":"done","dispatch_action_id":"act-new"})"}});
  // t1 is no longer pending here, yet the result is still taken, and it overwrites the earlier
  // item instead of adding one. The action id alone cannot be the key, since one dispatch to
  // several tiles yields an item per tile, as the await_agents case shows.
  ASSERT_EQ(ledger.terminal_evidence().size(), 1u);
  EXPECT_EQ(ledger.terminal_evidence().front().status, "done");
  // The new text has no execution_state, so the flag set by the first answer is gone: the item is
  // replaced whole, not merged.
  EXPECT_FALSE(ledger.terminal_evidence().front().execution_unknown);
}

TEST(EvidenceLedgerRecording, AwaitAgentsRecordsEachFinishedAgent) {
  EvidenceLedger ledger;
  // One dispatch with three targets makes three tiles pending under the same action id, and they
  // are settled independently.
  round(ledger, {{"c", "assign_tasks", json::object(), to_tiles(receipt("act-m"), {"x", "y", "z"}).to_json_text()}});
  // One text reports three agents under "results". "timeout" counts as finished just as "done"
  // does, while "working" does not, so x and z are settled and y stays owed.
  const json results = {{"results",
                         {{{"tile_id", "x"}, {"status", "timeout"}, {"dispatch_action_id", "act-m"}},
                          {{"tile_id", "y"}, {"status", "working"}, {"dispatch_action_id", "act-m"}},
                          {{"tile_id", "z"}, {"status", "done"}, {"dispatch_action_id", "act-m"}}}}};
  round(ledger, {{"w", "await_agents", json::object(), results.dump()}});
  EXPECT_EQ(ledger.pending_tiles(), std::vector<std::string>{"y"});
  ASSERT_EQ(ledger.terminal_evidence().size(), 2u);
  EXPECT_EQ(ledger.terminal_evidence()[0].tile_id, "x");
  EXPECT_EQ(ledger.terminal_evidence()[0].status, "timeout");
  EXPECT_EQ(ledger.terminal_evidence()[1].tile_id, "z");
}

// Delegations and terminal evidence are capped at eight entries and checks at six. A full list
// drops its oldest entry to make room.
TEST(EvidenceLedgerRecording, ListsKeepTheirNewestEntries) {
  EvidenceLedger ledger;
  // Nine failed delegations in nine rounds: c1 falls out of both lists, leaving c2 to c9.
  for (int i = 1; i <= 9; ++i) {
    const std::string n = std::to_string(i);
    round(ledger, {{"c" + n, "spawn_agent", json::object(), "Unknown tool: spawn_agent", true}});
  }
  ASSERT_EQ(ledger.delegations().size(), 8u);
  EXPECT_EQ(ledger.delegations().front().action_id, "unconfirmed:c2");
  EXPECT_EQ(ledger.delegations().back().action_id, "unconfirmed:c9");
  ASSERT_EQ(ledger.terminal_evidence().size(), 8u);
  EXPECT_EQ(ledger.terminal_evidence().front().action_id, "unconfirmed:c2");
  // The same action id again is not a second delegation.
  round(ledger, {{"c9", "spawn_agent", json::object(), "Unknown tool: spawn_agent", true}});
  EXPECT_EQ(ledger.delegations().back().action_id, "unconfirmed:c9");
  // This is the telling check. A second c9 would have pushed c2 out and moved c9 to index 6 as
  // well, while back() would look the same in both cases.
  EXPECT_EQ(ledger.delegations()[6].action_id, "unconfirmed:c8");

  std::vector<Call> checks;
  // The failed spawns named no tile, so nothing is pending and these reads count. Seven of them in
  // one round show that the cap of six also holds inside a round: /f1 is dropped.
  for (int i = 1; i <= 7; ++i) checks.push_back({"r", "read_file", {{"path", "/f" + std::to_string(i)}}, "body"});
  round(ledger, checks);
  ASSERT_EQ(ledger.postcondition_evidence().size(), 6u);
  EXPECT_EQ(ledger.postcondition_evidence().front().input, R"({"path":"/f2"})");
  EXPECT_EQ(ledger.postcondition_evidence().back().input, R"({"path":"/f7"})");
}

TEST(EvidenceLedgerRecording, ChecksCountOnlyAfterEveryWorkerAnswered) {
  EvidenceLedger ledger;
  // The same read is used in three rounds, so that the round it falls in is all that decides
  // whether it counts.
  const Call read{"r", "read_file", {{"path", "/out"}}, "contents", false};
  // The round of a new delegation: its read proves nothing yet.
  round(ledger, {{"c", "dispatch_codex", json::object(), to_tiles(receipt("act-1"), {"w1"}).to_json_text()}, read});
  EXPECT_TRUE(ledger.postcondition_evidence().empty());
  // The answering round: still nothing (the map was not empty before it).
  round(ledger, {{"w", "collect_worker", json::object(), worker_result("w1", "act-1")}, read});
  EXPECT_TRUE(ledger.postcondition_evidence().empty());
  // A later round: every check tool counts, others do not.
  round(ledger, {read,
                 {"s", "write_file", {{"path", "/x"}}, "ok"},
                 {"g", "get_diff", json::object(), std::string(1300, 'd'), true}});
  // Of the three calls, write_file lacks the check trait and is left out. The failing get_diff
  // stays in, with its error flag set, because a failed check is evidence too.
  ASSERT_EQ(ledger.postcondition_evidence().size(), 2u);
  EXPECT_EQ(ledger.postcondition_evidence()[0], (PostconditionEvidence{"read_file", R"({"path":"/out"})", false, "contents"}));
  // Check results are cut at 1200 characters, against 800 for requests and errors.
  EXPECT_EQ(ledger.postcondition_evidence()[1].result, std::string(1200, 'd') + "… [truncated]");
  EXPECT_TRUE(ledger.postcondition_evidence()[1].is_error);
  // A new delegation empties the list again.
  round(ledger, {{"c2", "spawn_agent", json::object(), "Unknown tool: spawn_agent", true}});
  // Even a delegation that got no receipt clears the list: checks made before it say nothing about
  // the work it asked for.
  EXPECT_TRUE(ledger.postcondition_evidence().empty());
}

// The counter belongs to a stretch of waiting. It survives rounds in which a tile is still owed
// and returns to zero in the round that settles the last one, here the one with g1's answer.
TEST(EvidenceLedgerRecording, TheGateCounterResetsOnceNothingIsPending) {
  EvidenceLedger ledger;
  round(ledger, {{"c", "dispatch_codex", json::object(), to_tiles(receipt("act-g"), {"g1"}).to_json_text()}});
  ledger.bump_gate_counter();
  round(ledger, {{"r", "read_file", json::object(), "x"}});
  EXPECT_EQ(ledger.gate_counter(), 1u);
  round(ledger, {{"w", "collect_worker", json::object(), worker_result("g1", "act-g")}});
  EXPECT_EQ(ledger.gate_counter(), 0u);
}

TEST(EvidenceLedgerRecording, AResumedWorkerIsADeliveryStillOwed) {
  EvidenceLedger ledger;
  // Without a stored action id the ledger makes one up from the tile, "prepared:r1". A worker's
  // result has to quote exactly that id to settle the tile, as the collect_worker round below
  // does.
  ledger.record_resumed_worker("r1", std::nullopt, "/work/r1", "abc", "dispatched");
  ledger.record_resumed_worker("r2", std::string("act-r2"), "/work/r2", "def", "completed");
  // r2 is pending although its dispatch status is "completed": that status tells how the dispatch
  // went, not that the worker's answer has been collected.
  EXPECT_EQ(ledger.pending_tiles(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(ledger.delegations()[0], (DelegationRecord{"prepared:r1", "dispatch_codex", {"r1"},
                                                        R"({"cwd":"/work/r1","spec_sha256":"abc"})", "dispatched",
                                                        "persisted_assignment", std::nullopt}));
  EXPECT_EQ(ledger.delegations()[1].action_id, "act-r2");
  EXPECT_EQ(ledger.delegations()[1].dispatch_status, "completed");
  round(ledger, {{"w", "collect_worker", json::object(), worker_result("r1", "prepared:r1")}});
  EXPECT_EQ(ledger.pending_tiles(), std::vector<std::string>{"r2"});
}

TEST(CompletionVerifyText, TruncateCountsCharactersNotBytes) {
  // The limit is in characters and the mark is added on top, so a result can be longer than its
  // input, as with "x" cut to 0. A text exactly at the limit gets no mark. "éééé" cut to 2 keeps
  // four bytes, and the seven-character Japanese text cut to 3 keeps nine.
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc… [truncated]"},
      {"ééé", 3, "ééé"},
      {"éééé", 2, "éé… [truncated]"},
      {"日本語テキスト", 3, "日本語… [truncated]"},
      {"x", 0, "… [truncated]"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify::truncate_chars(c.text, c.n), c.expected) << c.text;
}

TEST(CompletionVerifyText, ThePacketIsCompactWithSortedKeys) {
  EvidenceLedger ledger;
  // The order of the three rounds fills all three lists: dispatch, answer, then a check. In the
  // same round as the answer the git status would not be recorded, and
  // independent_postcondition_evidence would be empty.
  round(ledger, {{"c", "dispatch_codex", {{"cwd", "/w"}}, to_tiles(receipt("act-k"), {"k1"}).to_json_text()}});
  round(ledger, {{"w", "collect_worker", json::object(), R"({"dispatch_action_id":"act-k","done":true,"tile_id":"k1"})"}});
  round(ledger, {{"r", "get_git_status", json::object(), "clean"}});
  // Keys are sorted by byte, which puts "delegation_terminal_evidence" before "delegations"
  // because "_" sorts before "s". Requests and worker results are embedded as escaped strings, not
  // as nested JSON, and an absent error is written as null. The objective is cut at 3000
  // characters, so 3001 o's lose one and gain the mark.
  EXPECT_EQ(verify::evidence_packet_text(ledger, std::string(3001, 'o'), "All done"),
            R"({"delegation_terminal_evidence":[{"action_id":"act-k","execution_unknown":false,)"
            R"("result":"{\"dispatch_action_id\":\"act-k\",\"done\":true,\"tile_id\":\"k1\"}","source":"worker_turn",)"
            R"("status":"done","tile_id":"k1"}],"delegations":[{"action_id":"act-k","delivery":"confirmed",)"
            R"("dispatch_status":"completed","error":null,"request":"{\"cwd\":\"/w\"}","targets":["k1"],)"
            R"("tool":"dispatch_codex"}],"independent_postcondition_evidence":[{"input":"{}","is_error":false,)"
            R"("result":"clean","tool":"get_git_status"}],"proposed_final_response":"All done","schema_version":2,)"
            R"("user_objective":")" +
                std::string(3000, 'o') + R"(… [truncated]"})");
}

}  // namespace
