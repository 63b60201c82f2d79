// The dispatcher of action records: what reaches the front end, what the
// model sees for each kind of answer (or none), and the worker dispatches it
// binds and confirms in a real session database.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent_db_support.hpp"
#include "front_end_stand_in.hpp"
#include "tool_round_support.hpp"
#include "runtime/terminal_action_services.hpp"
#include "vorlith_agent/delivery/action_receipt.hpp"
#include "vorlith_agent/delivery/delivery_baselines.hpp"
#include "vorlith_agent/runtime/terminal_action.hpp"
#include "vorlith_agent/tools/builtin/terminal.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorlith_providers::ToolCall;
using vorlith_agent::delivery::TargetTranscriptCapture;
using vorlith_agent::delivery::TaskDeliveryBaselines;
using vorlith_agent::delivery::TranscriptBaseline;
using vorlith_agent::runtime::agent_loop::ActionSink;
using vorlith_agent::runtime::agent_loop::dispatch_terminal_action;
using vorlith_agent::runtime::agent_loop::DispatchServices;
using vorlith_agent::runtime::agent_loop::encode_action_receipt;
using vorlith_agent::testing::action_id_of;
using vorlith_agent::testing::FrontEnd;
using vorlith_agent::testing::receipt_for;
using vorlith_agent::testing::run_to_end;
using vorlith_agent::tools::ToolResult;
using vorlith_core::types::ActionReceiptTarget;
using vorlith_core::types::TerminalActionReceipt;
namespace action_receipt = vorlith_agent::delivery::action_receipt;

// Long enough that a timeout here means a receipt really did not arrive. It is cast to the clock's
// own duration because that is what the dispatcher takes.
constexpr auto kWait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(vorlith_testkit::kLongWait);

// The tool name does not matter to these cases: the dispatcher goes by the record in the result
// text, and the call's id is what ends up in the action id.
ToolCall call_named(std::string id) { return {std::move(id), "some_tool", json::object()}; }

// Two ids are in play. The one inside `result` comes back on the returned ToolResult, while
// `call_id` becomes part of the drawn action id. Many cases give them different values so that a
// mix-up would show.
ToolResult dispatch(ToolResult result, const std::string& call_id, ActionSink sink,
                    std::chrono::steady_clock::duration timeout = kWait) {
  return run_to_end(dispatch_terminal_action(std::move(result), timeout, call_named(call_id), std::move(sink)));
}

// The sequence number the next drawn action id will carry.
std::uint64_t next_sequence() {
  // Peeking draws an id itself. If it gets 41, this returns 42, the number the next id carries.
  // With nothing drawn in between, a second call gets 42 and returns 43, which is why "before + 1"
  // means that no id was used. The number is read after the last dash because call ids may contain
  // dashes too.
  const std::string id = action_receipt::next_action_id("peek");
  return std::stoull(id.substr(id.rfind('-') + 1)) + 1;
}

// A front end that answers every action with a successful receipt.
FrontEnd::Answer confirm_all() {
  // The receipt echoes the action id it was sent, since that id is how a receipt finds its waiter.
  // receipt_for's defaults are completed, confirmed and satisfied.
  return [](const json& action) { return receipt_for(action.value("action_id", "")); };
}

// ------------------------------------------------------------ plain path

TEST(DispatchTerminalAction, WhatNeedsNoReceiptGoesOutAndComesBackUnchanged) {
  struct Case {
    std::string label;
    ToolResult result;
    std::vector<std::string> sent;
  };
  // Only a JSON object with the flag set to boolean true asks for a receipt; the text "true" does
  // not. An error result is not sent at all. Everything else goes out byte for byte, and the space
  // after the comma in the fourth case would reveal a parse and rewrite.
  const Case cases[] = {
      {"an error", {"c", R"({"__action":"send_keys","__receipt_required":true})", true}, {}},
      {"not JSON", {"c", "plain words", false}, {"plain words"}},
      {"an array", {"c", R"([{"__receipt_required":true}])", false}, {R"([{"__receipt_required":true}])"}},
      {"the flag as text", {"c", R"({"__action":"a", "__receipt_required":"true"})", false},
       {R"({"__action":"a", "__receipt_required":"true"})"}},
      {"the flag false", {"c", R"({"__receipt_required":false,"x":1})", false}, {R"({"__receipt_required":false,"x":1})"}},
      {"no flag", {"c", R"({"__action":"close_tile","tile_id":"t1"})", false}, {R"({"__action":"close_tile","tile_id":"t1"})"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    // Taken before the dispatch and compared after it, to show that no action id was spent on a
    // record that needs none.
    const std::uint64_t before = next_sequence();
    auto got = dispatch(c.result, "call-plain", [&](std::string text) { sent.push_back(std::move(text)); });
    EXPECT_EQ(got, c.result) << c.label;
    EXPECT_EQ(sent, c.sent) << c.label;
    EXPECT_EQ(next_sequence(), before + 1) << c.label << ": no id drawn";
  }
}

TEST(DispatchTerminalAction, AForkExploreAcceptanceNamesItsRunOrUnknown) {
  const std::string text =
      "accepted: durable run {} exists for this request. Acceptance does not prove execution: the run may still "
      "be queued, running, or already complete, and only its own receipts show which. This request is already "
      "dispatched. Do not call start_workflow or fork_explore again for it; report the state the receipts show and "
      "end the turn.";
  // "accepted: durable run " is 22 characters long, so the run id replaces the two braces at
  // positions 22 and 23.
  auto named = [&](std::string run) { return text.substr(0, 22) + run + text.substr(24); };
  std::vector<std::string> sent;
  const std::string with_run = R"({"__action":"fork_explore","run_id":"run-9"})";
  // The front end gets the record as the tool wrote it, while the model gets the acceptance
  // sentence in its place.
  EXPECT_EQ(dispatch({"c1", with_run, false}, "c1", [&](std::string t) { sent.push_back(std::move(t)); }),
            (ToolResult{"c1", named("run-9"), false}));
  EXPECT_EQ(sent, std::vector<std::string>{with_run});
  // A run_id that is not a string reads as "unknown", just like an absent one. The null sink does
  // no harm here, because no receipt is asked for.
  EXPECT_EQ(dispatch({"c2", R"({"__action":"fork_explore","run_id":5})", false}, "c2", nullptr),
            (ToolResult{"c2", named("unknown"), false}));
  EXPECT_EQ(dispatch({"c3", R"({"__action":"fork_explore"})", false}, "c3", nullptr),
            (ToolResult{"c3", named("unknown"), false}));
}

TEST(DispatchTerminalAction, WithoutARendererAReceiptActionFailsAndDrawsNoId) {
  // The sink is checked before an id is drawn, so a refused action leaves the sequence where it
  // was.
  const std::uint64_t before = next_sequence();
  auto got = dispatch({"c", R"({"__action":"send_keys","__receipt_required":true,"tile_id":"t1"})", false}, "c",
                      nullptr);
  EXPECT_EQ(got, (ToolResult{"c", "Terminal action could not be dispatched: renderer is unavailable", true}));
  EXPECT_EQ(next_sequence(), before + 1);
}

// ---------------------------------------------------------- receipt path

TEST(DispatchTerminalAction, SendKeysGoesOutWithItsIdAndTheReceiptComesBack) {
  // The record comes from the real terminal tool rather than a literal, so this covers the whole
  // way from key names to the receipt text.
  FrontEnd front_end(confirm_all());
  const ToolCall call{"call-7", "send_keys", json{{"tile_id", "t1"}, {"keys", json::array({"ctrl+c", 5, "enter"})}}};
  const auto record = vorlith_agent::tools::builtin::terminal::execute(call, nullptr);
  ASSERT_FALSE(record.is_error) << record.content;
  // Read just before the dispatch, so that the id it will draw can be predicted in full.
  const std::uint64_t n = next_sequence();
  auto got = run_to_end(dispatch_terminal_action(record, kWait, call, front_end.sink()));
  const std::string id = "terminal-action-call-7-" + std::to_string(n);
  EXPECT_EQ(front_end.sent(),
            std::vector<std::string>{R"({"__action":"send_keys","__receipt_required":true,"action_id":")" + id +
                                     R"(","data":"\u0003\r","tile_id":"t1"})"});
  // Unlike the action record, the receipt text keeps a fixed field order instead of sorted keys.
  // Most absent fields are written as null, but `result` and `workspace` are left out altogether
  // when not set.
  EXPECT_EQ(got, (ToolResult{"call-7",
                             R"({"action_id":")" + id +
                                 R"(","status":"completed","delivery":"confirmed","postcondition":"satisfied",)"
                                 R"("tile_id":null,"target_generation":null,"result_generation":null,"targets":[],)"
                                 R"("effect":null,"completion_scope":null,"observed_at_ms":1700000000000,"error":null})",
                             false}));
  // The receipt found a waiter under its id. The dispatcher must register that waiter before it
  // sends, or a quick answer would find nobody.
  EXPECT_EQ(front_end.delivered(), std::vector<bool>{true});
}

TEST(DispatchTerminalAction, OnlyACompletedConfirmedSatisfiedReceiptIsSuccess) {
  struct Case {
    std::string status, delivery, postcondition;
    bool error;
  };
  // All three fields must match exactly, including case: "Completed" is an error. The receipt text
  // comes back to the model either way, and just the error flag differs.
  const Case cases[] = {
      {"completed", "confirmed", "satisfied", false}, {"completed", "confirmed", "unverified", true},
      {"Completed", "confirmed", "satisfied", true},   {"completed", "queued", "satisfied", true},
      {"failed", "confirmed", "satisfied", true},
  };
  for (const auto& c : cases) {
    // Declared outside the lambda, so that the expected text can be built from the very receipt
    // the front end sent, with its drawn id.
    TerminalActionReceipt answered;
    FrontEnd front_end([&](const json& action) {
      answered = receipt_for(action.value("action_id", ""), c.status, c.delivery, c.postcondition);
      answered.tile_id = "t1";
      answered.targets = {ActionReceiptTarget{"t1", "g0", "g1"}};
      // The free-form result is written with sorted keys, so "a" comes before "z" whatever the
      // order here.
      answered.result = json{{"z", 1}, {"a", {1, 2}}};
      answered.error = "none";
      return answered;
    });
    auto got = dispatch({"c", R"({"__action":"send_to_terminal","__receipt_required":true,"command":"ls"})", false},
                        "c", front_end.sink());
    const std::string expected =
        R"({"action_id":")" + answered.action_id + R"(","status":")" + c.status + R"(","delivery":")" + c.delivery +
        R"(","postcondition":")" + c.postcondition +
        R"(","tile_id":"t1","target_generation":null,"result_generation":null,)"
        R"("targets":[{"tile_id":"t1","target_generation":"g0","result_generation":"g1"}],"effect":null,)"
        R"("completion_scope":null,"result":{"a":[1,2],"z":1},"observed_at_ms":1700000000000,"error":"none"})";
    EXPECT_EQ(got, (ToolResult{"c", expected, c.error})) << c.status << " " << c.delivery << " " << c.postcondition;
  }
}

TEST(DispatchTerminalAction, AReceiptsWorkspaceComesBackWithoutAbsentParts) {
  TerminalActionReceipt answered;
  FrontEnd front_end([&](const json& action) {
    answered = receipt_for(action.value("action_id", ""));
    answered.workspace = vorlith_core::types::WorkspaceSnapshot{};
    answered.workspace->tiles.push_back({});
    answered.workspace->tiles.back().id = "t9";
    return answered;
  });
  auto got = dispatch({"c", R"({"__action":"create_terminal","__receipt_required":true})", false}, "c",
                      front_end.sink());
  ASSERT_FALSE(got.is_error) << got.content;
  // Inside the workspace an absent project is written as null, while absent attention and pinned
  // context leave no key behind.
  EXPECT_NE(got.content.find(R"("workspace":{"active_project":null,"tiles":[{"id":"t9",)"), std::string::npos)
      << got.content;
  EXPECT_EQ(got.content.find("attention"), std::string::npos);
  EXPECT_EQ(got.content.find("pinned_context"), std::string::npos);
  EXPECT_EQ(got.content, encode_action_receipt(answered));
  // The text reads back as the receipt, so the turn can take its canvas.
  std::optional<vorlith_core::types::WorkspaceSnapshot> snapshot;
  // The snapshot is returned through the second argument. Comparing it with the one sent shows
  // that leaving out the absent parts loses nothing.
  vorlith_core::types::parse_terminal_action_receipt(got.content, snapshot);
  EXPECT_EQ(snapshot, answered.workspace);
}

TEST(DispatchTerminalAction, AToolsOwnActionIdIsReplaced) {
  FrontEnd front_end(confirm_all());
  // The drawn id overwrites "mine" in place. The waiter is registered under the drawn id, so a
  // receipt quoting the tool's own id would not be matched to it.
  const std::uint64_t n = next_sequence();
  auto got = dispatch({"c", R"({"__action":"navigate_to_tile","__receipt_required":true,"action_id":"mine"})", false},
                      "call-x", front_end.sink());
  const std::string id = "terminal-action-call-x-" + std::to_string(n);
  EXPECT_EQ(front_end.sent(), std::vector<std::string>{R"({"__action":"navigate_to_tile","__receipt_required":true,)"
                                                       R"("action_id":")" + id + R"("})"});
  EXPECT_FALSE(got.is_error) << got.content;
  EXPECT_EQ(action_id_of(got.content), id);
}

TEST(DispatchTerminalAction, WithoutAReceiptInTimeTheActionTimesOutAndALateOneIsRefused) {
  // Returning nullopt means that the front end takes the action and does not answer. The timeout
  // is short because this test has to sit it out.
  FrontEnd front_end([](const json&) { return std::nullopt; });
  auto got = dispatch({"c", R"({"__action":"send_keys","__receipt_required":true,"tile_id":"t1","data":"x"})", false},
                      "late", front_end.sink(), 200ms);
  ASSERT_EQ(front_end.sent().size(), 1u);
  const std::string id = action_id_of(front_end.sent()[0]);
  EXPECT_EQ(got, (ToolResult{"c", "Terminal action '" + id + "' timed out without a receipt", true}));
  // The waiter is removed on timeout, so a late receipt is refused instead of being stored for
  // nobody.
  EXPECT_FALSE(action_receipt::deliver_receipt(receipt_for(id)));
}

// Adding the largest duration to the current time would overflow the clock, so such a timeout has
// to be treated as no deadline. Otherwise the action could expire before its receipt arrives.
TEST(DispatchTerminalAction, ATimeoutPastTheClocksEndNeverFires) {
  FrontEnd front_end(confirm_all());
  auto got = dispatch({"c", R"({"__action":"send_keys","__receipt_required":true})", false}, "forever",
                      front_end.sink(), std::chrono::steady_clock::duration::max());
  EXPECT_FALSE(got.is_error) << got.content;
  EXPECT_EQ(front_end.delivered(), std::vector<bool>{true});
}

TEST(DispatchTerminalAction, AReplacedEntryClosesTheChannelWithoutAReceipt) {
  // Keeps the second receiver alive past the lambda, so that the replacement stays registered
  // while the first waiter finds its channel closed.
  std::optional<action_receipt::ReceiptReceiver> replacing;
  FrontEnd front_end([&](const json& action) -> std::optional<TerminalActionReceipt> {
    // Registering the same id again replaces the dispatcher's entry. The first channel then ends
    // without a receipt, which is reported apart from a timeout.
    replacing.emplace(action_receipt::prepare_action(action.value("action_id", ""), json::object()));
    return std::nullopt;
  });
  auto got = dispatch({"c", R"({"__action":"send_keys","__receipt_required":true})", false}, "closed",
                      front_end.sink());
  const std::string id = action_id_of(front_end.sent().at(0));
  EXPECT_EQ(got, (ToolResult{"c", "Terminal action '" + id + "' receipt channel closed", true}));
  // This entry was registered by the test, not by the dispatcher, so the test has to remove it;
  // otherwise it would remain in the shared registry.
  action_receipt::unregister_waiter(id);
}

// --------------------------------------------------- delivery baselines

TEST(DispatchTerminalAction, ADispatchOnlyDeliveryRecordsTheBaselinesTakenBeforeSending) {
  TaskDeliveryBaselines records;
  std::vector<std::string> captured_for;
  // The services are built once, but each case has a front end of its own. The capture callback
  // reads it through this pointer, so it must be set before every dispatch.
  FrontEnd* front = nullptr;
  DispatchServices services{[&](const json& action, std::string_view action_id) {
                              // Taken before the action went out.
                              EXPECT_TRUE(front->sent().empty());
                              // Noted on every capture, so that the end of the test can show that
                              // the callback also ran for dispatches whose baseline was then
                              // dropped.
                              captured_for.push_back(action.value("tile_id", ""));
                              TargetTranscriptCapture c;
                              c.action_id = std::string(action_id);
                              c.tile_id = action.value("tile_id", "");
                              c.baseline = TranscriptBaseline{99, "/t/a.jsonl", 10, vorlith_cli_agents::jsonl::AgentKind::Claude};
                              return std::vector<TargetTranscriptCapture>{c};
                            },
                            &records};
  struct Case {
    std::string tile;
    std::optional<std::string> scope;
    std::string status;
    bool recorded;
  };
  // The scope decides, not the outcome: agent-2's receipt says "failed", and its baseline is
  // recorded all the same. Another scope, or none, records nothing.
  const Case cases[] = {
      {"agent-1", "dispatch_only", "completed", true},
      {"agent-2", "dispatch_only", "failed", true},
      {"agent-3", "completion", "completed", false},
      {"agent-4", std::nullopt, "completed", false},
  };
  for (const auto& c : cases) {
    FrontEnd front_end([&](const json& action) {
      auto receipt = receipt_for(action.value("action_id", ""), c.status);
      receipt.completion_scope = c.scope;
      receipt.tile_id = c.tile;
      receipt.result_generation = "gen-" + c.tile;
      return receipt;
    });
    front = &front_end;
    const std::string action = R"({"__action":"assign_task","__receipt_required":true,"tile_id":")" + c.tile + R"("})";
    auto got = run_to_end(dispatch_terminal_action({"c", action, false}, kWait, call_named("d"), front_end.sink(),
                                                   services));
    EXPECT_EQ(got.is_error, c.status != "completed") << c.tile;
    auto stored = records.get(c.tile);
    ASSERT_EQ(stored.has_value(), c.recorded) << c.tile;
    if (stored) {
      // The stored entry joins two sources: the generation comes from the receipt, the transcript
      // position from the capture made before sending. The shared action id shows that both belong
      // to the same dispatch.
      EXPECT_EQ(stored->result_generation, "gen-" + c.tile);
      EXPECT_EQ(stored->baseline.action_id, action_id_of(front_end.sent().at(0)));
      EXPECT_EQ(stored->baseline.baseline, (TranscriptBaseline{99, "/t/a.jsonl", 10, vorlith_cli_agents::jsonl::AgentKind::Claude}));
      // The bound rules out an unset time and one given in seconds instead of milliseconds.
      EXPECT_GT(stored->recorded_at_ms, 1'600'000'000'000u);
    }
  }
  // All four were captured, in order. Whether a baseline is needed is known only from the receipt,
  // and by then it would be too late to take one.
  EXPECT_EQ(captured_for, (std::vector<std::string>{"agent-1", "agent-2", "agent-3", "agent-4"}));
}

// ------------------------------------------------------ worker dispatches

// The process's session database (installed once for the test program),
// with a workspace and a session whose turns the workers belong to.
class WorkerDispatch : public ::testing::Test {
 protected:
  // The function-local static runs the seeding once per process, however many tests use the
  // fixture, so the two rows are not inserted twice. The session id is 32 hex digits of "a", that
  // is sixteen bytes of 0xaa, the same value prepared_worker puts in parent_session_id.
  static const vorlith_persistence::session_db::SessionDb& db() {
    static const auto& seeded = []() -> const vorlith_persistence::session_db::SessionDb& {
      const auto& db = vorlith_agent::testing::process_agent_db().db;
      exec(db, "INSERT INTO workspaces VALUES ('w', 'w', NULL, NULL, '/work/repo', 1, 1);"
               "INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id)"
               " VALUES (x'" + std::string(32, 'a') + "', 'w', 'chat', 'p', 'm', 'active', 1, 'd');");
      return db;
    }();
    return seeded;
  }
  // Takes the connection lock for the length of the batch. A failing statement throws with the
  // database's message and the SQL, so broken setup stops the test at its cause.
  static void exec(const vorlith_persistence::session_db::SessionDb& db, const std::string& sql) {
    auto locked = db.lock_connection();
    auto done = vorlith_persistence::session_db::execute_batch(locked.db(), sql);
    if (!done) throw std::runtime_error(done.error().display() + "\n" + sql);
  }
  // Returns the columns joined by "|", with NULL spelled out. Any count other than one gives a
  // text such as "<0 rows>", which matches no expected value and says in the failure message what
  // was found.
  static std::string row(const std::string& sql) {
    auto locked = db().lock_connection();
    auto rows = vorlith_testkit::sqlite_rows(locked.db(), sql);
    return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
  }

  // A prepared worker on a turn of its own, under a tile id no other test uses.
  std::string prepared_worker() {
    // One counter feeds the turn id, the turn's sequence number, the tile name and the nonce, so
    // workers do not collide in the database that all tests share. Only the last byte of the turn
    // id varies, so ids would repeat after 256 workers.
    static int count = 0;
    ++count;
    vorlith_persistence::session_db::RowId turn{};
    turn[0] = 0x7e;
    turn[15] = static_cast<std::uint8_t>(count);
    // The turn goes in before the task that refers to it.
    exec(db(), "INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, ended_at, stop_reason)"
               " VALUES (x'" + vorlith_core::hex_lower(turn) + "', x'" + std::string(32, 'a') + "', " +
                   std::to_string(count) + ", 1, 1, 2, 'end_turn')");
    vorlith_persistence::session_db::WorkerTaskRecord task;
    task.tile_id = "worker-" + std::to_string(count);
    task.workspace_id = "w";
    // Must equal the id of the session seeded in db(); the two are written in different forms,
    // bytes here and a hex literal there.
    task.parent_session_id.fill(0xaa);
    task.turn_id = turn;
    task.source_cwd = "/work/repo";
    task.spec_sha256 = std::string(64, 'c');
    // Room for 32 hex digits and the terminating zero.
    char nonce[33];
    std::snprintf(nonce, sizeof nonce, "%032x", count);
    task.receipt_nonce = nonce;
    auto prepared = vorlith_persistence::session_db::prepare_worker_task(db(), task);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(prepared) << prepared.error().display();
    return task.tile_id;
  }

  static std::string dispatch_codex(const std::string& tile) {
    return R"({"__action":"dispatch_codex","__receipt_required":true,"tile_id":")" + tile + R"("})";
  }
};

// Follows a worker's row through a good dispatch. It is first bound to the drawn action id while
// still "prepared", and becomes "dispatched" with a generation once the receipt is in.
TEST_F(WorkerDispatch, TheDispatchIsBoundBeforeSendingAndConfirmedWithItsGeneration) {
  const std::string tile = prepared_worker();
  std::string bound_when_sent;
  FrontEnd front_end([&](const json& action) {
    // Read from within the front end's answer, so it shows the row as it stood when the action
    // went out. The id is already stored by then, so no launch goes out that the database could
    // not match to its receipt.
    bound_when_sent = row("SELECT status, dispatch_action_id FROM worker_tasks WHERE tile_id = '" + tile + "'");
    auto receipt = receipt_for(action.value("action_id", ""));
    // The worker's tile comes second on purpose. Its generation must be found by tile id; taking
    // the first target would store "g-other".
    receipt.targets = {ActionReceiptTarget{"other", std::nullopt, "g-other"},
                       ActionReceiptTarget{tile, std::nullopt, "gen-7"}};
    return receipt;
  });
  auto got = dispatch({"c", dispatch_codex(tile), false}, "w1", front_end.sink());
  const std::string id = action_id_of(front_end.sent().at(0));
  EXPECT_EQ(bound_when_sent, "prepared|" + id);
  EXPECT_FALSE(got.is_error) << got.content;
  EXPECT_EQ(action_id_of(got.content), id);
  EXPECT_EQ(row("SELECT status, dispatch_action_id, generation FROM worker_tasks WHERE tile_id = '" + tile + "'"),
            "dispatched|" + id + "|gen-7");
}

TEST_F(WorkerDispatch, TheReceiptsOwnGenerationServesOnlyWhenItNamesTheWorkersTile) {
  const std::string lacking =
      "Worker may have launched, but durable delivery confirmation failed: worker receipt lacks its target "
      "generation. Collect this exact worker; do not redispatch it.";
  struct Case {
    std::string label;
    bool own_tile;
    std::optional<std::string> target_generation;
    std::optional<std::string> expected_generation;
  };
  // The order of choice for the generation: first that of the target with the worker's tile, then
  // the receipt's own, provided that the receipt names the same tile. In the second case the
  // receipt belongs to "elsewhere", so "gen-own" is not used and the confirmation fails.
  const Case cases[] = {
      {"target without generation, receipt of the tile", true, std::nullopt, "gen-own"},
      {"target without generation, receipt of another tile", false, std::nullopt, std::nullopt},
      {"target with generation", false, "gen-target", "gen-target"},
  };
  for (const auto& c : cases) {
    const std::string tile = prepared_worker();
    FrontEnd front_end([&](const json& action) {
      auto receipt = receipt_for(action.value("action_id", ""));
      receipt.tile_id = c.own_tile ? tile : "elsewhere";
      receipt.result_generation = "gen-own";
      receipt.targets = {ActionReceiptTarget{tile, std::nullopt, c.target_generation}};
      return receipt;
    });
    auto got = dispatch({"c", dispatch_codex(tile), false}, "w2", front_end.sink());
    const std::string status = row("SELECT status, generation FROM worker_tasks WHERE tile_id = '" + tile + "'");
    if (c.expected_generation) {
      EXPECT_FALSE(got.is_error) << c.label << ": " << got.content;
      EXPECT_EQ(status, "dispatched|" + *c.expected_generation) << c.label;
    } else {
      // The front end reported success, but without a generation the launch cannot be confirmed.
      // The model therefore gets an error that tells it to collect the worker, and the row stays
      // "prepared".
      EXPECT_EQ(got, (ToolResult{"c", lacking, true})) << c.label;
      EXPECT_EQ(status, "prepared|NULL") << c.label;
    }
  }
}

TEST_F(WorkerDispatch, AFailedReceiptIsNotConfirmedAndAMismatchIsTheDatabasesText) {
  const std::string tile = prepared_worker();
  // A receipt with status "failed" is returned as it is, with the error flag set, and no
  // confirmation is tried: even with a generation present, the row stays "prepared" and bound to
  // the failed action.
  FrontEnd refused([&](const json& action) {
    auto receipt = receipt_for(action.value("action_id", ""), "failed");
    receipt.targets = {ActionReceiptTarget{tile, std::nullopt, "gen-1"}};
    return receipt;
  });
  auto got = dispatch({"c", dispatch_codex(tile), false}, "w3", refused.sink());
  EXPECT_TRUE(got.is_error);
  EXPECT_EQ(action_id_of(got.content), action_id_of(refused.sent().at(0))) << "the receipt itself";
  EXPECT_EQ(row("SELECT status, dispatch_action_id FROM worker_tasks WHERE tile_id = '" + tile + "'"),
            "prepared|" + action_id_of(refused.sent().at(0)));

  // Dispatched under one generation, a second launch reports another.
  exec(db(), "UPDATE worker_tasks SET dispatch_action_id = NULL WHERE tile_id = '" + tile + "'");
  // With its action id cleared by the statement above, the row can be bound again. This launch
  // succeeds and stores gen-1.
  FrontEnd first([&](const json& action) {
    auto receipt = receipt_for(action.value("action_id", ""));
    receipt.targets = {ActionReceiptTarget{tile, std::nullopt, "gen-1"}};
    return receipt;
  });
  ASSERT_FALSE(dispatch({"c", dispatch_codex(tile), false}, "w3", first.sink()).is_error);
  // Puts back the status and the action id but leaves the generation at gen-1. The row can thus be
  // dispatched once more, and the gen-2 receipt then contradicts what is stored.
  exec(db(), "UPDATE worker_tasks SET dispatch_action_id = NULL, status = 'prepared' WHERE tile_id = '" + tile + "'");
  FrontEnd second([&](const json& action) {
    auto receipt = receipt_for(action.value("action_id", ""));
    receipt.targets = {ActionReceiptTarget{tile, std::nullopt, "gen-2"}};
    return receipt;
  });
  // Binding worked, so the failure comes from the confirmation step. The database's own message is
  // placed inside the "may have launched" sentence.
  EXPECT_EQ(dispatch({"c", dispatch_codex(tile), false}, "w3", second.sink()),
            (ToolResult{"c",
                        "Worker may have launched, but durable delivery confirmation failed: integrity: worker "
                        "receipt does not match its dispatch. Collect this exact worker; do not redispatch it.",
                        true}));
}

TEST_F(WorkerDispatch, AWorkerThatIsNoLongerPendingIsNeitherSentNorAwaited) {
  // Called for its side effect: no worker is prepared here, so nothing else would set up the
  // session database if this test ran alone.
  db();
  std::vector<std::string> sent;
  // Also the sequence number the dispatch will draw, used at the end to rebuild the id it was
  // given.
  const std::uint64_t before = next_sequence();
  // The record names no tile, so no prepared row can be bound to it. Binding comes before sending,
  // so the refusal ends the dispatch at once and the sink is not called.
  auto got = dispatch({"c", R"({"__action":"dispatch_codex","__receipt_required":true})", false}, "w4",
                      [&](std::string text) { sent.push_back(std::move(text)); });
  EXPECT_EQ(got, (ToolResult{"c", "Could not persist worker dispatch: integrity: worker dispatch is no longer pending",
                             true}));
  EXPECT_TRUE(sent.empty());
  // The id was drawn for the binding, and no waiter stayed behind for it.
  EXPECT_FALSE(action_receipt::deliver_receipt(receipt_for("terminal-action-w4-" + std::to_string(before))));
}

// ------------------------------------------------------------ the round

class ActionRound : public vorlith_agent::testing::ToolRoundFixture {};

TEST_F(ActionRound, ReceiptsComeBackThroughTheRoundAndTheirWorkspaceIsWhatLaterCallsSee) {
  // The workspace the first receipt will bring. It holds all that restart_agent needs: a selected
  // tile and that tile's agent type and generation.
  vorlith_core::types::WorkspaceSnapshot fresh;
  fresh.active_project = "/fresh";
  fresh.tiles.emplace_back();
  fresh.tiles.back().id = "t7";
  fresh.tiles.back().title = "Agent";
  fresh.tiles.back().agent_type = "codex";
  fresh.tiles.back().target_generation = "g7";
  fresh.attention.emplace();
  fresh.attention->selected_tile_ids = {"t7"};
  FrontEnd front_end([&](const json& action) {
    auto receipt = receipt_for(action.value("action_id", ""));
    // Only the context call's receipt carries a workspace. The restart's receipt has none, and the
    // last check shows that this does not wipe the one already taken.
    if (action.value("__action", "") == "get_workspace_context") receipt.workspace = fresh;
    return receipt;
  });
  vorlith_agent::runtime::agent_loop::TurnToolContext turn;
  // The turn starts with an empty workspace, so a restart that worked from the starting snapshot
  // would find no tile.
  turn.snapshot = std::make_shared<const vorlith_core::types::WorkspaceSnapshot>();
  turn.action_sink = front_end.sink();
  const std::uint64_t n = next_sequence();
  // The order matters: the restart has no arguments and depends on the receipt before it. The ids
  // run n for c1 and n + 1 for c2, while c3 asks for no receipt and draws none.
  auto outcome = run_round({{"c1", "get_workspace_context", json::object()},
                            {"c2", "restart_agent", json::object()},
                            {"c3", "close_tile", {{"tile_id", "t7"}}}},
                           turn);
  ASSERT_EQ(outcome.results.size(), 3u);
  const auto& context = outcome.results[0].first;
  EXPECT_FALSE(context.is_error) << context.content;
  EXPECT_EQ(action_id_of(context.content), "terminal-action-c1-" + std::to_string(n));
  // The restart found its tile in the workspace the first receipt brought.
  const auto sent = front_end.sent();
  ASSERT_EQ(sent.size(), 3u);
  // Tile, agent type and generation all come from the fresh workspace, since the call itself gave
  // none of them.
  EXPECT_EQ(sent[1], R"({"__action":"terminal_action","__receipt_required":true,"action_id":"terminal-action-c2-)" +
                         std::to_string(n + 1) +
                         R"(","agent_type":"codex","operation":"restart_agent","target_generation":"g7","tile_id":"t7"})");
  EXPECT_FALSE(outcome.results[1].first.is_error) << outcome.results[1].first.content;
  // A record without a receipt flag goes out as it is and comes back as it is.
  EXPECT_EQ(sent[2], R"({"__action":"close_tile","tile_id":"t7"})");
  EXPECT_EQ(outcome.results[2].first, (ToolResult{"c3", R"({"__action":"close_tile","tile_id":"t7"})", false}));
  ASSERT_TRUE(turn.snapshot);
  // The snapshot was replaced on the turn itself, so calls in later rounds of the same turn see it
  // as well.
  EXPECT_EQ(*turn.snapshot, fresh);
}

TEST_F(ActionRound, WithoutAFrontEndAReceiptActionCannotBeDispatched) {
  // A turn without an action sink. The tool still runs and builds its record; the dispatch then
  // refuses it, and the error comes back under the call's own id.
  vorlith_agent::runtime::agent_loop::TurnToolContext turn;
  auto outcome = run_round({{"c1", "send_keys", {{"tile_id", "t1"}, {"keys", json::array({"enter"})}}}}, turn);
  EXPECT_EQ(outcome.results[0].first,
            (ToolResult{"c1", "Terminal action could not be dispatched: renderer is unavailable", true}));
}

}  // namespace
