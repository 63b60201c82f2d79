// The delegation tools that watch real agents: fake Claude Code agents in a
// tmux server of the test's own, each appending a user record with every
// line typed into its terminal and then its answer; a front-end stand-in
// types each emitted question with `tmux send-keys -l` and delivers the
// receipt the case wants.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "front_end_stand_in.hpp"
#include "testkit/agent_fakes.hpp"
#include "testkit/private_tmux.hpp"
#include "vorlith_agent/delivery/delivery_baselines.hpp"
#include "vorlith_agent/tools/builtin/agent/ask.hpp"
#include "vorlith_agent/tools/builtin/agent/await.hpp"
#include "vorlith_agent/tools/orchestration/dispatcher.hpp"
#include "vorlith_agent/tools/orchestration/receipt.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace agent = vorlith_agent::tools::builtin::agent;
namespace orchestration = vorlith_agent::tools::orchestration;
namespace jsonl = vorlith_cli_agents::jsonl;
using nlohmann::json;
using testkit::shell_quote;
using vorlith_agent::testing::FrontEnd;
using vorlith_agent::testing::receipt_for;
using vorlith_agent::tools::ToolResult;
using vorlith_core::types::TerminalActionReceipt;
using vorlith_core::types::TileInfo;
using vorlith_core::types::WorkspaceSnapshot;
using vorlith_providers::ToolCall;
using vorlith_testkit::kLongWait;
using vorlith_testkit::ScopedEnv;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A shell printf of one Claude record with text content.
std::string record(std::string_view type, std::string_view text, bool tool_use = false) {
  std::string content = R"([{\"type\":\"text\",\"text\":\")" + std::string(text) + R"(\"})";
  if (tool_use) content += R"(,{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Bash\",\"input\":{}})";
  content += "]";
  return "printf '%s\\n' \"{\\\"type\\\":\\\"" + std::string(type) + "\\\",\\\"message\\\":{\\\"role\\\":\\\"" +
         std::string(type) + "\\\",\\\"content\\\":" + content + "}}\" >> \"$T\"\n";
}

class WatchedAgents : public ::testing::Test {
 protected:
  void SetUp() override { jsonl::reset_transcript_caches_for_tests(); }
  void TearDown() override {
    vorlith_agent::delivery::task_delivery_baselines().remove("worker");
    jsonl::reset_transcript_caches_for_tests();
  }

  // A fake Claude Code in the tmux session `tile`: its transcript starts as
  // `records` (shell lines appending to "$T"); each line it reads is
  // appended as a user turn, then answered: "answer to <line>", or for a
  // line holding "partial" half an answer with a tool still running, or
  // for one holding "twice" the answer, another user turn and its answer.
  std::string claude(const std::string& tile, const std::string& records = "") {
    const std::string transcript = fakes_.home() + "/.claude/projects/-w/" + tile + ".jsonl";
    const std::string sessions = fakes_.home() + "/.claude/sessions";
    std::filesystem::create_directories(sessions);
    std::filesystem::create_directories(std::filesystem::path(transcript).parent_path());
    const std::string pid_file = fakes_.path(tile + ".pid");
    std::string body = "T=" + shell_quote(transcript) + "\n: >> \"$T\"\n" + records + "printf '{\"sessionId\":\"" +
                       tile + "\"}' > " + shell_quote(sessions) + "/$$.json\n" + "echo $$ > " +
                       shell_quote(pid_file + ".tmp") + " && mv " + shell_quote(pid_file + ".tmp") + " " +
                       shell_quote(pid_file) + "\n" +
                       "while IFS= read -r line; do\n" + record("user", "$line") + "case \"$line\" in\n" +
                       "*partial*)\n" + record("assistant", "half an answer", true) + ";;\n" + "*twice*)\n" +
                       record("assistant", "answer to $line") + record("user", "another prompt") +
                       record("assistant", "another answer") + ";;\n" + "*)\n" + record("assistant", "answer to $line") +
                       ";;\nesac\ndone\n";
    const std::string command = fakes_.script("claude", body, fakes_.path("agents/" + tile));
    EXPECT_TRUE(tmux_.run({"new-session", "-d", "-s", tile, command})) << tmux_.last_error();
    fakes_.pid_of(tile);
    return transcript;
  }

  ToolResult call(std::string name, json input) {
    return orchestration::execute(ToolCall{"call-7", std::move(name), std::move(input)}, context_);
  }

  void snapshot(std::vector<TileInfo> tiles) {
    WorkspaceSnapshot s;
    s.tiles = std::move(tiles);
    context_.snapshot = std::make_shared<const WorkspaceSnapshot>(std::move(s));
  }
  static TileInfo tile(std::string id, std::string type = "claude-code", std::string state = "idle") {
    TileInfo t;
    t.id = std::move(id);
    t.title = t.id;
    t.agent_type = std::move(type);
    t.state = std::move(state);
    t.cwd = "/w";
    t.target_generation = "gen-1";
    return t;
  }

  // A front end that types each question into its tile and, once the
  // agent's transcript shows `settled`, answers with `receipt` for it.
  FrontEnd typist(const std::string& transcript, std::string settled,
                  std::function<std::optional<TerminalActionReceipt>(const std::string& action_id)> receipt) {
    return FrontEnd([this, transcript, settled, receipt](const json& action) -> std::optional<TerminalActionReceipt> {
      EXPECT_EQ(action["__action"], "send_to_terminal");
      const std::string tile = action["tile_id"];
      EXPECT_TRUE(tmux_.run({"send-keys", "-t", tile, "-l", action["command"].get<std::string>()}));
      EXPECT_TRUE(tmux_.run({"send-keys", "-t", tile, "Enter"}));
      EXPECT_TRUE(vorlith_testkit::wait_until([&] { return read_file(transcript).find(settled) != std::string::npos; }))
          << read_file(transcript);
      return receipt(action["action_id"]);
    });
  }

  static std::optional<TerminalActionReceipt> submitted(const std::string& action_id) {
    auto receipt = receipt_for(action_id);
    receipt.result = json{{"submitted", true}};
    return receipt;
  }

  orchestration::DelegationContext context_;
  testkit::FakeAgents fakes_;
  testkit::PrivateTmux tmux_;
  ScopedEnv tmpdir_{"TMUX_TMPDIR", tmux_.dir()};
  ScopedEnv outer_tmux_{"TMUX", std::nullopt};
  ScopedEnv home_{"HOME", fakes_.home()};
};

TEST_F(WatchedAgents, AskRefusesBeforeAnythingIsTyped) {
  const std::string not_in_snapshot =
      "Tile t9 is not in the workspace snapshot. If it was created earlier this turn, retry ask_agent with "
      "agent_type='claude' or 'codex'.";
  EXPECT_EQ(call("ask_agent", json{{"question", "q"}}), ToolResult::missing_argument("call-7", "tile_id"));
  EXPECT_EQ(call("ask_agent", json{{"tile_id", "t1"}, {"question", ""}}), ToolResult::missing_argument("call-7", "question"));
  EXPECT_EQ(call("ask_agent", json{{"tile_id", "t1"}, {"question", "q"}}),
            (ToolResult{"call-7", "Workspace context not available", true}));
  snapshot({tile("t1", "shell")});
  EXPECT_EQ(call("ask_agent", json{{"tile_id", "t1"}, {"question", "q"}, {"agent_type", "codex"}}),
            (ToolResult{"call-7", "Tile t1 is a plain shell, not an agent. Use send_to_terminal instead.", true}));
  EXPECT_EQ(call("ask_agent", json{{"tile_id", "t9"}, {"question", "q"}}), (ToolResult{"call-7", not_in_snapshot, true}));
  EXPECT_EQ(call("ask_agent", json{{"tile_id", "t9"}, {"question", "q"}, {"agent_type", "amp"}}),
            (ToolResult{"call-7", "ask_agent currently supports Claude/Codex only. Tile t9 is amp.", true}));
  snapshot({tile("t1", "opencode")});
  EXPECT_EQ(call("ask_agent", json{{"tile_id", "t1"}, {"question", "q"}}),
            (ToolResult{"call-7", "ask_agent currently supports Claude/Codex only. Tile t1 is opencode.", true}));
  snapshot({tile("t1")});
  EXPECT_EQ(call("ask_agent", json{{"tile_id", "t1"}, {"question", "q"}}),
            (ToolResult{"call-7", "ask_agent requires an active chat context (no action_emitter available).", true}));
  std::vector<std::string> sent;
  context_.action_emitter = [&](std::string text) { sent.push_back(std::move(text)); };
  context_.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(call("ask_agent", json{{"tile_id", "t1"}, {"question", "q"}}),
            (ToolResult{"call-7", "ask_agent cancelled before delivery.", true}));
  context_.cancel_flag->store(false);
  EXPECT_EQ(call("ask_agent", json{{"tile_id", "t1"}, {"question", "q"}, {"timeout_ms", 0}}),
            (ToolResult{"call-7", R"({"status":"queue_timeout","submitted":false,"tile_id":"t1"})", true}));
  EXPECT_EQ(call("ask_agent", json{{"tile_id", "t1"}, {"question", "q"}, {"timeout_ms", 18446744073709551615ull}}),
            (ToolResult{"call-7", "timeout_ms is out of range", true}));
  EXPECT_TRUE(sent.empty());
}

TEST_F(WatchedAgents, AskAnswersFromTheTranscriptAfterASubmittedReceipt) {
  const std::string transcript = claude("t1");
  snapshot({tile("t1")});
  auto front_end = typist(transcript, "answer to what is two", &WatchedAgents::submitted);
  context_.action_emitter = front_end.sink();
  auto result = call("ask_agent", json{{"tile_id", "t1"}, {"question", "what is two"}});
  ASSERT_FALSE(result.is_error) << result.content;
  auto object = json::parse(result.content);
  EXPECT_TRUE(object["duration_ms"].is_number_unsigned());
  object.erase("duration_ms");
  EXPECT_EQ(object, (json{{"status", "done"}, {"text", "answer to what is two"}, {"tile_id", "t1"}}));
  const auto sent = front_end.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto action = json::parse(sent[0]);
  EXPECT_TRUE(action["action_id"].get<std::string>().starts_with("terminal-action-call-7-"));
  EXPECT_EQ(sent[0], R"({"__action":"send_to_terminal","action_id":")" + action["action_id"].get<std::string>() +
                         R"(","agent_type_hint":"claude-code","command":"what is two","tile_id":"t1"})");
  // The tile is free again: the next ask gets past the queue (a millisecond
  // would do on a quiet machine; a loaded one may take longer to get there).
  EXPECT_NE(
      json::parse(call("ask_agent", json{{"tile_id", "t1"}, {"question", "q"}, {"timeout_ms", 10'000}}).content)["status"],
      "queue_timeout");
}

TEST_F(WatchedAgents, AskReportsWhatItCannotProve) {
  const std::string transcript = claude("t1");
  // A tile the snapshot lacks is asked as the agent its transcript shows.
  snapshot({});
  {
    SCOPED_TRACE("no receipt");
    auto front_end = typist(transcript, "answer to first", [](const std::string&) { return std::nullopt; });
    context_.action_emitter = front_end.sink();
    auto result = call("ask_agent", json{{"tile_id", "t1"}, {"question", "first"}, {"timeout_ms", 300}});
    EXPECT_TRUE(result.is_error);
    auto object = json::parse(result.content);
    EXPECT_GE(object["duration_ms"].get<std::uint64_t>(), 300u);
    object.erase("duration_ms");
    EXPECT_EQ(object, (json{{"message", "Submission is unconfirmed. Input may have been delivered; inspect before retrying."},
                            {"status", "delivery_timeout"},
                            {"tile_id", "t1"}}));
    EXPECT_EQ(json::parse(front_end.sent().at(0))["agent_type_hint"], "claude-code");
  }
  {
    SCOPED_TRACE("a receipt that does not say submitted");
    TerminalActionReceipt given;
    auto front_end = typist(transcript, "answer to second", [&](const std::string& action_id) {
      given = receipt_for(action_id);
      given.tile_id = "t1";
      return given;
    });
    context_.action_emitter = front_end.sink();
    auto result = call("ask_agent", json{{"tile_id", "t1"}, {"question", "second"}, {"agent_type", "claude"}});
    EXPECT_EQ(result, (ToolResult{"call-7",
                                  vorlith_core::json::dump_compact(json{{"receipt", orchestration::render_action_receipt(given)},
                                                                        {"status", "not_submitted"},
                                                                        {"tile_id", "t1"}}),
                                  true}));
  }
  {
    SCOPED_TRACE("another user turn after the answer");
    auto front_end = typist(transcript, "another answer", &WatchedAgents::submitted);
    context_.action_emitter = front_end.sink();
    EXPECT_EQ(call("ask_agent", json{{"tile_id", "t1"}, {"question", "ask twice"}}),
              (ToolResult{"call-7",
                          R"({"reason":"Another user turn followed this question; reply ownership is ambiguous",)"
                          R"("status":"unverifiable","tile_id":"t1"})",
                          true}));
  }
  {
    SCOPED_TRACE("the deadline with half an answer");
    // The front end answers once the agent has written its half answer; on
    // a loaded machine that can take longer than the deadline, which is then
    // a delivery timeout and not this case: it is asked again with twice the
    // time (the half answer already written, the next receipt comes at once).
    for (std::uint64_t timeout = 4000;; timeout *= 2) {
      auto front_end = typist(transcript, "half an answer", &WatchedAgents::submitted);
      context_.action_emitter = front_end.sink();
      auto result = call("ask_agent", json{{"tile_id", "t1"}, {"question", "a partial one"}, {"timeout_ms", timeout}});
      auto object = json::parse(result.content);
      if (object["status"] == "delivery_timeout" && timeout < 64'000) continue;
      EXPECT_TRUE(result.is_error);
      EXPECT_GE(object["duration_ms"].get<std::uint64_t>(), timeout);
      object.erase("duration_ms");
      EXPECT_EQ(object,
                (json{{"status", "timeout"}, {"text", "half an answer"}, {"tile_id", "t1"}, {"timeout_ms", timeout}}));
      break;
    }
  }
}

TEST_F(WatchedAgents, AwaitArgumentsAndTilesNobodyKnows) {
  EXPECT_EQ(call("await_agents", json{{"tile_ids", json::array({"a", "b", "a", "a"})}}),
            (ToolResult{"call-7",
                        "Duplicate tile_ids: a, a. Each tile_id may appear at most once in a single await_agents call.",
                        true}));
  for (const json& input : {json{{"tile_ids", json::array({1})}}, json{{"tile_ids", "a"}}, json::object(),
                            json{{"tile_ids", json::array()}}})
    EXPECT_EQ(call("await_agents", input), ToolResult::missing_argument("call-7", "tile_ids"));
  auto one_pass = [&](json tiles) {
    auto result = call("await_agents", json{{"tile_ids", std::move(tiles)}, {"timeout_ms", 0}});
    EXPECT_TRUE(result.is_error);
    auto object = json::parse(result.content);
    for (auto& entry : object["results"]) entry.erase("duration_ms");
    return object;
  };
  EXPECT_EQ(one_pass(json::array({1, "a"})),
            (json{{"results", json::array({{{"status", "not_found"}, {"text", ""}, {"tile_id", "a"}}})}}));
  EXPECT_EQ(call("await_agents", json{{"tile_ids", json::array({"x"})}, {"timeout_ms", 0}}).content.substr(0, 27),
            R"({"results":[{"duration_ms":)");

  // The snapshot's word counts when no transcript speaks; "failed" is done.
  snapshot({tile("s1", "claude-code", "failed"), tile("s2", "claude-code", "working")});
  EXPECT_EQ(one_pass(json::array({"s1", "s2", ""})),
            (json{{"results", json::array({{{"status", "done"}, {"text", ""}, {"tile_id", "s1"}},
                                           {{"status", "timeout"}, {"text", ""}, {"tile_id", "s2"}},
                                           {{"status", "not_found"}, {"text", ""}, {"tile_id", ""}}})}}));

  context_.snapshot.reset();
  const auto start = Clock::now();
  auto result = call("await_agents", json{{"tile_ids", json::array({"ghost"})}, {"timeout_ms", 1200}});
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1200));
  auto object = json::parse(result.content);
  EXPECT_GE(object["results"][0]["duration_ms"].get<std::uint64_t>(), 1200u);
  EXPECT_EQ(object["results"][0]["status"], "not_found");
  EXPECT_TRUE(result.is_error);
}

TEST_F(WatchedAgents, AwaitDoneTimeoutAndCancel) {
  const std::string resting = claude("rest", record("user", "hello") + record("assistant", "hello back"));
  const std::string working = claude("busy", record("user", "build it"));
  {
    SCOPED_TRACE("all done");
    auto result = call("await_agents", json{{"tile_ids", json::array({"rest"})}});
    EXPECT_FALSE(result.is_error) << result.content;
    auto object = json::parse(result.content);
    object["results"][0].erase("duration_ms");
    EXPECT_EQ(object, (json{{"results", json::array({{{"status", "done"}, {"text", "hello back"}, {"tile_id", "rest"}}})}}));
  }
  {
    SCOPED_TRACE("seen working, then gone");
    jsonl::reset_transcript_caches_for_tests();
    std::optional<ToolResult> result;
    std::thread waiter([&] {
      result = call("await_agents", json{{"tile_ids", json::array({"busy"})}, {"timeout_ms", 2000}});
    });
    // The first pass has read the agent's state once its transcript is cached.
    EXPECT_TRUE(vorlith_testkit::wait_until([&] { return jsonl::transcript_cache_entry_for_tests(working).has_value(); }));
    EXPECT_TRUE(tmux_.run({"kill-session", "-t", "busy"}));
    waiter.join();
    ASSERT_TRUE(result);
    auto object = json::parse(result->content);
    EXPECT_EQ(object["results"][0]["status"], "timeout") << result->content;
    EXPECT_TRUE(result->is_error);
  }
  {
    SCOPED_TRACE("cancelled in the middle");
    jsonl::reset_transcript_caches_for_tests();
    snapshot({tile("elsewhere", "codex", "working")});
    context_.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    std::optional<ToolResult> result;
    std::thread waiter([&] {
      result = call("await_agents", json{{"tile_ids", json::array({"rest", "elsewhere"})}, {"timeout_ms", 600'000}});
    });
    EXPECT_TRUE(vorlith_testkit::wait_until([&] { return jsonl::transcript_cache_entry_for_tests(resting).has_value(); }));
    context_.cancel_flag->store(true);
    waiter.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error);
    auto object = json::parse(result->content);
    for (auto& entry : object["results"]) entry.erase("duration_ms");
    EXPECT_EQ(object, (json{{"results", json::array({{{"status", "done"}, {"text", "hello back"}, {"tile_id", "rest"}},
                                                     {{"status", "cancelled"}, {"text", ""}, {"tile_id", "elsewhere"}}})}}));
  }
}

TEST_F(WatchedAgents, WaitPrefersTheFenceThenTheTranscript) {
  claude("t1", record("user", "build it"));
  snapshot({tile("t1", "claude-code", "idle"), tile("t2", "claude-code", "working")});
  EXPECT_EQ(call("wait_for_agent", json{{"tile_id", "t1"}}).content,
            R"({"message":"Agent is still running. Call wait_for_agent again to recheck.","source":"live",)"
            R"("state":"working","status":"still_working","tile_id":"t1"})");
  claude("fresh", record("user", "q") + record("assistant", "a"));
  EXPECT_EQ(call("wait_for_agent", json{{"tile_id", "fresh"}}).content,
            R"({"source":"live","state":"stopped","status":"done","tile_id":"fresh"})");

  // A headless worker's delivery answers with its observation, even
  // without a snapshot.
  context_.snapshot.reset();
  TerminalActionReceipt receipt = receipt_for("action-1");
  receipt.tile_id = "worker";
  receipt.result_generation = "gen-9";
  vorlith_agent::delivery::task_delivery_baselines().record(
      receipt, jsonl::capture_target_transcripts(json{{"__action", "dispatch_codex"}, {"tile_id", "worker"}}, "action-1"));
  auto result = call("wait_for_agent", json{{"tile_id", "worker"}});
  EXPECT_FALSE(result.is_error);
  auto object = json::parse(result.content);
  EXPECT_EQ(object["status"], "still_working");
  EXPECT_EQ(object["dispatch_action_id"], "action-1");
  EXPECT_EQ(object["evidence"]["reason"], "Headless Codex workers must be observed with collect_worker");
}

TEST_F(WatchedAgents, HistoryOfAVisibleClaudeTile) {
  claude("t1", record("user", "hello") + record("assistant", "hello back"));
  snapshot({tile("t1")});
  auto result = call("get_agent_history", json{{"tile_id", "t1"}, {"turns", 1}});
  ASSERT_FALSE(result.is_error) << result.content;
  auto object = json::parse(result.content);
  EXPECT_EQ(object["source"], "claude_jsonl");
  EXPECT_EQ(object["tile_id"], "t1");
  EXPECT_EQ(object["turns"], json::array({{{"role", "assistant"}, {"text", "hello back"}, {"tool_calls", 0}}}));
  EXPECT_EQ(object["turns_returned"], 1);
  EXPECT_EQ(object["tool_calls_scope"], "observed_supported_items");
  EXPECT_EQ(call("get_agent_history", json{{"tile_id", "t1"}, {"dispatch_id", "d-1"}}).content,
            "Native history is unavailable for this exact task. Refresh inspect_run; do not substitute another terminal "
            "or log.");
}

TEST_F(WatchedAgents, ASpawnReusesOnlyAnAgentAtRestByItsTranscript) {
  claude("t1", record("user", "build it"));
  claude("t2", record("user", "q") + record("assistant", "a"));
  // The snapshot says both rest; t1's transcript says it works.
  snapshot({tile("t1"), tile("t2")});
  auto object = json::parse(call("spawn_agent", json{{"cwd", "/w"}}).content);
  EXPECT_EQ(object["tile_id"], "t2");
  EXPECT_EQ(object["reused"], true);
}

}  // namespace
