#pragma once
// A model provider on a loopback server that answers each request with the
// next scripted answer, streamed in one of the three wire styles. Tests,
// the demo and the benchmarks drive the agent through it; every request is
// recorded by the server.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_testkit/http_server.hpp"

namespace vorlith_testkit::http {

enum class WireStyle { Anthropic, Responses, ChatCompletions };

struct ScriptedCall {
  std::string id;
  std::string name;
  nlohmann::json input = nlohmann::json::object();
};

struct ScriptedAnswer {
  // Streamed as one piece each: a reply in several tokens lists them.
  std::vector<std::string> tokens;
  std::vector<ScriptedCall> calls;
  // "end_turn", "tool_use" or "max_tokens"; tool_use when calls are given
  // and nothing else is said.
  std::optional<std::string> stop;
  std::string reasoning;  // ChatCompletions only
  // An answer with a status other than 200 sends this body instead.
  int status = 200;
  std::string error_body;
  // Runs in the server before the answer is sent (a test's latch point); a
  // hook that returns false sends nothing.
  std::function<bool(Exchange&)> before;

  static ScriptedAnswer calling(std::vector<ScriptedCall> calls) {
    ScriptedAnswer a;
    a.calls = std::move(calls);
    return a;
  }
  static ScriptedAnswer saying(std::vector<std::string> tokens) {
    ScriptedAnswer a;
    a.tokens = std::move(tokens);
    return a;
  }
};

// The body of one answer in the style's stream format.
std::string render_stream(const ScriptedAnswer& answer, WireStyle style);
// One piece of answer text as the style streams it: what render_stream
// writes for each token, for answers a test streams itself.
std::string render_text_delta(std::string_view text, WireStyle style);

class ScriptedProvider {
 public:
  explicit ScriptedProvider(WireStyle style);
  // Serves HTTPS with `identity`, for providers that only send to a named
  // https origin (a test build's connect-to mapping brings them here).
  ScriptedProvider(WireStyle style, TlsIdentity identity);

  void push(ScriptedAnswer answer);
  // Requests that `matches` (such as the small-model calls a turn makes
  // after its answer) get `answer` every time and leave the script alone.
  void answer_aside(std::function<bool(const ReceivedRequest&)> matches, ScriptedAnswer answer);

  // The "config" member of a chat command whose provider speaks this
  // server's style: provider, api_style, api_key, model and base_url.
  nlohmann::json config(std::string api_key = "test-key") const;

  std::vector<nlohmann::json> bodies() const;
  // A request's messages ("input" for the Responses style).
  nlohmann::json messages(std::size_t request) const;
  std::size_t request_count() const { return server_.request_count(); }
  LoopbackServer& server() { return server_; }
  WireStyle style() const { return style_; }

 private:
  void serve(Exchange& exchange);

  WireStyle style_;
  std::mutex mutex_;
  std::deque<ScriptedAnswer> script_;
  std::function<bool(const ReceivedRequest&)> aside_matches_;
  ScriptedAnswer aside_;
  LoopbackServer server_;
};

}  // namespace vorlith_testkit::http
