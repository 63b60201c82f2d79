/*
 * Serializes a Messages request, sends it directly or through the regional relay, and folds the
 * streamed answer into one ModelResponse. send_messages dumps the body once and gives those same
 * bytes to the relay decision and to stream_messages. A direct request may be retried until a
 * response is accepted, while a relayed one is posted once. Both routes then meet in read_stream,
 * which feeds body chunks to a MessagesStream and calls its finish() when the body ends. A relayed
 * call closes with a check of the run's state, after the stream is done.
 */
#include "vorlith_providers/anthropic.hpp"

#include <fmt/format.h>

#include <thread>

#include "event_scan.hpp"
#include "exchange.hpp"
#include "vorlith_providers/text.hpp"
#include "vorlith_providers/regional/settlement.hpp"
#include "vorlith_providers/sse.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"

namespace vorlith_providers::anthropic {
namespace {

using nlohmann::json;

// Cancellation has two forms: a network error on the direct route and an API error with status 409
// on the relayed one. Code that can run on either route has to pick the matching one.
ProviderError cancelled_error() { return ProviderError::network("Request cancelled"); }
ProviderError relayed_cancelled() { return ProviderError::api(409, std::string(kRelayedCancelled)); }

// The member `key` of `object` when it is a string, else empty.
std::string string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  // Absent, non-string and empty members all come back as the same empty string, which is why the
  // tool-call code below tests id and name with empty().
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer refers into `object`, so it is valid only while that value lives and is not changed.
const json* object_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// Sleeps `total` in short slices; false as soon as the flag is seen.
bool wait_unless_cancelled(std::chrono::milliseconds total, const std::atomic<bool>* cancel) {
  constexpr std::chrono::milliseconds kSlice{10};
  auto deadline = std::chrono::steady_clock::now() + total;
  while (true) {
    // The flag is tested before the deadline, so a raised flag wins even when the time is already
    // up. A null flag means the wait cannot be cancelled.
    if (cancel && cancel->load(std::memory_order_acquire)) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    // The last slice is cut to what remains: a 25 ms wait sleeps for about 10, 10 and 5 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, deadline - now));
  }
}

// Headers of the direct route. The relayed request gets its own from build_messages_request, so
// the conversation header is added a second time in send_relayed; a change to it belongs in both
// places.
std::vector<vorlith_http::Header> request_headers(const AgentApiConfig& config) {
  std::vector<vorlith_http::Header> headers{{"x-api-key", config.api_key},
                                            {"anthropic-version", std::string(kApiVersion)},
                                            {"content-type", "application/json"}};
  if (is_cloud_provider(config.provider) && config.conversation_id) {
    headers.push_back({"x-vorlith-conversation-id", *config.conversation_id});
  }
  return headers;
}

json array_of(std::span<const json> values) {
  // Starting from an explicit array keeps an empty span as [] in the request; a default json value
  // would stay null.
  json array = json::array();
  for (const auto& value : values) array.push_back(value);
  return array;
}

// Most of a stream: a piece of a text or tool-input block.
struct PlainBlockDelta {
  event_scan::StringMember type;
  // Set at the first "delta" key so that a second one can be noticed.
  bool delta_seen = false;
  bool delta_is_object = false;
  event_scan::StringMember delta_type;
  event_scan::StringMember text;
  event_scan::StringMember partial_json;
};

// Picks out the few strings of a block delta without building a JSON tree. True means the whole
// payload was read as one object of type "content_block_delta". On false `out` may be partly
// filled and must be ignored; feed() then parses the payload in full.
bool scan_plain_block_delta(std::string_view payload, PlainBlockDelta& out) {
  using namespace event_scan;
  TextReader reader(payload);
  const bool taken = object(reader, [&](std::string_view key) {
    if (key == "type") return out.type.read(reader);
    if (key != "delta") return skip(reader);
    // A repeated "delta" gives up the quick scan, leaving the full parser to decide what the
    // duplicate means.
    if (out.delta_seen) return false;
    out.delta_seen = true;
    // A delta that is not an object does not fail the scan. feed() then skips the event, as
    // handle_event does for the same input.
    if (reader.peek() != '{') return skip(reader);
    out.delta_is_object = true;
    return object(reader, [&](std::string_view delta_key) {
      if (delta_key == "type") return out.delta_type.read(reader);
      if (delta_key == "text") return out.text.read(reader);
      if (delta_key == "partial_json") return out.partial_json.read(reader);
      return skip(reader);
    });
  });
  // The type is compared after the scan because "type" may come after "delta" in the object.
  return taken && reader.end().has_value() && out.type.equals("content_block_delta");
}

}  // namespace

// Being a cloud provider changes several things at once: the conversation header, redirects, the
// "thinking" member and whether the relay is asked. A name added here takes on all of them.
bool is_cloud_provider(std::string_view provider) { return provider == "vorlith-cloud" || provider == "opencode-go"; }

std::string messages_url(const std::optional<std::string>& base_url) {
  std::string url = base_url ? *base_url : std::string(kDefaultOrigin);
  // The base is used as written: a trailing slash is kept, not folded.
  if (url.ends_with("/v1") || (url.size() > 3 && url.ends_with("/v1/"))) {
    // With a base of host/v1 this gives host/v1/messages, and with host/v1/ it gives
    // host/v1//messages.
    url += "/messages";
  } else {
    url += "/v1/messages";
  }
  return url;
}

vorlith_http::ClientOptions client_options(const AgentApiConfig& config, const CallContext& ctx) {
  vorlith_http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  // The longer limit follows from the scope, not from the route: the client is built before the
  // route is known, so a request that goes direct within a relayed turn also gets 300 seconds.
  options.total_timeout = ctx.regional_scope ? std::chrono::seconds(300) : std::chrono::seconds(120);
  options.tcp_keepalive = std::chrono::seconds(15);
  options.max_idle_connection = std::chrono::seconds(30);
  // With no redirects followed, the x-api-key header of a cloud request is not carried on to
  // another host.
  options.max_redirects = is_cloud_provider(config.provider) ? 0 : 10;
  return options;
}

json build_request_body(const AgentApiConfig& config, std::string_view system, std::span<const json> messages,
                        std::optional<std::span<const json>> tools, std::uint32_t max_tokens,
                        std::optional<std::string_view> forced_tool) {
  json body = json::object();
  body["model"] = config.model;
  body["max_tokens"] = max_tokens;
  body["system"] = std::string(system);
  body["messages"] = array_of(messages);
  // Absent tools are written as null and an empty list as [], keeping the difference that
  // ProviderRequest makes between them.
  body["tools"] = tools ? array_of(*tools) : json(nullptr);
  body["stream"] = true;
  if (forced_tool) body["tool_choice"] = json{{"name", std::string(*forced_tool)}, {"type", "tool"}};
  // A forced tool disables thinking for any provider. Otherwise it takes a cloud provider with a
  // tool list present, even an empty one.
  if (forced_tool || (tools && is_cloud_provider(config.provider))) body["thinking"] = json{{"type", "disabled"}};
  return body;
}

StopReason parse_stop_reason(std::string_view text) {
  if (text == "end_turn") return StopReason::end_turn();
  if (text == "tool_use") return StopReason::tool_use();
  if (text == "max_tokens") return StopReason::max_tokens();
  // Any other reason, for example "stop_sequence", is kept as Unknown, which finish() turns into
  // an error.
  return StopReason::other(std::string(text));
}

bool MessagesStream::cancelled() const { return cancel_.raised(); }

ProviderError MessagesStream::cancelled_error() const {
  // The namespace qualifier is needed: inside the class the plain name means this member, which
  // would call itself.
  return relayed_ ? relayed_cancelled() : anthropic::cancelled_error();
}

std::expected<void, ProviderError> MessagesStream::feed(std::string_view chunk) {
  // Checked before splitting, so a chunk that arrives after the flag was raised adds nothing to
  // the answer.
  if (cancelled()) return std::unexpected(cancelled_error());
  auto lines = lines_.split(chunk);
  // An oversized or malformed line fails here before any line of the chunk has been folded.
  if (!lines) return std::unexpected(lines.error());
  for (std::string_view line : *lines) {
    auto payload = strict_data_payload(line);
    // Passes over blank lines, "event:" lines and the like. The event's kind is read from the JSON
    // "type" instead.
    if (!payload) continue;
    // The terminator ends this chunk only; the body is still read on.
    if (*payload == "[DONE]") break;
    // A shortcut for the most frequent events. Its effect must stay equal to the
    // content_block_delta branch of handle_event, since the same event may take either way.
    if (scan_common_shape_) {
      PlainBlockDelta plain;
      if (scan_plain_block_delta(*payload, plain)) {
        if (!plain.delta_is_object) continue;
        if (plain.delta_type.equals("input_json_delta")) {
          // A missing or non-string "partial_json" adds nothing, just as the empty string does in
          // handle_event.
          if (plain.partial_json.is_string()) {
            if (auto appended = append_arguments(plain.partial_json.value()); !appended) return appended;
          }
        } else if (plain.delta_type.equals("text_delta") && plain.text.is_string()) {
          if (auto appended = append_text(plain.text.value()); !appended) return appended;
        }
        // Delta types not handled above, such as "thinking_delta", end here too, ignored without a
        // full parse.
        continue;
      }
    }
    auto event = parse_json_text(*payload);
    if (!event)
      return std::unexpected(ProviderError::parse(fmt::format("Invalid upstream SSE event: {}", event.error())));
    if (auto handled = handle_event(*event); !handled) return handled;
  }
  return {};
}

std::expected<void, ProviderError> MessagesStream::handle_event(const json& event) {
  // Valid JSON that is not an object, or has no string "type", is ignored, while text that is not
  // JSON has already ended the stream in feed().
  if (!event.is_object()) return {};
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return {};
  const auto& type = type_it->get_ref<const std::string&>();

  if (type == "content_block_start") {
    const json* block = object_member(event, "content_block");
    if (!block || string_member(*block, "type") != "tool_use") return {};
    open_id_ = string_member(*block, "id");
    open_name_ = string_member(*block, "name");
    arguments_.clear();
    // Some servers send the whole input up front and no deltas.
    if (const json* input = object_member(*block, "input"); input && !input->empty()) {
      // An empty input is passed over by the condition above: a leading {} followed by deltas
      // making {"a":1} would give {}{"a":1}, which does not parse when the block stops.
      return append_arguments(vorlith_core::json::dump_compact(*input));
    }
  } else if (type == "content_block_delta") {
    const json* delta = object_member(event, "delta");
    if (!delta) return {};
    auto delta_type = string_member(*delta, "type");
    if (delta_type == "input_json_delta") {
      return append_arguments(string_member(*delta, "partial_json"));
    } else if (delta_type == "text_delta") {
      auto it = delta->find("text");
      if (it == delta->end() || !it->is_string()) return {};
      return append_text(it->get_ref<const std::string&>());
    }
  } else if (type == "content_block_stop") {
    // No open name means the block that stopped was not a tool call, for example a text block.
    if (open_name_.empty()) return {};
    json input = json::object();
    // A call that received no arguments keeps the empty object as its input.
    if (!arguments_.empty()) {
      auto parsed = parse_json_text(arguments_);
      if (!parsed) {
        return std::unexpected(
            ProviderError::parse(fmt::format("Invalid upstream tool-call arguments: {}", parsed.error())));
      }
      input = std::move(*parsed);
    }
    if (open_id_.empty()) return std::unexpected(ProviderError::parse("Upstream tool call has no id"));
    tool_calls_.push_back(ToolCall{std::move(open_id_), std::move(open_name_), std::move(input)});
    // A moved-from string has unspecified content, so these are cleared explicitly. An empty
    // open_name_ is how finish() knows that no call was left open.
    open_id_.clear();
    open_name_.clear();
    arguments_.clear();
  } else if (type == "message_delta") {
    if (const json* delta = object_member(event, "delta")) {
      if (auto it = delta->find("stop_reason"); it != delta->end() && it->is_string()) {
        // A later stop reason replaces an earlier one; a null or missing one leaves it unchanged.
        stop_text_ = it->get<std::string>();
      }
    }
  } else if (type == "message_stop") {
    message_stopped_ = true;
  } else if (type == "error") {
    // On the relayed route the upstream message is withheld and a fixed text returned.
    if (relayed_) return std::unexpected(ProviderError::api(502, "The response failed. Its result is being checked."));
    std::string message = "unknown error";
    if (const json* error = object_member(event, "error")) {
      if (auto it = error->find("message"); it != error->end() && it->is_string()) message = it->get<std::string>();
    }
    return std::unexpected(ProviderError::parse(fmt::format("Upstream stream failed: {}", message)));
  }
  return {};
}

std::expected<void, ProviderError> MessagesStream::append_arguments(std::string_view piece) {
  // Counted before it is appended, so the piece that crosses the limit is not stored. Arguments
  // and text draw on the same budget.
  if (!budget_.take(piece)) return std::unexpected(answer_too_large());
  arguments_ += piece;
  return {};
}

std::expected<void, ProviderError> MessagesStream::append_text(std::string_view piece) {
  if (!budget_.take(piece)) return std::unexpected(answer_too_large());
  text_ += piece;
  if (sink_ && *sink_) {
    // feed() looks at the flag once per chunk, and a chunk can hold many pieces. This second look
    // stops text reaching the sink when the flag rises between them.
    if (cancelled()) return std::unexpected(cancelled_error());
    (*sink_)(std::string(piece));
  }
  return {};
}

ProviderResult MessagesStream::finish() {
  // A relayed answer needs its message_stop event even if a stop reason came. The direct route
  // goes by the stop reason alone.
  if (relayed_ && !message_stopped_) {
    return std::unexpected(ProviderError::api(502, "The response ended early. Its result is being checked."));
  }
  auto stop = parse_stop_reason(stop_text_);
  switch (stop.kind) {
    case StopReason::Kind::Unknown:
      return std::unexpected(ProviderError::parse("Upstream SSE stream ended without a supported finish reason"));
    case StopReason::Kind::MaxTokens:
      // A cut-off answer keeps its text; half-received calls are useless.
      tool_calls_.clear();
      // Calls that were already complete are dropped as well, and one still open is no error here,
      // unlike in the cases below.
      break;
    case StopReason::Kind::EndTurn:
    case StopReason::Kind::ToolUse:
      if (!open_name_.empty()) {
        return std::unexpected(ProviderError::parse("Upstream SSE stream ended during a tool call"));
      }
      break;
  }
  // Moves the collected text and calls out, so finish() is good for one call per stream.
  return ModelResponse{std::move(text_), std::move(tool_calls_), std::nullopt, std::move(stop)};
}

namespace {

// Reads the event stream of a success status into one answer. A chunk read
// ended by a raised flag is that flag's error, not a read failure.
ProviderResult read_stream(vorlith_http::Response& response, MessagesStream& stream, bool relayed,
                           std::chrono::steady_clock::time_point start) {
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) {
      if (relayed && chunk.error().kind == vorlith_http::ErrorKind::Cancelled) {
        return std::unexpected(relayed_cancelled());
      }
      return std::unexpected(ProviderError::network(fmt::format("Stream read error: {}", chunk.error().message)));
    }
    // An empty optional marks the end of the body, as distinct from a read error.
    if (!*chunk) break;
    if (auto fed = stream.feed(**chunk); !fed) return std::unexpected(fed.error());
  }
  auto result = stream.finish();
  if (result) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    vorlith_core::log::info(kLogTarget, "[anthropic] Response: {} chars text, {} tool calls, stop={}, {}ms",
                            result->text.size(), result->tool_calls.size(), result->stop_reason.variant_name(),
                            elapsed.count());
  }
  return result;
}

// One attempt, never repeated: the request may have reached the model
// whatever the failure, and a second copy would be paid for twice.
ProviderResult send_relayed(std::string_view body, const regional::RegionalDispatch& dispatch,
                            const vorlith_http::Client& client, const AgentApiConfig& config, const TokenSink* sink,
                            std::chrono::steady_clock::time_point start, const CallContext& ctx) {
  auto request = regional::build_messages_request(dispatch, body);
  if (is_cloud_provider(config.provider) && config.conversation_id) {
    request.headers.push_back({"x-vorlith-conversation-id", *config.conversation_id});
  }
  // The turn's flag and the call's own both abandon the request.
  const vorlith_http::CancelFlags cancel{dispatch.scope->cancel.get(), ctx.cancel};
  auto sent = client.post(request, cancel);
  if (!sent) {
    if (sent.error().kind == vorlith_http::ErrorKind::Cancelled) return std::unexpected(relayed_cancelled());
    return std::unexpected(ProviderError::network(std::string(kRelayedSendFailed)));
  }
  if (sent->status() < 200 || sent->status() > 299) {
    return std::unexpected(failed_response(*sent, kLogTarget, "[anthropic]"));
  }
  MessagesStream stream(true, sink, cancel);
  return read_stream(*sent, stream, true, start);
}

}  // namespace

ProviderResult stream_messages(std::string_view body, const RelayOutcome& route, const vorlith_http::Client& client,
                               const AgentApiConfig& config, std::string_view url, const TokenSink* sink,
                               std::chrono::steady_clock::time_point start, const CallContext& ctx) {
  if (const auto* dispatch = std::get_if<regional::RegionalDispatch>(&route)) {
    return send_relayed(body, *dispatch, client, config, sink, start, ctx);
  }

  vorlith_http::Request request{std::string(url), request_headers(config), body};
  std::optional<vorlith_http::Response> response;
  for (unsigned attempt = 1;; ++attempt) {
    auto sent = client.post(request, ctx.cancel);
    if (!sent) {
      const auto& error = sent.error();
      if (error.transient() && attempt < kMaxAttempts) {
        vorlith_core::log::warn(kLogTarget, "[anthropic] transient send error on attempt {}/{}: {}, retrying...",
                                attempt, kMaxAttempts, error.message);
        if (!wait_unless_cancelled(attempt * kRetryStep, ctx.cancel)) return std::unexpected(cancelled_error());
        continue;
      }
      return std::unexpected(ProviderError::network(fmt::format("HTTP error: {}", error.message)));
    }
    auto status = sent->status();
    if (status >= 502 && status <= 504 && attempt < kMaxAttempts) {
      vorlith_core::log::warn(kLogTarget, "[anthropic] transient HTTP {} on attempt {}/{}, retrying...",
                              sent->status_text(), attempt, kMaxAttempts);
      // The answer and its connection go before the wait, not after it.
      { vorlith_http::Response dropped = std::move(*sent); }
      if (!wait_unless_cancelled(attempt * kRetryStep, ctx.cancel)) return std::unexpected(cancelled_error());
      continue;
    }
    response.emplace(std::move(*sent));
    break;
  }

  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(failed_response(*response, kLogTarget, "[anthropic]"));
  }
  MessagesStream stream(false, sink, ctx.cancel);
  return read_stream(*response, stream, false, start);
}

ProviderResult send_messages(const CallContext& ctx, const ProviderRequest& request) {
  const auto& config = request.config;
  auto client = vorlith_http::Client::build(client_options(config, ctx));
  if (!client) return std::unexpected(ProviderError::network(fmt::format("Client build error: {}", client.error())));
  auto url = messages_url(config.base_url);
  vorlith_core::log::info(kLogTarget, "[anthropic] POST {}, model={}, {} messages, tools={}", url, config.model,
                          request.messages.size(), request.tools.has_value());
  auto start = std::chrono::steady_clock::now();

  auto body_value = build_request_body(config, request.system, request.messages, request.tools, request.max_tokens,
                                       request.forced_tool);
  std::string body;
  body.reserve(128);
  auto text = vorlith_core::json::dump_compact_strict(body_value);
  if (!text) return std::unexpected(ProviderError::parse("Request serialization failed"));
  body.append(*text);

  RelayOutcome route = Direct{};
  if (is_cloud_provider(config.provider)) {
    auto regional_route = regional::send_via_region(body, config, request.max_tokens, ctx);
    if (!regional_route) return std::unexpected(regional_route.error());
    if (auto* dispatch = std::get_if<regional::RegionalDispatch>(&*regional_route)) route = std::move(*dispatch);
  }
  auto result = stream_messages(body, route, *client, config, url, request.sink, start, ctx);
  if (const auto* dispatch = std::get_if<regional::RegionalDispatch>(&route)) {
    // The run's state moves its pin on; a failed call asks the region to
    // stop the run. What the check finds never changes this call's result.
    (void)regional::poll_run_state(*dispatch->scope, dispatch->pin_path, dispatch->run_id, dispatch->body_hash,
                                   !result.has_value());
  }
  return result;
}

}  // namespace vorlith_providers::anthropic
