/*
 * Checks a chat completions client from small parts to whole calls: the URL rule, the JSON request
 * body, the folding of server-sent events into one ModelResponse, and then requests to a loopback
 * server. Builders make the events, run() passes them to a stream with feed() and asks finish()
 * for the answer, and case tables compare it with a response or an error's display text. The HTTP
 * tests look at both ends, the result and sink pieces on one side and the received request on the
 * other. Log checks share a captured log that is emptied before the observed call.
 */
#include "vorlith_providers/openai_compat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <semaphore>
#include <string>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_providers/openai.hpp"
#include "vorlith_providers/sse.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace vorlith_providers::openai_compat {
namespace {

using nlohmann::json;
using vorlith_providers::testing::captured_log;
using vorlith_providers::testing::LogLine;
using vorlith_core::log::Level;

// The empty line after the data line ends a server-sent event. Cases join events into one chunk
// with +, and without the line feeds the next "data:" would run on in the same line.
std::string event(const json& value) { return "data: " + vorlith_core::json::dump_compact(value) + "\n\n"; }

// Without a finish argument finish_reason is present but null, which stands for an answer still in
// progress. One case below relies on such a null leaving an earlier reason in place.
json text_delta(std::string content, std::optional<std::string> finish = {}) {
  json choice{{"index", 0}, {"delta", {{"content", std::move(content)}}}};
  choice["finish_reason"] = finish ? json(*finish) : json(nullptr);
  return json{{"choices", json::array({choice})}};
}

// The delta is empty, so the event sets a finish reason without adding text. The array and the
// empty object are spelled out because nlohmann's brace initialisation would otherwise choose
// between the two by its own rules.
json finish_event(const std::string& reason) {
  return json{{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}})}};
}

// Carries one tool-call fragment and no finish_reason, so a case built from fragments needs a
// finish event as well before finish() can give an answer.
json call_fragment(json fragment) {
  return json{{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({fragment})}}}}})}};
}

// The result starts out as a default value, and run() overwrites it on both of its ways out. The
// pieces are stored while chunks are fed, so they also show what reached the sink before an error.
struct Outcome {
  ProviderResult result;
  std::vector<std::string> pieces;
};

// Acts as the stream's caller: it stops feeding once done() is true, returns the first feed()
// error without calling finish(), and otherwise takes what finish() gives. An empty chunk list
// goes straight to finish(), which is how the empty-body case is reached.
Outcome run(const std::vector<std::string>& chunks) {
  Outcome out;
  TokenSink sink = [&](std::string piece) { out.pieces.push_back(std::move(piece)); };
  ChatCompletionsStream stream(&sink);
  for (const auto& chunk : chunks) {
    if (stream.done()) break;
    if (auto fed = stream.feed(chunk); !fed) {
      out.result = std::unexpected(fed.error());
      return out;
    }
  }
  out.result = stream.finish();
  return out;
}

// The reasoning comes last here so that it can be left out, while ModelResponse is initialised
// with text, calls, reasoning and stop reason. The order of the two lists differs on purpose.
ModelResponse answer(std::string text, std::vector<ToolCall> calls, StopReason stop,
                     std::optional<std::string> reasoning = {}) {
  return ModelResponse{std::move(text), std::move(calls), std::move(reasoning), std::move(stop)};
}

TEST(ChatCompletionsUrl, BaseUrlRule) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, "https://api.openai.com/v1/chat/completions"},
      {"http://host:8080", "http://host:8080/v1/chat/completions"},
      {"http://host:8080/", "http://host:8080/v1/chat/completions"},
      {"http://host/v1", "http://host/v1/chat/completions"},
      {"http://host/v1/", "http://host/v1/chat/completions"},
      {"http://host/v1///", "http://host/v1/chat/completions"},
      {"http://host/api/v1/chat/completions/", "http://host/api/v1/chat/completions"},
      {"http://host/chat/completions", "http://host/chat/completions"},
      {"http://host/openai", "http://host/openai/v1/chat/completions"},
      {" http://host ", " http://host /v1/chat/completions"},
      {"", "/v1/chat/completions"},
      {"///", "/v1/chat/completions"},
  };
  for (const auto& [base, url] : cases) {
    // The trace text keeps a missing base apart from an empty one, which would both print as
    // nothing otherwise.
    SCOPED_TRACE(base.value_or("<none>"));
    EXPECT_EQ(chat_completions_url(base ? std::optional<std::string_view>(*base) : std::nullopt), url);
  }
}

// The bodies are compared as whole strings, so a changed key order fails as surely as a wrong
// value, and so does a member that should have been left out.
TEST(ChatCompletionsBody, KeysInByteOrderAndOptionalMembers) {
  AgentApiConfig config;
  config.model = "local-model";
  const std::vector<json> messages{{{"role", "user"}, {"content", "Hi"}}};
  const std::vector<json> tools{{{"type", "function"}, {"function", {{"name", "lookup"}}}}};
  const std::vector<json> no_tools;

  // No tools at all: the body has no "tools" key. The system prompt becomes the first message,
  // ahead of those in the request.
  ProviderRequest plain{config, "Be brief", messages, std::nullopt, std::nullopt, 512, nullptr};
  EXPECT_EQ(build_request_body(plain),
            R"({"max_tokens":512,"messages":[{"content":"Be brief","role":"system"},{"content":"Hi","role":"user"}],)"
            R"("model":"local-model","stream":true})");

  // An empty list is not the same as none: "tools":[] is written. An empty system prompt still
  // gives a system message, with empty content.
  ProviderRequest empty_tools{config, "", messages, std::span<const json>(no_tools), std::nullopt, 1, nullptr};
  EXPECT_EQ(build_request_body(empty_tools),
            R"({"max_tokens":1,"messages":[{"content":"","role":"system"},{"content":"Hi","role":"user"}],)"
            R"("model":"local-model","stream":true,"tools":[]})");

  // Naming a tool adds both tool_choice and "parallel_tool_calls":false. The token limit is the
  // largest 32-bit unsigned value, which would come out as -1 if it passed through a signed 32-bit
  // integer. With no messages, the system message stands alone.
  ProviderRequest forced{config, "S", {}, std::span<const json>(tools), "lookup", 4294967295u, nullptr};
  EXPECT_EQ(
      build_request_body(forced),
      R"({"max_tokens":4294967295,"messages":[{"content":"S","role":"system"}],"model":"local-model",)"
      R"("parallel_tool_calls":false,"stream":true,"tool_choice":{"function":{"name":"lookup"},"type":"function"},)"
      R"("tools":[{"function":{"name":"lookup"},"type":"function"}]})");
}

// Text and reasoning accumulate over events, while the last finish reason that is not null wins:
// "length" followed by "stop" gives end_turn, and "stop" followed by null stays end_turn. The
// reason is judged at the end, so an unknown one or a missing one is an error even when text has
// arrived.
TEST(ChatCompletionsStream, FoldsTextAndStopsAtFinishReasons) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::variant<ModelResponse, std::string> expected;  // the answer, or the error's display text
  };
  // In the [DONE] cases the data behind the marker holds "error":null, which is itself an error
  // because the key counts and not its value; a clean answer therefore proves that nothing behind
  // the marker was read. The oversized line is kMaxSseLineBytes plus the six bytes of "data: " and
  // has no line feed, so the limit holds for unfinished lines too. An unfinished line within the
  // limit is dropped by finish(), and its finish reason is lost with it.
  const std::vector<Case> cases{
      {"text over several chunks",
       {event(text_delta("Hel")), event(text_delta("lo")), event(finish_event("stop"))},
       answer("Hello", {}, StopReason::end_turn())},
      {"data: without a space, with several spaces and with a tab",
       {"data:" + vorlith_core::json::dump_compact(text_delta("a")) + "\n",
        "data:   " + vorlith_core::json::dump_compact(text_delta("b")) + "\n",
        "data:\t" + vorlith_core::json::dump_compact(text_delta("c", "stop")) + "\n"},
       answer("abc", {}, StopReason::end_turn())},
      {"one event split across chunks",
       {event(text_delta("x", "stop")).substr(0, 9), event(text_delta("x", "stop")).substr(9)},
       answer("x", {}, StopReason::end_turn())},
      {"length gives MaxTokens", {event(text_delta("cut", "length"))}, answer("cut", {}, StopReason::max_tokens())},
      {"max_tokens gives MaxTokens", {event(finish_event("max_tokens"))}, answer("", {}, StopReason::max_tokens())},
      {"a later null finish reason keeps the earlier one",
       {event(text_delta("a", "stop")), event(text_delta("b"))},
       answer("ab", {}, StopReason::end_turn())},
      {"a later finish reason replaces the earlier one",
       {event(finish_event("length")), event(finish_event("stop"))},
       answer("", {}, StopReason::end_turn())},
      {"reasoning only",
       {event(json{{"choices", {{{"delta", {{"reasoning_content", "think"}}}}}}}), event(finish_event("stop"))},
       answer("", {}, StopReason::end_turn(), "think")},
      {"choices are merged whatever their index",
       {event(json{{"choices",
                    {{{"index", 1}, {"delta", {{"content", "a"}}}},
                     {{"index", 0}, {"delta", {{"content", "b"}}}, {"finish_reason", "stop"}}}}})},
       answer("ab", {}, StopReason::end_turn())},
      {"lines that are not data, not JSON or not objects are ignored",
       {": keep-alive\nevent: chunk\n", "data: not json\n", "data: [1,2]\n", event(text_delta("ok", "stop"))},
       answer("ok", {}, StopReason::end_turn())},
      {"[DONE] ends the stream: later lines and chunks are not looked at",
       {event(text_delta("done", "stop")) + "data: [DONE]\n" + event(json{{"error", nullptr}}),
        event(finish_event("length"))},
       answer("done", {}, StopReason::end_turn())},
      {"[DONE] without a space",
       {event(text_delta("d", "stop")) + "data:[DONE]\n", event(json{{"error", nullptr}})},
       answer("d", {}, StopReason::end_turn())},
      {"an empty body", {}, "[PARSE_ERROR] Upstream SSE stream ended without an explicit finish reason"},
      {"no finish reason",
       {event(text_delta("x"))},
       "[PARSE_ERROR] Upstream SSE stream ended without an explicit finish reason"},
      {"the last event without a line feed is lost",
       {event(text_delta("x")), "data: " + vorlith_core::json::dump_compact(finish_event("stop"))},
       "[PARSE_ERROR] Upstream SSE stream ended without an explicit finish reason"},
      {"a content-filter reason",
       {event(finish_event("content_filter"))},
       "[PARSE_ERROR] Upstream SSE stream returned an unsupported finish reason: content_filter"},
      {"an empty finish reason",
       {event(finish_event(""))},
       "[PARSE_ERROR] Upstream SSE stream returned an unsupported finish reason: "},
      {"an error event with a message",
       {event(text_delta("a")), event(json{{"error", {{"message", "overloaded"}}}})},
       "[SERVER_ERROR] API server error (502). Will retry automatically. (overloaded)"},
      {"an error event with an empty message",
       {event(json{{"error", {{"message", ""}}}})},
       "[SERVER_ERROR] API server error (502). Will retry automatically. ()"},
      {"a null error",
       {event(json{{"error", nullptr}, {"choices", json::array()}})},
       "[SERVER_ERROR] API server error (502). Will retry automatically. (Upstream stream interrupted)"},
      {"a string error",
       {event(json{{"error", "boom"}})},
       "[SERVER_ERROR] API server error (502). Will retry automatically. (Upstream stream interrupted)"},
      {"a line over the size limit",
       {"data: " + std::string(kMaxSseLineBytes, 'x')},
       "[PARSE_ERROR] Upstream SSE event exceeded the size limit"},
      {"a line that is not UTF-8", {"data: \xC0\xAF\n"}, "[PARSE_ERROR] Upstream SSE contains invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = run(c.chunks);
    if (const auto* expected = std::get_if<ModelResponse>(&c.expected)) {
      // This has to be a fatal check, since the next line dereferences the result. The streamed
      // error text tells why a case failed; it is evaluated only on failure, when error() may be
      // called.
      ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
      EXPECT_EQ(*out.result, *expected);
    } else {
      ASSERT_FALSE(out.result.has_value());
      EXPECT_EQ(out.result.error().display(), std::get<std::string>(c.expected));
    }
  }
}

// Fragments are collected per index, and calls come out in index order, not in order of arrival.
// The arguments are joined as text and parsed when the answer is made, so a fragment need not be
// valid JSON by itself. An assembled call turns "stop" into tool_use.
TEST(ChatCompletionsStream, AssemblesToolCalls) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::variant<ModelResponse, std::string> expected;
  };
  auto fragment = [](json f) { return event(call_fragment(std::move(f))); };
  // Index trace: missing, -3 and 0.5 all count as 0, so "{\"n\"", ":" and "1}" join to {"n":1}.
  // 4294967297 is 2^32 + 1, whose low 32 bits are 1, which makes it a second call. With "length"
  // the calls are dropped before their arguments are parsed, so the cut-off "{\"a\":" is no error
  // there. In the last case column 6 is the closing brace, found where a value was expected.
  const std::vector<Case> cases{
      {"id and name first, arguments in later fragments",
       {fragment({{"index", 0}, {"id", "call_1"}, {"function", {{"name", "lookup"}, {"arguments", ""}}}}),
        fragment({{"index", 0}, {"function", {{"arguments", "{\"q\":"}}}}),
        fragment({{"index", 0}, {"function", {{"arguments", "\"x\"}"}}}}), event(finish_event("tool_calls"))},
       answer("", {{"call_1", "lookup", {{"q", "x"}}}}, StopReason::tool_use())},
      {"stop with an assembled call gives ToolUse",
       {event(text_delta("Let me look.")), fragment({{"id", "c"}, {"function", {{"name", "f"}, {"arguments", "[1]"}}}}),
        event(finish_event("stop"))},
       answer("Let me look.", {{"c", "f", json::array({1})}}, StopReason::tool_use())},
      {"function_call gives ToolUse",
       {fragment({{"id", "c"}, {"function", {{"name", "f"}}}}), event(finish_event("function_call"))},
       answer("", {{"c", "f", json::object()}}, StopReason::tool_use())},
      {"index 1 before index 0: index 0 first",
       {fragment({{"index", 1}, {"id", "b"}, {"function", {{"name", "second"}, {"arguments", "{}"}}}}),
        fragment({{"index", 0}, {"id", "a"}, {"function", {{"name", "first"}, {"arguments", "{}"}}}}),
        event(finish_event("tool_calls"))},
       answer("", {{"a", "first", json::object()}, {"b", "second", json::object()}}, StopReason::tool_use())},
      {"empty or white-space arguments give an empty object",
       {fragment({{"index", 0}, {"id", "a"}, {"function", {{"name", "f"}}}}),
        fragment({{"index", 1}, {"id", "b"}, {"function", {{"name", "g"}, {"arguments", " \n "}}}}),
        event(finish_event("tool_calls"))},
       answer("", {{"a", "f", json::object()}, {"b", "g", json::object()}}, StopReason::tool_use())},
      {"length drops the calls",
       {fragment({{"id", "c"}, {"function", {{"name", "f"}, {"arguments", "{\"a\":"}}}}),
        event(finish_event("length"))},
       answer("", {}, StopReason::max_tokens())},
      {"a later id and name replace earlier ones",
       {fragment({{"id", "old"}, {"function", {{"name", "old"}}}}),
        fragment({{"id", "new"}, {"function", {{"name", "new"}}}}), event(finish_event("tool_calls"))},
       answer("", {{"new", "new", json::object()}}, StopReason::tool_use())},
      {"a missing, negative or fractional index counts as 0; a large one keeps its low 32 bits",
       {fragment({{"id", "a"}, {"function", {{"name", "f"}, {"arguments", "{\"n\""}}}}),
        fragment({{"index", -3}, {"function", {{"arguments", ":"}}}}),
        fragment({{"index", 0.5}, {"function", {{"arguments", "1}"}}}}),
        fragment({{"index", 4294967297u}, {"id", "b"}, {"function", {{"name", "g"}, {"arguments", "2"}}}}),
        event(finish_event("tool_calls"))},
       answer("", {{"a", "f", {{"n", 1}}}, {"b", "g", 2}}, StopReason::tool_use())},
      {"a call without a name",
       {fragment({{"id", "c"}}), event(finish_event("tool_calls"))},
       "[PARSE_ERROR] Upstream returned a tool call without an id or function name"},
      {"a call without an id",
       {fragment({{"function", {{"name", "f"}}}}), event(finish_event("stop"))},
       "[PARSE_ERROR] Upstream returned a tool call without an id or function name"},
      {"a fragment that is not an object still creates its call",
       {event(json{{"choices", {{{"delta", {{"tool_calls", {"junk"}}}}}}}}), event(finish_event("tool_calls"))},
       "[PARSE_ERROR] Upstream returned a tool call without an id or function name"},
      {"unparsable arguments",
       {fragment({{"id", "c"}, {"function", {{"name", "f"}, {"arguments", "{\"a\":}"}}}}),
        event(finish_event("tool_calls"))},
       "[PARSE_ERROR] Upstream returned invalid tool-call arguments: expected value at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = run(c.chunks);
    if (const auto* expected = std::get_if<ModelResponse>(&c.expected)) {
      ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
      EXPECT_EQ(*out.result, *expected);
    } else {
      ASSERT_FALSE(out.result.has_value());
      EXPECT_EQ(out.result.error().display(), std::get<std::string>(c.expected));
    }
  }
}

// The sink follows content members, not chunks: the first chunk holds two events and gives two
// pieces, one of them empty. Reasoning text is collected for the result but does not go to the
// sink.
TEST(ChatCompletionsStream, TheSinkGetsEveryContentPieceInOrder) {
  Outcome out =
      run({event(text_delta("a")) + event(text_delta("")),
           event(json{{"choices", {{{"delta", {{"reasoning_content", "r"}}}}}}}), event(text_delta("b", "stop"))});
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.pieces, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(out.result->reasoning_content, "r");
}

// The sink itself sets the flag, in the middle of a chunk. "c" is in the same chunk as "b", so a
// check made only at the start of feed() would let it through. Later feed() calls fail as well.
TEST(ChatCompletionsStream, NoSinkCallOnceTheCancelFlagIsSet) {
  std::atomic<bool> cancel{false};
  std::vector<std::string> pieces;
  TokenSink sink = [&](std::string piece) {
    pieces.push_back(piece);
    if (piece == "b") cancel = true;
  };
  // The stream is given addresses, so the sink and the flag are declared first and outlive it.
  ChatCompletionsStream stream(&sink, &cancel);
  ASSERT_TRUE(stream.feed(event(text_delta("a"))).has_value());
  auto fed = stream.feed(event(text_delta("b")) + event(text_delta("c")));
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error().kind, ProviderError::Kind::NetworkError);
  EXPECT_FALSE(stream.feed(event(text_delta("d"))).has_value());
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
}

// Calls the folding step directly, with text and reasoning already filled, so that an overwrite
// with an empty value would show up as well as an addition.
TEST(ApplyStreamDelta, AnythingButAnObjectChangesNothing) {
  std::string text = "t", reasoning = "r";
  ToolCallMap calls;
  // Each element is written as json explicitly, because the loop's initializer list needs one
  // common type.
  for (const json& delta : {json(nullptr), json("content"), json::array({1}), json(3)}) {
    apply_stream_delta(delta, text, reasoning, calls, nullptr);
  }
  // An object whose members have the wrong types is ignored member by member. Here tool_calls is a
  // string and makes no call, unlike a real array with a bad entry, which does create one.
  apply_stream_delta(json{{"content", 5}, {"reasoning_content", nullptr}, {"tool_calls", "x"}}, text, reasoning, calls,
                     nullptr);
  EXPECT_EQ(text, "t");
  EXPECT_EQ(reasoning, "r");
  EXPECT_TRUE(calls.empty());
}

TEST(ChatCompletionsStream, FinishLogsTheSummaryLine) {
  auto* log = captured_log();
  if (log == nullptr) GTEST_SKIP() << "another log back end is installed in this process";
  // Throws away what earlier tests logged, so that the line count below covers this stream alone.
  log->take();
  // Started two seconds ago, so the duration is known to within the test's own run time.
  ChatCompletionsStream stream(nullptr, nullptr, ChatCompletionsStream::Clock::now() - std::chrono::seconds(2));
  // The word has five characters but six bytes in UTF-8, as the accented letter takes two. The
  // summary says "6 chars", so its count is in bytes.
  for (const auto& chunk : {event(text_delta("h\u00e9llo")),
                            event(call_fragment({{"id", "c"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}})),
                            event(finish_event("tool_calls"))}) {
    ASSERT_TRUE(stream.feed(chunk).has_value());
  }
  ASSERT_TRUE(stream.finish().has_value());
  auto lines = log->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].target, "vorlith_agent::provider::openai_compat");
  EXPECT_THAT(lines[0].message,
              ::testing::MatchesRegex(R"(\[openai-compat\] Response: 6 chars text, 1 tool calls, [0-9]+ms)"));
  // Takes the text after the last space, such as "2003ms"; stoul stops at the first character that
  // is not a digit.
  const auto ms = std::stoul(lines[0].message.substr(lines[0].message.rfind(' ') + 1));
  EXPECT_GE(ms, 2000u);
  // The upper bound leaves a slow machine a minute, yet still catches a duration in the wrong
  // unit, such as 2000000 for microseconds.
  EXPECT_LT(ms, 2000u + 60'000u);
}

// ---------------------------------------------------------------- over HTTP

using namespace std::chrono_literals;
using vorlith_testkit::kLongWait;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;

// googletest builds a new fixture object for each test, so the member's lifetime spans the whole
// test body, with the server and the client call inside it.
class ChatCompletionsOverHttp : public ::testing::Test {
 protected:
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
};

TEST_F(ChatCompletionsOverHttp, StreamsAnAnswerWithAToolCall) {
  // Events cut at arbitrary points, as a network delivers them.
  const std::string events =
      event(text_delta("Checking")) + event(text_delta(" now.")) +
      event(call_fragment({{"index", 0}, {"id", "call_9"}, {"function", {{"name", "read_file"}, {"arguments", ""}}}})) +
      event(call_fragment({{"index", 0}, {"function", {{"arguments", "{\"path\":"}}}})) +
      event(call_fragment({{"index", 0}, {"function", {{"arguments", "\"a.txt\"}"}}}})) +
      event(finish_event("tool_calls")) + "data: [DONE]\n\n";
  // The handler reads events by reference, which works because the string is declared before the
  // server and destroyed after it.
  LoopbackServer server([&](Exchange& exchange) {
    exchange.start_stream();
    // A single event is longer than 37 bytes, so the cuts fall inside lines and the client has to
    // join chunks before it can parse. substr shortens the last piece by itself.
    for (std::size_t at = 0; at < events.size(); at += 37) exchange.send_chunk(events.substr(at, 37));
    exchange.end_stream();
  });
  AgentApiConfig config;
  config.model = "local-coder";
  config.api_key = "sk-local-1";
  // The trailing slash is there to be removed: the server must see "/v1/chat/completions" with
  // single slashes.
  config.base_url = server.origin() + "/v1/";
  const std::vector<json> messages{{{"role", "user"}, {"content", "Read a.txt"}}};
  const std::vector<json> tools{{{"type", "function"}, {"function", {{"name", "read_file"}}}}};
  std::vector<std::string> pieces;
  TokenSink sink = [&](std::string piece) { pieces.push_back(std::move(piece)); };
  ProviderRequest request{config, "You code.", messages, std::span<const json>(tools), std::nullopt, 256, &sink};

  auto* log = captured_log();
  // Without a captured log the rest of the test still runs, and just the log checks at the end are
  // left out.
  if (log != nullptr) log->take();
  auto result = send_chat_completions(CallContext{}, request);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, answer("Checking now.", {{"call_9", "read_file", {{"path", "a.txt"}}}}, StopReason::tool_use()));
  // Two text events give two pieces, however many network chunks carried them. Their lengths, 8
  // and 5, add up to the 13 characters in the summary line.
  EXPECT_EQ(pieces, (std::vector<std::string>{"Checking", " now."}));

  ASSERT_EQ(server.request_count(), 1u);
  // Copies the request, so that it stays valid whatever requests() returns.
  const auto seen = server.requests().front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-local-1");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.body, R"({"max_tokens":256,"messages":[{"content":"You code.","role":"system"},)"
                       R"({"content":"Read a.txt","role":"user"}],"model":"local-coder","stream":true,)"
                       R"("tools":[{"function":{"name":"read_file"},"type":"function"}]})");
  if (log != nullptr) {
    auto lines = log->take();
    ASSERT_EQ(lines.size(), 2u);
    // The log counts the messages of the request, here 1, although the body holds two with the
    // system message.
    EXPECT_EQ(lines[0], (LogLine{Level::Info, "vorlith_agent::provider::openai_compat",
                                 "[openai-compat] POST " + server.origin() +
                                     "/v1/chat/completions, model=local-coder, 1 messages, tools=true"}));
    EXPECT_THAT(lines[1].message,
                ::testing::MatchesRegex(R"(\[openai-compat\] Response: 13 chars text, 1 tool calls, [0-9]+ms)"));
  }
}

// Shows that the marker ends the call by itself. The handler does not call end_stream(), so the
// client has to close the connection on its own.
TEST_F(ChatCompletionsOverHttp, DoneEndsTheCallWhileTheServerKeepsTheStreamOpen) {
  // Declared before the server, so that it still exists while the server is being destroyed and
  // its handler may touch it.
  std::binary_semaphore closed{0};
  // The server holds the stream twice as long as the test waits, so a call
  // that waited for the stream's end would return too late.
  LoopbackServer server([&](Exchange& exchange) {
    exchange.start_stream();
    exchange.send_chunk(event(text_delta("ok", "stop")) + "data: [DONE]\n\n");
    // Releases only if the client closed the connection. If the wait times out instead, the
    // semaphore stays at zero and the check below fails.
    if (exchange.wait_for_close(2 * kLongWait)) closed.release();
  });
  AgentApiConfig config;
  config.base_url = server.origin();
  ProviderRequest request{config, "", {}, std::nullopt, std::nullopt, 16, nullptr};
  const auto start = std::chrono::steady_clock::now();
  auto result = send_chat_completions(CallContext{}, request);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, answer("ok", {}, StopReason::end_turn()));
  EXPECT_TRUE(closed.try_acquire_for(kLongWait));
  // The time covers the call and the wait for the close together, so neither may use up kLongWait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLongWait);
}

// The display text is built from the status: its detail is "Too many requests", not the "slow
// down" of the body. The body is found in the log line, word for word.
TEST_F(ChatCompletionsOverHttp, AFailedStatusIsLoggedAndMapped) {
  LoopbackServer server(
      [](Exchange& exchange) { exchange.respond(429, "application/json", R"({"error":"slow down"})"); });
  AgentApiConfig config;
  config.base_url = server.origin() + "/v1";
  ProviderRequest request{config, "", {}, std::nullopt, std::nullopt, 16, nullptr};
  auto* log = captured_log();
  if (log != nullptr) log->take();
  auto result = send_chat_completions(CallContext{}, request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "[RATE_LIMIT] Too many requests. Will retry automatically. (Too many requests)");
  if (log != nullptr) {
    auto lines = log->take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], (LogLine{Level::Error, "vorlith_agent::provider::openai_compat",
                                 R"([openai-compat] HTTP 429 Too Many Requests: {"error":"slow down"})"}));
  }
}

// Transport failures are the same for both OpenAI wire styles.
using SendFunction = ProviderResult (*)(const CallContext&, const ProviderRequest&);
// The two functions share a signature, so one test body serves both. The name is for the failure
// trace, and the pointer can be compared where the wire formats differ.
const std::vector<std::pair<std::string, SendFunction>> kProviders{{"chat completions", &send_chat_completions},
                                                                   {"responses", &openai::send_responses}};

// Two failures on either side of the response head: with no connection there is no head, and the
// error reads "HTTP error"; after a reset in the body it reads "Stream read error".
TEST_F(ChatCompletionsOverHttp, NoResponseHeadIsAnHttpErrorAndALostBodyAStreamReadError) {
  // A bound socket that never listens: connecting to its port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero initialisation leaves the port at 0, which asks the system for a free one. The descriptor
  // stays open during the calls, so the port remains taken and no other program can start
  // listening on it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // getsockname() reads this as the buffer size and writes back the address length, so it must be
  // set beforehand.
  socklen_t length = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  // The port is in network byte order and has to be converted before it is printed.
  const std::string refused_origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  LoopbackServer resetting([](Exchange& exchange) {
    exchange.start_stream();
    // The event has the chat completions form for both providers. Its content does not decide the
    // outcome; what counts is that the body has begun before the reset.
    exchange.send_chunk(event(text_delta("partial")));
    exchange.reset();
  });
  for (const auto& [name, send] : kProviders) {
    SCOPED_TRACE(name);
    AgentApiConfig config;
    config.base_url = refused_origin;
    ProviderRequest request{config, "", {}, std::nullopt, std::nullopt, 16, nullptr};
    auto refused = send(CallContext{}, request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().display().starts_with("[NETWORK_ERROR] HTTP error: Couldn't connect to server"))
        << refused.error().display();

    // The request is not rebuilt. The second call can reach the other server only because the
    // request sees this change through config; with a copy it would be refused again.
    config.base_url = resetting.origin();
    auto reset = send(CallContext{}, request);
    ASSERT_FALSE(reset.has_value());
    EXPECT_EQ(reset.error().kind, ProviderError::Kind::NetworkError);
    EXPECT_TRUE(reset.error().message.starts_with("Stream read error: ")) << reset.error().display();
  }
  ::close(fd);
}

// The two semaphores fix the order: the first piece reaches the sink, the flag is set, the server
// sends more text, and the client drops it and closes the connection.
TEST_F(ChatCompletionsOverHttp, CancelMidStreamStopsTheSinkAndClosesTheConnection) {
  for (const auto& [name, send] : kProviders) {
    SCOPED_TRACE(name);
    const bool compat = send == &send_chat_completions;
    // Each provider needs text in its own event format, otherwise the sink would not be called and
    // the flag would stay unset.
    auto piece = [&](const std::string& text) {
      return compat ? event(text_delta(text)) : event({{"type", "response.output_text.delta"}, {"delta", text}});
    };
    std::binary_semaphore cancelled{0};
    std::binary_semaphore closed{0};
    LoopbackServer server([&](Exchange& exchange) {
      exchange.start_stream();
      exchange.send_chunk(piece("first"));
      // More text arrives after the flag is set; none of it may reach the sink.
      if (cancelled.try_acquire_for(kLongWait)) exchange.send_chunk(piece("second") + piece("third"));
      if (exchange.wait_for_close(kLongWait)) closed.release();
    });
    AgentApiConfig config;
    config.base_url = server.origin();
    std::atomic<bool> cancel{false};
    std::vector<std::string> pieces;
    TokenSink sink = [&](std::string text) {
      pieces.push_back(std::move(text));
      // The flag must be set before the semaphore is released. The other way round, the server
      // could send more text while the flag is still false, and a second piece might rightly reach
      // the sink.
      cancel = true;
      cancelled.release();
    };
    ProviderRequest request{config, "", {}, std::nullopt, std::nullopt, 16, &sink};
    CallContext ctx;
    ctx.cancel = &cancel;
    auto result = send(ctx, request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "[NETWORK_ERROR] Stream read error: request cancelled");
    EXPECT_EQ(pieces, std::vector<std::string>{"first"});
    // The error alone would not show that the connection was given up; the server confirms it by
    // seeing the close.
    EXPECT_TRUE(closed.try_acquire_for(kLongWait));
  }
}

}  // namespace
}  // namespace vorlith_providers::openai_compat
