// The routing agent against a scripted provider on a loopback server, with
// the process's session database and a temporary logs directory; the
// routing sub-turn run as its backend command runs it (read and routing
// tools, the capture as its action sink); the handoff override.
#include "vorlith_agent/routing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_db_support.hpp"
#include "scripted_model.hpp"
#include "test_support.hpp"
#include "vorlith_agent/background.hpp"
#include "vorlith_agent/routing/subturn.hpp"
#include "vorlith_agent/routing_telemetry.hpp"
#include "vorlith_agent/runtime/agent_loop.hpp"
#include "vorlith_agent/runtime/context_block.hpp"
#include "vorlith_agent/tools/registry.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace routing = vorlith_agent::routing;
namespace subturn = vorlith_agent::routing_subturn;
using nlohmann::json;
using vorlith_providers::ProviderWireStyle;
using vorlith_agent::testing::captured_log;
using vorlith_agent::testing::LogLine;
using vorlith_agent::testing::ScriptedAnswer;
using vorlith_agent::testing::ScriptedCall;
using vorlith_agent::testing::ScriptedModel;
using vorlith_core::log::Level;
using vorlith_core::types::ConnectionInfo;
using vorlith_core::types::TileInfo;
using vorlith_core::types::WorkspaceSnapshot;
using Outcome = std::expected<std::string, std::string>;

ScriptedAnswer say(std::string text) {
  ScriptedAnswer a;
  a.text = std::move(text);
  return a;
}
ScriptedAnswer calls(std::vector<ScriptedCall> c) {
  ScriptedAnswer a;
  a.calls = std::move(c);
  return a;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  const auto object = nlohmann::ordered_json::parse(line);
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> db_rows(const std::string& sql) { return vorlith_agent::testing::process_agent_db().rows(sql); }

const std::vector<std::string> kTelemetryKeys = {"ts",           "connection_id",      "from_tile_id",
                                                 "to_tile_id",   "source_router_kind", "decision_kind",
                                                 "decision_reason", "input_chars",     "output_chars",
                                                 "latency_ms",   "session_id",         "shadow_compare_to"};

class RoutingAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(captured_log(), nullptr);
    vorlith_agent::testing::process_agent_db();  // the persistence hook is installed
    ASSERT_TRUE(vorlith_persistence::profile::set_process_data_root(root.path().string()));
    captured_log()->take();
  }
  void TearDown() override {
    ASSERT_TRUE(vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait));
    vorlith_persistence::profile::reset_process_data_root_for_tests();
  }

  Outcome run(routing::RoutingRequest request) {
    asio::io_context io;
    std::optional<Outcome> result;
    asio::co_spawn(io, routing::run_routing_agent(std::move(request)), [&](std::exception_ptr e, Outcome r) {
      if (e) std::rethrow_exception(e);
      result = std::move(r);
    });
    io.run();
    if (!result) throw std::runtime_error("the routing agent never finished");
    // The appends are detached: wait for them before looking.
    if (!vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait))
      throw std::runtime_error("the appends never finished");
    return *result;
  }

  routing::RoutingRequest request(const ScriptedModel& model, std::string source) {
    routing::RoutingRequest r;
    r.source_content = std::move(source);
    r.source_name = "Planner";
    r.target_name = "Coder";
    r.round = 2;
    r.max_rounds = 5;
    r.config = model.config();
    return r;
  }

  std::vector<std::string> telemetry_lines() const { return lines_of(root.path() / "logs" / "routing-decisions.jsonl"); }
  std::vector<std::string> routing_log_lines() const { return lines_of(root.path() / "logs" / "routing.jsonl"); }

  vorlith_testkit::TempDir root{"vorlith-routing-agent"};
};

TEST_F(RoutingAgent, WithoutASnapshotTheModelGetsNoToolsAndNoEventIsStored) {
  ScriptedModel model(ProviderWireStyle::Anthropic);
  model.push(say("Implement the plan."));
  auto r = request(model, repeat("語", 10));  // 10 characters, 30 bytes
  r.connection_id = "conn-no-snapshot";
  const std::int64_t before = now_ms();
  EXPECT_EQ(run(r), Outcome("Implement the plan."));
  const std::int64_t after = now_ms();

  ASSERT_EQ(model.request_count(), 1u);
  auto body = model.bodies().at(0);
  // No list at all, which this wire style writes as null (an empty one
  // would be []).
  ASSERT_TRUE(body.contains("tools"));
  EXPECT_TRUE(body["tools"].is_null()) << body["tools"].dump();
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["system"], std::string(routing::kSystemPrompt));
  EXPECT_EQ(routing::kDefaultHandoffText.size(), 238u);
  EXPECT_EQ(body["messages"], json::array({{{"role", "user"},
                                            {"content", "Connection intent: custom\nSource agent: Planner\nTarget "
                                                        "agent: Coder\nRound: 2/5\n" +
                                                            std::string(routing::kDefaultHandoffText) +
                                                            "\n\nSource output:\n" + repeat("語", 10)}}}));

  auto logged = captured_log()->take();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      LogLine{Level::Info, "vorlith_agent::routing", "[agent-api] Routing: provider=anthropic, tools=false"}),
            logged.end());
  EXPECT_EQ(db_rows("SELECT count(*) FROM routing_events WHERE connection_id = 'conn-no-snapshot'"),
            std::vector<std::string>{"0"});

  auto telemetry = telemetry_lines();
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_EQ(keys_of(telemetry[0]), kTelemetryKeys);
  auto record = json::parse(telemetry[0]);
  EXPECT_GE(record["ts"].get<std::int64_t>(), before);
  EXPECT_LE(record["ts"].get<std::int64_t>(), after);
  EXPECT_GE(record["latency_ms"].get<std::int64_t>(), 0);
  record.erase("ts");
  record.erase("latency_ms");
  EXPECT_EQ(record, json::parse(R"({"connection_id":"conn-no-snapshot","from_tile_id":"Planner","to_tile_id":"Coder",
    "source_router_kind":"ai-router","decision_kind":"forwarded","decision_reason":null,"input_chars":30,
    "output_chars":19,"session_id":null,"shadow_compare_to":null})"));

  auto log_lines = routing_log_lines();
  ASSERT_EQ(log_lines.size(), 1u);
  auto line = json::parse(log_lines[0]);
  const std::int64_t seconds = line["timestamp"];
  EXPECT_GE(seconds, before / 1000);
  EXPECT_LE(seconds, after / 1000 + 1);
  EXPECT_EQ(log_lines[0], R"({"input_len":30,"output_len":19,"round":2,"skipped":false,"source":"Planner",)"
                          R"("target":"Coder","timestamp":)" +
                              std::to_string(seconds) + "}");
}

TEST_F(RoutingAgent, WithASnapshotTheModelReadsTheCanvasAndTheDecisionIsStored) {
  ScriptedModel model(ProviderWireStyle::Anthropic);
  model.push(say("SKIP: only a question"));
  vorlith_testkit::TempDir project{"vorlith-routing-project"};
  WorkspaceSnapshot snapshot;
  snapshot.active_project = project.path().string();
  TileInfo tile;
  tile.id = "tile-src";
  tile.title = "Planner";
  tile.agent_type = "claude";
  tile.state = "idle";
  snapshot.tiles = {tile};
  ConnectionInfo connection;
  connection.id = "conn-snapshot";
  connection.from_tile_id = "tile-src";
  connection.to_tile_id = "tile-dst";
  connection.flow_kind = "peer-review";
  connection.transform_template = " \n\t ";  // only white space: no task
  snapshot.connections = {connection};

  auto r = request(model, "Should I go on?");
  r.connection_id = "conn-snapshot";
  r.source_tile_id = "tile-src";
  r.target_tile_id = "tile-dst";
  r.shadow_event_id = "event-7";
  r.workspace = snapshot;
  EXPECT_EQ(run(r), Outcome("SKIP: only a question"));

  auto body = model.bodies().at(0);
  constexpr vorlith_agent::tools::ToolCapability kRead[] = {vorlith_agent::tools::ToolCapability::Read};
  EXPECT_EQ(body["tools"], json(vorlith_agent::tools::registry::tool_definitions_for(model.config(), kRead)));
  auto messages = body["messages"];
  ASSERT_EQ(messages.size(), 3u) << messages.dump();
  EXPECT_EQ(messages[0]["content"], *vorlith_agent::runtime::agent_loop::render_workspace_context(&snapshot));
  EXPECT_EQ(messages[1]["content"], "Noted.");
  EXPECT_TRUE(messages[2]["content"].get<std::string>().starts_with(
      "Connection intent: peer-review\nSource agent: Planner\nTarget agent: Coder\nRound: 2/5\n" +
      std::string(routing::kDefaultHandoffText)));
  auto logged = captured_log()->take();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      LogLine{Level::Info, "vorlith_agent::routing", "[agent-api] Routing: provider=anthropic, tools=true"}),
            logged.end());

  const std::string workspace = vorlith_persistence::session_db::WorkspaceIdentity::from_directory(project.path());
  EXPECT_EQ(db_rows("SELECT workspace_id, from_tile_id, to_tile_id, trigger_kind, decision_kind, decision_reason,"
                    " source_router_kind, session_id, payload_json FROM routing_events"
                    " WHERE connection_id = 'conn-snapshot'"),
            std::vector<std::string>{workspace +
                                     "|tile-src|tile-dst|ai-router|skipped|only a question|ai-router|NULL|"
                                     R"({"flow_kind":"peer-review","input_len":15,"max_rounds":5,"output_len":21,)"
                                     R"("preview":"SKIP: only a question","round":2})"});
  auto telemetry = telemetry_lines();
  ASSERT_EQ(telemetry.size(), 1u);
  auto record = json::parse(telemetry[0]);
  EXPECT_EQ(record["decision_kind"], "skipped");
  EXPECT_EQ(record["decision_reason"], "only a question");
  EXPECT_EQ(record["from_tile_id"], "tile-src");
  EXPECT_EQ(record["to_tile_id"], "tile-dst");
  EXPECT_EQ(record["shadow_compare_to"], "event-7");
  EXPECT_EQ(json::parse(routing_log_lines().at(0))["skipped"], true);
}

TEST_F(RoutingAgent, AnUnknownConnectionIsCustomAndItsEventHasNoFlowKind) {
  ScriptedModel model(ProviderWireStyle::Anthropic);
  const std::string answer = repeat("é", 250);
  model.push(say(answer));
  WorkspaceSnapshot snapshot;  // no active project
  ConnectionInfo other;
  other.id = "conn-other";
  other.flow_kind = "pipeline";
  other.transform_template = "Not this one";
  snapshot.connections = {other};
  auto r = request(model, "output");
  r.round = 7;
  r.max_rounds = 3;  // past its limit: written as given
  r.connection_id = "conn-unknown";
  r.workspace = snapshot;
  EXPECT_EQ(run(r), Outcome(answer));

  auto user = model.bodies().at(0)["messages"].back()["content"].get<std::string>();
  EXPECT_TRUE(user.starts_with("Connection intent: custom\nSource agent: Planner\nTarget agent: Coder\nRound: 7/3\n" +
                               std::string(routing::kDefaultHandoffText) + "\n\nSource output:\noutput"))
      << user;
  EXPECT_EQ(db_rows("SELECT workspace_id, from_tile_id, decision_reason, payload_json FROM routing_events"
                    " WHERE connection_id = 'conn-unknown'"),
            std::vector<std::string>{"no-project|Planner|NULL|" +
                                     json({{"round", 7},
                                           {"max_rounds", 3},
                                           {"input_len", 6},
                                           {"output_len", 500},
                                           {"flow_kind", nullptr},
                                           {"preview", repeat("é", 200)}})
                                         .dump()});
}

TEST_F(RoutingAgent, SkipMarkersAndTheHandoffOverride) {
  const std::string long_output = "head " + repeat("ü", 4100) + " tail";
  const std::size_t long_chars = 4110;
  struct Case {
    std::string label;
    std::string answer;
    std::optional<std::string> task;  // the connection's transform_template
    std::string source;
    std::string text;                     // what the agent answers
    std::optional<std::string> reason;    // none: forwarded
  };
  const Case cases[] = {
      {"bare marker", "SKIP:", std::nullopt, "out", "SKIP:", ""},
      {"no colon", "SKIP", std::nullopt, "out", "SKIP", std::nullopt},
      {"lower case", "skip: x", std::nullopt, "out", "skip: x", std::nullopt},
      {"leading space", " SKIP: x", std::nullopt, "out", " SKIP: x", std::nullopt},
      {"adjacent markers", "SKIP:SKIP: x", std::nullopt, "out", "SKIP:SKIP: x", "x"},
      {"spaced markers", "SKIP: SKIP: x", std::nullopt, "out", "SKIP: SKIP: x", "SKIP: x"},
      {"task overrides", "SKIP: chatter", "  Review the diff \n", "\n  the diff  \n",
       "Review the diff\n\nSource output:\nthe diff", std::nullopt},
      {"task with a long output", "SKIP: chatter", "Review", long_output,
       "Review\n\nSource output (last 4000 of " + std::to_string(long_chars) + " characters):\n" +
           repeat("ü", 3995) + " tail",
       std::nullopt},
      {"task but blank output", "SKIP: empty", "Review", " \n ", "SKIP: empty", "empty"},
      {"blank task", "SKIP: empty", "   ", "out", "SKIP: empty", "empty"},
      {"task and a forward", "Do this", "Review", "out", "Do this", std::nullopt},
  };
  std::size_t expected_lines = 0;
  for (const auto& c : cases) {
    ScriptedModel model(ProviderWireStyle::Anthropic);
    model.push(say(c.answer));
    auto r = request(model, c.source);
    r.connection_id = "conn-skip";
    WorkspaceSnapshot snapshot;
    ConnectionInfo connection;
    connection.id = "conn-skip";
    connection.transform_template = c.task;
    snapshot.connections = {connection};
    r.workspace = snapshot;
    captured_log()->take();
    EXPECT_EQ(run(r), Outcome(c.text)) << c.label;

    auto telemetry = telemetry_lines();
    ASSERT_EQ(telemetry.size(), ++expected_lines) << c.label;
    auto record = json::parse(telemetry.back());
    EXPECT_EQ(record["decision_kind"], c.reason ? "skipped" : "forwarded") << c.label;
    EXPECT_EQ(record["decision_reason"], c.reason ? json(*c.reason) : json(nullptr)) << c.label;
    EXPECT_EQ(record["output_chars"], c.text.size()) << c.label;
    EXPECT_EQ(json::parse(routing_log_lines().back())["skipped"], c.reason.has_value()) << c.label;

    const bool overridden = c.answer.starts_with("SKIP:") && !c.reason;
    auto logged = captured_log()->take();
    const LogLine override_line{Level::Info, "vorlith_agent::routing",
                                "[agent-api] Routing: written handoff task overrides " + c.answer};
    EXPECT_EQ(std::find(logged.begin(), logged.end(), override_line) != logged.end(), overridden) << c.label;
    if (c.task && !vorlith_core::utf8::trim_white_space(*c.task).empty()) {
      auto user = model.bodies().at(0)["messages"].back()["content"].get<std::string>();
      EXPECT_NE(user.find("\nHandoff task for the target (set when this connection was created): Review"),
                std::string::npos)
          << c.label;
      EXPECT_NE(user.find("Forward unless the source output is empty: build the payload around this task and "
                          "include the source evidence it needs.\n\nSource output:\n"),
                std::string::npos)
          << c.label;
    }
  }
}

TEST_F(RoutingAgent, AFailedLoopRecordsNothing) {
  ScriptedModel model(ProviderWireStyle::Anthropic);  // nothing scripted: the server answers 500
  auto r = request(model, "out");
  r.connection_id = "conn-failing";
  r.workspace = WorkspaceSnapshot{};
  auto outcome = run(r);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("500"), std::string::npos) << outcome.error();
  EXPECT_FALSE(fs::exists(root.path() / "logs" / "routing-decisions.jsonl"));
  EXPECT_FALSE(fs::exists(root.path() / "logs" / "routing.jsonl"));
  EXPECT_EQ(db_rows("SELECT count(*) FROM routing_events WHERE connection_id = 'conn-failing'"),
            std::vector<std::string>{"0"});
}

// ------------------------------------------------------------ pure parts

TEST(RoutingHandoff, TheExcerptIsTheTaskAndTheTrimmedTail) {
  struct Case {
    std::optional<std::string> task;
    std::string output;
    std::optional<std::string> expected;
  };
  const std::string exact = repeat("ß", 4000);
  const Case cases[] = {
      {std::nullopt, "out", std::nullopt},
      {" ", "out", std::nullopt},
      {"Task", " \t\n", std::nullopt},
      {" Task ", " out ", "Task\n\nSource output:\nout"},
      {"Task", exact, "Task\n\nSource output:\n" + exact},
      {"Task", "x" + exact, "Task\n\nSource output (last 4000 of 4001 characters):\n" + exact},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> task;
    if (c.task) task = *c.task;
    EXPECT_EQ(routing::source_output_excerpt(task, c.output), c.expected) << c.task.value_or("<none>");
  }
}

TEST(RoutingHandoff, OnlyASkipWithATaskAndOutputBecomesAForward) {
  ConnectionInfo with_task;
  with_task.id = "c";
  with_task.to_tile_id = "tile-target";
  with_task.transform_template = "Review";
  ConnectionInfo without_task = with_task;
  without_task.transform_template.reset();

  routing::RoutingDecision skip{"skip", std::nullopt, std::nullopt, "chatter", std::nullopt, 12, 3};
  EXPECT_EQ(routing::decide_handoff(skip, with_task, " out "),
            (routing::RoutingDecision{"forward", "tile-target", "Review\n\nSource output:\nout", std::nullopt,
                                      "written handoff task overrides skip (chatter)", 12, 3}));
  auto reasonless = skip;
  reasonless.skip_reason.reset();
  EXPECT_EQ(routing::decide_handoff(reasonless, with_task, "out").forward_reason,
            "written handoff task overrides skip (no reason)");
  EXPECT_EQ(routing::decide_handoff(skip, without_task, "out"), skip);
  EXPECT_EQ(routing::decide_handoff(skip, with_task, "  "), skip);
  // A forward is never changed, not even its target.
  routing::RoutingDecision forward{"forward", "elsewhere", "brief", std::nullopt, "why", 1, 1};
  EXPECT_EQ(routing::decide_handoff(forward, with_task, "out"), forward);
  EXPECT_EQ(vorlith_core::record::to_text(forward),
            R"({"decision":"forward","forwarded_target_tile_id":"elsewhere","forwarded_payload":"brief",)"
            R"("skip_reason":null,"forward_reason":"why","latency_ms":1,"tool_calls_made":1})");
}

TEST(RoutingHandoff, TheSystemPromptHoldsItsFixedLines) {
  const std::string_view prompt = routing::kSystemPrompt;
  EXPECT_EQ(prompt.size(), 2991u);
  EXPECT_TRUE(prompt.starts_with("You are Vorlith's Communication Coordinator — an intelligent router between AI "
                                 "coding agents working on the same project."));
  for (std::string_view line :
       {"- EXCEPTION: when the user message gives a handoff task written for this connection, ROUTE whenever the "
        "source output is not empty, even if it is a QUESTION or CHAT, and build the prompt around that task.",
        "- peer-review: request evidence-based review or revision, depending on direction",
        "- pipeline: continue the task; carry decisions, artifacts, constraints, and verification evidence instead of "
        "requesting a generic review",
        "- watcher: send only a concrete risk, corrective action, or verification request",
        "- custom: infer the most useful next action from the target role and shared objective",
        "- get_workspace_context: See all agents, their states, and connections. Helps you understand who is doing "
        "what.",
        "- get_git_status(path): Check a project's git state (branch, changed files, staged status).",
        "- read_file(path, max_lines?): Read a specific file's content (max 200 lines).",
        "Output format:\n- If ROUTING: Output the prompt text directly (no prefix, no wrapper)\n"})
    EXPECT_NE(prompt.find(line), std::string_view::npos) << line;
  EXPECT_TRUE(prompt.ends_with("\"SKIP: \" followed by a brief reason"));
}

// ------------------------------------------------------------ sub-turn

class RoutingSubturn : public RoutingAgent {
 protected:
  // Runs the loop as invoke_routing_subturn does and decides.
  routing::RoutingDecision decide(ScriptedModel& model, const ConnectionInfo& connection, std::string source) {
    namespace agent_loop = vorlith_agent::runtime::agent_loop;
    auto capture = std::make_shared<subturn::RoutingCapture>();
    agent_loop::AgentLoopArgs args;
    args.messages = {{"user", "Route this: " + source}};
    args.model_client = vorlith_providers::dispatch_model_client();
    args.config = model.config();
    args.system_prompt = "sub-turn";
    WorkspaceSnapshot snapshot;
    snapshot.connections = {connection};
    args.snapshot = snapshot;
    constexpr vorlith_agent::tools::ToolCapability kCapabilities[] = {vorlith_agent::tools::ToolCapability::Read,
                                                                      vorlith_agent::tools::ToolCapability::Routing};
    args.tools = vorlith_agent::tools::registry::tool_definitions_for(args.config, kCapabilities);
    args.action_sink = subturn::capture_action(capture);
    args.max_tokens = subturn::kSubturnMaxTokens;
    args.max_rounds = subturn::kSubturnMaxRounds;
    const auto started = std::chrono::steady_clock::now();
    asio::io_context io;
    std::optional<agent_loop::TurnResult> result;
    asio::co_spawn(io, agent_loop::run_agent_loop(std::move(args)),
                   [&](std::exception_ptr e, agent_loop::TurnResult r) {
                     if (e) std::rethrow_exception(e);
                     result = std::move(r);
                   });
    io.run();
    if (!result || !*result) throw std::runtime_error("the sub-turn's loop failed");
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return subturn::decide(*capture, static_cast<std::uint64_t>(latency), connection, source);
  }

  static ConnectionInfo connection(std::optional<std::string> task) {
    ConnectionInfo c;
    c.id = "conn-sub";
    c.from_tile_id = "tile-a";
    c.to_tile_id = "tile-b";
    c.transform_template = std::move(task);
    return c;
  }
};

TEST_F(RoutingSubturn, TheFirstRoutingCallDecidesAndEveryActionIsCounted) {
  ScriptedModel twice(ProviderWireStyle::Anthropic);
  twice.push(calls({{"d1", "delegate", {{"target_tile_id", "tile-b"}, {"payload", "first"}, {"reason", "r1"}}},
                    {"d2", "delegate", {{"target_tile_id", "tile-c"}, {"payload", "second"}}}}));
  twice.push(say("done"));
  auto first = decide(twice, connection(std::nullopt), "src");
  EXPECT_EQ(first.decision, "forward");
  EXPECT_EQ(first.forwarded_target_tile_id, "tile-b");
  EXPECT_EQ(first.forwarded_payload, "first");
  EXPECT_EQ(first.forward_reason, "r1");
  EXPECT_EQ(first.skip_reason, std::nullopt);
  EXPECT_EQ(first.tool_calls_made, 2u);
  auto body = twice.bodies().at(0);
  EXPECT_EQ(body["max_tokens"], 2048);
  std::vector<std::string> names;
  for (const auto& tool : body["tools"]) names.push_back(tool["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "delegate"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "list_connections"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "write_file"), names.end());

  ScriptedModel skip_then_delegate(ProviderWireStyle::Anthropic);
  skip_then_delegate.push(calls({{"s1", "skip_routing", {{"reason", "chatter"}}}}));
  skip_then_delegate.push(calls({{"d1", "delegate", {{"target_tile_id", "tile-b"}, {"payload", "late"}}}}));
  skip_then_delegate.push(say("done"));
  auto skipped = decide(skip_then_delegate, connection(std::nullopt), "src");
  EXPECT_EQ(skipped, (routing::RoutingDecision{"skip", std::nullopt, std::nullopt, "chatter", std::nullopt,
                                               skipped.latency_ms, 2}));

  // An error result reaches no sink, so it is not counted.
  ScriptedModel refused(ProviderWireStyle::Anthropic);
  refused.push(calls({{"d1", "delegate", {{"target_tile_id", "tile-b"}, {"payload", ""}}}}));
  refused.push(say("gave up"));
  auto none = decide(refused, connection(std::nullopt), "src");
  EXPECT_EQ(none.decision, "skip");
  EXPECT_EQ(none.skip_reason, "no_action_called");
  EXPECT_EQ(none.tool_calls_made, 0u);
}

TEST_F(RoutingSubturn, NoActionIsASkipThatAHandoffTaskTurnsIntoAForward) {
  ScriptedModel plain(ProviderWireStyle::Anthropic);
  plain.push(say("I will not decide"));
  auto skip = decide(plain, connection(std::nullopt), "src");
  EXPECT_EQ(skip, (routing::RoutingDecision{"skip", std::nullopt, std::nullopt, "no_action_called", std::nullopt,
                                            skip.latency_ms, 0}));

  ScriptedModel tasked(ProviderWireStyle::Anthropic);
  tasked.push(say("I will not decide"));
  auto forward = decide(tasked, connection("Fix the tests"), " src ");
  EXPECT_EQ(forward, (routing::RoutingDecision{"forward", "tile-b", "Fix the tests\n\nSource output:\nsrc",
                                               std::nullopt, "written handoff task overrides skip (no_action_called)",
                                               forward.latency_ms, 0}));
}

TEST(RoutingCapture, OnlyRoutingObjectsAreCapturedButEveryTextCounts) {
  subturn::RoutingCapture capture;
  for (std::string_view text : {"not json", "[1,2]", R"({"reason":"x"})", R"({"__action":7})",
                                R"({"__action":"open_file","path":"a"})", "\"routing_skip\""})
    subturn::capture(capture, text);
  EXPECT_EQ(capture.calls.load(), 6u);
  EXPECT_EQ(capture.first_action(), std::nullopt);

  subturn::capture(capture, R"({"__action":"routing_delegate","target_tile_id":5,"payload":"p","reason":["r"]})");
  subturn::capture(capture, R"({"__action":"routing_skip","reason":"later"})");
  EXPECT_EQ(capture.calls.load(), 8u);
  EXPECT_EQ(capture.first_action(), (subturn::CapturedRoutingAction{"forward", std::nullopt, "p", std::nullopt}));

  // A skip captured without a reason, overridden by a task.
  auto reasonless = std::make_shared<subturn::RoutingCapture>();
  auto sink = subturn::capture_action(reasonless);
  sink(R"({"__action":"routing_skip"})");
  ConnectionInfo connection;
  connection.to_tile_id = "tile-b";
  connection.transform_template = "Go";
  auto decision = subturn::decide(*reasonless, 9, connection, "out");
  EXPECT_EQ(decision, (routing::RoutingDecision{"forward", "tile-b", "Go\n\nSource output:\nout", std::nullopt,
                                                "written handoff task overrides skip (no reason)", 9, 1}));
}

TEST_F(RoutingSubturn, TheTelemetryRecordCountsCharactersAndNamesItsKind) {
  ConnectionInfo c = connection(std::nullopt);
  routing::RoutingDecision forward{"forward", "tile-b", repeat("語", 4), std::nullopt, "plan", 42, 1};
  auto record = subturn::decision_record(forward, c, repeat("語", 10), false, std::nullopt, 1700000000000);
  EXPECT_EQ(vorlith_core::record::to_text(record),
            R"({"ts":1700000000000,"connection_id":"conn-sub","from_tile_id":"tile-a","to_tile_id":"tile-b",)"
            R"("source_router_kind":"rozozozez-subturn","decision_kind":"forwarded","decision_reason":"plan",)"
            R"("input_chars":10,"output_chars":4,"latency_ms":42,"session_id":null,"shadow_compare_to":null})");

  routing::RoutingDecision skip{"skip", std::nullopt, std::nullopt, "chatter", std::nullopt, 5, 1};
  auto shadow = subturn::decision_record(skip, c, "abc", true, "event-3", 1);
  EXPECT_EQ(shadow.source_router_kind, "shadow-subturn");
  EXPECT_EQ(shadow.decision_kind, "skipped");
  EXPECT_EQ(shadow.decision_reason, "chatter");
  EXPECT_EQ(shadow.output_chars, 0);
  EXPECT_EQ(shadow.shadow_compare_to, "event-3");

  vorlith_agent::routing_telemetry::record_decision(shadow);
  ASSERT_TRUE(vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait));
  EXPECT_EQ(telemetry_lines(), std::vector<std::string>{*vorlith_agent::routing_telemetry::serialize_record(shadow)});
}

}  // namespace
