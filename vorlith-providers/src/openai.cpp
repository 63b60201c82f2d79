#include "vorlith_providers/openai.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "event_scan.hpp"
#include "exchange.hpp"
#include "vorlith_providers/text.hpp"
#include "vorlith_providers/sse.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_providers::openai {

namespace {

using nlohmann::json;

constexpr std::string_view kPrefix = "[openai]";
// Object members only: the paths this wire style uses never index arrays.
const json* at_path(const json& value, std::initializer_list<std::string_view> keys) {
  const json* at = &value;
  for (auto key : keys) {
    at = json_member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string string_or_empty(const json& object, std::string_view key) {
  const json* value = json_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
  const json* value = json_member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::expected<json, ProviderError> parse_arguments(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed) {
    return std::unexpected(
        ProviderError::parse(fmt::format("Invalid upstream tool-call arguments: {}", parsed.error())));
  }
  return std::move(*parsed);
}

json array_of(std::span<const json> values) {
  json array = json::array();
  for (const auto& value : values) array.push_back(value);
  return array;
}

constexpr std::string_view kTextDelta = "response.output_text.delta";
// The tally's key for it, made once rather than for every event.
const std::string& text_delta_key() {
  static const std::string key(kTextDelta);
  return key;
}

// Most of a stream: a piece of answer text.
struct PlainTextDelta {
  event_scan::StringMember type;
  event_scan::StringMember delta;
};

bool scan_plain_text_delta(std::string_view payload, PlainTextDelta& out) {
  using namespace event_scan;
  TextReader reader(payload);
  const bool taken = object(reader, [&](std::string_view key) {
    if (key == "type") return out.type.read(reader);
    if (key == "delta") return out.delta.read(reader);
    return skip(reader);
  });
  return taken && reader.end().has_value() && out.type.equals(kTextDelta);
}

}  // namespace

std::string responses_url(std::optional<std::string_view> base_url) {
  std::string_view base = base_url.value_or(kDefaultOrigin);
  if ((base.size() >= 3 && base.ends_with("/v1")) || (base.size() > 3 && base.ends_with("/v1/"))) {
    return fmt::format("{}/responses", base);
  }
  return fmt::format("{}/v1/responses", base);
}

std::string build_request_body(const ProviderRequest& request) {
  json body = json::object();
  body["model"] = request.config.model;
  body["input"] = array_of(request.messages);
  body["instructions"] = std::string(request.system);
  body["max_output_tokens"] = request.max_tokens;
  body["stream"] = true;
  body["tools"] = request.tools ? array_of(*request.tools) : json(nullptr);
  if (request.forced_tool) {
    body["tool_choice"] = json{{"name", std::string(*request.forced_tool)}, {"type", "function"}};
    body["parallel_tool_calls"] = false;
  }
  return vorlith_core::json::dump_compact(body);
}

ResponsesStream::ResponsesStream(std::string url, const TokenSink* sink, const std::atomic<bool>* cancel,
                                 Clock::time_point start)
    : url_(std::move(url)), sink_(sink), cancel_(cancel), start_(start) {}

bool ResponsesStream::cancelled() {
  if (!cancel_seen_ && cancel_ != nullptr) cancel_seen_ = cancel_->load(std::memory_order_acquire);
  return cancel_seen_;
}

void ResponsesStream::capture_raw(std::string_view chunk) {
  if (raw_.size() >= kRawCaptureBytes) return;
  const std::size_t wanted = kRawCaptureBytes - raw_.size();
  // A character takes at most four bytes, so the wanted characters all lie
  // within this prefix however the rest of the chunk decodes.
  const std::string decoded = vorlith_core::utf8::decode_lossy(chunk.substr(0, std::min(chunk.size(), 4 * wanted)));
  raw_ += first_chars(decoded, wanted);
}

std::expected<void, ProviderError> ResponsesStream::feed(std::string_view chunk) {
  if (cancel_seen_) return std::unexpected(ProviderError::network(std::string(kCancelledRead)));
  capture_raw(chunk);
  auto lines = lines_.split(chunk);
  if (!lines) return std::unexpected(std::move(lines.error()));
  for (std::string_view line : *lines) {
    auto payload = strict_data_payload(line);
    if (!payload) continue;
    if (*payload == "[DONE]") break;
    if (scan_common_shape_) {
      PlainTextDelta plain;
      if (scan_plain_text_delta(*payload, plain)) {
        ++tally_[text_delta_key()];
        if (!plain.delta.is_string()) continue;
        if (auto appended = append_text(plain.delta.value()); !appended) return appended;
        continue;
      }
    }
    auto event = parse_json_text(*payload);
    if (!event) {
      return std::unexpected(ProviderError::parse(fmt::format("Invalid upstream SSE event: {}", event.error())));
    }
    if (auto handled = handle_event(*event); !handled) return handled;
  }
  return {};
}

std::expected<void, ProviderError> ResponsesStream::handle_event(const json& event) {
  const std::string type = string_or_empty(event, "type");
  ++tally_[type];

  if (type == kTextDelta) {
    const json* delta = json_member(event, "delta");
    if (delta == nullptr || !delta->is_string()) return {};
    return append_text(delta->get_ref<const std::string&>());
  } else if (type == "response.output_item.added") {
    const json* item = json_member(event, "item");
    if (item == nullptr || string_or_empty(*item, "type") != "function_call") return {};
    const std::uint64_t key = unsigned_member(event, "output_index").value_or(final_calls_.size());
    std::string arguments = string_or_empty(*item, "arguments");
    if (!budget_.take(arguments)) return std::unexpected(answer_too_large());
    pending_[key] = {string_or_empty(*item, "call_id"), string_or_empty(*item, "name"), std::move(arguments)};
  } else if (type == "response.function_call_arguments.delta" || type == "response.function_call_arguments.done") {
    const bool done = type == "response.function_call_arguments.done";
    auto key = unsigned_member(event, "output_index");
    const json* text = json_member(event, done ? "arguments" : "delta");
    if (!key || text == nullptr || !text->is_string()) return {};
    auto entry = pending_.find(*key);
    if (entry == pending_.end()) return {};
    const std::string& piece = text->get_ref<const std::string&>();
    if (done) {
      if (!budget_.replace(entry->second.arguments, piece)) return std::unexpected(answer_too_large());
      entry->second.arguments = piece;
    } else {
      if (!budget_.take(piece)) return std::unexpected(answer_too_large());
      entry->second.arguments += piece;
    }
  } else if (type == "response.completed") {
    terminal_ = Terminal::EndTurn;
    return take_final_output(event);
  } else if (type == "response.incomplete") {
    const json* reason = at_path(event, {"response", "incomplete_details", "reason"});
    if (reason == nullptr || !reason->is_string() || reason->get_ref<const std::string&>() != "max_output_tokens") {
      return std::unexpected(ProviderError::parse("Upstream response was incomplete"));
    }
    terminal_ = Terminal::MaxTokens;
  } else if (type == "response.failed" || type == "error") {
    const json* message = at_path(event, {"response", "error", "message"});
    if (message == nullptr) message = at_path(event, {"error", "message"});
    if (message == nullptr) message = json_member(event, "message");
    const std::string text =
        message != nullptr && message->is_string() ? message->get<std::string>() : std::string("unknown error");
    return std::unexpected(ProviderError::parse(fmt::format("Upstream stream failed: {}", text)));
  }
  return {};
}

std::expected<void, ProviderError> ResponsesStream::append_text(std::string_view piece) {
  if (!budget_.take(piece)) return std::unexpected(answer_too_large());
  text_ += piece;
  if (sink_ != nullptr && *sink_) {
    if (cancelled()) return std::unexpected(ProviderError::network(std::string(kCancelledRead)));
    (*sink_)(std::string(piece));
  }
  return {};
}

std::expected<void, ProviderError> ResponsesStream::take_final_output(const json& event) {
  const json* output = at_path(event, {"response", "output"});
  if (output == nullptr || !output->is_array()) return {};
  for (const auto& item : *output) {
    if (!item.is_object()) continue;
    const std::string item_type = string_or_empty(item, "type");
    if (item_type == "function_call") {
      const json* arguments = json_member(item, "arguments");
      if (arguments != nullptr && arguments->is_string() && !budget_.take(arguments->get_ref<const std::string&>()))
        return std::unexpected(answer_too_large());
      auto input = parse_arguments(arguments != nullptr && arguments->is_string()
                                       ? std::string_view(arguments->get_ref<const std::string&>())
                                       : std::string_view("{}"));
      if (!input) return std::unexpected(std::move(input.error()));
      final_calls_.push_back(
          ToolCall{string_or_empty(item, "call_id"), string_or_empty(item, "name"), std::move(*input)});
    } else if (item_type == "message") {
      const json* content = json_member(item, "content");
      if (content == nullptr || !content->is_array()) continue;
      for (const auto& part : *content) {
        if (string_or_empty(part, "type") != "output_text") continue;
        const json* text = json_member(part, "text");
        if (text != nullptr && text->is_string() && text->get_ref<const std::string&>().size() > text_.size()) {
          if (!budget_.replace(text_, text->get_ref<const std::string&>())) return std::unexpected(answer_too_large());
          text_ = text->get<std::string>();
        }
      }
    }
  }
  return {};
}

ProviderResult ResponsesStream::finish() {
  if (terminal_ == Terminal::None) {
    return std::unexpected(ProviderError::parse("Upstream SSE stream ended without a terminal response event"));
  }
  if (terminal_ == Terminal::MaxTokens) {
    pending_.clear();
    final_calls_.clear();
  }
  std::set<std::string> final_ids;
  for (const auto& call : final_calls_) final_ids.insert(call.id);
  for (const auto& [index, call] : pending_) {
    if (call.call_id.empty()) return std::unexpected(ProviderError::parse("Upstream tool call has no id"));
    if (final_ids.contains(call.call_id)) continue;
    auto input = parse_arguments(call.arguments.empty() ? std::string_view("{}") : std::string_view(call.arguments));
    if (!input) return std::unexpected(std::move(input.error()));
    final_calls_.push_back(ToolCall{call.call_id, call.name, std::move(*input)});
  }
  for (const auto& call : final_calls_) {
    if (call.id.empty() || call.name.empty()) {
      return std::unexpected(ProviderError::parse("Upstream tool call has no id or name"));
    }
  }

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
  vorlith_core::log::info(kLogTarget, "{} Response: {} chars text, {} function calls, {}ms", kPrefix, text_.size(),
                          final_calls_.size(), elapsed.count());
  StopReason stop = !final_calls_.empty()              ? StopReason::tool_use()
                    : terminal_ == Terminal::MaxTokens ? StopReason::max_tokens()
                                                       : StopReason::end_turn();
  if (text_.empty() && final_calls_.empty()) {
    std::string shown;
    shown.reserve(raw_.size());
    for (char c : raw_) {
      if (c == '\n') {
        shown += "\\n";
      } else {
        shown += c;
      }
    }
    vorlith_core::log::warn(kLogTarget,
                            "{} Empty response from {}. Event types seen: [{}]. First {} bytes of raw SSE: {}", kPrefix,
                            url_, fmt::join(format_event_counts(tally_), ", "), raw_.size(), shown);
  }
  ModelResponse response;
  response.text = std::move(text_);
  response.tool_calls = std::move(final_calls_);
  response.stop_reason = std::move(stop);
  return response;
}

ProviderResult send_responses(const CallContext& ctx, const ProviderRequest& request) {
  vorlith_http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(120);
  auto client = vorlith_http::Client::build(options);
  if (!client) return std::unexpected(ProviderError::network(fmt::format("Client build error: {}", client.error())));

  std::string url = responses_url(request.config.base_url);
  vorlith_core::log::info(kLogTarget, "{} POST {}, model={}, {} messages, tools={}", kPrefix, url, request.config.model,
                          request.messages.size(), request.tools.has_value());
  const auto start = ResponsesStream::Clock::now();
  const std::string body = build_request_body(request);

  auto response = post_json_with_bearer(*client, url, request.config.api_key, body, ctx.cancel, kLogTarget, kPrefix);
  if (!response) return std::unexpected(std::move(response.error()));

  ResponsesStream stream(std::move(url), request.sink, ctx.cancel, start);
  if (auto fed = feed_body(*response, stream); !fed) return std::unexpected(std::move(fed.error()));
  return stream.finish();
}

}  // namespace vorlith_providers::openai
