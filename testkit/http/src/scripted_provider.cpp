/*
 * Plays a model provider on top of LoopbackServer: a request takes the next queued ScriptedAnswer,
 * which is rendered as server-sent events in the chosen wire style and sent as one chunk. An
 * answer set with answer_aside serves matching requests without using up the queue. Answers must
 * be pushed before the requests meant to get them, since an empty queue produces a 500. The mutex
 * guards the queue and the aside answer, which the test and the connection threads share. Tests
 * point a client at the server with config and read back what it sent with bodies and messages.
 */
#include "vorlith_testkit/scripted_provider.hpp"

namespace vorlith_testkit::http {
namespace {

using nlohmann::json;

// The type appears both in the event line and inside the data: "message_stop" with an empty object
// gives "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n". dump() without indentation
// stays on one line, and the blank line ends the event.
std::string sse(std::string_view type, json data) {
  data["type"] = type;
  return "event: " + std::string(type) + "\ndata: " + data.dump() + "\n\n";
}

std::string data_line(const json& value) { return "data: " + value.dump() + "\n\n"; }

std::string joined(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += t;
  return out;
}

// `finish` is null while the answer continues; the closing event of the stream carries the reason.
json choice(json delta, json finish) {
  return json{{"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}};
}

}  // namespace

std::string render_text_delta(std::string_view text, WireStyle style) {
  switch (style) {
    case WireStyle::Anthropic:
      return sse("content_block_delta", {{"delta", {{"type", "text_delta"}, {"text", text}}}});
    case WireStyle::Responses:
      return data_line({{"type", "response.output_text.delta"}, {"delta", text}});
    case WireStyle::ChatCompletions:
      return data_line(choice({{"content", text}}, nullptr));
  }
  return {};
}

std::string render_stream(const ScriptedAnswer& a, WireStyle style) {
  // An explicit stop wins; otherwise the presence of calls decides. The branches below translate
  // this value where their style uses other words.
  const std::string stop = a.stop.value_or(a.calls.empty() ? "end_turn" : "tool_use");
  const std::string text = joined(a.tokens);
  std::string out;
  switch (style) {
    case WireStyle::Anthropic: {
      for (const auto& t : a.tokens) out += render_text_delta(t, style);
      for (const auto& c : a.calls) {
        // The block opens with an empty input, and the real arguments follow as JSON text in a
        // single delta.
        out += sse("content_block_start",
                   {{"content_block", {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", json::object()}}}});
        out += sse("content_block_delta", {{"delta", {{"type", "input_json_delta"}, {"partial_json", c.input.dump()}}}});
        out += sse("content_block_stop", json::object());
      }
      out += sse("message_delta", {{"delta", {{"stop_reason", stop}}}}) + sse("message_stop", json::object());
      break;
    }
    case WireStyle::Responses: {
      for (const auto& t : a.tokens) out += render_text_delta(t, style);
      // The closing event repeats the complete output. In this style the calls appear only there,
      // and an answer without text gets no message item.
      json output = json::array();
      if (!text.empty())
        output.push_back({{"type", "message"}, {"content", json::array({{{"type", "output_text"}, {"text", text}}})}});
      for (const auto& c : a.calls)
        output.push_back(
            {{"type", "function_call"}, {"call_id", c.id}, {"name", c.name}, {"arguments", c.input.dump()}});
      // Only "max_tokens" changes the closing event; other stop values end as completed.
      if (stop == "max_tokens")
        out += data_line({{"type", "response.incomplete"},
                          {"response", {{"incomplete_details", {{"reason", "max_output_tokens"}}}, {"output", output}}}});
      else
        out += data_line({{"type", "response.completed"}, {"response", {{"output", output}}}});
      break;
    }
    case WireStyle::ChatCompletions: {
      // Reasoning is rendered in this style alone; the other two ignore the field.
      if (!a.reasoning.empty()) out += data_line(choice({{"reasoning_content", a.reasoning}}, nullptr));
      for (const auto& t : a.tokens) out += render_text_delta(t, style);
      for (std::size_t i = 0; i < a.calls.size(); ++i) {
        const auto& c = a.calls[i];
        out += data_line(choice(
            {{"tool_calls",
              json::array({{{"index", i},
                            {"id", c.id},
                            {"type", "function"},
                            {"function", {{"name", c.name}, {"arguments", c.input.dump()}}}}})}},
            nullptr));
      }
      // So "tool_use" becomes "tool_calls" and "max_tokens" becomes "length", while anything else,
      // such as "end_turn", becomes "stop".
      const std::string finish = stop == "tool_use" ? "tool_calls" : stop == "max_tokens" ? "length" : "stop";
      out += data_line(choice(json::object(), finish)) + "data: [DONE]\n\n";
      break;
    }
  }
  return out;
}

// The handler captures `this`, so the provider must stay at the same address for as long as the
// server runs.
ScriptedProvider::ScriptedProvider(WireStyle style)
    : style_(style), server_([this](Exchange& exchange) { serve(exchange); }) {}

ScriptedProvider::ScriptedProvider(WireStyle style, TlsIdentity identity)
    : style_(style), server_([this](Exchange& exchange) { serve(exchange); }, "127.0.0.1", std::move(identity)) {}

void ScriptedProvider::push(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

// There is one aside answer, and a later call replaces it. `matches` runs on a connection thread
// with mutex_ held, so it should not call push or answer_aside.
void ScriptedProvider::answer_aside(std::function<bool(const ReceivedRequest&)> matches, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  aside_matches_ = std::move(matches);
  aside_ = std::move(answer);
}

nlohmann::json ScriptedProvider::config(std::string api_key) const {
  json c = {{"api_key", std::move(api_key)}, {"model", "m"}, {"base_url", server_.origin()}};
  switch (style_) {
    case WireStyle::Anthropic: c["provider"] = "anthropic"; break;
    case WireStyle::Responses: c["provider"] = "openai"; break;
    case WireStyle::ChatCompletions:
      c["provider"] = "custom";
      c["api_style"] = "completions";
      break;
  }
  return c;
}

std::vector<nlohmann::json> ScriptedProvider::bodies() const {
  std::vector<nlohmann::json> out;
  // With exceptions turned off, a body that is not JSON becomes a discarded value, so positions
  // still line up with the server's requests.
  for (const auto& r : server_.requests()) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
  return out;
}

// Throws std::out_of_range when that request has not arrived. A JSON object without the expected
// key gives null.
nlohmann::json ScriptedProvider::messages(std::size_t request) const {
  auto body = bodies().at(request);
  return style_ == WireStyle::Responses ? body["input"] : body["messages"];
}

void ScriptedProvider::serve(Exchange& exchange) {
  ScriptedAnswer answer;
  {
    std::lock_guard lock(mutex_);
    if (aside_matches_ && aside_matches_(exchange.request())) {
      // Copied so that it can serve again, whereas a queued answer is moved out and used once.
      answer = aside_;
    } else if (script_.empty()) {
      exchange.respond(500, "text/plain", "script exhausted");
      return;
    } else {
      answer = std::move(script_.front());
      script_.pop_front();
    }
  }
  // Called after the mutex is released, so it may block or push further answers without stalling
  // other connections. Returning false ends the exchange with nothing more sent here.
  if (answer.before && !answer.before(exchange)) return;
  if (answer.status != 200) {
    exchange.respond(answer.status, "application/json", answer.error_body);
    return;
  }
  exchange.start_stream();
  exchange.send_chunk(render_stream(answer, style_));
  exchange.end_stream();
}

}  // namespace vorlith_testkit::http
