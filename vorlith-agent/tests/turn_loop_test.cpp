// The agent turn loop against scripted providers of each wire style on
// loopback servers, with a real session database: what each request holds,
// how a turn ends, worker continuations, steering and cancellation.
#include "vorlith_agent/runtime/agent_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <latch>
#include <thread>

#include "runtime_test_support.hpp"
#include "scripted_model.hpp"
#include "test_support.hpp"
#include "vorlith_agent/chat/run_state.hpp"
#include "vorlith_agent/runtime/context_block.hpp"
#include "vorlith_agent/tools/registry.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace asio = boost::asio;
namespace agent_loop = vorlith_agent::runtime::agent_loop;
namespace chat = vorlith_agent::chat;
namespace runtime = vorlith_agent::runtime;
using agent_loop::TurnResult;
using nlohmann::json;
using vorlith_providers::ProviderWireStyle;
using vorlith_agent::testing::ScriptedAnswer;
using vorlith_agent::testing::ScriptedModel;

// Readable on failure: "ok: text" or "err: message".
std::string show(const TurnResult& r) { return r ? "ok: " + *r : "err: " + r.error(); }

TurnResult run_turn(agent_loop::AgentTurnArgs args) {
  asio::io_context io;
  std::optional<TurnResult> result;
  asio::co_spawn(io, agent_loop::run_agent_turn(std::move(args)), [&](std::exception_ptr e, TurnResult r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  io.run();
  if (!result) throw std::runtime_error("the turn never finished");
  return *result;
}

agent_loop::AgentTurnArgs turn_args(const ScriptedModel& model, std::string user = "go") {
  agent_loop::AgentTurnArgs args;
  args.messages = {{"user", std::move(user)}};
  args.model_client = vorlith_providers::dispatch_model_client();
  args.config = model.config();
  args.system_prompt = "sys";
  return args;
}

ScriptedAnswer calls(std::vector<vorlith_agent::testing::ScriptedCall> c, std::string text = "") {
  ScriptedAnswer a;
  a.text = std::move(text);
  a.calls = std::move(c);
  return a;
}
ScriptedAnswer say(std::string text) {
  ScriptedAnswer a;
  a.text = std::move(text);
  return a;
}

const json kA = {{"path", "/nonexistent/a"}};
const json kB = {{"path", "/nonexistent/b"}, {"content", "x"}};
const json kC = {{"path", "/nonexistent/c"}};

TEST(AgentLoopTranscript, AnthropicRoundIsOneAssistantAndOneUserMessage) {
  ScriptedModel model(ProviderWireStyle::Anthropic);
  model.push(calls({{"a", "read_file", kA}, {"b", "write_file", kB}, {"c", "read_file", kC}}, "working"));
  model.push(say("done"));
  EXPECT_EQ(run_turn(turn_args(model)), TurnResult("done"));
  ASSERT_EQ(model.request_count(), 2u);
  auto messages = model.messages(1);
  ASSERT_EQ(messages.size(), 3u) << messages.dump();
  EXPECT_EQ(messages[0], (json{{"role", "user"}, {"content", "go"}}));
  EXPECT_EQ(messages[1], json::parse(R"({"role":"assistant","content":[{"type":"text","text":"working"},)"
                                     R"({"type":"tool_use","id":"a","name":"read_file","input":{"path":"/nonexistent/a"}},)"
                                     R"({"type":"tool_use","id":"b","name":"write_file","input":{"content":"x","path":"/nonexistent/b"}},)"
                                     R"({"type":"tool_use","id":"c","name":"read_file","input":{"path":"/nonexistent/c"}}]})"));
  EXPECT_EQ(messages[2]["role"], "user");
  ASSERT_EQ(messages[2]["content"].size(), 3u);
  std::vector<std::string> ids;
  for (const auto& block : messages[2]["content"]) {
    EXPECT_EQ(block["type"], "tool_result");
    EXPECT_TRUE(block["content"].is_string());
    EXPECT_TRUE(block["is_error"].is_boolean());
    ids.push_back(block["tool_use_id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(AgentLoopTranscript, ResponsesRendersCallThenOutputAndDropsTheText) {
  ScriptedModel model(ProviderWireStyle::Responses);
  model.push(calls({{"a", "read_file", kA}, {"b", "write_file", kB}, {"c", "read_file", kC}}, "working"));
  model.push(say("done"));
  EXPECT_EQ(run_turn(turn_args(model)), TurnResult("done"));
  auto input = model.messages(1);
  ASSERT_EQ(input.size(), 7u) << input.dump();
  const char* ids[] = {"a", "b", "c"};
  const json* args[] = {&kA, &kB, &kC};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& call = input[1 + 2 * i];
    const auto& output = input[2 + 2 * i];
    EXPECT_EQ(call["type"], "function_call");
    EXPECT_EQ(call["call_id"], ids[i]);
    EXPECT_EQ(call["arguments"], vorlith_core::json::dump_compact(*args[i]));
    EXPECT_EQ(output["type"], "function_call_output");
    EXPECT_EQ(output["call_id"], ids[i]);
    EXPECT_TRUE(output["output"].is_string());
  }
  EXPECT_EQ(input.dump().find("working"), std::string::npos);
}

TEST(AgentLoopTranscript, ChatCompletionsHasNullContentToolCallsThenToolMessages) {
  ScriptedModel model(ProviderWireStyle::ChatCompletions);
  auto first = calls({{"a", "read_file", kA}, {"b", "write_file", kB}, {"c", "read_file", kC}});
  first.reasoning = "thinking";
  model.push(first);
  model.push(calls({{"d", "read_file", kA}}));
  model.push(say("done"));
  EXPECT_EQ(run_turn(turn_args(model)), TurnResult("done"));
  auto messages = model.messages(1);
  // The system prompt leads chat-completions messages.
  ASSERT_EQ(messages.size(), 6u) << messages.dump();
  EXPECT_EQ(messages[0], (json{{"role", "system"}, {"content", "sys"}}));
  const auto& assistant = messages[2];
  EXPECT_EQ(assistant["role"], "assistant");
  EXPECT_TRUE(assistant["content"].is_null());
  EXPECT_EQ(assistant["reasoning_content"], "thinking");
  ASSERT_EQ(assistant["tool_calls"].size(), 3u);
  EXPECT_EQ(assistant["tool_calls"][1],
            json::parse(R"({"id":"b","type":"function","function":{"name":"write_file",)"
                        R"("arguments":"{\"content\":\"x\",\"path\":\"/nonexistent/b\"}"}})"));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[3 + i]["role"], "tool");
    EXPECT_EQ(messages[3 + i]["tool_call_id"], std::string(1, static_cast<char>('a' + i)));
    EXPECT_FALSE(messages[3 + i].contains("is_error"));
  }
  // No reasoning text: no member.
  auto later = model.messages(2);
  EXPECT_FALSE(later[6].contains("reasoning_content")) << later[6].dump();
}

TEST(AgentLoopTranscript, ContextBlockLeadsAndTheCapsuleFollowsTheSystemPrompt) {
  ScriptedModel model(ProviderWireStyle::Anthropic);
  model.push(say("ok"));
  auto args = turn_args(model);
  vorlith_core::types::WorkspaceSnapshot snapshot;
  snapshot.frames = {{"f", "F", "/f"}};
  args.snapshot = snapshot;
  args.chat_run = *chat::validate_run_request("run-1", 2, "the goal");
  EXPECT_EQ(run_turn(args), TurnResult("ok"));
  auto body = model.bodies().at(0);
  EXPECT_EQ(body["messages"][0]["content"], *agent_loop::render_workspace_context(&snapshot));
  EXPECT_EQ(body["messages"][1], (json{{"role", "assistant"}, {"content", "Noted."}}));
  EXPECT_EQ(body["messages"][2], (json{{"role", "user"}, {"content", "go"}}));
  EXPECT_EQ(body["system"], "sys\n\n[Vorlith Control Capsule v1]\n" +
                                agent_loop::render_control_capsule(*args.chat_run, nullptr, &snapshot));
  // The final check closed the input.
  EXPECT_FALSE(args.chat_run->lock()->accepting);
}

TEST(AgentLoopTranscript, TheRunsImageRidesOnTheLastUserMessage) {
  ScriptedModel model(ProviderWireStyle::Anthropic);
  model.push(say("seen"));
  auto args = turn_args(model, "what is this");
  args.messages = {{"user", "earlier"}, {"assistant", "ok"}, {"user", "what is this"}};
  args.sequence_ranges = {{true, 1, 1}, {true, 2, 2}};
  args.chat_run = *chat::validate_run_request("run-i", 0, "look");
  ASSERT_TRUE(chat::set_chat_image(*args.chat_run, {"image/jpeg", "QUJD"}));
  EXPECT_EQ(run_turn(args), TurnResult("seen"));
  auto messages = model.messages(0);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (json{{"role", "user"}, {"content", "earlier"}}));
  EXPECT_EQ(messages[2]["content"],
            json::parse(R"([{"type":"text","text":"what is this"},{"type":"image","source":{"type":"base64",)"
                        R"("media_type":"image/jpeg","data":"QUJD"}}])"));
}

TEST(AgentLoopTranscript, AnEmptyToolListAdvertisesNothingAndNoListRefusesNothing) {
  for (bool empty_list : {true, false}) {
    ScriptedModel model(ProviderWireStyle::ChatCompletions);
    model.push(calls({{"x", "get_workspace_context"}}));
    model.push(say("done"));
    auto args = turn_args(model);
    if (empty_list) args.tools = std::vector<json>{};
    EXPECT_EQ(run_turn(args), TurnResult("done"));
    auto result = model.messages(1).back();
    ASSERT_EQ(result["role"], "tool");
    const bool refused = result["content"] ==
                         "Tool 'get_workspace_context' is not available in this turn. Use one of the tools advertised "
                         "in the current tool schema.";
    EXPECT_EQ(refused, empty_list) << result.dump();
  }
}

json fork_explore(const vorlith_providers::AgentApiConfig& config) {
  using vorlith_agent::tools::ToolCapability;
  const ToolCapability all[] = {ToolCapability::Read, ToolCapability::Write, ToolCapability::Action,
                                ToolCapability::Workflow};
  return json(vorlith_agent::tools::registry::tool_definitions_for(config, all));
}

TEST(AgentLoopCompanion, OnlyTheNarrowedForkExploreIsOffered) {
  for (std::size_t stages : {3u, 6u}) {
    ScriptedModel model(ProviderWireStyle::Anthropic);
    model.push(say("ok"));
    auto args = turn_args(model);
    args.tools = fork_explore(args.config).get<std::vector<json>>();
    json request{{"companion_request_id", "req"}, {"objective", "obj"}, {"stages", json::array()}};
    for (std::size_t i = 0; i < stages; ++i) request["stages"].push_back(i);
    args.companion_request = request;
    EXPECT_EQ(run_turn(args), TurnResult("ok"));
    auto tools = model.bodies().at(0)["tools"];
    if (stages == 6) {
      EXPECT_EQ(tools, json::array());
      continue;
    }
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]["name"], "fork_explore");
    const auto& schema = tools[0]["input_schema"];
    EXPECT_EQ(schema["properties"]["max_forks"]["enum"], json::array({3}));
    EXPECT_EQ(schema["properties"]["approaches"]["minItems"], 3);
    EXPECT_EQ(schema["properties"]["approaches"]["maxItems"], 3);
    EXPECT_EQ(schema["properties"]["prompt"]["enum"], json::array({"obj"}));
    EXPECT_EQ(schema["properties"]["merge_strategy"]["enum"], json::array({"consensus"}));
    for (const char* name : {"prompt", "flow_contract", "approaches", "max_forks"})
      EXPECT_EQ(std::count(schema["required"].begin(), schema["required"].end(), json(name)), 1) << name;
  }
}

struct Ending {
  const char* label;
  std::vector<ScriptedAnswer> script;
  std::uint32_t max_rounds;
  TurnResult result;
  std::size_t requests;
};

TEST(AgentLoopEndings, EachWayATurnEnds) {
  std::vector<ScriptedAnswer> polls(11, calls({{"p", "get_terminal_status", {{"tile_id", "t"}}}}));
  auto end_turn_with_call = calls({{"x", "write_file", kB}}, "final words");
  end_turn_with_call.stop = "end_turn";
  auto truncated = calls({{"x", "write_file", kB}}, "half");
  truncated.stop = "max_tokens";
  auto wrap_up_with_call = calls({{"y", "write_file", kB}}, "more");
  wrap_up_with_call.stop = "end_turn";
  const Ending cases[] = {
      {"end turn with a call", {end_turn_with_call}, 20, TurnResult("final words"), 1},
      {"truncated with calls", {truncated}, 20,
       std::unexpected(std::string("Model response was truncated after reaching the output token limit")), 1},
      {"empty first answer", {say("")}, 20, std::unexpected(std::string("No text in response")), 1},
      {"empty after a round", {calls({{"x", "write_file", kB}}), say("")}, 20, TurnResult("(Actions completed)"), 2},
      {"ten poll rounds", polls, 0,
       TurnResult("Agent is still working — I've been checking but it hasn't finished yet. Please check back in a "
                  "moment."),
       11},
      {"wrap-up answers", {calls({{"x", "write_file", kB}}, "so far"), say("summary")}, 0, TurnResult("summary"), 2},
      {"wrap-up asks for a tool", {calls({{"x", "write_file", kB}}), wrap_up_with_call}, 0,
       std::unexpected(std::string("Agent reached the maximum of 0 tool rounds before completing")), 2},
  };
  for (const auto& c : cases) {
    ScriptedModel model(ProviderWireStyle::Anthropic);
    for (const auto& a : c.script) model.push(a);
    vorlith_agent::tool_loop::ToolLoopArgs args;
    args.messages = {{"user", "go"}};
    args.config = model.config();
    args.system_prompt = "sys";
    args.max_rounds = c.max_rounds;
    asio::io_context io;
    std::optional<TurnResult> result;
    asio::co_spawn(io, vorlith_agent::tool_loop::run_tool_loop(std::move(args)),
                   [&](std::exception_ptr, TurnResult r) { result = std::move(r); });
    io.run();
    ASSERT_TRUE(result) << c.label;
    EXPECT_EQ(show(*result), show(c.result)) << c.label;
    EXPECT_EQ(model.request_count(), c.requests) << c.label;
  }
}

TEST(AgentLoopEndings, TheWrapUpRequestHasNoToolsAndTheBudgetMessage) {
  ScriptedModel model(ProviderWireStyle::Anthropic);
  model.push(calls({{"x", "write_file", kB}}, "partial "));
  model.push(say("summary"));
  auto args = turn_args(model);
  args.tools = std::vector<json>{{{"name", "write_file"}, {"description", "d"}, {"input_schema", json::object()}}};
  args.max_rounds = 0;
  EXPECT_EQ(run_turn(args), TurnResult("summary"));
  auto first = model.bodies().at(0);
  auto wrap = model.bodies().at(1);
  EXPECT_EQ(first["max_tokens"], 8192);
  EXPECT_EQ(first["tools"].size(), 1u);
  EXPECT_TRUE(wrap["tools"].is_null()) << wrap["tools"].dump();
  EXPECT_EQ(wrap["max_tokens"], 4096);
  auto messages = wrap["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], (json{{"role", "assistant"}, {"content", "partial "}}));
  EXPECT_EQ(messages[2]["role"], "user");
  EXPECT_EQ(messages[2]["content"],
            "[Vorlith tool budget reached]\nYou have used all 0 tool rounds for this turn, so no further tool calls "
            "are available. Reply now with a short final answer for the user. State only what the tool results "
            "already in this conversation actually prove, and name anything still unfinished, unverified or pending "
            "as such. Do not claim the task succeeded if its requested result was not observed, do not describe "
            "planned or unrun work as done, and do not ask for another tool call.");
}

TEST(AgentLoopCancel, CancelDuringASlowModelCallClosesTheConnection) {
  ScriptedModel model(ProviderWireStyle::Anthropic);
  std::latch closed_seen(1);
  std::atomic<bool> closed{false};
  auto args = turn_args(model);
  args.cancel_flag = std::make_shared<std::atomic<bool>>(false);
  ScriptedAnswer slow = say("too late");
  slow.before = [&, flag = args.cancel_flag](vorlith_testkit::http::Exchange& exchange) {
    // The call is in flight: cancel it, then see the client go away well
    // before the minute this answer would take.
    flag->store(true);
    closed = exchange.wait_for_close(vorlith_testkit::kLongWait);
    closed_seen.count_down();
  };
  model.push(slow);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_turn(args), TurnResult("(Cancelled)"));
  closed_seen.wait();
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, vorlith_testkit::kLongWait);
}

TEST(AgentLoopCancel, ASetFlagEndsTheTurnBeforeAnyCall) {
  ScriptedModel model(ProviderWireStyle::Anthropic);
  auto args = turn_args(model);
  args.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(run_turn(args), TurnResult("(Cancelled)"));
  EXPECT_EQ(model.request_count(), 0u);
}

TEST(AgentLoopCancel, CancelDuringAToolRoundLetsTheRoundFinish) {
  ScriptedModel model(ProviderWireStyle::Anthropic);
  auto args = turn_args(model);
  args.cancel_flag = std::make_shared<std::atomic<bool>>(false);
  auto answer = calls({{"x", "write_file", kB}});
  answer.before = [flag = args.cancel_flag](vorlith_testkit::http::Exchange&) { flag->store(true); };
  // The flag is set as the answer goes out; the round still runs, then the
  // turn ends without another call.
  model.push(answer);
  model.push(say("never asked"));
  EXPECT_EQ(run_turn(args), TurnResult("(Cancelled)"));
  EXPECT_EQ(model.request_count(), 1u);
}

// A worker set leased to the resume turn of `parent`.
void lease_workers(const vorlith_agent::session_persist::TurnState& parent, const std::vector<std::string>& tiles,
                   std::int64_t lease_until) {
  using vorlith_agent::tools::hex_id;
  auto db = vorlith_agent::testing::process_db();
  auto locked = db.lock_connection();
  std::int64_t created = 1000;
  for (const auto& tile : tiles) {
    const std::string sql =
        "INSERT INTO worker_tasks (tile_id, workspace_id, parent_session_id, turn_id, source_cwd, spec_sha256, "
        "receipt_nonce, status, continuation_status, continuation_owner, continuation_lease_until, created_at, "
        "updated_at) VALUES ('" +
        tile + "', '" + parent->workspace_id() + "', x'" + hex_id(parent->session_id()) + "', x'" +
        hex_id(parent->turn_id()) + "', '/work/" + tile + "', 'sha', 'nonce-" + tile +
        "', 'completed', 'leased', 'owner', " + std::to_string(lease_until) + ", " + std::to_string(created++) +
        ", 1000)";
    ASSERT_TRUE(vorlith_persistence::session_db::execute_batch(locked.db(), sql)) << sql;
  }
}

TEST(AgentLoopWorkers, AResumeTurnStartsByCollectingItsLeasedWorkers) {
  using vorlith_agent::tools::hex_id;
  auto parent = vorlith_agent::testing::open_turn();
  lease_workers(parent, {"w-first", "w-second"}, vorlith_persistence::session_db::unix_time_ms() + 3'600'000);
  auto resume = vorlith_agent::testing::open_turn("worker-resume-" + hex_id(parent->turn_id()));

  ScriptedModel model(ProviderWireStyle::Anthropic);
  model.push(say("reviewed"));
  model.push(say("reviewed"));
  auto args = turn_args(model);
  args.turn_binding = resume;
  // The resumed workers are owed results: answering without collecting
  // them is refused once, then ends the turn unverified.
  EXPECT_EQ(run_turn(args), TurnResult("Task delivery was confirmed, but completion has not been verified for: "
                                       "w-first, w-second. The Agent may still be working; check its terminal or "
                                       "continue this conversation to resume supervision."));
  auto messages = model.messages(0);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["content"],
            "[Vorlith durable worker continuation]\nContinue the original task. Collect these exact persisted "
            "workers and inspect the actual changes and tests in each recorded directory: "
            R"([{"cwd":"/work/w-first","tile_id":"w-first"},{"cwd":"/work/w-second","tile_id":"w-second"}])"
            ". Do not redispatch completed work. A worker exit alone does not prove the user's postcondition; report "
            "failures and uncertainty accurately.");
}

TEST(AgentLoopWorkers, ALeaseThatExpiresBetweenRoundsEndsTheTurn) {
  using vorlith_agent::tools::hex_id;
  auto parent = vorlith_agent::testing::open_turn();
  lease_workers(parent, {"w-lease"}, vorlith_persistence::session_db::unix_time_ms() + 3'600'000);
  auto resume = vorlith_agent::testing::open_turn("worker-resume-" + hex_id(parent->turn_id()));

  ScriptedModel model(ProviderWireStyle::Anthropic);
  auto answer = calls({{"x", "write_file", kB}});
  answer.before = [](vorlith_testkit::http::Exchange&) {
    auto db = vorlith_agent::testing::process_db();
    auto locked = db.lock_connection();
    ASSERT_TRUE(vorlith_persistence::session_db::execute_batch(
        locked.db(), "UPDATE worker_tasks SET continuation_lease_until = 1 WHERE tile_id = 'w-lease'"));
  };
  model.push(answer);
  model.push(say("never asked"));
  auto args = turn_args(model);
  args.turn_binding = resume;
  EXPECT_EQ(run_turn(args),
            TurnResult(std::unexpected(std::string("Worker review stopped because its continuation lease is no longer current"))));
  EXPECT_EQ(model.request_count(), 1u);
}

class AgentLoopSteering : public ::testing::Test {
 protected:
  void SetUp() override {
    run = *chat::validate_run_request("run-s", 0, "goal");
    turn = vorlith_agent::testing::open_turn();
    ASSERT_TRUE(run->bind_turn(turn));
  }
  runtime::ChatRunHandle run;
  vorlith_agent::session_persist::TurnState turn;
};

TEST_F(AgentLoopSteering, ASteerDuringARoundFollowsItsResults) {
  ScriptedModel model(ProviderWireStyle::ChatCompletions);
  std::optional<chat::SteerReceipt> receipt;
  auto answer = calls({{"x", "write_file", kB}});
  answer.before = [&](vorlith_testkit::http::Exchange&) {
    auto r = chat::steer_chat(*run, "steer-1", "also check B");
    ASSERT_TRUE(r) << r.error();
    receipt = *r;
  };
  model.push(answer);
  model.push(say("done"));
  auto args = turn_args(model);
  args.chat_run = run;
  args.turn_binding = turn;
  EXPECT_EQ(run_turn(args), TurnResult("done"));
  auto messages = model.messages(1);
  ASSERT_EQ(messages.size(), 5u) << messages.dump();
  EXPECT_EQ(messages[3]["role"], "tool");
  EXPECT_EQ(messages[4], (json{{"role", "user"}, {"content", "also check B"}}));
  EXPECT_TRUE(run->lock()->queue.empty());
  // Steering is refused once the turn has ended.
  EXPECT_EQ(chat::steer_chat(*run, "steer-2", "late").error(), "chat run is no longer accepting input");
}

TEST_F(AgentLoopSteering, ASteerRacingTheFinalAnswerIsNeverDropped) {
  int continued = 0, refused = 0;
  for (int i = 0; i < 12; ++i) {
    auto this_run = *chat::validate_run_request("run-race", 0, "goal");
    ASSERT_TRUE(this_run->bind_turn(turn));
    ScriptedModel model(ProviderWireStyle::Anthropic);
    std::latch answer_sent(1);
    std::optional<std::expected<chat::SteerReceipt, std::string>> steered;
    std::thread steerer;
    ScriptedAnswer final_answer = say("first answer");
    final_answer.before = [&](vorlith_testkit::http::Exchange&) {
      steerer = std::thread([&] {
        answer_sent.wait();
        steered = chat::steer_chat(*this_run, "race-" + std::to_string(i), "one more thing " + std::to_string(i));
      });
    };
    model.push(final_answer);
    model.push(say("second answer"));
    auto args = turn_args(model);
    args.chat_run = this_run;
    args.turn_binding = turn;
    args.token_sink = [&](std::string) { answer_sent.count_down(); };
    auto result = run_turn(args);
    steerer.join();
    ASSERT_TRUE(steered);
    if (*steered) {
      ++continued;
      EXPECT_EQ(result, TurnResult("second answer"));
      ASSERT_EQ(model.request_count(), 2u);
      auto messages = model.messages(1);
      EXPECT_EQ(messages.back(), (json{{"role", "user"}, {"content", "one more thing " + std::to_string(i)}}));
      EXPECT_EQ(messages[messages.size() - 2], (json{{"role", "assistant"}, {"content", "first answer"}}));
    } else {
      ++refused;
      EXPECT_EQ(steered->error(), "chat run is no longer accepting input");
      EXPECT_EQ(result, TurnResult("first answer"));
      EXPECT_EQ(model.request_count(), 1u);
    }
  }
  EXPECT_EQ(continued + refused, 12);
  RecordProperty("continued", continued);
}

}  // namespace
