// The Messages provider: its endpoint and body, the folding of the event
// stream, and whole calls against a loopback server speaking the wire.
#include "vorlith_providers/anthropic.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace {

namespace anthropic = vorlith_providers::anthropic;
using nlohmann::json;
using vorlith_providers::AgentApiConfig;
using vorlith_providers::CallContext;
using vorlith_providers::ModelResponse;
using vorlith_providers::ProviderError;
using vorlith_providers::ProviderRequest;
using vorlith_providers::ProviderResult;
using vorlith_providers::StopReason;
using vorlith_providers::TokenSink;
using vorlith_providers::ToolCall;
using vorlith_core::log::Level;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;

using vorlith_providers::testing::CapturedLog;

// The messages logged at `level` since the last take.
std::vector<std::string> take(CapturedLog& log, Level level) {
  std::vector<std::string> out;
  // The whole log is drained here, so lines of other levels are lost as well; a test that needs
  // two levels cannot get them from two calls.
  for (auto& line : log.take()) {
    if (line.level == level) out.push_back(std::move(line.message));
  }
  return out;
}

// ------------------------------------------------------------ endpoint and body

TEST(AnthropicRequest, UrlFollowsTheBaseAsWritten) {
  // The base is joined as plain text: one ending in "/v1" or "/v1/" gets "/messages", the others
  // get "/v1/messages", and double slashes stay. A bare "v1" has no slash in front, so it counts
  // as an ordinary base and becomes "v1/v1/messages".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, "https://api.anthropic.com/v1/messages"},
      {"https://example.test/v1", "https://example.test/v1/messages"},
      {"https://example.test", "https://example.test/v1/messages"},
      {"https://example.test/v1/", "https://example.test/v1//messages"},
      {"https://example.test/", "https://example.test//v1/messages"},
      {"/v1", "/v1/messages"},
      {"/v1/", "/v1//messages"},
      {"v1", "v1/v1/messages"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(anthropic::messages_url(base), url) << base.value_or("(none)");
}

TEST(AnthropicRequest, BodyKeysGoOutInByteOrder) {
  struct Case {
    std::string provider;
    bool tools;  // one tool definition
    // A list that is present but empty, sent as []. With both flags false there is no list at all,
    // and the body says null.
    bool empty_tools;
    std::optional<std::string_view> forced;
    std::string body;
  };
  const std::string head = R"({"max_tokens":512,"messages":[{"content":"hi","role":"user"}],"model":"m",)";
  const std::string tool = R"([{"input_schema":{"type":"object"},"name":"t"}])";
  // Thinking is switched off when a tool is forced, and under the two cloud names when a tool list
  // is present. The last two cases mark the edge: for "opencode-go" an empty list is enough, a
  // missing one is not.
  const std::vector<Case> cases{
      {"anthropic", false, false, std::nullopt, head + R"("stream":true,"system":"","tools":null})"},
      {"anthropic", false, true, std::nullopt, head + R"("stream":true,"system":"","tools":[]})"},
      {"anthropic", true, false, std::nullopt, head + R"("stream":true,"system":"","tools":)" + tool + "}"},
      {"anthropic", true, false, "t",
       head + R"("stream":true,"system":"","thinking":{"type":"disabled"},"tool_choice":{"name":"t","type":"tool"},)" +
           R"("tools":)" + tool + "}"},
      {"vorlith-cloud", true, false, std::nullopt,
       head + R"("stream":true,"system":"","thinking":{"type":"disabled"},"tools":)" + tool + "}"},
      {"opencode-go", false, true, std::nullopt,
       head + R"("stream":true,"system":"","thinking":{"type":"disabled"},"tools":[]})"},
      {"opencode-go", false, false, std::nullopt, head + R"("stream":true,"system":"","tools":null})"},
  };
  const std::vector<json> messages{json{{"role", "user"}, {"content", "hi"}}};
  const std::vector<json> tools{json{{"name", "t"}, {"input_schema", {{"type", "object"}}}}};
  for (const auto& c : cases) {
    AgentApiConfig config;
    config.provider = c.provider;
    config.model = "m";
    std::optional<std::span<const json>> tool_list;
    if (c.tools) tool_list = std::span<const json>(tools);
    if (c.empty_tools) tool_list = std::span<const json>();
    auto body = anthropic::build_request_body(config, "", messages, tool_list, 512, c.forced);
    // Comparing the dumped text rather than the JSON values makes key order count too.
    EXPECT_EQ(body.dump(), c.body) << c.provider;
  }
}

TEST(AnthropicRequest, StopReasonsOutsideTheThreeAreUnknown) {
  EXPECT_EQ(anthropic::parse_stop_reason("end_turn"), StopReason::end_turn());
  EXPECT_EQ(anthropic::parse_stop_reason("tool_use"), StopReason::tool_use());
  EXPECT_EQ(anthropic::parse_stop_reason("max_tokens"), StopReason::max_tokens());
  // An unrecognised reason keeps its wire text, even when that is empty.
  EXPECT_EQ(anthropic::parse_stop_reason(""), StopReason::other(""));
  EXPECT_EQ(anthropic::parse_stop_reason("stop_sequence"), StopReason::other("stop_sequence"));
}

TEST(AnthropicRequest, ClientSettingsFollowProviderAndScope) {
  AgentApiConfig config;
  config.provider = "anthropic";
  auto direct = anthropic::client_options(config, CallContext{});
  EXPECT_EQ(direct.connect_timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(direct.total_timeout, std::chrono::milliseconds(120000));
  EXPECT_EQ(direct.tcp_keepalive, std::chrono::seconds(15));
  EXPECT_EQ(direct.max_idle_connection, std::chrono::seconds(30));
  EXPECT_EQ(direct.max_redirects, 10u);
  // Both cloud names allow no redirect at all, against ten for a direct provider.
  for (std::string name : {"vorlith-cloud", "opencode-go"}) {
    config.provider = name;
    EXPECT_EQ(anthropic::client_options(config, CallContext{}).max_redirects, 0u) << name;
  }
  CallContext scoped;
  scoped.regional_scope = std::make_shared<vorlith_providers::regional::RegionalScope>(
      vorlith_persistence::profile::ProfileLayout::primary("/nonexistent-profile"));
  // `config` still holds the loop's last name, "opencode-go". A regional scope raises the total
  // limit from 120 to 300 seconds.
  EXPECT_EQ(anthropic::client_options(config, scoped).total_timeout, std::chrono::milliseconds(300000));
}

// ------------------------------------------------------------ stream folding

std::string event(std::string_view type, json data) {
  // The type goes into the payload as well as the event line, because the fold goes by the
  // payload: a lone "event:" line changes nothing in the cases below. `data` has to be an object
  // for this to work.
  data["type"] = type;
  return "event: " + std::string(type) + "\ndata: " + data.dump() + "\n\n";
}
std::string text_delta(std::string_view text) {
  return event("content_block_delta", {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}
// Tool blocks all use index 1, so a second call in the same stream takes the index over once
// block_stop has closed the first.
std::string tool_start(std::string_view id, std::string_view name, json input = json::object()) {
  return event("content_block_start",
               {{"index", 1}, {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}});
}
// `partial` is a fragment of JSON text carried inside a JSON string, so it need not be valid JSON
// by itself.
std::string tool_delta(std::string_view partial) {
  return event("content_block_delta",
               {{"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", partial}}}});
}
std::string block_stop() { return event("content_block_stop", {{"index", 1}}); }
// Gives the reason but does not end the message. That is message_stop's part, which a direct
// stream may lack and a relayed one may not.
std::string stop_reason(std::string_view reason) {
  return event("message_delta", {{"delta", {{"stop_reason", reason}}}, {"usage", {{"output_tokens", 3}}}});
}
std::string message_stop() { return event("message_stop", json::object()); }

// The outcome of a fold with the text pieces the sink received on the way, including those that
// came before a failure.
struct Folded {
  ProviderResult result;
  std::vector<std::string> pieces;
};

// Feeds the chunks to one stream in order. The first failure ends the fold, so finish() runs only
// after each chunk was accepted, and its checks for an incomplete stream never hide an earlier
// error.
Folded fold(const std::vector<std::string>& chunks, bool relayed = false) {
  // The error is a placeholder that both ways out of the function overwrite.
  Folded out{std::unexpected(ProviderError{}), {}};
  TokenSink sink = [&](std::string piece) { out.pieces.push_back(std::move(piece)); };
  anthropic::MessagesStream stream(relayed, &sink, nullptr);
  for (const auto& chunk : chunks) {
    if (auto fed = stream.feed(chunk); !fed) {
      out.result = std::unexpected(fed.error());
      return out;
    }
  }
  out.result = stream.finish();
  return out;
}

TEST(AnthropicStream, FoldsTextAndToolCalls) {
  struct Case {
    std::string name;
    // Each entry is one feed() call: events joined with + arrive together, while a comma marks
    // where one chunk ends and the next begins.
    std::vector<std::string> chunks;
    ProviderResult result;
  };
  // These arguments arrive in two ways and must come out equal: whole on the block start, or as
  // the fragments {"city": and "Oslo","days":2} from two chunks, which make valid JSON only once
  // joined.
  const json weather{{"city", "Oslo"}, {"days", 2}};
  // Some results are easy to misread. After [DONE] the rest of that chunk is skipped but the next
  // chunk is read, so "a", "dropped", "b" gives "ab". A "data:" line without the space is ignored,
  // so its "no" never shows up. With max_tokens inside an open call, the finished call "a" is
  // dropped along with the open "b", and only the text "part" remains.
  const std::vector<Case> cases{
      {"text split over chunks and lines",
       {event("message_start", {{"message", json::object()}}) + text_delta("Hel"),
        text_delta("lo") + stop_reason("end_turn"), message_stop()},
       ModelResponse{"Hello", {}, std::nullopt, StopReason::end_turn()}},
      {"input on the block start and no deltas",
       {tool_start("call_1", "weather", weather) + block_stop() + stop_reason("tool_use")},
       ModelResponse{"", {ToolCall{"call_1", "weather", weather}}, std::nullopt, StopReason::tool_use()}},
      {"empty input and no deltas",
       {tool_start("call_1", "now") + block_stop() + stop_reason("tool_use")},
       ModelResponse{"", {ToolCall{"call_1", "now", json::object()}}, std::nullopt, StopReason::tool_use()}},
      {"arguments in deltas across chunks",
       {tool_start("a", "weather") + tool_delta(R"({"city":)"), tool_delta(R"("Oslo","days":2})") + block_stop(),
        stop_reason("tool_use")},
       ModelResponse{"", {ToolCall{"a", "weather", weather}}, std::nullopt, StopReason::tool_use()}},
      {"end_turn keeps its calls",
       {text_delta("x") + tool_start("a", "now") + block_stop() + tool_start("b", "now") + block_stop() +
        stop_reason("end_turn")},
       ModelResponse{"x",
                     {ToolCall{"a", "now", json::object()}, ToolCall{"b", "now", json::object()}},
                     std::nullopt,
                     StopReason::end_turn()}},
      {"a later stop reason replaces an earlier one; null is ignored",
       {stop_reason("tool_use") + stop_reason("end_turn") +
        event("message_delta", {{"delta", {{"stop_reason", nullptr}}}})},
       ModelResponse{"", {}, std::nullopt, StopReason::end_turn()}},
      {"[DONE] ends the chunk, not the body",
       {text_delta("a") + "data: [DONE]\n" + text_delta("dropped"), text_delta("b") + stop_reason("end_turn")},
       ModelResponse{"ab", {}, std::nullopt, StopReason::end_turn()}},
      {"only data lines with one space count",
       {"data:" + json{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "no"}}}}.dump() +
        "\n: comment\nevent: content_block_delta\nid: 4\n" + text_delta("yes") + stop_reason("end_turn")},
       ModelResponse{"yes", {}, std::nullopt, StopReason::end_turn()}},
      {"events without a string type and other block kinds change nothing",
       {"data: [1,2]\ndata: {\"type\":3}\ndata: \"x\"\n" +
        event("content_block_start", {{"content_block", {{"type", "thinking"}, {"id", "t"}, {"name", "n"}}}}) +
        event("content_block_delta", {{"delta", {{"type", "thinking_delta"}, {"thinking", "hmm"}}}}) +
        event("ping", json::object()) + block_stop() + stop_reason("end_turn")},
       ModelResponse{"", {}, std::nullopt, StopReason::end_turn()}},
      {"max_tokens inside an open tool call",
       {text_delta("part") + tool_start("a", "t", {{"k", 1}}) + block_stop() + tool_start("b", "t") +
        tool_delta(R"({"k":)") + stop_reason("max_tokens")},
       ModelResponse{"part", {}, std::nullopt, StopReason::max_tokens()}},
      {"no message_delta",
       {text_delta("x") + message_stop()},
       std::unexpected(ProviderError::parse("Upstream SSE stream ended without a supported finish reason"))},
      {"unsupported stop reason",
       {text_delta("x") + stop_reason("stop_sequence")},
       std::unexpected(ProviderError::parse("Upstream SSE stream ended without a supported finish reason"))},
      {"ends during a tool call",
       {tool_start("a", "t") + tool_delta("{") + stop_reason("tool_use")},
       std::unexpected(ProviderError::parse("Upstream SSE stream ended during a tool call"))},
      {"tool call without id",
       {tool_start("", "t") + block_stop()},
       std::unexpected(ProviderError::parse("Upstream tool call has no id"))},
      {"error event with a message",
       {text_delta("x") + event("error", {{"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})},
       std::unexpected(ProviderError::parse("Upstream stream failed: Overloaded"))},
      {"error event without a message",
       {event("error", {{"error", "boom"}})},
       std::unexpected(ProviderError::parse("Upstream stream failed: unknown error"))},
  };
  // Some failing cases hold two faults and so also fix which one is reported: a call still open at
  // the end wins over its valid tool_use reason, and a missing id wins over the missing stop
  // reason.
  for (const auto& c : cases) {
    auto folded = fold(c.chunks);
    EXPECT_EQ(folded.result, c.result) << c.name;
  }
}

TEST(AnthropicStream, SinkGetsEachTextPieceInOrder) {
  // An empty delta is handed on like the others, so the sink is called once for each text delta:
  // three calls here, over two chunks.
  auto folded = fold({text_delta("a") + text_delta(""), text_delta("b") + stop_reason("end_turn")});
  EXPECT_EQ(folded.pieces, (std::vector<std::string>{"a", "", "b"}));
}

TEST(AnthropicStream, MalformedPayloadsNameTheirFault) {
  // The line is complete but its JSON is cut short, so the failure comes from the parser and not
  // from waiting for more bytes. Only the start of the message is compared, as the parser words
  // the rest.
  auto bad_event = fold({"data: {\"type\":\n"});
  ASSERT_FALSE(bad_event.result);
  EXPECT_EQ(bad_event.result.error().kind, ProviderError::Kind::ParseError);
  EXPECT_TRUE(bad_event.result.error().message.starts_with("Invalid upstream SSE event: "))
      << bad_event.result.error().message;

  // An unfinished fragment is no fault while the call is open, since more may follow; block_stop
  // is what makes it one.
  auto bad_arguments = fold({tool_start("a", "t") + tool_delta("{\"k\":") + block_stop()});
  ASSERT_FALSE(bad_arguments.result);
  EXPECT_TRUE(bad_arguments.result.error().message.starts_with("Invalid upstream tool-call arguments: "))
      << bad_arguments.result.error().message;

  // The byte 0xff cannot occur in UTF-8. The line splitter turns it down before JSON is tried,
  // hence the fixed message instead of "Invalid upstream SSE event".
  auto bad_utf8 = fold({"data: \xff\n"});
  EXPECT_EQ(bad_utf8.result, std::unexpected(ProviderError::parse("Upstream SSE contains invalid UTF-8")));
}

TEST(AnthropicStream, RelayedStreamMustBeCompleteToBeTrusted) {
  const auto ended_early = ProviderError::api(502, "The response ended early. Its result is being checked.");
  // A direct stream succeeds with this same input. Relayed, the missing message_stop makes it a
  // 502, although text and stop reason have both arrived.
  EXPECT_EQ(fold({text_delta("x") + stop_reason("end_turn")}, true).result, std::unexpected(ended_early));
  // The upstream's own word, "Overloaded", is not passed on here, while a direct stream puts it in
  // the error.
  EXPECT_EQ(fold({event("error", {{"error", {{"message", "Overloaded"}}}})}, true).result,
            std::unexpected(ProviderError::api(502, "The response failed. Its result is being checked.")));
  EXPECT_EQ(fold({text_delta("x") + stop_reason("end_turn") + message_stop()}, true).result,
            (ProviderResult{ModelResponse{"x", {}, std::nullopt, StopReason::end_turn()}}));
}

TEST(AnthropicStream, NothingReachesTheSinkOnceCancelled) {
  std::atomic<bool> cancel{false};
  std::vector<std::string> pieces;
  TokenSink sink = [&](std::string piece) {
    pieces.push_back(std::move(piece));
    // Set from inside the sink, so the flag changes between two events of one chunk. The stream
    // must look at it again before "second", not just at the start of feed().
    cancel.store(true);
  };
  anthropic::MessagesStream stream(false, &sink, &cancel);
  auto fed = stream.feed(text_delta("first") + text_delta("second"));
  EXPECT_FALSE(fed);
  // Cancelling lasts: a later chunk is refused as well and adds no piece.
  EXPECT_FALSE(stream.feed(text_delta("third")));
  EXPECT_EQ(pieces, std::vector<std::string>{"first"});
}

// ------------------------------------------------------------ whole calls

class AnthropicCall : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = vorlith_providers::testing::captured_log();
    ASSERT_NE(log_, nullptr) << "another log back end is installed in this process";
    // Drops the lines of earlier tests, which share this log and would upset the line counts
    // checked below.
    log_->take();
    config_.provider = "anthropic";
    config_.api_key = "sk-test-key";
    config_.model = "model-a";
  }

  ProviderResult send(const LoopbackServer& server, const CallContext& ctx = {}, const TokenSink* sink = nullptr) {
    // The origin is known only once the server runs, so it is filled in for each call, over any
    // base URL the test has set.
    config_.base_url = server.origin();
    ProviderRequest request{config_, "be brief", messages_, std::nullopt, std::nullopt, 256, sink};
    return anthropic::send_messages(ctx, request);
  }

  static void answer_hello(Exchange& exchange) {
    exchange.start_stream();
    exchange.send_chunk(text_delta("Hello"));
    exchange.send_chunk(stop_reason("end_turn") + message_stop());
    exchange.end_stream();
  }

  // As a member it is in place before SetUp and lasts through each call of the test, including
  // those made without send().
  vorlith_testkit::http::ProxyEnvironmentCleared proxies_;
  CapturedLog* log_ = nullptr;
  AgentApiConfig config_;
  std::vector<json> messages_{json{{"role", "user"}, {"content", "hi"}}};
};

// What the stream from answer_hello folds to: its one text delta and the end_turn reason, with no
// tool calls.
const ProviderResult kHello = ModelResponse{"Hello", {}, std::nullopt, StopReason::end_turn()};

TEST_F(AnthropicCall, SendsTheHeadersAndBodyAndLogsTheExchange) {
  LoopbackServer server(answer_hello);
  // The id is set so that the missing header below proves it is held back, not merely that there
  // was none to send.
  config_.conversation_id = "conv-1";
  EXPECT_EQ(send(server), kHello);

  auto requests = server.requests();
  // Has to stop the test here on a miss, since front() on an empty list is undefined.
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests.front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/messages");
  EXPECT_EQ(seen.header("x-api-key"), "sk-test-key");
  EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // Only the cloud is told which conversation a request belongs to.
  EXPECT_EQ(seen.header("x-vorlith-conversation-id"), std::nullopt);
  EXPECT_EQ(seen.body,
            R"({"max_tokens":256,"messages":[{"content":"hi","role":"user"}],"model":"model-a","stream":true,)"
            R"("system":"be brief","tools":null})");

  auto lines = take(*log_, Level::Info);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[anthropic] POST " + server.origin() + "/v1/messages, model=model-a, 1 messages, tools=false");
  // The five characters are those of "Hello". The time taken differs from run to run, so only the
  // text around it is compared.
  EXPECT_TRUE(lines[1].starts_with("[anthropic] Response: 5 chars text, 0 tool calls, stop=EndTurn, ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("ms")) << lines[1];
}

TEST_F(AnthropicCall, CloudNamesCarryTheConversationId) {
  for (std::string provider : {"vorlith-cloud", "opencode-go"}) {
    LoopbackServer server(answer_hello);
    // send() calls anthropic::send_messages directly. Going through vorlith_cloud::send_request
    // would fail, as normalize_config accepts neither a loopback base URL nor the model "model-a".
    config_.provider = provider;
    config_.conversation_id = "conv-7";
    EXPECT_EQ(send(server), kHello) << provider;
    // The second call shows that without an id the header is left out, not sent empty.
    config_.conversation_id.reset();
    EXPECT_EQ(send(server), kHello) << provider;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("x-vorlith-conversation-id"), "conv-7") << provider;
    EXPECT_EQ(requests[1].header("x-vorlith-conversation-id"), std::nullopt) << provider;
  }
}

TEST_F(AnthropicCall, RetriesServiceUnavailableTwiceThenMapsIt) {
  LoopbackServer server([](Exchange& exchange) {
    exchange.respond(503, "application/json", R"({"error":{"type":"overloaded","message":"try later"}})");
  });
  auto started = std::chrono::steady_clock::now();
  // Once the attempts are used up, the last answer is mapped as any other failed status: the
  // message inside its JSON becomes the error's message.
  EXPECT_EQ(send(server), std::unexpected(ProviderError::server(503, "try later")));
  // The two waits, 400 ms then 800 ms, lie between the three attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
  EXPECT_EQ(server.request_count(), 3u);
  // Two warnings for three attempts, because a line is written only when another attempt follows.
  EXPECT_EQ(
      take(*log_, Level::Warn),
      (std::vector<std::string>{"[anthropic] transient HTTP 503 Service Unavailable on attempt 1/3, retrying...",
                                "[anthropic] transient HTTP 503 Service Unavailable on attempt 2/3, retrying..."}));
}

TEST_F(AnthropicCall, OtherFailedStatusesAreNotRetried) {
  // Being a server error does not earn a retry: 500 and 529 map to the same kind as 503 in the
  // test before, yet each is sent once.
  const std::vector<std::pair<int, ProviderError>> cases{
      {500, ProviderError::server(500, "broken")},
      {529, ProviderError::server(529, "broken")},
      {401, ProviderError::auth("broken")},
      {400, ProviderError::api(400, "broken")},
  };
  for (const auto& [status, error] : cases) {
    LoopbackServer server([status](Exchange& exchange) {
      exchange.respond(status, "application/json", R"({"error":{"message":"broken"}})");
    });
    EXPECT_EQ(send(server), std::unexpected(error)) << status;
    EXPECT_EQ(server.request_count(), 1u) << status;
  }
  auto errors = take(*log_, Level::Error);
  ASSERT_EQ(errors.size(), 4u);
  // The log line keeps the whole body, while the returned error holds only the message taken from
  // it.
  EXPECT_EQ(errors[0], R"([anthropic] HTTP 500 Internal Server Error: {"error":{"message":"broken"}})");
}

// A port on which nothing listens: bound once by the system, then closed.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from this initialiser, which asks the system to choose a free one at bind;
  // getsockname then reads back which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // Socket addresses hold the port in network byte order, so it is converted before it goes into a
  // URL.
  return ntohs(address.sin_port);
}

TEST_F(AnthropicCall, RefusedConnectionIsTriedThreeTimes) {
  // There is no server to take an origin from, so the request is built here and not by send().
  config_.base_url = "http://127.0.0.1:" + std::to_string(closed_port());
  ProviderRequest request{config_, "", messages_, std::nullopt, std::nullopt, 16, nullptr};
  auto result = anthropic::send_messages({}, request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProviderError::Kind::NetworkError);
  // Only the prefix is fixed; what follows it describes the failed connection and is left open.
  EXPECT_TRUE(result.error().display().starts_with("[NETWORK_ERROR] HTTP error: ")) << result.error().display();
  auto warns = take(*log_, Level::Warn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(warns[0].starts_with("[anthropic] transient send error on attempt 1/3: ")) << warns[0];
  EXPECT_TRUE(warns[1].starts_with("[anthropic] transient send error on attempt 2/3: ")) << warns[1];
  for (const auto& warn : warns) EXPECT_TRUE(warn.ends_with(", retrying...")) << warn;
}

TEST_F(AnthropicCall, KeyThatIsNoHeaderValueIsRefusedBeforeSending) {
  LoopbackServer server(answer_hello);
  // The length is given for the last key because a plain C string would end at the zero byte,
  // leaving the valid key "sk-a".
  for (std::string key : {std::string("sk-a\rb"), std::string("sk-a\nb"), std::string("sk-a\0b", 6)}) {
    config_.api_key = key;
    auto result = send(server);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().display().starts_with("[NETWORK_ERROR] HTTP error: ")) << result.error().display();
  }
  // The server would have answered a request with success, so no request and no warning together
  // show that the key was refused beforehand and the refusal not retried.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(take(*log_, Level::Warn), std::vector<std::string>{});
}

TEST_F(AnthropicCall, RedirectsAreFollowedOnlyOffTheCloudAndNeverRetried) {
  // Each answer points back to the same path, so following them would never end without a limit.
  LoopbackServer server([](Exchange& exchange) {
    exchange.respond(307, "text/plain", "moved", {{"Location", "/v1/messages"}});
  });
  auto followed = send(server);
  ASSERT_FALSE(followed);
  EXPECT_TRUE(followed.error().display().starts_with("[NETWORK_ERROR] HTTP error: ")) << followed.error().display();
  // The first request plus the ten redirects that client_options allows. Were the failure retried
  // like a refused connection, the count would be 33.
  EXPECT_EQ(server.request_count(), 11u);
  EXPECT_EQ(take(*log_, Level::Warn), std::vector<std::string>{});

  // The cloud's credentials follow no redirect: the redirect is the answer.
  LoopbackServer cloud([](Exchange& exchange) {
    exchange.respond(307, "text/plain", "moved", {{"Location", "/v1/messages"}});
  });
  config_.provider = "vorlith-cloud";
  // With a limit of zero the 307 comes back as an ordinary failed status. Its body is no JSON, so
  // the text "moved" itself serves as the message.
  EXPECT_EQ(send(cloud), std::unexpected(ProviderError::api(307, "moved")));
  EXPECT_EQ(cloud.request_count(), 1u);
}

TEST_F(AnthropicCall, ResetBeforeTheHeadIsASendErrorAfterItAReadError) {
  LoopbackServer before([](Exchange& exchange) { exchange.reset(); });
  auto sent = send(before);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().display().starts_with("[NETWORK_ERROR] HTTP error: ")) << sent.error().display();
  // Nothing of an answer had arrived, so the call may be sent again, up to three attempts in all.
  EXPECT_EQ(before.request_count(), 3u);

  LoopbackServer after([](Exchange& exchange) {
    exchange.start_stream();
    exchange.send_chunk(text_delta("partial"));
    exchange.reset();
  });
  auto read = send(after);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().display().starts_with("[NETWORK_ERROR] Stream read error: ")) << read.error().display();
  // Once the stream has begun there is no second attempt, which would give a sink the text it
  // already has once more.
  EXPECT_EQ(after.request_count(), 1u);
}

TEST_F(AnthropicCall, CancelEndsTheWaitBeforeARetry) {
  LoopbackServer server([](Exchange& exchange) { exchange.respond(503, "text/plain", "busy"); });
  std::atomic<bool> cancel{false};
  // Written by the calling thread and read only after join(), which is why it needs no lock.
  std::optional<ProviderResult> result;
  std::thread call([&] { result = send(server, CallContext{&cancel, nullptr}); });
  // The Warn line is written just before the wait begins.
  EXPECT_TRUE(log_->wait_for([](const auto& line) { return line.level == Level::Warn; }, vorlith_testkit::kLongWait));
  cancel = true;
  call.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::unexpected(ProviderError::network("Request cancelled")));
  // The first attempt is the only one: cancelling during the pause also calls off the attempt that
  // was due after it.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(AnthropicCall, CancelWhileWaitingForTheHeadClosesTheConnection) {
  // Declared ahead of the server, as the latch is, so that both outlive the handler that refers to
  // them.
  std::atomic<bool> closed{false};
  std::latch server_done(1);
  LoopbackServer server([&](Exchange& exchange) {
    closed = exchange.wait_for_close(vorlith_testkit::kLongWait);
    // Counted down after `closed` is stored, so whoever passes the latch reads the final value.
    server_done.count_down();
  });
  std::atomic<bool> cancel{false};
  std::optional<ProviderResult> result;
  std::thread call([&] { result = send(server, CallContext{&cancel, nullptr}); });
  // The request must have arrived before the cancel, or the call could end without ever waiting
  // for an answer.
  ASSERT_TRUE(server.wait_for_requests(1, vorlith_testkit::kLongWait));
  auto cancelled_at = std::chrono::steady_clock::now();
  cancel = true;
  call.join();
  // The server holds the connection for kLongWait: a cancel left unacted
  // runs into that, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, vorlith_testkit::kLongWait / 2);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  server_done.wait();
  // Measured again because the call could return in time and still leave its connection open. The
  // handler would then sit out the full wait before releasing the latch.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, vorlith_testkit::kLongWait / 2);
  EXPECT_TRUE(closed);
}

TEST_F(AnthropicCall, CancelMidStreamStopsTheSinkAndClosesTheConnection) {
  // Holds back "two" until the sink has received "one", so the cancel falls between the two pieces
  // and not before the first.
  std::latch go_on(1);
  std::latch server_done(1);
  std::atomic<bool> closed{false};
  LoopbackServer server([&](Exchange& exchange) {
    exchange.start_stream();
    exchange.send_chunk(text_delta("one"));
    go_on.wait();
    // Sent after the flag is set: the bytes may still reach the client, but the text must not
    // reach the sink.
    exchange.send_chunk(text_delta("two") + stop_reason("end_turn"));
    closed = exchange.wait_for_close(vorlith_testkit::kLongWait);
    server_done.count_down();
  });
  std::atomic<bool> cancel{false};
  std::vector<std::string> pieces;
  TokenSink sink = [&](std::string piece) {
    pieces.push_back(piece);
    cancel = true;  // seen by the call from its next step on
    go_on.count_down();
  };
  // Taken before the call starts, so the limit below covers the whole exchange and not just the
  // time after the cancel.
  auto cancelled_at = std::chrono::steady_clock::now();
  auto result = send(server, CallContext{&cancel, nullptr}, &sink);
  EXPECT_FALSE(result);
  server_done.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, vorlith_testkit::kLongWait / 2);
  EXPECT_TRUE(closed);
  EXPECT_EQ(pieces, std::vector<std::string>{"one"});
}

}  // namespace
