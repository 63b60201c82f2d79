/*
 * Checks a client for the Responses event format: URL and request body, the stream that folds
 * events into a ModelResponse, its log and diagnostic capture, and full calls over a loopback
 * server. Builders return wire text or output items, run() feeds the text and takes the result of
 * finish(), and check() compares a table of cases with it. The central subject is that text and
 * calls can arrive twice, piece by piece in the stream and again in the final output, and have to
 * be merged into one answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "vorlith_providers/openai.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace vorlith_providers::openai {
namespace {

using nlohmann::json;
using vorlith_providers::testing::captured_log;
using vorlith_core::log::Level;

std::string event(const json& value) { return "data: " + vorlith_core::json::dump_compact(value) + "\n\n"; }

// Returns finished wire text, so a case can put several events into one chunk with + or cut one
// apart with substr.
std::string text_delta(const std::string& delta) {
  return event({{"type", "response.output_text.delta"}, {"delta", delta}});
}
// The output index ties later argument deltas to this call, while the call id is what it has in
// common with an item of the final output. Arguments given here are the start of the call's
// argument text.
std::string call_added(std::uint64_t index, const std::string& call_id, const std::string& name,
                       const std::string& arguments = "") {
  return event({{"type", "response.output_item.added"},
                {"output_index", index},
                {"item", {{"type", "function_call"}, {"call_id", call_id}, {"name", name}, {"arguments", arguments}}}});
}
std::string arguments_delta(std::uint64_t index, const std::string& delta) {
  return event({{"type", "response.function_call_arguments.delta"}, {"output_index", index}, {"delta", delta}});
}
// A bare item, not an event: it belongs in the output array passed to completed().
json final_call(const std::string& call_id, const std::string& name, const std::string& arguments) {
  return {{"type", "function_call"}, {"call_id", call_id}, {"name", name}, {"arguments", arguments}};
}
json final_message(const std::string& text) {
  return {{"type", "message"}, {"content", json::array({{{"type", "output_text"}, {"text", text}}})}};
}
// With the default empty output the answer has to come from the streamed events alone.
std::string completed(json output = json::array()) {
  return event({{"type", "response.completed"}, {"response", {{"output", std::move(output)}}}});
}
// The reason decides the outcome: "max_output_tokens" still gives an answer, while another reason
// such as "content_filter" gives an error.
std::string incomplete(const std::string& reason) {
  return event({{"type", "response.incomplete"}, {"response", {{"incomplete_details", {{"reason", reason}}}}}});
}

ModelResponse answer(std::string text, std::vector<ToolCall> calls, StopReason stop) {
  return ModelResponse{std::move(text), std::move(calls), std::nullopt, std::move(stop)};
}

struct Outcome {
  ProviderResult result;
  std::vector<std::string> pieces;
};

// Unlike a stream with done(), this one is fed every chunk until an error, also after a [DONE]
// line, because such a line does not end the whole stream here. A feed() error is returned at once
// and finish() is not called.
Outcome run(const std::vector<std::string>& chunks) {
  Outcome out;
  TokenSink sink = [&](std::string piece) { out.pieces.push_back(std::move(piece)); };
  ResponsesStream stream("http://127.0.0.1:9/v1/responses", &sink);
  for (const auto& chunk : chunks) {
    if (auto fed = stream.feed(chunk); !fed) {
      out.result = std::unexpected(fed.error());
      return out;
    }
  }
  out.result = stream.finish();
  return out;
}

TEST(ResponsesUrl, AppendsWithoutRemovingSlashes) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, "https://api.openai.com/v1/responses"},
      {"http://host/v1", "http://host/v1/responses"},
      {"http://host/v1/", "http://host/v1//responses"},
      {"http://host", "http://host/v1/responses"},
      {"http://host/", "http://host//v1/responses"},
      {"http://host/openai/v1", "http://host/openai/v1/responses"},
      {"/v1", "/v1/responses"},
      {"/v1/", "/v1//responses"},
      {"v1/", "v1//v1/responses"},
      {"", "/v1/responses"},
  };
  for (const auto& [base, url] : cases) {
    SCOPED_TRACE(base.value_or("<none>"));
    EXPECT_EQ(responses_url(base ? std::optional<std::string_view>(*base) : std::nullopt), url);
  }
}

// Compares whole strings, so key order and the presence of each member are checked together with
// the values.
TEST(ResponsesBody, KeysInByteOrderAndOptionalMembers) {
  AgentApiConfig config;
  config.model = "gpt-test";
  const std::vector<json> input{{{"role", "user"}, {"content", "Hi"}}};
  const std::vector<json> tools{{{"type", "function"}, {"name", "decide"}}};
  const std::vector<json> no_tools;

  // Without tools the key stays and its value is null. The system prompt has a member of its own,
  // "instructions", which is written even when empty, so the input holds just the request's
  // messages.
  ProviderRequest plain{config, "", input, std::nullopt, std::nullopt, 100, nullptr};
  EXPECT_EQ(build_request_body(plain), R"({"input":[{"content":"Hi","role":"user"}],"instructions":"",)"
                                       R"("max_output_tokens":100,"model":"gpt-test","stream":true,"tools":null})");

  // An empty tool list is written as [], distinct from the null above, and an empty message list
  // as "input":[].
  ProviderRequest empty_tools{config, "Sys", {}, std::span<const json>(no_tools), std::nullopt, 7, nullptr};
  EXPECT_EQ(build_request_body(empty_tools),
            R"({"input":[],"instructions":"Sys","max_output_tokens":7,"model":"gpt-test","stream":true,"tools":[]})");

  // A forced tool adds tool_choice, with the name beside the type and not nested under "function",
  // and turns parallel calls off.
  ProviderRequest forced{config, "Sys", input, std::span<const json>(tools), "decide", 64, nullptr};
  EXPECT_EQ(
      build_request_body(forced),
      R"({"input":[{"content":"Hi","role":"user"}],"instructions":"Sys","max_output_tokens":64,"model":"gpt-test",)"
      R"("parallel_tool_calls":false,"stream":true,"tool_choice":{"name":"decide","type":"function"},)"
      R"("tools":[{"name":"decide","type":"function"}]})");
}

// The alternative held by expected picks the branch in check(): a ModelResponse asks for success,
// a string for failure with exactly that display text.
struct StreamCase {
  std::string name;
  std::vector<std::string> chunks;
  std::variant<ModelResponse, std::string> expected;  // the answer, or the error's display text
};

// Has to return void, because the fatal ASSERT macros leave the function with a plain return. A
// failed one ends this table, so the cases after it are not run.
void check(const std::vector<StreamCase>& cases) {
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

// Final text replaces streamed text only if it is longer, and each final message is compared by
// itself. With "Hello" streamed, "Hola!" has 5 characters and "Hi" has 2, so neither wins; joined
// they would have 7 and would replace it. Without a terminal event there is no answer, however
// much text has arrived.
TEST(ResponsesStream, TextAndTerminalEvents) {
  // After [DONE] the rest of that chunk is skipped, but the next chunk is read again: "lost" is
  // dropped and "c" is kept. In the case without a space, substr(6) cuts off "data: ", so the line
  // starts with "data:{" and is passed over. Removing the last two characters of completed() takes
  // both line feeds away. A message that is present but null ends the search for an error text, so
  // "later" is not used. The long line has 1048576 + 6 bytes.
  check({
      {"deltas then completed",
       {text_delta("Hel"), text_delta("lo") + completed()},
       answer("Hello", {}, StopReason::end_turn())},
      {"an event split across chunks",
       {text_delta("ab").substr(0, 10), text_delta("ab").substr(10), completed()},
       answer("ab", {}, StopReason::end_turn())},
      {"[DONE] ends only the rest of its chunk",
       {text_delta("a") + "data: [DONE]\n" + text_delta("lost"), text_delta("c"), completed()},
       answer("ac", {}, StopReason::end_turn())},
      {"a data line without its space is not data",
       {"data:" + text_delta("x").substr(6), completed()},
       answer("", {}, StopReason::end_turn())},
      {"a longer final text replaces the streamed one",
       {text_delta("Hel"), completed(json::array({final_message("Hello there")}))},
       answer("Hello there", {}, StopReason::end_turn())},
      {"a final text that is not longer is ignored",
       {text_delta("Hello"), completed(json::array({final_message("Hola!"), final_message("Hi")}))},
       answer("Hello", {}, StopReason::end_turn())},
      {"output_text parts only",
       {completed(json::array({{{"type", "message"}, {"content", {{{"type", "refusal"}, {"text", "No"}}}}}}))},
       answer("", {}, StopReason::end_turn())},
      {"incomplete at the output limit",
       {text_delta("cut"), incomplete("max_output_tokens")},
       answer("cut", {}, StopReason::max_tokens())},
      {"incomplete for another reason",
       {incomplete("content_filter")},
       "[PARSE_ERROR] Upstream response was incomplete"},
      {"incomplete without details",
       {event({{"type", "response.incomplete"}, {"response", json::object()}})},
       "[PARSE_ERROR] Upstream response was incomplete"},
      {"only unhandled event types",
       {event({{"type", "response.created"}}), event({{"type", "response.in_progress"}}), "data: [DONE]\n"},
       "[PARSE_ERROR] Upstream SSE stream ended without a terminal response event"},
      {"an empty body", {}, "[PARSE_ERROR] Upstream SSE stream ended without a terminal response event"},
      {"the terminal event without a line feed is lost",
       {text_delta("a"), completed().substr(0, completed().size() - 2)},
       "[PARSE_ERROR] Upstream SSE stream ended without a terminal response event"},
      {"failed with a null message takes no later candidate",
       {event({{"type", "response.failed"}, {"response", {{"error", {{"message", nullptr}}}}}, {"message", "later"}})},
       "[PARSE_ERROR] Upstream stream failed: unknown error"},
      {"failed with a message",
       {event({{"type", "response.failed"}, {"response", {{"error", {{"message", "quota"}}}}}})},
       "[PARSE_ERROR] Upstream stream failed: quota"},
      {"an error event with /error/message",
       {event({{"type", "error"}, {"error", {{"message", "bad"}}}})},
       "[PARSE_ERROR] Upstream stream failed: bad"},
      {"an error event with a top-level message",
       {event({{"type", "error"}, {"message", "top"}})},
       "[PARSE_ERROR] Upstream stream failed: top"},
      {"an error event with nothing",
       {event({{"type", "error"}})},
       "[PARSE_ERROR] Upstream stream failed: unknown error"},
      {"an event that is not JSON",
       {text_delta("a"), "data: {oops\n"},
       "[PARSE_ERROR] Invalid upstream SSE event: key must be a string at line 1 column 2"},
      {"a line over the size limit",
       {"data: " + std::string(1048576, 'x')},
       "[PARSE_ERROR] Upstream SSE event exceeded the size limit"},
  });
}

// Final calls come first, in their output order. Then follow the streamed calls whose id is not
// among them, sorted by output index. Where both have a call, the final arguments count.
TEST(ResponsesStream, FunctionCallsAreReconciled) {
  // Trace of the call without an output index: "s0" is streamed at index 1, and the final output
  // holds one call. The new call "s1" takes that count, 1, as its index and so overwrites "s0";
  // the answer is "f1" and then "s1". The "junk" deltas prove that they were dropped, since joined
  // to a call they would make its arguments unparsable. Final arguments are parsed when the
  // completed event is fed, streamed ones in finish(), but at the output limit the calls are
  // dropped.
  check({
      {"a call seen only in the stream, with its streamed arguments",
       {call_added(1, "call_a", "lookup"), arguments_delta(1, "{\"q\":"), arguments_delta(1, "\"x\"}"),
        completed(json::array({final_message("")}))},
       answer("", {{"call_a", "lookup", {{"q", "x"}}}}, StopReason::tool_use())},
      {"a call in both is returned once, from the final output, in its place",
       {call_added(0, "call_a", "lookup", "{\"from\":\"stream\"}"), call_added(3, "call_b", "other"),
        completed(json::array(
            {final_call("call_c", "third", "{}"), final_call("call_a", "lookup", "{\"from\":\"final\"}")}))},
       answer("",
              {{"call_c", "third", json::object()},
               {"call_a", "lookup", {{"from", "final"}}},
               {"call_b", "other", json::object()}},
              StopReason::tool_use())},
      {"stream-only calls follow in output index order",
       {call_added(5, "late", "f", "1"), call_added(2, "early", "g", "2"), completed()},
       answer("", {{"early", "g", 2}, {"late", "f", 1}}, StopReason::tool_use())},
      {"arguments done replaces the deltas",
       {call_added(0, "c", "f"), arguments_delta(0, "{\"a\""),
        event({{"type", "response.function_call_arguments.done"}, {"output_index", 0}, {"arguments", "{\"b\":2}"}}),
        completed()},
       answer("", {{"c", "f", {{"b", 2}}}}, StopReason::tool_use())},
      {"deltas for an unknown index or without one change nothing",
       {call_added(0, "c", "f"), arguments_delta(9, "junk"),
        event({{"type", "response.function_call_arguments.delta"}, {"delta", "junk"}}), completed()},
       answer("", {{"c", "f", json::object()}}, StopReason::tool_use())},
      {"an added call without an output index takes the count of final calls",
       {call_added(1, "s0", "replaced"), completed(json::array({final_call("f1", "f", "{}")})),
        event({{"type", "response.output_item.added"},
               {"item", {{"type", "function_call"}, {"call_id", "s1"}, {"name", "g"}}}})},
       answer("", {{"f1", "f", json::object()}, {"s1", "g", json::object()}}, StopReason::tool_use())},
      {"a final call whose arguments are not a string parses as an empty object",
       {completed(json::array({{{"type", "function_call"}, {"call_id", "c"}, {"name", "f"}}}))},
       answer("", {{"c", "f", json::object()}}, StopReason::tool_use())},
      {"the output limit drops every call",
       {call_added(0, "c", "f", "{}"), incomplete("max_output_tokens")},
       answer("", {}, StopReason::max_tokens())},
      {"a stream-only call without an id",
       {call_added(0, "", "f"), completed()},
       "[PARSE_ERROR] Upstream tool call has no id"},
      {"a final call without a name",
       {completed(json::array({final_call("c", "", "{}")}))},
       "[PARSE_ERROR] Upstream tool call has no id or name"},
      {"a stream-only call without a name",
       {call_added(0, "c", ""), completed()},
       "[PARSE_ERROR] Upstream tool call has no id or name"},
      {"bad final arguments fail at once",
       {completed(json::array({final_call("c", "f", "{")})), text_delta("never")},
       "[PARSE_ERROR] Invalid upstream tool-call arguments: EOF while parsing an object at line 1 column 1"},
      {"bad streamed arguments fail at the end",
       {call_added(0, "c", "f", "[1,"), completed()},
       "[PARSE_ERROR] Invalid upstream tool-call arguments: EOF while parsing a value at line 1 column 3"},
  });
}

// An empty delta is still a piece, whereas a delta that is not a string is skipped without an
// error.
TEST(ResponsesStream, TheSinkGetsEveryDeltaAndNothingAfterCancel) {
  Outcome out = run({text_delta("a") + text_delta(""), event({{"type", "response.output_text.delta"}, {"delta", 3}}),
                     text_delta("b"), completed()});
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.pieces, (std::vector<std::string>{"a", "", "b"}));

  std::atomic<bool> cancel{false};
  std::vector<std::string> pieces;
  // The flag is raised from inside the sink while "c" waits in the same chunk, so the stream has
  // to look at it between two events and not just once for each feed().
  TokenSink sink = [&](std::string piece) {
    pieces.push_back(piece);
    if (piece == "b") cancel = true;
  };
  ResponsesStream stream("u", &sink, &cancel);
  ASSERT_TRUE(stream.feed(text_delta("a")).has_value());
  auto fed = stream.feed(text_delta("b") + text_delta("c"));
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error().kind, ProviderError::Kind::NetworkError);
  // The cancelled state lasts: a further chunk fails too and adds nothing to the pieces.
  EXPECT_FALSE(stream.feed(text_delta("d")).has_value());
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
}

// Each data line that parses as JSON is counted under its type, even if it is no object. An empty
// type, the number 7, an array and a plain string all go under the empty key, which makes 4. The
// "event: ping" line is no data line and is not counted.
TEST(ResponsesStream, TallyCountsEveryParsedDataLine) {
  ResponsesStream stream("u");
  ASSERT_TRUE(stream
                  .feed(event({{"type", "response.created"}}) + event({{"type", ""}}) + event({{"type", 7}}) +
                        "data: [1]\n" + "data: \"x\"\n" + text_delta("a") + text_delta("b") + "event: ping\n")
                  .has_value());
  EXPECT_EQ(stream.tally(), (std::map<std::string, std::uint32_t>{
                                {"", 4}, {"response.created", 1}, {"response.output_text.delta", 2}}));
}

// The capture takes text as it is fed, before it is split into lines: the 700 letters have no line
// feed and are kept all the same.
TEST(ResponsesStream, RawCaptureKeepsAbout800Characters) {
  ResponsesStream stream("u");
  // This chunk has 19 + 700 = 719 bytes, which leaves 800 - 719 = 81 characters to be taken from
  // the next one.
  const std::string first = "data: {\"type\":\"x\"}\n" + std::string(700, 'a');
  ASSERT_TRUE(stream.feed(first).has_value());
  EXPECT_EQ(stream.raw(), first);
  // Characters, not bytes: the 81 wanted are mostly two bytes here, and an
  // invalid byte is captured as the replacement character.
  std::string second = "\xFF";
  // 200 letters are far more than can be kept, so the cut falls inside this chunk.
  for (int i = 0; i < 200; ++i) second += "\xC3\xA9";
  ASSERT_TRUE(stream.feed(second).has_value());
  std::string expected = first + "\xEF\xBF\xBD";
  // Runs from 720 to 799 and adds 80 letters; with the replacement character that makes the 81. In
  // bytes the capture now has 719 + 3 + 160 = 882, so it may grow past 800.
  for (std::size_t i = first.size() + 1; i < 800; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(stream.raw(), expected);
  // Past 799 bytes nothing more is kept.
  ASSERT_TRUE(stream.feed("more").has_value());
  // The check before each capture counts bytes: 882 is over the limit, so "more" is left out.
  EXPECT_EQ(stream.raw(), expected);
}

TEST(ResponsesStream, LogsTheSummaryAndWarnsOnAnEmptyAnswer) {
  auto* log = captured_log();
  if (log == nullptr) GTEST_SKIP() << "another log back end is installed in this process";
  using ::testing::MatchesRegex;
  // Drops lines logged earlier, as the counts below must cover these two streams alone.
  log->take();
  {
    ResponsesStream stream("http://127.0.0.1:9/v1/responses", nullptr, nullptr,
                           ResponsesStream::Clock::now() - std::chrono::seconds(2));
    ASSERT_TRUE(stream.feed("event: response.created\n" + event({{"type", "response.created"}})).has_value());
    // The array has no type and is listed under the empty name, which shows up as "=1" at the head
    // of the list in the warning.
    ASSERT_TRUE(stream.feed(event({{"type", "response.in_progress"}}) + "data: [\"no type\"]\n").has_value());
    ASSERT_TRUE(stream.feed(completed()).has_value());
    auto result = stream.finish();
    ASSERT_TRUE(result.has_value());
    // An answer without text and calls is still a success. Only the log tells that something may
    // be wrong.
    EXPECT_EQ(*result, answer("", {}, StopReason::end_turn()));

    // The warning shows line feeds as a backslash and an n. The plain lines are written that way
    // here, while event() and completed() still bring real line feeds, which the loop below
    // replaces.
    std::string raw = "event: response.created\\n" + event({{"type", "response.created"}}) +
                      event({{"type", "response.in_progress"}}) + "data: [\"no type\"]\\n" + completed();
    // Searching again from the same place is fine: it now holds a backslash, so the search moves
    // on to the next line feed.
    for (std::size_t at = raw.find('\n'); at != std::string::npos; at = raw.find('\n', at)) raw.replace(at, 1, "\\n");
    auto lines = log->take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Level::Info);
    EXPECT_EQ(lines[0].target, "vorlith_agent::provider::openai");
    // The stream began two seconds before it was fed; how much longer it
    // took depends on the machine.
    EXPECT_THAT(lines[0].message, MatchesRegex(R"(\[openai\] Response: 0 chars text, 0 function calls, [0-9]+ms)"));
    // The last word of the message looks like "2004ms", and stoul reads its leading digits.
    const auto ms = std::stoul(lines[0].message.substr(lines[0].message.rfind(' ') + 1));
    EXPECT_GE(ms, 2000u);
    EXPECT_LT(ms, 2000u + 60'000u);
    EXPECT_EQ(lines[1].level, Level::Warn);
    EXPECT_EQ(lines[1].target, "vorlith_agent::provider::openai");
    // The types are listed in sorted order, as in the tally. The number of bytes is that of the
    // unescaped capture, so it is smaller than the length of the text printed behind it. The fed
    // text is well under 800 bytes and appears in full.
    EXPECT_EQ(
        lines[1].message,
        "[openai] Empty response from http://127.0.0.1:9/v1/responses. Event types seen: [=1, response.completed=1, "
        "response.created=1, response.in_progress=1]. First " +
            std::to_string(stream.raw().size()) + " bytes of raw SSE: " + raw);
    EXPECT_EQ(stream.raw().size(), raw.size() - 8);  // eight line feeds, each shown as two characters
  }
  {
    ResponsesStream stream("u");
    // The call has no argument text at all, which counts as an empty object and not as an error.
    ASSERT_TRUE(stream.feed(call_added(0, "c", "f") + completed()).has_value());
    ASSERT_TRUE(stream.finish().has_value());
    auto lines = log->take();
    ASSERT_EQ(lines.size(), 1u);  // a call is an answer: no warning
    EXPECT_THAT(lines[0].message, MatchesRegex(R"(\[openai\] Response: 0 chars text, 1 function calls, [0-9]+ms)"));
  }
}

// ---------------------------------------------------------------- over HTTP

using vorlith_providers::testing::LogLine;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;

// The member exists from before the test body until after it, and a new fixture is made for each
// test.
class ResponsesOverHttp : public ::testing::Test {
 protected:
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
};

// The call appears in streamed events but not in the final output, which holds just a message, so
// it has to survive the merge over a real connection too.
TEST_F(ResponsesOverHttp, ForcedToolCallSeenOnlyInTheStream) {
  // The final message repeats the streamed text. With 8 characters it is not longer than what has
  // arrived, so the text is neither replaced nor doubled.
  const std::string events = event({{"type", "response.created"}}) + text_delta("Deciding") +
                             call_added(1, "call_7", "decide") + arguments_delta(1, "{\"verdict\":") +
                             arguments_delta(1, "\"yes\"}") + completed(json::array({final_message("Deciding")})) +
                             "data: [DONE]\n\n";
  LoopbackServer server([&](Exchange& exchange) {
    exchange.start_stream();
    // Pieces of 29 bytes cut events in the middle of a line, so the client has to keep the
    // unfinished rest from one chunk to the next.
    for (std::size_t at = 0; at < events.size(); at += 29) exchange.send_chunk(events.substr(at, 29));
    exchange.end_stream();
  });
  AgentApiConfig config;
  config.model = "gpt-test";
  config.api_key = "sk-proj-2";
  // The base already ends in "/v1", so only "/responses" is added, as the target below shows.
  config.base_url = server.origin() + "/v1";
  const std::vector<json> input{{{"role", "user"}, {"content", "Decide."}}};
  const std::vector<json> tools{{{"type", "function"}, {"name", "decide"}}};
  std::vector<std::string> pieces;
  TokenSink sink = [&](std::string piece) { pieces.push_back(std::move(piece)); };
  ProviderRequest request{config, "Judge.", input, std::span<const json>(tools), "decide", 300, &sink};

  auto* log = captured_log();
  if (log != nullptr) log->take();
  auto result = send_responses(CallContext{}, request);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, answer("Deciding", {{"call_7", "decide", {{"verdict", "yes"}}}}, StopReason::tool_use()));
  // One piece and not two: text that comes with the completed event is not sent to the sink.
  EXPECT_EQ(pieces, std::vector<std::string>{"Deciding"});

  ASSERT_EQ(server.request_count(), 1u);
  // Takes a copy, so the checks below do not depend on the lifetime of the list that requests()
  // returns.
  const auto seen = server.requests().front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/responses");
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-proj-2");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.body,
            R"({"input":[{"content":"Decide.","role":"user"}],"instructions":"Judge.","max_output_tokens":300,)"
            R"("model":"gpt-test","parallel_tool_calls":false,"stream":true,)"
            R"("tool_choice":{"name":"decide","type":"function"},"tools":[{"name":"decide","type":"function"}]})");
  if (log != nullptr) {
    auto lines = log->take();
    // One line for the request and one for the summary. No warning follows, because the answer has
    // content.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (LogLine{Level::Info, "vorlith_agent::provider::openai",
                                 "[openai] POST " + server.origin() +
                                     "/v1/responses, model=gpt-test, 1 messages, "
                                     "tools=true"}));
    EXPECT_THAT(lines[1].message,
                ::testing::MatchesRegex(R"(\[openai\] Response: 8 chars text, 1 function calls, [0-9]+ms)"));
  }
}

// Here the detail in the display text comes from the body, out of error.message. The log line
// keeps the whole body as the server sent it.
TEST_F(ResponsesOverHttp, AFailedStatusIsLoggedAndMapped) {
  LoopbackServer server([](Exchange& exchange) {
    exchange.respond(401, "application/json", R"({"error":{"message":"Incorrect API key provided"}})");
  });
  AgentApiConfig config;
  // The base has no "/v1", so the target seen by the server shows that the path was added.
  config.base_url = server.origin();
  ProviderRequest request{config, "", {}, std::nullopt, std::nullopt, 16, nullptr};
  auto* log = captured_log();
  if (log != nullptr) log->take();
  auto result = send_responses(CallContext{}, request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "[AUTH_ERROR] API key invalid or expired. Please check your API key in Settings. "
            "(Incorrect API key provided)");
  EXPECT_EQ(server.requests().front().target, "/v1/responses");
  // The smallest request: the config has no model and there is no input, yet the members are still
  // sent, as an empty string and an empty list.
  EXPECT_EQ(server.requests().front().body,
            R"({"input":[],"instructions":"","max_output_tokens":16,"model":"","stream":true,"tools":null})");
  if (log != nullptr) {
    auto lines = log->take();
    // The request line comes first and the error second; a failed status produces no summary line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              (LogLine{Level::Error, "vorlith_agent::provider::openai",
                       R"([openai] HTTP 401 Unauthorized: {"error":{"message":"Incorrect API key provided"}})"}));
  }
}

}  // namespace
}  // namespace vorlith_providers::openai
