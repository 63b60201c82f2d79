#include "vorlith_providers/openai_compat.hpp"

#include <fmt/format.h>

#include "event_scan.hpp"
#include "exchange.hpp"
#include "vorlith_providers/text.hpp"
#include "vorlith_providers/sse.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_providers::openai_compat {

namespace {

using nlohmann::json;

constexpr std::string_view kPrefix = "[openai-compat]";
// A non-negative integer index, cut to its low 32 bits; 0 for anything else.
std::uint32_t delta_index(const json& element) {
  const json* index = json_member(element, "index");
  if (index == nullptr) return 0;
  if (index->is_number_unsigned()) return static_cast<std::uint32_t>(index->get<std::uint64_t>());
  if (index->is_number_integer() && index->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(index->get<std::int64_t>());
  }
  return 0;
}

json array_of(std::span<const json> values) {
  json array = json::array();
  for (const auto& value : values) array.push_back(value);
  return array;
}

// The event nearly every server sends: no error, at most one choice, and a
// delta without tool calls.
struct PlainChunk {
  event_scan::StringMember finish_reason;
  event_scan::StringMember content;
  event_scan::StringMember reasoning;
};

bool scan_plain_chunk(std::string_view payload, PlainChunk& out) {
  using namespace event_scan;
  TextReader reader(payload);
  bool choices_seen = false;
  const bool taken = object(reader, [&](std::string_view key) {
    if (key == "error") return false;
    if (key != "choices") return skip(reader);
    if (choices_seen) return false;
    choices_seen = true;
    std::size_t choices = 0;
    return array(reader, [&] {
      if (++choices > 1) return false;
      bool delta_seen = false;
      return object(reader, [&](std::string_view choice_key) {
        if (choice_key == "finish_reason") return out.finish_reason.read(reader);
        if (choice_key != "delta") return skip(reader);
        if (delta_seen) return false;
        delta_seen = true;
        if (reader.peek() != '{') return skip(reader);
        return object(reader, [&](std::string_view delta_key) {
          if (delta_key == "content") return out.content.read(reader);
          if (delta_key == "reasoning_content") return out.reasoning.read(reader);
          if (delta_key == "tool_calls") return false;
          return skip(reader);
        });
      });
    });
  });
  return taken && reader.end().has_value();
}

}  // namespace

std::string chat_completions_url(std::optional<std::string_view> base_url) {
  std::string_view base = base_url.value_or(kDefaultOrigin);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with("/chat/completions")) return std::string(base);
  if (base.ends_with("/v1")) return fmt::format("{}/chat/completions", base);
  return fmt::format("{}/v1/chat/completions", base);
}

std::string build_request_body(const ProviderRequest& request) {
  json messages = json::array();
  messages.push_back(json{{"content", std::string(request.system)}, {"role", "system"}});
  for (const auto& message : request.messages) messages.push_back(message);
  json body = json::object();
  body["model"] = request.config.model;
  body["messages"] = std::move(messages);
  body["max_tokens"] = request.max_tokens;
  body["stream"] = true;
  if (request.tools) body["tools"] = array_of(*request.tools);
  if (request.forced_tool) {
    body["tool_choice"] = json{{"function", {{"name", std::string(*request.forced_tool)}}}, {"type", "function"}};
    body["parallel_tool_calls"] = false;
  }
  return vorlith_core::json::dump_compact(body);
}

std::expected<void, ProviderError> apply_stream_delta(const json& delta, std::string& text, std::string& reasoning,
                                                      ToolCallMap& calls, const TokenSink* sink, AnswerBudget* budget) {
  auto fits = [budget](std::string_view piece) { return budget == nullptr || budget->take(piece); };
  if (!delta.is_object()) return {};
  if (const auto* piece = json_string_member(delta, "reasoning_content")) {
    if (!fits(*piece)) return std::unexpected(answer_too_large());
    reasoning += *piece;
  }
  if (const auto* piece = json_string_member(delta, "content")) {
    if (!fits(*piece)) return std::unexpected(answer_too_large());
    text += *piece;
    if (sink != nullptr && *sink) (*sink)(*piece);
  }
  const json* fragments = json_member(delta, "tool_calls");
  if (fragments == nullptr || !fragments->is_array()) return {};
  for (const auto& fragment : *fragments) {
    PartialToolCall& call = calls[delta_index(fragment)];
    if (!fragment.is_object()) continue;
    if (const auto* id = json_string_member(fragment, "id")) call.id = *id;
    const json* function = json_member(fragment, "function");
    if (function == nullptr || !function->is_object()) continue;
    if (const auto* name = json_string_member(*function, "name")) call.name = *name;
    if (const auto* arguments = json_string_member(*function, "arguments")) {
      if (!fits(*arguments)) return std::unexpected(answer_too_large());
      call.arguments += *arguments;
    }
  }
  return {};
}

std::expected<StopReason, ProviderError> map_finish_reason(const std::optional<std::string>& reason,
                                                           bool has_tool_calls) {
  if (!reason) {
    return std::unexpected(ProviderError::parse("Upstream SSE stream ended without an explicit finish reason"));
  }
  if (*reason == "stop") return has_tool_calls ? StopReason::tool_use() : StopReason::end_turn();
  if (*reason == "tool_calls" || *reason == "function_call") return StopReason::tool_use();
  if (*reason == "length" || *reason == "max_tokens") return StopReason::max_tokens();
  return std::unexpected(
      ProviderError::parse(fmt::format("Upstream SSE stream returned an unsupported finish reason: {}", *reason)));
}

std::expected<ToolCall, ProviderError> finish_tool_call(const PartialToolCall& call) {
  if (call.id.empty() || call.name.empty()) {
    return std::unexpected(ProviderError::parse("Upstream returned a tool call without an id or function name"));
  }
  if (vorlith_core::utf8::trim_white_space(call.arguments).empty()) {
    return ToolCall{call.id, call.name, json::object()};
  }
  auto input = parse_json_text(call.arguments);
  if (!input) {
    return std::unexpected(
        ProviderError::parse(fmt::format("Upstream returned invalid tool-call arguments: {}", input.error())));
  }
  return ToolCall{call.id, call.name, std::move(*input)};
}

std::expected<std::vector<ToolCall>, ProviderError> collect_tool_calls(const ToolCallMap& calls) {
  std::vector<ToolCall> out;
  out.reserve(calls.size());
  for (const auto& [index, call] : calls) {
    auto finished = finish_tool_call(call);
    if (!finished) return std::unexpected(std::move(finished.error()));
    out.push_back(std::move(*finished));
  }
  return out;
}

ChatCompletionsStream::ChatCompletionsStream(const TokenSink* sink, const std::atomic<bool>* cancel,
                                             Clock::time_point start)
    : sink_(sink), cancel_(cancel), start_(start) {
  if (sink_ != nullptr && *sink_ && cancel_ != nullptr) {
    guarded_sink_ = [this](std::string piece) {
      if (cancelled()) return;
      (*sink_)(std::move(piece));
    };
  }
}

bool ChatCompletionsStream::cancelled() {
  if (!cancel_seen_ && cancel_ != nullptr) cancel_seen_ = cancel_->load(std::memory_order_acquire);
  return cancel_seen_;
}

std::expected<void, ProviderError> ChatCompletionsStream::feed(std::string_view chunk) {
  if (cancel_seen_) return std::unexpected(ProviderError::network(std::string(kCancelledRead)));
  if (done_) return {};
  auto lines = lines_.split(chunk);
  if (!lines) return std::unexpected(std::move(lines.error()));
  for (std::string_view line : *lines) {
    if (auto handled = handle_line(line); !handled) return handled;
    if (cancel_seen_) return std::unexpected(ProviderError::network(std::string(kCancelledRead)));
    if (done_) break;
  }
  return {};
}

std::expected<void, ProviderError> ChatCompletionsStream::handle_line(std::string_view line) {
  auto payload = lenient_data_payload(line);
  if (!payload) return {};
  if (*payload == "[DONE]") {
    done_ = true;
    return {};
  }
  const TokenSink* sink = guarded_sink_ ? &guarded_sink_ : sink_;
  if (scan_common_shape_) {
    PlainChunk plain;
    if (scan_plain_chunk(*payload, plain)) {
      if (plain.finish_reason.is_string()) finish_reason_.emplace(plain.finish_reason.value());
      if (plain.reasoning.is_string()) {
        if (!budget_.take(plain.reasoning.value())) return std::unexpected(answer_too_large());
        reasoning_ += plain.reasoning.value();
      }
      if (plain.content.is_string()) {
        if (!budget_.take(plain.content.value())) return std::unexpected(answer_too_large());
        text_ += plain.content.value();
        if (sink != nullptr && *sink) (*sink)(std::string(plain.content.value()));
      }
      return {};
    }
  }
  auto event = parse_json_text(*payload);
  if (!event || !event->is_object()) return {};
  if (const json* error = json_member(*event, "error")) {
    const std::string* message = json_string_member(*error, "message");
    return std::unexpected(ProviderError::server(502, message ? *message : "Upstream stream interrupted"));
  }
  const json* choices = json_member(*event, "choices");
  if (choices == nullptr || !choices->is_array()) return {};
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    if (const auto* reason = json_string_member(choice, "finish_reason")) finish_reason_ = *reason;
    if (const json* delta = json_member(choice, "delta")) {
      if (auto folded = apply_stream_delta(*delta, text_, reasoning_, calls_, sink, &budget_); !folded) return folded;
    }
    if (cancel_seen_) return {};
  }
  return {};
}

ProviderResult ChatCompletionsStream::finish() {
  auto stop = map_finish_reason(finish_reason_, !calls_.empty());
  if (!stop) return std::unexpected(std::move(stop.error()));
  std::vector<ToolCall> calls;
  if (stop->kind == StopReason::Kind::ToolUse) {
    auto collected = collect_tool_calls(calls_);
    if (!collected) return std::unexpected(std::move(collected.error()));
    calls = std::move(*collected);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
  vorlith_core::log::info(kLogTarget, "{} Response: {} chars text, {} tool calls, {}ms", kPrefix, text_.size(),
                          calls.size(), elapsed.count());
  ModelResponse response;
  response.text = std::move(text_);
  response.tool_calls = std::move(calls);
  if (!reasoning_.empty()) response.reasoning_content = std::move(reasoning_);
  response.stop_reason = std::move(*stop);
  return response;
}

ProviderResult send_chat_completions(const CallContext& ctx, const ProviderRequest& request) {
  vorlith_http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(120);
  auto client = vorlith_http::Client::build(options);
  if (!client) return std::unexpected(ProviderError::network(fmt::format("Client build error: {}", client.error())));

  const std::string url = chat_completions_url(request.config.base_url);
  vorlith_core::log::info(kLogTarget, "{} POST {}, model={}, {} messages, tools={}", kPrefix, url, request.config.model,
                          request.messages.size(), request.tools.has_value());
  const auto start = ChatCompletionsStream::Clock::now();
  const std::string body = build_request_body(request);

  auto response = post_json_with_bearer(*client, url, request.config.api_key, body, ctx.cancel, kLogTarget, kPrefix);
  if (!response) return std::unexpected(std::move(response.error()));

  ChatCompletionsStream stream(request.sink, ctx.cancel, start);
  if (auto fed = feed_body(*response, stream); !fed) return std::unexpected(std::move(fed.error()));
  return stream.finish();
}

}  // namespace vorlith_providers::openai_compat
