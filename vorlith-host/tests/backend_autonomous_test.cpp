// The single-call model commands through the built host, against a
// scripted model on a loopback server in each wire style:
// invoke_autonomous_step (its prompt, system text, terminal tail, limits,
// action text, streamed tokens, log lines and refusals) and
// test_api_connection; the deadline of both.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace {

using backend_invoke_test::invoke;
using backend_invoke_test::send_invoke;
using nlohmann::json;
using namespace std::chrono_literals;
namespace http = vorlith_testkit::http;
using http::ScriptedAnswer;
using http::WireStyle;

json answer_of(testkit::ProfileHost& host, const std::string& id) {
  auto response = host.p.response_for(id);
  EXPECT_TRUE(response);
  return response ? response->json : json();
}

json step_args(const http::ScriptedProvider& model, std::string output = "$ npm install\nadded 3 packages\n$ ") {
  return json{{"goal", "install the dependencies"},
              {"terminalOutput", std::move(output)},
              {"terminalState", "idle"},
              {"history", json::array()},
              {"iteration", 0},
              {"maxIterations", 20},
              {"config", model.config()}};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// What a request carried, in whichever style it was sent.
std::string system_of(const json& body, WireStyle style) {
  switch (style) {
    case WireStyle::Anthropic: return body["system"];
    case WireStyle::Responses: return body["instructions"];
    case WireStyle::ChatCompletions: return body["messages"][0]["content"];
  }
  return {};
}

json messages_of(const json& body, WireStyle style) {
  switch (style) {
    case WireStyle::Anthropic: return body["messages"];
    case WireStyle::Responses: return body["input"];
    case WireStyle::ChatCompletions: {
      json rest = body["messages"];
      rest.erase(rest.begin());  // the system message
      return rest;
    }
  }
  return {};
}

json max_tokens_of(const json& body, WireStyle style) {
  return style == WireStyle::Responses ? body["max_output_tokens"] : body["max_tokens"];
}

bool offers_no_tools(const json& body) { return !body.contains("tools") || body["tools"].is_null(); }

// The kept tail of the terminal output, as the step's prompt quotes it.
std::string quoted_tail(const json& body, WireStyle style) {
  const std::string prompt = messages_of(body, style).back()["content"];
  const std::string open = "(last lines):\n```\n";
  const auto from = prompt.find(open);
  if (from == std::string::npos || !prompt.ends_with("\n```")) return "<no output block>";
  return prompt.substr(from + open.size(), prompt.size() - 4 - (from + open.size()));
}

std::vector<json> autonomous_events(testkit::ProfileHost& host) {
  std::vector<json> out;
  for (const auto& e : host.p.events())
    if (e.json.value("streamId", "") == "backend:autonomous-token") out.push_back(e.json);
  return out;
}

std::string style_name(WireStyle style) {
  switch (style) {
    case WireStyle::Anthropic: return "Anthropic";
    case WireStyle::Responses: return "Responses";
    case WireStyle::ChatCompletions: return "ChatCompletions";
  }
  return "Unknown";
}

class AutonomousStyles : public ::testing::TestWithParam<WireStyle> {
 protected:
  void SetUp() override { ASSERT_TRUE(host.handshaken()); }
  http::ProxyEnvironmentCleared no_proxies;
  testkit::ProfileHost host;
  http::ScriptedProvider model{GetParam()};
};

TEST_P(AutonomousStyles, AStepSendsHistoryThenPromptAndAnswersTheStreamedAction) {
  model.push(ScriptedAnswer::saying({"Plan: {\"type\":\"done\",", "\"summary\":\"ok\"}", " bye"}));
  json args = step_args(model);
  args["history"] = json::array({{{"role", "user"}, {"content", "earlier task words"}},
                                 {{"role", "assistant"}, {"content", R"({"type":"wait"})"}}});
  auto response = invoke(host, "invoke_autonomous_step", args);
  ASSERT_TRUE(response.value("ok", false)) << response.dump();
  EXPECT_EQ(response["result"], R"({"type":"done","summary":"ok"})");

  // Each fragment as it streamed, before the answer, on the shared stream.
  std::vector<json> payloads;
  for (const auto& e : autonomous_events(host)) {
    EXPECT_EQ(e["kind"], "autonomous-token");
    payloads.push_back(e["payload"]);
  }
  EXPECT_EQ(payloads, (std::vector<json>{"Plan: {\"type\":\"done\",", "\"summary\":\"ok\"}", " bye"}));

  ASSERT_EQ(model.request_count(), 1u);
  const json body = model.bodies().at(0);
  EXPECT_EQ(messages_of(body, GetParam()),
            json::array({{{"content", "earlier task words"}, {"role", "user"}},
                         {{"content", R"({"type":"wait"})"}, {"role", "assistant"}},
                         {{"content",
                           "TASK: install the dependencies\n\nIteration: 1/20\nTerminal state: idle\n\nCurrent "
                           "terminal output (last lines):\n```\n$ npm install\nadded 3 packages\n$ \n```"},
                          {"role", "user"}}}));
  const std::string system = system_of(body, GetParam());
  EXPECT_EQ(system, read_file(VORLITH_AUTONOMOUS_SYSTEM_TEXT));
  EXPECT_EQ(count_chars(system), 1570u);
  EXPECT_TRUE(system.starts_with("You are an autonomous terminal operator.")) << system;
  EXPECT_EQ(max_tokens_of(body, GetParam()), 1024);
  EXPECT_TRUE(offers_no_tools(body)) << body.dump();
}

TEST_P(AutonomousStyles, TheConnectionTestShowsTheFirstFiftyCharactersOfTheReply) {
  const std::string ascii = "OK and then some more words to make sixty characters long..";
  ASSERT_EQ(ascii.size(), 59u);
  std::string accents;
  for (int i = 0; i < 60; ++i) accents += "é";
  struct Case {
    std::vector<std::string> tokens;
    std::string shown;
  };
  const Case cases[] = {
      {{ascii.substr(0, 30), ascii.substr(30) + "!"}, ascii.substr(0, 50)},
      {{accents}, accents.substr(0, 100)},  // fifty characters of two bytes
      {{"OK"}, "OK"},
  };
  for (const auto& c : cases) {
    model.push(ScriptedAnswer::saying(c.tokens));
    auto response = invoke(host, "test_api_connection", json{{"config", model.config()}});
    EXPECT_EQ(response["result"], "Connected successfully. Response: " + c.shown) << response.dump();
  }
  ASSERT_EQ(model.request_count(), 3u);
  const json body = model.bodies().at(0);
  EXPECT_EQ(system_of(body, GetParam()), "Say OK.");
  EXPECT_EQ(max_tokens_of(body, GetParam()), 100);
  EXPECT_TRUE(offers_no_tools(body)) << body.dump();
  const json messages = messages_of(body, GetParam());
  ASSERT_EQ(messages.size(), 1u) << messages.dump();
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_NE(messages[0].dump().find("Say 'OK' in one word."), std::string::npos) << messages.dump();
  // The connection test streams nothing to the front end.
  EXPECT_TRUE(autonomous_events(host).empty());
}

INSTANTIATE_TEST_SUITE_P(Styles, AutonomousStyles,
                         ::testing::Values(WireStyle::Anthropic, WireStyle::Responses, WireStyle::ChatCompletions),
                         [](const auto& info) { return style_name(info.param); });

class Autonomous : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.handshaken()); }
  http::ProxyEnvironmentCleared no_proxies;
  testkit::ProfileHost host;
  http::ScriptedProvider model{WireStyle::Anthropic};
};

TEST_F(Autonomous, ThePromptKeepsTheLastTwoThousandBytesFromACharacterBoundary) {
  const std::string a1999(1999, 'a');
  std::string e1001;
  for (int i = 0; i < 1001; ++i) e1001 += "é";
  struct Case {
    const char* name;
    std::string output;
    std::string tail;
  };
  const Case cases[] = {
      {"exactly 2000 bytes", std::string(2000, 'x'), std::string(2000, 'x')},
      {"2001 bytes", "b" + std::string(2000, 'a'), std::string(2000, 'a')},
      {"cut before a whole character", a1999 + "éb", a1999.substr(2) + "éb"},
      {"cut inside the first character", "é" + a1999, a1999},
      {"cut inside a later character", "aé" + a1999, a1999},
      {"two-byte characters cut between two", e1001, e1001.substr(2)},
  };
  for (const auto& c : cases) {
    model.push(ScriptedAnswer::saying({R"({"type":"wait","wait_for":{"type":"output_change"}})"}));
    auto response = invoke(host, "invoke_autonomous_step", step_args(model, c.output));
    ASSERT_TRUE(response.value("ok", false)) << c.name << ": " << response.dump();
  }
  ASSERT_EQ(model.request_count(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string tail = quoted_tail(model.bodies().at(i), WireStyle::Anthropic);
    EXPECT_LE(tail.size(), 2000u) << cases[i].name;
    EXPECT_EQ(tail, cases[i].tail) << cases[i].name;
  }
  // The log counts the whole output, in bytes.
  EXPECT_TRUE(host.p.wait_for_stderr("[autonomous] Step 1/20: state=idle, output_len=2001\n"));
  EXPECT_TRUE(host.p.wait_for_stderr("[autonomous] Step 1/20: state=idle, output_len=2002\n"));
}

TEST_F(Autonomous, TheActionIsTheReplysObjectOrTheTrimmedReply) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    json result;  // a string result, or the failure text as {"error": text}
  };
  auto saying = [](std::string text) { return ScriptedAnswer::saying({std::move(text)}); };
  auto cut = ScriptedAnswer::saying({R"({"type":"send_command","comm)"});
  cut.stop = "max_tokens";
  ScriptedAnswer refused;
  refused.status = 401;
  refused.error_body = R"({"error":{"message":"bad key test-key"}})";
  const Case cases[] = {
      {"words around the object", saying(R"(Plan: {"type":"done","summary":"ok"} bye)"),
       R"({"type":"done","summary":"ok"})"},
      {"no braces", saying("  no braces \n"), "no braces"},
      {"a closing brace before the first opening one", saying(" } then { "), "} then {"},
      {"an object first keeps what follows", saying(R"({"type":"wait"} trailing)"), R"({"type":"wait"} trailing)"},
      {"fenced", saying("```json\n{\"type\":\"done\",\"summary\":\"fenced\"}\n```"),
       R"({"type":"done","summary":"fenced"})"},
      {"truncated", cut, json{{"error", "Autonomous response was truncated at the output token limit"}}},
      {"empty", saying(""), json{{"error", "No response from API"}}},
  };
  for (const auto& c : cases) {
    model.push(c.answer);
    auto response = invoke(host, "invoke_autonomous_step", step_args(model));
    if (c.result.is_object()) {
      ASSERT_FALSE(response.value("ok", true)) << c.name << ": " << response.dump();
      EXPECT_EQ(response["error"], (json{{"code", "backend_error"},
                                         {"message", c.result["error"]},
                                         {"retryable", false}}))
          << c.name;
    } else {
      EXPECT_EQ(response["result"], c.result) << c.name << ": " << response.dump();
    }
  }

  // A rejected key is the provider's text, without the key.
  model.push(refused);
  auto response = invoke(host, "invoke_autonomous_step", step_args(model));
  ASSERT_FALSE(response.value("ok", true)) << response.dump();
  const std::string message = response["error"]["message"];
  EXPECT_EQ(message.rfind("[AUTH_ERROR] API key invalid or expired.", 0), 0u) << message;
  EXPECT_EQ(message.find("test-key"), std::string::npos) << message;
}

TEST_F(Autonomous, TheActionLogLineShowsItsFirstTwoHundredCharacters) {
  std::string long_reason;
  for (int i = 0; i < 300; ++i) long_reason += "ü";
  const std::string action = R"({"type":"failed","reason":")" + long_reason + R"("})";
  model.push(ScriptedAnswer::saying({action}));
  auto response = invoke(host, "invoke_autonomous_step", step_args(model));
  EXPECT_EQ(response["result"], action);
  // 27 ASCII characters, then 173 of two bytes each.
  const std::string shown = action.substr(0, 27 + 2 * 173);
  EXPECT_TRUE(host.p.wait_for_stderr("[autonomous] Action: " + shown + "\n")) << host.p.stderr_text();
}

TEST_F(Autonomous, BadArgumentsAndMissingOperationIdsFailBeforeAnyModelCall) {
  const json args = step_args(model);
  auto with = [&](const char* key, json value) {
    json a = args;
    a[key] = std::move(value);
    return a;
  };
  auto cloud = [&](const char* provider) {
    json a = args;
    a["config"]["provider"] = provider;
    return a;
  };
  json no_history = args;
  no_history.erase("history");
  struct Case {
    const char* name;
    json args;
    std::string error;  // ends with "…": a prefix
  };
  const std::string cloud_error = "Cloud autonomous operation requires an operation ID; update the desktop client";
  const Case cases[] = {
      {"negative iteration", with("iteration", -1), "invalid backend arguments: invalid value: …"},
      {"iteration past 32 bits", with("iteration", std::uint64_t{4294967296}),
       "invalid backend arguments: invalid value: …"},
      {"float iteration", with("iteration", 1.0), "invalid backend arguments: invalid type: …"},
      {"no history", no_history, "invalid backend arguments: missing field `history`"},
      {"malformed operation id", with("operationId", "x"), "invalid autonomous operation ID"},
      {"cloud without an operation id", cloud("vorlith-cloud"), cloud_error},
      {"opencode-go without an operation id", cloud("opencode-go"), cloud_error},
  };
  for (const auto& c : cases) {
    auto response = invoke(host, "invoke_autonomous_step", c.args);
    ASSERT_FALSE(response.value("ok", true)) << c.name << ": " << response.dump();
    EXPECT_EQ(response["error"]["code"], "backend_error") << c.name;
    const std::string message = response["error"]["message"];
    if (c.error.ends_with("…"))
      EXPECT_EQ(message.rfind(c.error.substr(0, c.error.size() - std::string("…").size()), 0), 0u)
          << c.name << ": " << message;
    else
      EXPECT_EQ(message, c.error) << c.name;
  }
  EXPECT_EQ(invoke(host, "test_api_connection", json::object())["error"]["message"],
            "invalid backend arguments: missing field `config`");
  EXPECT_EQ(model.request_count(), 0u);
  EXPECT_TRUE(autonomous_events(host).empty());

  // A well-formed id in braces, upper case, is taken.
  model.push(ScriptedAnswer::saying({R"({"type":"done","summary":"ok"})"}));
  auto taken = invoke(host, "invoke_autonomous_step", with("operationId", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"));
  EXPECT_EQ(taken["result"], R"({"type":"done","summary":"ok"})") << taken.dump();
}

TEST_F(Autonomous, TheConnectionTestFailsWithTheLoopsError) {
  ScriptedAnswer broken;
  broken.status = 500;
  broken.error_body = R"({"error":{"message":"the model is down"}})";
  model.push(broken);
  auto response = invoke(host, "test_api_connection", json{{"config", model.config()}});
  ASSERT_FALSE(response.value("ok", true)) << response.dump();
  EXPECT_EQ(response["error"]["code"], "backend_error");
  const std::string message = response["error"]["message"];
  EXPECT_EQ(message.rfind("[SERVER_ERROR] API server error (500).", 0), 0u) << message;
  EXPECT_NE(message.find("the model is down"), std::string::npos) << message;
}

// A provider answer that waits, sending nothing, until the client closes
// the connection; `closed` is told when it has.
ScriptedAnswer silent(std::shared_ptr<std::promise<bool>> closed) {
  ScriptedAnswer a;
  a.before = [closed](http::Exchange& exchange) {
    closed->set_value(exchange.wait_for_close(testkit::kLongWait));
    return false;
  };
  return a;
}

TEST_F(Autonomous, TheDeadlineEndsASilentCallAndFreesItsWorker) {
  for (std::string_view command : {"invoke_autonomous_step", "test_api_connection"}) {
    auto closed = std::make_shared<std::promise<bool>>();
    auto connection_closed = closed->get_future();
    model.push(silent(closed));
    const json args = command == "test_api_connection" ? json{{"config", model.config()}} : step_args(model);
    // The deadline has to fall while the model holds the call: a host too
    // starved to make it by then is asked again with twice the time.
    const std::size_t calls_before = model.request_count();
    auto response = answer_of(host, send_invoke(host, command, args, 1000));
    for (std::uint64_t deadline_ms = 2000; model.request_count() == calls_before && deadline_ms <= 64'000;
         deadline_ms *= 2)
      response = answer_of(host, send_invoke(host, command, args, deadline_ms));
    EXPECT_EQ(response["error"]["message"], "backend operation deadline exceeded") << command;
    ASSERT_EQ(connection_closed.wait_for(testkit::kLongWait), std::future_status::ready) << command;
    EXPECT_TRUE(connection_closed.get()) << command;
  }
  // Every worker is free again: four commands hold them at once.
  std::vector<std::string> holds;
  for (int i = 0; i < 4; ++i) holds.push_back(send_invoke(host, "test_hold", json::object()));
  EXPECT_EQ(host.call("test_latch_entered", json{{"count", 4}})["result"]["entered"], true);
  host.call("test_latch_release");
  for (const auto& h : holds) EXPECT_EQ(answer_of(host, h)["result"], (json{{"released", true}}));
}

}  // namespace
