/*
 * Feeds a client a fixed sequence of model answers and lets a test read back what the client sent.
 * Answers are queued with push before the turn runs. A request makes serve take the front one, run
 * its hook, render it whole with render_stream and send it as one chunk. The style given at
 * construction decides both that rendering and the provider settings from config, so client and
 * server agree. The queue is shared with the request handler under a mutex, and a request that
 * finds it empty gets status 500 instead of waiting.
 */
#pragma once
// A scripted model provider on a loopback server for the turn loop's
// tests and benchmark: each request gets the next scripted answer, streamed
// in the wire style the configuration selects, and every request body is
// recorded by the server.
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vorlith_providers/dispatch.hpp"
#include "vorlith_providers/types.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace vorlith_agent::testing {

struct ScriptedCall {
  std::string id;
  std::string name;
  // A default-constructed json value is null and would go out as the argument text null; the empty
  // object goes out as {}.
  nlohmann::json input = nlohmann::json::object();
};

struct ScriptedAnswer {
  std::string text;
  std::vector<ScriptedCall> calls;
  // "end_turn", "tool_use" or "max_tokens"; tool_use when calls are given
  // and nothing else is said.
  std::optional<std::string> stop;
  std::string reasoning;  // ChatCompletions only
  // Runs in the server before the answer is sent (a test's latch point).
  std::function<void(vorlith_testkit::http::Exchange&)> before;
};

// The type is written twice, on the event line and inside the data, so data is taken by value. It
// must be an object or null, because setting a key on another kind throws. An empty object with
// type message_stop becomes {"type":"message_stop"}.
inline std::string sse(std::string_view type, nlohmann::json data) {
  data["type"] = type;
  return "event: " + std::string(type) + "\ndata: " + vorlith_core::json::dump_compact(data) + "\n\n";
}
// No event line here: a Responses value carries its own type, and a ChatCompletions chunk has
// none. The blank line ends the event.
inline std::string data_line(const nlohmann::json& value) {
  return "data: " + vorlith_core::json::dump_compact(value) + "\n\n";
}

// The body of one answer in the style's stream format.
inline std::string render_stream(const ScriptedAnswer& a, vorlith_providers::ProviderWireStyle style) {
  using nlohmann::json;
  // An explicit stop wins even when calls are present: one call with "max_tokens" is rendered as a
  // truncated answer that still holds the call.
  const std::string stop = a.stop.value_or(a.calls.empty() ? "end_turn" : "tool_use");
  std::string out;
  switch (style) {
    case vorlith_providers::ProviderWireStyle::Anthropic: {
      if (!a.text.empty()) out += sse("content_block_delta", {{"delta", {{"type", "text_delta"}, {"text", a.text}}}});
      for (const auto& c : a.calls) {
        // The block opens with an empty input; the arguments follow as JSON text in a single
        // input_json_delta, so the reader has to parse them from the string.
        out += sse("content_block_start", {{"content_block",
                                            {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", json::object()}}}});
        out += sse("content_block_delta",
                   {{"delta", {{"type", "input_json_delta"}, {"partial_json", vorlith_core::json::dump_compact(c.input)}}}});
        out += sse("content_block_stop", json::object());
      }
      out += sse("message_delta", {{"delta", {{"stop_reason", stop}}}}) + sse("message_stop", json::object());
      break;
    }
    case vorlith_providers::ProviderWireStyle::Responses: {
      // Text goes out twice in this style, as a delta and inside the final output, while calls
      // appear in the final output alone.
      if (!a.text.empty()) out += data_line({{"type", "response.output_text.delta"}, {"delta", a.text}});
      json output = json::array();
      if (!a.text.empty())
        output.push_back({{"type", "message"}, {"content", json::array({{{"type", "output_text"}, {"text", a.text}}})}});
      for (const auto& c : a.calls)
        output.push_back({{"type", "function_call"},
                          {"call_id", c.id},
                          {"name", c.name},
                          {"arguments", vorlith_core::json::dump_compact(c.input)}});
      // "end_turn" and "tool_use" both end as completed; the function_call items in output are
      // what tells them apart.
      if (stop == "max_tokens")
        out += data_line({{"type", "response.incomplete"},
                          {"response", {{"incomplete_details", {{"reason", "max_output_tokens"}}}, {"output", output}}}});
      else
        out += data_line({{"type", "response.completed"}, {"response", {{"output", output}}}});
      break;
    }
    case vorlith_providers::ProviderWireStyle::ChatCompletions: {
      // The content chunks pass a null finish; the closing chunk alone carries a reason.
      auto choice = [](json delta, json finish) {
        return json{{"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}};
      };
      if (!a.reasoning.empty()) out += data_line(choice({{"reasoning_content", a.reasoning}}, nullptr));
      if (!a.text.empty()) out += data_line(choice({{"content", a.text}}, nullptr));
      for (std::size_t i = 0; i < a.calls.size(); ++i) {
        const auto& c = a.calls[i];
        out += data_line(choice({{"tool_calls", json::array({{{"index", i},
                                                             {"id", c.id},
                                                             {"type", "function"},
                                                             {"function",
                                                              {{"name", c.name},
                                                               {"arguments", vorlith_core::json::dump_compact(c.input)}}}}})}},
                                nullptr));
      }
      // A stop other than these two, "end_turn" included, is sent as "stop".
      const std::string finish = stop == "tool_use" ? "tool_calls" : stop == "max_tokens" ? "length" : "stop";
      out += data_line(choice(json::object(), finish)) + "data: [DONE]\n\n";
      break;
    }
  }
  return out;
}

class ScriptedModel {
 public:
  // The handler captures this, so the object must stay where it was built.
  explicit ScriptedModel(vorlith_providers::ProviderWireStyle style)
      : style_(style), server_([this](vorlith_testkit::http::Exchange& exchange) { serve(exchange); }) {}

  void push(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }

  // A configuration whose provider speaks this server's style.
  vorlith_providers::AgentApiConfig config() const {
    vorlith_providers::AgentApiConfig c;
    switch (style_) {
      case vorlith_providers::ProviderWireStyle::Anthropic: c.provider = "anthropic"; break;
      case vorlith_providers::ProviderWireStyle::Responses: c.provider = "openai"; break;
      case vorlith_providers::ProviderWireStyle::ChatCompletions:
        c.provider = "custom";
        c.api_style = "completions";
        break;
    }
    c.api_key = "k";
    c.model = "m";
    c.base_url = server_.origin();
    return c;
  }

  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  // The request's messages ("input" for Responses).
  nlohmann::json messages(std::size_t request) const {
    // Throws std::out_of_range when that request has not been made, and reparses the recorded
    // bodies on each call.
    auto body = bodies().at(request);
    return style_ == vorlith_providers::ProviderWireStyle::Responses ? body["input"] : body["messages"];
  }
  std::size_t request_count() const { return server_.request_count(); }
  vorlith_testkit::http::LoopbackServer& server() { return server_; }

 private:
  void serve(vorlith_testkit::http::Exchange& exchange) {
    ScriptedAnswer answer;
    {
      // The lock ends before the hook runs, so a hook that blocks at a latch does not hold up push
      // or another request.
      std::lock_guard lock(mutex_);
      if (script_.empty()) {
        exchange.respond(500, "text/plain", "script exhausted");
        return;
      }
      answer = std::move(script_.front());
      script_.pop_front();
    }
    if (answer.before) answer.before(exchange);
    exchange.start_stream();
    exchange.send_chunk(render_stream(answer, style_));
    exchange.end_stream();
  }

  vorlith_providers::ProviderWireStyle style_;
  std::mutex mutex_;
  std::deque<ScriptedAnswer> script_;
  // Declared last, so the members serve uses exist before the server does and outlive it on
  // destruction.
  vorlith_testkit::http::LoopbackServer server_;
};

}  // namespace vorlith_agent::testing
