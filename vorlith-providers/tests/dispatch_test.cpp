// The dispatch by provider name, the cloud configuration check, structured
// decisions, and the coroutine model client, against loopback servers.
#include "vorlith_providers/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_providers/anthropic.hpp"
#include "vorlith_providers/model_client.hpp"
#include "vorlith_providers/vorlith_cloud.hpp"
#include "vorlith_cloud_session/cloud_origin.hpp"
#include "vorlith_cloud_session/pinned_origin.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using vorlith_providers::AgentApiConfig;
using vorlith_providers::CallContext;
using vorlith_providers::DecisionMessage;
using vorlith_providers::ModelResponse;
using vorlith_providers::ProviderError;
using vorlith_providers::ProviderRequest;
using vorlith_providers::ProviderResult;
using vorlith_providers::StopReason;
using vorlith_providers::TokenSink;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;

// Builds one server-sent event: a name line, a data line and the blank line that ends it. `data`
// is taken by value so the type can be added to the copy. `dump()` without an indent gives one
// line and escapes line feeds inside strings, so text holding "\n" can't end the event early. For
// "message_stop" and an empty object the data line is {"type":"message_stop"}.
std::string event(std::string_view type, json data) {
  data["type"] = type;
  return "event: " + std::string(type) + "\ndata: " + data.dump() + "\n\n";
}
// One call makes one event, so a body joined from two calls reaches the sink as two pieces; the
// chat test relies on that.
std::string text_delta(std::string_view text) {
  return event("content_block_delta", {{"delta", {{"type", "text_delta"}, {"text", text}}}});
}
// The opening block carries an empty input, and the real arguments follow as JSON text inside a
// JSON string, hence `input.dump()` rather than `input`. The client has to gather that text and
// parse it a second time to get the arguments back.
std::string tool_call(std::string_view id, std::string_view name, const json& input) {
  return event("content_block_start",
               {{"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}}) +
         event("content_block_delta", {{"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}}) +
         event("content_block_stop", json::object());
}
// Closes an answer, so it goes last in a body: the reason comes in a message_delta, followed by
// the message_stop that ends the message.
std::string stop_reason(std::string_view reason) {
  return event("message_delta", {{"delta", {{"stop_reason", reason}}}}) + event("message_stop", json::object());
}

// A server answering every request with one streamed body.
LoopbackServer streaming(std::string body) {
  // The handler keeps its own copy of the body, because it runs on requests that arrive after this
  // function has returned and its parameter is gone. The server is built directly in the caller's
  // variable, so it needs no move.
  return LoopbackServer([body](Exchange& exchange) {
    exchange.start_stream();
    exchange.send_chunk(body);
    exchange.end_stream();
  });
}

// Base of the tests that talk to a loopback server. It supplies the conversation they send, and
// the derived fixtures add a configuration pointing at the server of the running test.
class ProviderDispatch : public ::testing::Test {
 protected:
  // Held as a member so that it is in place before the test body starts and stays until the body
  // has ended.
  vorlith_testkit::http::ProxyEnvironmentCleared proxies_;
  std::vector<json> messages_{json{{"role", "user"}, {"content", "hi"}}};
};

// ------------------------------------------------------------ refusals

TEST_F(ProviderDispatch, UnknownProviderNamesSendNothing) {
  // Nothing should arrive here. If a request did, the 500 would change the error compared below,
  // and the count at the end would be off as well.
  LoopbackServer server([](Exchange& exchange) { exchange.respond(500, "text/plain", "unexpected"); });
  // Near misses in case, in hyphen against underscore and in a trailing blank, plus the empty
  // name: the lookup compares whole texts and neither trims nor folds case.
  for (std::string name : {"Anthropic", "OPENAI", "Custom", "vorlith_cloud", "", "anthropic "}) {
    AgentApiConfig config;
    config.provider = name;
    config.model = "vorlith-agent";
    config.base_url = server.origin();
    ProviderRequest request{config, "", messages_, std::nullopt, std::nullopt, 16, nullptr};
    auto result = vorlith_providers::send_request({}, request);
    ASSERT_FALSE(result) << name;
    // The code is 0 because no HTTP status exists when the refusal comes before any request. The
    // name is quoted back as given, so the empty one leaves the message ending after the colon and
    // blank.
    EXPECT_EQ(result.error(), ProviderError::api(0, "Unknown provider: " + name));
    EXPECT_EQ(result.error().display(), "[API_ERROR] Request failed (0): Unknown provider: " + name);
  }
  // Checked once after the loop, so it covers all the names together.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ProviderDispatch, RefusedCloudConfigurationsSendNothing) {
  LoopbackServer server([](Exchange& exchange) { exchange.respond(500, "text/plain", "unexpected"); });
  struct Case {
    std::string provider;
    std::string model;
    std::optional<std::string> base_url;
    std::string message;
  };
  // One row for each refusal: no URL, a well-formed URL of another origin, a model other than the
  // alias, and an address without a scheme. The third row also has a foreign origin, yet the model
  // is what gets reported, since it is examined before the origin.
  const std::vector<Case> cases{
      {"vorlith-cloud", "vorlith-agent", std::nullopt, "Vorlith Cloud provider requires a Vorlith Cloud base URL"},
      {"opencode-go", "vorlith-agent", server.origin(),
       "Vorlith Cloud credentials can only be sent to a trusted Vorlith origin"},
      {"vorlith-cloud", "deepseek-v4-flash", server.origin(),
       "Vorlith Cloud provider requires model alias vorlith-agent"},
      {"vorlith-cloud", "vorlith-agent", "127.0.0.1:" + std::to_string(server.port()),
       "Vorlith Cloud base URL is invalid"},
  };
  for (const auto& c : cases) {
    AgentApiConfig config;
    config.provider = c.provider;
    config.model = c.model;
    config.base_url = c.base_url;
    ProviderRequest request{config, "", messages_, std::nullopt, std::nullopt, 16, nullptr};
    // Comparing with `std::unexpected` checks both that the call failed and that code and message
    // are exactly these.
    EXPECT_EQ(vorlith_providers::send_request({}, request), std::unexpected(ProviderError::api(0, c.message))) << c.message;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(CloudConfiguration, OnlyTheCloudOriginUnderTheAgentAliasPasses) {
  // The host is taken from the built-in URL instead of being written out, so the table follows a
  // change of host. The rows still build on https and its default port.
  auto origin = vorlith_cloud_session::parse_url(vorlith_cloud_session::built_in_cloud_api_url());
  ASSERT_TRUE(origin);
  const std::string host = origin->host;
  std::string upper = host;
  // The cast to unsigned char matters: `std::toupper` is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string missing = "Vorlith Cloud provider requires a Vorlith Cloud base URL";
  const std::string alias = "Vorlith Cloud provider requires model alias vorlith-agent";
  const std::string invalid = "Vorlith Cloud base URL is invalid";
  const std::string untrusted = "Vorlith Cloud credentials can only be sent to a trusted Vorlith origin";
  const std::string accepted = "https://" + host;
  struct Case {
    std::string provider;
    std::string model;
    std::optional<std::string> base_url;
    std::string outcome;  // the normalised base URL, or the refusal
  };
  // Accepted URLs come back in one form: outer blanks, the closing slash and the default port 443
  // are dropped, and scheme and host are lowered. Invalid ones can't be read as a URL with a host,
  // or have a port above 65535. Untrusted ones can be read but differ in scheme, host, port, path,
  // query, fragment or user part. The row that appends to the host shows that it is compared
  // whole, not by its beginning.
  const std::vector<Case> cases{
      {"vorlith-cloud", "vorlith-agent", std::nullopt, missing},
      {"vorlith-cloud", "vorlith-agent", " \t\n", missing},
      // The base URL is looked at first, the model next, the URL's form last.
      {"vorlith-cloud", "gpt-5", std::nullopt, missing},
      {"vorlith-cloud", "deepseek-v4-flash", accepted, alias},
      {"vorlith-cloud", "Vorlith-Agent", accepted, alias},
      {"opencode-go", "gpt-5", "not a url", alias},
      {"opencode-go", "deepseek-v4-flash", accepted, accepted},
      {"vorlith-cloud", "vorlith-agent", "  https://" + host + "/  ", accepted},
      {"vorlith-cloud", "vorlith-agent", "HTTPS://" + upper, accepted},
      {"vorlith-cloud", "vorlith-agent", "https://" + host + ":443/", accepted},
      {"vorlith-cloud", "vorlith-agent", "not a url", invalid},
      {"vorlith-cloud", "vorlith-agent", "://" + host, invalid},
      {"vorlith-cloud", "vorlith-agent", "https://", invalid},
      {"vorlith-cloud", "vorlith-agent", "https://" + host + ":99999", invalid},
      {"vorlith-cloud", "vorlith-agent", "http://", invalid},
      {"vorlith-cloud", "vorlith-agent", "http://" + host, untrusted},
      {"vorlith-cloud", "vorlith-agent", "wss://" + host, untrusted},
      {"vorlith-cloud", "vorlith-agent", "mailto:ops@" + host, untrusted},
      {"vorlith-cloud", "vorlith-agent", "https://" + host + ":8443", untrusted},
      {"vorlith-cloud", "vorlith-agent", "https://" + host + "/v1", untrusted},
      {"vorlith-cloud", "vorlith-agent", "https://" + host + "/?x=1", untrusted},
      {"vorlith-cloud", "vorlith-agent", "https://" + host + "/#top", untrusted},
      {"vorlith-cloud", "vorlith-agent", "https://user@" + host, untrusted},
      {"vorlith-cloud", "vorlith-agent", "https://:secret@" + host, untrusted},
      {"vorlith-cloud", "vorlith-agent", "https://" + host + ".evil.test", untrusted},
      {"vorlith-cloud", "vorlith-agent", "https://api.anthropic.com", untrusted},
  };
  for (const auto& c : cases) {
    AgentApiConfig config;
    config.provider = c.provider;
    config.model = c.model;
    config.base_url = c.base_url;
    config.api_key = "token";
    auto checked = vorlith_providers::vorlith_cloud::normalize_config(config);
    const auto label = c.provider + " " + c.model + " " + c.base_url.value_or("(none)");
    // `outcome` doubles as the switch between the two kinds of row: a row expects success exactly
    // when it names the accepted URL, which none of the four refusal texts equals.
    if (c.outcome == accepted) {
      ASSERT_TRUE(checked) << label << ": " << checked.error().message;
      EXPECT_EQ(checked->base_url, accepted) << label;
      // The alias is expected for every accepted row, so the opencode-go row that asks for
      // deepseek-v4-flash has its model replaced. Provider name and key must come through
      // unchanged.
      EXPECT_EQ(checked->model, "vorlith-agent") << label;
      EXPECT_EQ(checked->provider, c.provider) << label;
      EXPECT_EQ(checked->api_key, "token") << label;
    } else {
      EXPECT_EQ(checked, std::unexpected(ProviderError::api(0, c.outcome))) << label;
    }
  }
}

// For openai the style has no say, while custom leaves the Responses API for the exact text
// "completions" alone. A capital letter or a leading blank is enough to keep it there.
TEST(ProviderRoute, ResponsesApiOnlyForOpenAiAndCustomOutsideCompletions) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases{
      {"openai", "completions", true},       {"custom", "responses", true},    {"custom", "Completions", true},
      {"custom", " completions", true},      {"custom", "completions", false}, {"anthropic", "responses", false},
      {"vorlith-cloud", "responses", false}, {"OpenAI", "responses", false},
  };
  for (const auto& [name, style, expected] : cases) {
    AgentApiConfig config;
    config.provider = name;
    config.api_style = style;
    EXPECT_EQ(vorlith_providers::uses_responses_api(config), expected) << name << " / " << style;
  }
}

// A name that isn't known falls back to ChatCompletions instead of failing, even one such as
// "Anthropic" that `send_request` refuses. The result is therefore no proof that a provider
// exists. "custom " with its trailing blank counts as unknown too, so its style "responses" is not
// read.
TEST(ProviderRoute, WireStyleComparesWholeTextsAndReadsTheStyleOnlyForCustom) {
  using vorlith_providers::ProviderWireStyle;
  const std::vector<std::tuple<std::string, std::string, ProviderWireStyle>> cases{
      {"custom", "completions", ProviderWireStyle::ChatCompletions},
      {"custom", "Completions", ProviderWireStyle::Responses},
      {"custom", "", ProviderWireStyle::Responses},
      {"custom", "responses", ProviderWireStyle::Responses},
      {"openai", "completions", ProviderWireStyle::Responses},
      {"anthropic", "completions", ProviderWireStyle::Anthropic},
      {"vorlith-cloud", "completions", ProviderWireStyle::Anthropic},
      {"opencode-go", "responses", ProviderWireStyle::Anthropic},
      {"Anthropic", "responses", ProviderWireStyle::ChatCompletions},
      {"", "responses", ProviderWireStyle::ChatCompletions},
      {"mistral", "responses", ProviderWireStyle::ChatCompletions},
      {"mistral", "completions", ProviderWireStyle::ChatCompletions},
      {"custom ", "responses", ProviderWireStyle::ChatCompletions},
  };
  for (const auto& [name, style, expected] : cases) {
    AgentApiConfig config;
    config.provider = name;
    config.api_style = style;
    EXPECT_EQ(vorlith_providers::wire_style(config), expected) << "'" << name << "' / '" << style << "'";
  }
}

// The 400 ends each call as soon as its request has been recorded, so no streamed answer is needed
// to learn which path was used. "seen" in the error shows that the reply came from this server.
TEST_F(ProviderDispatch, EachKnownNameReachesItsWireStyle) {
  LoopbackServer server(
      [](Exchange& exchange) { exchange.respond(400, "application/json", R"({"error":{"message":"seen"}})"); });
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"anthropic", "completions", "/v1/messages"},      {"openai", "completions", "/v1/responses"},
      {"custom", "completions", "/v1/chat/completions"}, {"custom", "responses", "/v1/responses"},
      {"custom", "Completions", "/v1/responses"},        {"custom", "completions ", "/v1/responses"},
  };
  for (const auto& [name, style, target] : cases) {
    AgentApiConfig config;
    config.provider = name;
    config.api_style = style;
    config.model = "m";
    config.base_url = server.origin();
    ProviderRequest request{config, "", messages_, std::nullopt, std::nullopt, 16, nullptr};
    EXPECT_EQ(vorlith_providers::send_request({}, request), std::unexpected(ProviderError::api(400, "seen"))) << name;
  }
  auto requests = server.requests();
  // `send_request` returns after its answer, so the requests stand in the order of the cases and
  // can be matched by index. The size check stops the loop from reading past the end, and also
  // shows that a 400 is not tried again.
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i].target, std::get<2>(cases[i])) << std::get<0>(cases[i]) << " / " << std::get<1>(cases[i]);
  }
}

// ------------------------------------------------------------ structured decisions

class StructuredDecision : public ProviderDispatch {
 protected:
  // The base URL is the bare origin; the client adds the path for the wire style. Tests of other
  // styles change provider and style on the returned copy.
  AgentApiConfig config(const LoopbackServer& server) {
    AgentApiConfig c;
    c.provider = "anthropic";
    c.api_key = "judge-key-0123";
    c.model = "judge";
    c.base_url = server.origin();
    return c;
  }
  // Passed on unchanged as the tool's parameter schema, so the tests can compare it with what the
  // server received.
  const json schema_ = json{{"type", "object"}, {"properties", {{"action", {{"type", "string"}}}}}};
  const std::vector<DecisionMessage> decision_messages_{{"user", "state"}, {"assistant", "noted"}};
};

// Text before the call is allowed and dropped: the result is the tool's input alone,
// {"action":"wait"}, without "thinking aloud".
TEST_F(StructuredDecision, OneCallOfTheToolIsTheDecision) {
  const json decision{{"action", "wait"}};
  auto server = streaming(text_delta("thinking aloud") + tool_call("c1", "submit_supervisor_decision", decision) +
                          stop_reason("tool_use"));
  auto result = vorlith_providers::request_supervisor_decision({}, schema_, config(server), "decide", decision_messages_, 300);
  EXPECT_EQ(result, decision);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Both sides are parsed, so the order of keys doesn't matter but an additional or absent field
  // fails the test. The request forces the tool by name and turns thinking off. The adjacent
  // literals are joined before parsing, so the blank that ends one of them is part of the
  // description.
  EXPECT_EQ(json::parse(requests[0].body),
            json::parse(R"({"max_tokens":300,"model":"judge","stream":true,"system":"decide",)"
                        R"("messages":[{"role":"user","content":"state"},{"role":"assistant","content":"noted"}],)"
                        R"("thinking":{"type":"disabled"},)"
                        R"("tool_choice":{"name":"submit_supervisor_decision","type":"tool"},)"
                        R"("tools":[{"name":"submit_supervisor_decision","description":"Return the supervisor )"
                        R"(decision. This records proposals; it does not execute any action.",)"
                        R"("input_schema":{"type":"object","properties":{"action":{"type":"string"}}}}]})"));
}

// Three conditions must hold together: one call, the exact tool name, and a stop reason of
// tool_use. The end_turn and max_tokens rows carry a well-formed call and still fail, because the
// stop reason doesn't mark the answer as ended by that call.
TEST_F(StructuredDecision, AnythingButExactlyOneCallOfTheToolFails) {
  const json input{{"action", "wait"}};
  const std::vector<std::pair<std::string, std::string>> cases{
      {"two calls", tool_call("a", "submit_supervisor_decision", input) +
                        tool_call("b", "submit_supervisor_decision", input) + stop_reason("tool_use")},
      {"another tool", tool_call("a", "submit_critic_evaluation", input) + stop_reason("tool_use")},
      {"a tool differing in case", tool_call("a", "Submit_supervisor_decision", input) + stop_reason("tool_use")},
      {"end_turn", tool_call("a", "submit_supervisor_decision", input) + stop_reason("end_turn")},
      {"max_tokens", tool_call("a", "submit_supervisor_decision", input) + stop_reason("max_tokens")},
      {"text only", text_delta("I would wait.") + stop_reason("end_turn")},
  };
  for (const auto& [name, body] : cases) {
    // A streaming server has one fixed body, so each case starts its own.
    auto server = streaming(body);
    auto result = vorlith_providers::request_supervisor_decision({}, schema_, config(server), "", decision_messages_, 64);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().display(),
              "[PARSE_ERROR] Supervisor response did not return exactly one complete decision")
        << name;
  }
}

// An error from the provider must reach the caller as it is, here the 401 as an auth error, and
// not be replaced by the failure text given in the request. That text is for answers that arrived
// but hold no usable decision.
TEST_F(StructuredDecision, ProviderErrorsPassThrough) {
  LoopbackServer server(
      [](Exchange& exchange) { exchange.respond(401, "application/json", R"({"error":{"message":"bad key"}})"); });
  vorlith_providers::StructuredDecisionRequest request{schema_,
                                              config(server),
                                              "",
                                              decision_messages_,
                                              std::string(vorlith_providers::kCriticToolName),
                                              std::string(vorlith_providers::kCriticToolDescription),
                                              std::string(vorlith_providers::kCriticFailureText),
                                              vorlith_providers::kCriticMaxTokens};
  EXPECT_EQ(vorlith_providers::request_structured_decision({}, request), std::unexpected(ProviderError::auth("bad key")));
  ASSERT_EQ(server.request_count(), 1u);
  auto body = json::parse(server.requests()[0].body);
  // Written as literals, so that a change to the critic constants shows up here instead of passing
  // unnoticed on both sides of the comparison.
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["tools"][0]["name"], "submit_critic_evaluation");
}

// The same tool takes three shapes: Anthropic puts the schema under "input_schema", Responses has
// the function fields flat beside "type", and Chat Completions nests them under "function".
// `strict` belongs to the last two. The 400 again ends each call once its request is recorded.
TEST_F(StructuredDecision, EachWireStyleGetsItsToolForm) {
  LoopbackServer server(
      [](Exchange& exchange) { exchange.respond(400, "application/json", R"({"error":{"message":"seen"}})"); });
  const json form_parameters{{"name", "submit_critic_evaluation"},
                             {"description", vorlith_providers::kCriticToolDescription},
                             {"parameters", schema_},
                             {"strict", true}};
  // A copy gets the type, because the last row needs `form_parameters` without one for nesting.
  json responses_form = form_parameters;
  responses_form["type"] = "function";
  const std::vector<std::tuple<std::string, std::string, json>> cases{
      {"anthropic",
       "responses",
       {{"name", "submit_critic_evaluation"},
        {"description", vorlith_providers::kCriticToolDescription},
        {"input_schema", schema_}}},
      {"openai", "completions", responses_form},
      {"custom", "responses", responses_form},
      {"custom", "Completions", responses_form},
      {"custom", "", responses_form},
      {"custom", "completions", {{"type", "function"}, {"function", form_parameters}}},
  };
  for (const auto& [name, style, tool] : cases) {
    auto cfg = config(server);
    cfg.provider = name;
    cfg.api_style = style;
    vorlith_providers::StructuredDecisionRequest request{schema_,
                                                cfg,
                                                "",
                                                decision_messages_,
                                                std::string(vorlith_providers::kCriticToolName),
                                                std::string(vorlith_providers::kCriticToolDescription),
                                                std::string(vorlith_providers::kCriticFailureText),
                                                vorlith_providers::kCriticMaxTokens};
    EXPECT_EQ(vorlith_providers::request_structured_decision({}, request), std::unexpected(ProviderError::api(400, "seen")));
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // One server serves all the cases and keeps their requests, so the last entry is the one this
    // pass has just sent.
    auto body = json::parse(requests.back().body);
    EXPECT_EQ(body["tools"], json::array({tool})) << name << " / " << style;
  }
}

// An empty argument text isn't valid JSON, so it needs a rule of its own: it counts as an empty
// object, not as a failed decision. The finish reason "tool_calls" plays the part that tool_use
// has in the Anthropic style.
TEST_F(StructuredDecision, ChatCompletionsCallWithoutArgumentsIsAnEmptyDecision) {
  // Chat Completions events have a data line but no event name, so `event` can't build them.
  // `finish` is JSON null until the chunk that ends the choice.
  auto chunk = [](json delta, json finish) {
    return "data: " +
           json{{"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}.dump() +
           "\n\n";
  };
  auto call =
      json{{"tool_calls", json::array({{{"index", 0},
                                        {"id", "call_1"},
                                        {"type", "function"},
                                        {"function", {{"name", "submit_supervisor_decision"}, {"arguments", ""}}}}})}};
  auto server = streaming(chunk(call, nullptr) + chunk(json::object(), "tool_calls") + "data: [DONE]\n\n");
  auto cfg = config(server);
  cfg.provider = "custom";
  cfg.api_style = "completions";
  EXPECT_EQ(vorlith_providers::request_supervisor_decision({}, schema_, cfg, "", decision_messages_, 64), json::object());
  auto body = json::parse(server.requests().at(0).body);
  // The inner parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(body["tool_choice"], (json{{"type", "function"}, {"function", {{"name", "submit_supervisor_decision"}}}}));
}

// ------------------------------------------------------------ model client

class ModelClientCall : public ProviderDispatch {
 protected:
  AgentApiConfig config(const LoopbackServer& server) {
    AgentApiConfig c;
    c.provider = "anthropic";
    c.api_key = "k";
    c.model = "m";
    c.base_url = server.origin();
    return c;
  }
};

// Covers the way back into the coroutine: the pieces arrive in order, the answer is their joined
// text "Hello", and the code after `co_await` runs on the thread of the io_context.
TEST_F(ModelClientCall, ChatResumesTheCoroutineWithTheAnswer) {
  auto server = streaming(text_delta("Hel") + text_delta("lo") + stop_reason("end_turn"));
  auto client = vorlith_providers::dispatch_model_client();
  auto cfg = config(server);
  asio::io_context io;
  std::optional<ProviderResult> result;
  std::vector<std::string> pieces;
  std::thread::id resumed_on;
  // This just queues the coroutine; it runs inside `io.run()`, which returns once no work is left,
  // so the locals captured by reference outlive it. `detached` drops an exception, in which case
  // `result` stays empty and the assertion after the run catches it.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TokenSink sink = [&](std::string piece) { pieces.push_back(std::move(piece)); };
        result = co_await client->chat({}, cfg, "sys", messages_, std::nullopt, 64, sink);
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (ProviderResult{ModelResponse{"Hello", {}, std::nullopt, StopReason::end_turn()}}));
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
  // `io.run()` is called on the test's thread, so equal ids show that the coroutine didn't carry
  // on in some other thread of the client.
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  // No forced tool on this path.
  EXPECT_FALSE(json::parse(server.requests().at(0).body).contains("tool_choice"));
}

TEST_F(ModelClientCall, CancellingTheCoroutineEndsTheTransfer) {
  // With a caller's flag that stays clear the call runs inside a race of
  // its own, which must pass the cancellation on.
  std::atomic<bool> never{false};
  // The first context has no flag, the second points at one that is never set, so in neither pass
  // can a flag be what ends the call.
  for (const CallContext& ctx : {CallContext{}, CallContext{&never, nullptr}}) {
    const std::string label = ctx.cancel ? "with a caller's flag" : "without a caller's flag";
    // Latch and flag are declared before the server, so they are destroyed after it and its
    // handler can use them to the end. The handler stores `closed` before counting down, which
    // lets the test read the value once the latch opens.
    std::latch server_done(1);
    std::atomic<bool> closed{false};
    LoopbackServer server([&](Exchange& exchange) {
      exchange.start_stream();
      exchange.send_chunk(text_delta("one"));
      closed = exchange.wait_for_close(vorlith_testkit::kLongWait);
      server_done.count_down();
    });
    auto client = vorlith_providers::dispatch_model_client();
    auto cfg = config(server);
    asio::io_context io;
    // Set to the latest possible time so that it doesn't expire by itself; the wait ends through
    // `stop.cancel()`.
    asio::steady_timer stop(io, asio::steady_timer::time_point::max());
    std::optional<std::size_t> winner;
    std::chrono::steady_clock::time_point cancelled_at;
    auto stopped = [&]() -> asio::awaitable<void> {
      boost::system::error_code ignored;
      // Cancelling the timer completes the wait with an error. Without the redirect it would be
      // thrown, and the `||` below, which waits for a success, would count this side as failed and
      // go on waiting for the chat.
      co_await stop.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          // The first piece of text stops the race from the loop's side.
          TokenSink sink = [&](std::string) {
            // The cancel is posted to the loop because a timer must not be used from two threads
            // at once, and the sink need not be called on the loop's thread. The time is taken
            // just before the cancel, so the later measurement includes the whole winding down.
            asio::post(io, [&] {
              cancelled_at = std::chrono::steady_clock::now();
              stop.cancel();
            });
          };
          // The first side to succeed cancels the other, and the expression resumes after both
          // have ended. Index 0 is the chat and 1 the timer, so a chat that returned on its own,
          // even with an error, would show as 0.
          auto raced = co_await (client->chat(ctx, cfg, "", messages_, std::nullopt, 64, sink) || stopped());
          winner = raced.index();
        },
        asio::detached);
    io.run();
    ASSERT_EQ(winner, 1u) << label;
    server_done.wait();
    EXPECT_TRUE(closed) << label;
    // The server holds the connection for kLongWait: a cancel left unacted
    // runs into that, however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, vorlith_testkit::kLongWait / 2) << label;
  }
}

// Here the server accepts the request but sends nothing, so the call is cancelled while still
// waiting for the start of a response, and by the flag instead of through the coroutine.
TEST_F(ModelClientCall, TheCallersFlagAlsoCancels) {
  std::latch server_done(1);
  std::atomic<bool> closed{false};
  LoopbackServer server([&](Exchange& exchange) {
    closed = exchange.wait_for_close(vorlith_testkit::kLongWait);
    server_done.count_down();
  });
  auto client = vorlith_providers::dispatch_model_client();
  auto cfg = config(server);
  std::atomic<bool> cancel{false};
  asio::io_context io;
  std::optional<ProviderResult> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await client->chat(CallContext{&cancel, nullptr}, cfg, "", messages_, std::nullopt, 64, {});
      },
      asio::detached);
  // Needs its own thread, since `io.run()` occupies this one. It waits until the request has
  // arrived, so the flag meets a call in progress and not one that hasn't begun.
  std::thread flagger([&] {
    server.wait_for_requests(1, vorlith_testkit::kLongWait);
    cancel = true;
  });
  io.run();
  flagger.join();
  ASSERT_TRUE(result);
  // Unlike the race above, the coroutine itself isn't cancelled, so it resumes normally and
  // receives the cancellation as an error value.
  EXPECT_EQ(*result, std::unexpected(ProviderError::network("Request cancelled")));
  server_done.wait();
  EXPECT_TRUE(closed);
}

// A model that never stops talking: in every wire style, the answer is
// stopped once it has reached the limit, before the sink or the answer
// holds more, the call fails with the size error, and the connection is
// closed long before the 50 MiB the server has to send.
TEST_F(ModelClientCall, AnAnswerPastTheLimitIsStoppedInEveryStyle) {
  using vorlith_testkit::http::ScriptedAnswer;
  using vorlith_testkit::http::WireStyle;
  // Line feeds count twice, as their escapes will in the reply.
  const std::string piece = std::string(1023, 'x') + "\n";
  // 50 << 20 is 52428800 bytes, far beyond the limit of 2093056, so a client that failed to stop
  // would be plain from the amount sent.
  constexpr std::size_t kTotal = 50u << 20;
  for (WireStyle style : {WireStyle::Anthropic, WireStyle::Responses, WireStyle::ChatCompletions}) {
    SCOPED_TRACE(static_cast<int>(style));
    vorlith_testkit::http::ScriptedProvider model(style);
    // Shared because the answer holding the lambda is copied into the model, and a promise can't
    // be copied. The lambda and the test below thus refer to the same one.
    auto sent = std::make_shared<std::promise<std::size_t>>();
    ScriptedAnswer endless;
    endless.before = [piece, sent, style](Exchange& exchange) {
      const std::string event = vorlith_testkit::http::render_text_delta(piece, style);
      std::size_t text = 0;
      // The loop ends when a send fails, which happens once the client has closed the connection,
      // or when everything has been sent. If the stream can't even start, `text` stays 0 and the
      // promise is still fulfilled, so the test isn't left waiting.
      if (exchange.start_stream())
        while (text < kTotal && exchange.send_chunk(event)) text += piece.size();
      sent->set_value(text);
      return false;
    };
    model.push(endless);
    // Reading a const json with `[]` requires the key to exist, so provider, key, model and base
    // URL must be present. The style may be absent and then becomes the empty text.
    const json wire = model.config();
    AgentApiConfig cfg;
    cfg.provider = wire["provider"];
    cfg.api_style = wire.value("api_style", "");
    cfg.api_key = wire["api_key"];
    cfg.model = wire["model"];
    cfg.base_url = wire["base_url"];

    auto client = vorlith_providers::dispatch_model_client();
    asio::io_context io;
    std::optional<ProviderResult> result;
    std::size_t streamed = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Adds up sizes without keeping the text, so the test can tell how much was let through
          // before the stop.
          TokenSink sink = [&](std::string text) { streamed += text.size(); };
          result = co_await client->chat({}, cfg, "", messages_, std::nullopt, 64, sink);
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::unexpected(vorlith_providers::answer_too_large()));
    EXPECT_EQ(result->error().display(),
              "[PARSE_ERROR] Model answer exceeded the size limit of 2093056 bytes and was stopped");
    // Each piece is 1024 bytes with one line feed, so the division gives the number of line feeds
    // to add. With whole pieces, 2042 of them make 2091008 bytes, counted as 2093050, which is
    // within 2093056.
    const std::size_t counted = streamed + streamed / piece.size();
    EXPECT_LE(counted, vorlith_providers::kMaxAnswerBytes);
    // The lower bound: one more piece, counted as 1025, would have gone over (2093050 + 1025 =
    // 2094075). The answer must therefore not be stopped earlier than necessary.
    EXPECT_GT(counted + piece.size() + 1, vorlith_providers::kMaxAnswerBytes);
    auto server_sent = sent->get_future();
    // Waiting with a time limit first keeps `get()` from blocking for good if the server's handler
    // hasn't finished.
    ASSERT_EQ(server_sent.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
    // Compared with the total and not with the limit, because the server can have written more
    // than the client took in before it notices the close.
    EXPECT_LT(server_sent.get(), kTotal);
  }
}

}  // namespace
