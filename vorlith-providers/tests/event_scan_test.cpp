// vorlith-tests: one thread
// The three stream folds read the events of their common shape member by
// member and every other event through the full parse. Both readings must
// fold every event alike: each table below holds events of the common
// shape (escapes, Unicode, extra and missing members, values of other
// kinds) and near misses that must go the full way (repeated members, other
// event types, more than one choice, tool calls, errors, text that is not
// JSON). Every event is folded alone by a stream that scans and by one that
// parses everything, and the outcomes, the streams' states and what the
// token sinks received are compared; then the accepted events are folded
// one after another in small chunks, and the answers compared. A few
// expected answers are spelled out, so that two equally wrong readings do
// not pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorlith_providers/anthropic.hpp"
#include "vorlith_providers/openai.hpp"
#include "vorlith_providers/openai_compat.hpp"
#include "vorlith_core/json.hpp"

namespace vorlith_providers {
namespace {

// What one fold did: how feeding (and then finishing) ended, the stream's
// state as text, and the pieces its sink received.
struct Fold {
  // Holds "ok" when every chunk was accepted, otherwise "error " and the message of the first feed
  // that failed.
  std::string fed;
  // Taken after a failed feed as well, so whatever a refused event had already changed in the
  // stream is part of the comparison.
  std::string state;
  // Kept as separate strings and not joined: a reading that hands the sink "a" and "b" differs
  // from one that hands it "ab", although the text is the same.
  std::vector<std::string> pieces;
  // Stays empty when feeding failed, because fold then does not call finish.
  std::string finished;
  // Compares the four members in turn, so a member added later joins the comparison by itself. It
  // should then be printed below too, or a mismatch in it would show two equal-looking outputs.
  bool operator==(const Fold&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints both folds with it when EXPECT_EQ
// fails, so it has to stay in the namespace of Fold. The brackets show where one piece ends, which
// makes empty pieces visible.
std::ostream& operator<<(std::ostream& os, const Fold& f) {
  os << "fed: " << f.fed << "\nstate: " << f.state << "\npieces:";
  for (const auto& p : f.pieces) os << " [" << p << "]";
  return os << "\nfinished: " << f.finished;
}

// Writes each call as {id|name|input} in the order given, so calls in another order count as a
// difference. The input is a JSON value and is dumped to text; no calls give an empty string.
std::string calls_text(const std::vector<ToolCall>& calls) {
  std::string out;
  for (const auto& c : calls) out += "{" + c.id + "|" + c.name + "|" + vorlith_core::json::dump_compact(c.input) + "}";
  return out;
}

// Turns success and failure into one comparable string. Two failures are equal when their display
// texts are equal, and "(none)" keeps missing reasoning apart from reasoning that is present but
// empty.
std::string result_text(const ProviderResult& r) {
  if (!r) return "error " + r.error().display();
  return "text=" + r->text + " calls=" + calls_text(r->tool_calls) +
         " reasoning=" + r->reasoning_content.value_or("(none)") + " stop=" + std::string(r->stop_reason.variant_name());
}

// The space after the text is needed: expect_same_folds searches for "text=", the expected answer
// and a space. Arguments are written as the raw string collected so far, so an unfinished piece
// such as {"a" can be compared without being valid JSON.
std::string compat_state(const openai_compat::ChatCompletionsStream& s) {
  std::string out = "text=" + s.text() + " reasoning=" + s.reasoning() +
                    " finish=" + s.finish_reason().value_or("(none)") + " calls=";
  for (const auto& [index, call] : s.tool_calls())
    out += std::to_string(index) + ":{" + call.id + "|" + call.name + "|" + call.arguments + "}";
  // Being done is part of the state, so two streams with equal text still differ if one of them
  // has seen its end and the other has not.
  return out + (s.done() ? " done" : "");
}

// The terminal state is printed as its enum number, which is enough for comparing two streams of
// the same build. Pending calls are listed apart from final ones, so a call that moved across in
// one reading and not in the other shows up.
std::string responses_state(const openai::ResponsesStream& s) {
  std::string out = "text=" + s.text() + " terminal=" + std::to_string(static_cast<int>(s.terminal())) + " pending=";
  for (const auto& [index, call] : s.pending())
    out += std::to_string(index) + ":{" + call.call_id + "|" + call.name + "|" + call.arguments + "}";
  out += " final=" + calls_text(s.final_calls()) + " tally=";
  // The counts by type are included so that a reading which gets the text right but counts an
  // event differently, or not at all, still fails the comparison.
  for (const auto& [type, count] : s.tally()) out += type + "=" + std::to_string(count) + ";";
  return out;
}

// The part in braces shows the stream's open id, name and argument text next to the collected
// calls, so a difference shows before a block is finished. As in the other state functions, a
// space must follow the text.
std::string messages_state(const anthropic::MessagesStream& s) {
  return "text=" + s.text() + " calls=" + calls_text(s.tool_calls()) + " open={" + s.open_id() + "|" + s.open_name() +
         "|" + s.arguments() + "} stop=" + s.stop_text() + (s.message_stopped() ? " stopped" : "");
}

// Feeds `body` in chunks of `chunk` bytes to a stream made by `make`, which
// scans the common shape unless `in_full`.
template <class Make, class State>
Fold fold(Make make, State state_of, bool in_full, std::string_view body, std::size_t chunk) {
  Fold out;
  // Declared before the stream, which is given its address, so the sink and the Fold it writes to
  // are destroyed after the stream.
  TokenSink sink = [&](std::string piece) { out.pieces.push_back(std::move(piece)); };
  auto stream = make(&sink);
  // Switched before the first feed, so that the whole body is read in one way.
  if (in_full) stream->parse_every_event_in_full();
  out.fed = "ok";
  // With chunk 7 a body of 20 bytes is fed as 7, 7 and 6 bytes, since substr shortens the last
  // piece. The chunk must not be zero, or the loop would not advance; an empty body would feed
  // nothing.
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    // The first error ends feeding, so the state below is the one that error left behind and later
    // chunks cannot alter it.
    if (auto fed = stream->feed(body.substr(at, chunk)); !fed) {
      out.fed = "error " + fed.error().display();
      break;
    }
  }
  // Read before finish, so it shows what feeding alone produced, whatever finish does to the
  // stream.
  out.state = state_of(*stream);
  if (out.fed == "ok") out.finished = result_text(stream->finish());
  return out;
}

struct Event {
  // The payload alone; expect_same_folds adds the "data: " prefix and the blank line. It need not
  // be valid JSON.
  std::string json;
  std::string text;  // the answer text it adds, where spelled out ("" = not checked)
};

// Compares the two readings in two rounds: each event on a fresh stream, then the accepted events
// as one body. The second round catches differences that need state from earlier events, such as
// argument pieces joining a call that an earlier event opened. The closing event is appended there
// so that finish has an ended answer to report.
template <class Make, class State>
void expect_same_folds(Make make, State state_of, const std::vector<Event>& events, const std::string& closing) {
  std::string accepted;
  for (const auto& e : events) {
    // Names the event in any failure below; without it a mismatch would not tell which row of the
    // table caused it.
    SCOPED_TRACE(e.json);
    // The blank line ends a server-sent event. Without it the stream would still be waiting for
    // more lines of the same event.
    const std::string body = "data: " + e.json + "\n\n";
    const Fold scanned = fold(make, state_of, false, body, body.size());
    const Fold parsed = fold(make, state_of, true, body, body.size());
    EXPECT_EQ(scanned, parsed);
    // The trailing space stops a longer answer from passing: expecting "a" looks for "text=a ",
    // which "text=ab " does not contain. Checking the scanned fold is enough, since it has just
    // been compared with the parsed one.
    if (!e.text.empty()) {
      EXPECT_NE(scanned.state.find("text=" + e.text + " "), std::string::npos) << scanned;
    }
    // Events that fail are left out because the first error stops a feed, and everything after it
    // in the joined body would go untested.
    if (parsed.fed == "ok") accepted += body;
  }
  SCOPED_TRACE("all accepted events in one body");
  accepted += "data: " + closing + "\n\n";
  // Seven bytes end just after "data: " and the opening brace of the first event, and later cuts
  // fall at shifting places, so keys, escapes and multi-byte characters can be split between
  // feeds. The second size gives the whole body at once.
  for (std::size_t chunk : {std::size_t{7}, accepted.size()}) {
    const Fold scanned = fold(make, state_of, false, accepted, chunk);
    const Fold parsed = fold(make, state_of, true, accepted, chunk);
    EXPECT_EQ(scanned, parsed) << "chunks of " << chunk;
    // Two folds that failed alike would also be equal, so success is required separately;
    // otherwise the rest of the body could go unread without notice.
    EXPECT_EQ(scanned.fed, "ok");
  }
}

// Nesting past the reader's limit, around a member that does not matter.
std::string deep(std::string_view key, std::string_view rest) {
  // The key gets 130 nested arrays as its value, and the rest is pasted in as further members
  // without outer braces. With the key x and the rest "a":1 the result is {"x":[[...]],"a":1}. A
  // scan that skipped the nested value without regard to depth would accept what the full parse
  // refuses.
  return "{\"" + std::string(key) + "\":" + std::string(130, '[') + std::string(130, ']') + "," + std::string(rest) +
         "}";
}

TEST(EventScan, ChatCompletionsChunksFoldAlikeBothWays) {
  // Accepted rows are later fed in this order, so a row's place matters too. Where a member is
  // repeated the later value counts: content "a" then "b" must give "b". Two choices in one event
  // are both folded, so "a" and "b" there give "ab".
  const std::vector<Event> events{
      {R"({"choices":[{"index":0,"delta":{"content":"Hello"}}]})", "Hello"},
      {R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","system_fingerprint":null,)"
       R"("choices":[{"index":0,"delta":{"role":"assistant","content":"hi","refusal":null},"logprobs":null,)"
       R"("finish_reason":null}],"usage":{"a":[1,-2.5e3,{"b":true}]}})",
       "hi"},
      {R"({"choices":[{"delta":{"content":"line\nnext \"q\" \\ \/ \u00e9\ud83d\ude00\ttab"}}]})",
       "line\nnext \"q\" \\ / \u00e9\U0001F600\ttab"},
      {"{\"choices\":[{\"delta\":{\"content\":\"h\u00e9llo \U0001F600 \u65e5\u672c\"}}]}",
       "h\u00e9llo \U0001F600 \u65e5\u672c"},
      {R"({"choices":[{"delta":{"reasoning_content":"think \"hard\"\n about it","content":"answer \"with\" escapes\n"}}]})",
       "answer \"with\" escapes\n"},
      {R"({"ch\u006fices":[{"delta":{"c\u006fntent":"escaped keys"}}]})", "escaped keys"},
      {R"( { "choices" : [ { "delta" : { "content" : "spaced" } } ] } )", "spaced"},
      {R"({"choices":[{"delta":{"content":""}}]})", ""},
      {R"({"choices":[{"delta":{"content":null}}]})", ""},
      {R"({"choices":[{"delta":{"content":5,"reasoning_content":["x"]}}]})", ""},
      {R"({"choices":[{"delta":"text"}]})", ""},
      {R"({"choices":[{"delta":null,"finish_reason":"length"}]})", ""},
      {R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", ""},
      {R"({"choices":[{"finish_reason":7,"delta":{"content":"a"}}]})", "a"},
      {R"({"choices":[{"finish_reason":null,"delta":{"content":"a"}}]})", "a"},
      {R"({"choices":[]})", ""},
      {R"({"id":"x"})", ""},
      {R"({})", ""},
      // Near misses.
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"},"finish_reason":"length"}]})", "ab"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c","function":{"name":"f","arguments":"{\"a\""}}]}}]})",
       ""},
      {R"({"choices":[{"delta":{"tool_calls":"none","content":"t"}}]})", "t"},
      {R"({"error":{"message":"boom"}})", ""},
      {R"({"error":null})", ""},
      {R"({"choices":[{"delta":{"content":"a"}}],"error":{"message":7}})", ""},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})", "b"},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", "b"},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"}}]})", "b"},
      {R"({"choices":[{"delta":{"content":"a"},"delta":null}]})", ""},
      {R"({"choices":[{"finish_reason":"stop","finish_reason":null,"delta":{"content":"a"}}]})", "a"},
      {R"({"choices":[1,{"delta":{"content":"a"}}]})", "a"},
      {R"({"choices":"x"})", ""},
      {R"([{"choices":[{"delta":{"content":"a"}}]}])", ""},
      {R"("text")", ""},
      {R"(42)", ""},
      {R"({"choices":[{"delta":{"content":"a"}}]})" " trailing", ""},
      {R"({"choices":[{"delta":{"content":"a"}}])", ""},
      {R"({"choices":[{"delta":{"content":"a",}}]})", ""},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", ""},
      {R"({"choices":[{"delta":{"content":"\q"}}]})", ""},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", ""},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xC3\"}}]}", ""},
      {deep("x", R"("choices":[{"delta":{"content":"a"}}])"), ""},
  };
  // Builds a new stream for each fold, so nothing carries over from one event or one reading to
  // the next.
  auto make = [](const TokenSink* sink) { return std::make_unique<openai_compat::ChatCompletionsStream>(sink); };
  // The closing event has an empty delta, so it ends the answer without adding text to it.
  expect_same_folds(make, compat_state, events, R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
}

TEST(EventScan, ResponsesTextDeltasFoldAlikeBothWays) {
  // A repeated type is decided by its last value: created followed by output_text.delta adds "x",
  // while the reverse order is compared without a spelled-out answer. A scan that acted on the
  // first type it met would get both wrong. Rows with a second literal after the raw string put
  // extra bytes behind complete JSON.
  const std::vector<Event> events{
      {R"({"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":0,"delta":"Hi"})", "Hi"},
      {R"({"delta":"first","type":"response.output_text.delta"})", "first"},
      {R"({"type":"response.output_text.delta","delta":"a \"b\"\n\u00e9\ud83d\ude00 long enough to leave the small buffer"})",
       "a \"b\"\n\u00e9\U0001F600 long enough to leave the small buffer"},
      {"{\"type\":\"response.output_text.delta\",\"delta\":\"\u65e5\u672c \U0001F600\"}", "\u65e5\u672c \U0001F600"},
      {R"({"type":"response.output_text.d\u0065lta","delta":"escaped type"})", "escaped type"},
      {R"({"type":"response.output_text.delta","delta":""})", ""},
      {R"({"type":"response.output_text.delta","delta":5})", ""},
      {R"({"type":"response.output_text.delta"})", ""},
      {R"({"type":"response.output_text.delta","delta":"x","extra":{"deep":[1,2,{"n":null}]}})", "x"},
      // Near misses.
      {R"({"type":"response.output_text.delta","type":"response.created","delta":"x"})", ""},
      {R"({"type":"response.created","type":"response.output_text.delta","delta":"x"})", "x"},
      {R"({"type":"response.output_text.delta","delta":"x","delta":"y"})", "y"},
      {R"({"type":"response.output_text.delta","delta":"x","delta":null})", ""},
      {R"({"type":5,"delta":"x"})", ""},
      {R"({"type":"","delta":"x"})", ""},
      {R"({"delta":"x"})", ""},
      {R"({"type":"response.created","response":{}})", ""},
      {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c","name":"f"}})",
       ""},
      {R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{}"})", ""},
      {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"other"}}})", ""},
      {R"({"type":"error","message":"bad"})", ""},
      {R"({"type":"response.failed","response":{"error":{"message":null}}})", ""},
      {R"(["response.output_text.delta"])", ""},
      {R"({})", ""},
      {R"({"type":"response.output_text.delta","delta":"x"})" "x", ""},
      {R"({"type":"response.output_text.delta","delta":"x)", ""},
      {R"({"type":"response.output_text.delta","delta":"\u12"})", ""},
      {"{\"type\":\"response.output_text.delta\",\"delta\":\"\xED\xA0\x80\"}", ""},
      {deep("x", R"("type":"response.output_text.delta","delta":"a")"), ""},
  };
  // The URL merely fills a constructor argument; the bytes these streams read come from the table.
  auto make = [](const TokenSink* sink) { return std::make_unique<openai::ResponsesStream>("http://127.0.0.1/v1", sink); };
  expect_same_folds(make, responses_state, events, R"({"type":"response.completed","response":{"output":[]}})");
}

TEST(EventScan, MessagesBlockDeltasFoldAlikeBothWays) {
  // Order matters most here. The tool_use start comes before its argument pieces and the stop
  // after them, so in the joined body the pieces {"a": and "é"} can meet in one open block and
  // form {"a":"é"}. Folded alone, the same pieces reach a stream in which no block was started.
  const std::vector<Event> events{
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})", "Hi"},
      {R"({"delta":{"text":"reversed","type":"text_delta"},"index":0,"type":"content_block_delta"})", "reversed"},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"\"q\"\n\u00e9\ud83d\ude00 and more than fifteen"}})",
       "\"q\"\n\u00e9\U0001F600 and more than fifteen"},
      {"{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\u65e5\u672c\"}}",
       "\u65e5\u672c"},
      {R"({"type":"content_block_delta","delta":{"type":"text_d\u0065lta","t\u0065xt":"escaped"}})", "escaped"},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})", ""},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":null}})", ""},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta"}})", ""},
      {R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hmm"}})", ""},
      {R"({"type":"content_block_delta","delta":{"type":7,"text":"x"}})", ""},
      {R"({"type":"content_block_delta","delta":{"text":"x"}})", ""},
      {R"({"type":"content_block_delta","delta":"text"})", ""},
      {R"({"type":"content_block_delta"})", ""},
      {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"f","input":{}}})",
       ""},
      {R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})", ""},
      {R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":5}})", ""},
      {R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta"}})", ""},
      {R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"\u00e9\"}"}})",
       ""},
      {R"({"type":"content_block_stop","index":1})", ""},
      // Near misses.
      {R"({"type":"content_block_delta","type":"ping","delta":{"type":"text_delta","text":"x"}})", ""},
      {R"({"type":"ping","type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})", "x"},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"},"delta":{"type":"text_delta","text":"b"}})",
       "b"},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a","text":"b"}})", "b"},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a","text":null}})", ""},
      {R"({"type":"content_block_delta","delta":{"type":"input_json_delta","type":"text_delta","text":"b"}})", "b"},
      {R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"a","partial_json":"b"}})",
       ""},
      {R"({"type":5,"delta":{"type":"text_delta","text":"x"}})", ""},
      {R"({"delta":{"type":"text_delta","text":"x"}})", ""},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", ""},
      {R"({"type":"message_stop"})", ""},
      {R"({"type":"error","error":{"message":"overloaded"}})", ""},
      {R"([1])", ""},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}} {})", ""},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"})", ""},
      {"{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\x80\"}}", ""},
      {deep("index", R"("type":"content_block_delta","delta":{"type":"text_delta","text":"a"})"), ""},
  };
  // The whole table runs once for each value of the flag, since the stream is told at construction
  // whether it is relayed and both settings must fold alike.
  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "direct");
    auto make = [relayed](const TokenSink* sink) {
      return std::make_unique<anthropic::MessagesStream>(relayed, sink, vorlith_http::CancelFlags{});
    };
    // This closing text holds two events: the raw string contains the blank line that ends the
    // first and the "data: " that begins the second. The helper adds the prefix of the first and
    // the blank line of the last.
    expect_same_folds(make, messages_state, events,
                      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}}

data: {"type":"message_stop"})");
  }
}

}  // namespace
}  // namespace vorlith_providers
