#pragma once
// The Anthropic Messages wire style: the request body, the endpoint, the
// streamed POST with its retries, and the folding of the event stream into
// one answer. The two cloud provider names arrive here after their
// configuration check and may be carried by the regional relay instead.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlith_providers/regional.hpp"
#include "vorlith_providers/sse.hpp"
#include "vorlith_providers/types.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_providers::anthropic {

inline constexpr std::string_view kLogTarget = "vorlith_agent::provider::anthropic";
inline constexpr std::string_view kDefaultOrigin = "https://api.anthropic.com";
inline constexpr std::string_view kApiVersion = "2023-06-01";
// Attempts of a direct send, the first included.
inline constexpr unsigned kMaxAttempts = 3;
inline constexpr std::chrono::milliseconds kRetryStep{400};

// "vorlith-cloud" and its legacy name "opencode-go".
bool is_cloud_provider(std::string_view provider);

// The endpoint under `base_url`, or under the public origin when none.
std::string messages_url(const std::optional<std::string>& base_url);

// The client of one call: no redirects for the cloud, whose credentials
// must not follow one; a longer total limit inside a relayed turn.
vorlith_http::ClientOptions client_options(const AgentApiConfig& config, const CallContext& ctx);

nlohmann::json build_request_body(const AgentApiConfig& config, std::string_view system,
                                  std::span<const nlohmann::json> messages,
                                  std::optional<std::span<const nlohmann::json>> tools, std::uint32_t max_tokens,
                                  std::optional<std::string_view> forced_tool);

StopReason parse_stop_reason(std::string_view text);

// The answer being assembled from one response's event stream, fed chunk
// by chunk as the body arrives. On the relayed path an error event and a
// stream without its end mean the result must be checked, not trusted.
class MessagesStream {
 public:
  // Once any of `cancel` is raised nothing more reaches the sink.
  MessagesStream(bool relayed, const TokenSink* sink, vorlith_http::CancelFlags cancel)
      : relayed_(relayed), sink_(sink), cancel_(cancel) {}

  std::expected<void, ProviderError> feed(std::string_view chunk);
  // The body has ended.
  ProviderResult finish();

  const std::string& text() const { return text_; }
  const std::vector<ToolCall>& tool_calls() const { return tool_calls_; }
  const std::string& open_id() const { return open_id_; }
  const std::string& open_name() const { return open_name_; }
  const std::string& arguments() const { return arguments_; }
  const std::string& stop_text() const { return stop_text_; }
  bool message_stopped() const { return message_stopped_; }

  // Reads every event through the full parse, also those of the common
  // shape that are otherwise read member by member; both must fold alike,
  // which tests compare.
  void parse_every_event_in_full() { scan_common_shape_ = false; }

 private:
  std::expected<void, ProviderError> handle_event(const nlohmann::json& event);
  std::expected<void, ProviderError> append_text(std::string_view piece);
  std::expected<void, ProviderError> append_arguments(std::string_view piece);
  bool cancelled() const;
  ProviderError cancelled_error() const;

  bool relayed_;
  const TokenSink* sink_;
  vorlith_http::CancelFlags cancel_;
  std::string text_;
  std::vector<ToolCall> tool_calls_;
  std::string open_id_;
  std::string open_name_;  // non-empty while a tool call is open
  std::string arguments_;
  std::string stop_text_;
  bool message_stopped_ = false;
  AnswerBudget budget_;
  SseLineSplitter lines_;
  bool scan_common_shape_ = true;
};

// How a request travels: straight to the URL, with retries, or once
// through the relay.
struct Direct {};
using RelayOutcome = std::variant<Direct, regional::RegionalDispatch>;

// A relayed request abandoned by its turn or its caller: the run was
// admitted, so its outcome is checked rather than assumed.
inline constexpr std::string_view kRelayedCancelled = "Request cancelled. Its result is being checked.";
// A relayed request whose sending failed may still have reached the model.
inline constexpr std::string_view kRelayedSendFailed =
    "The request result is being checked. It cannot be sent again yet.";

// Sends the serialised body and streams the answer. A relayed request is
// sent once, never again, and watches its turn's cancel flag as well.
ProviderResult stream_messages(std::string_view body, const RelayOutcome& route, const vorlith_http::Client& client,
                               const AgentApiConfig& config, std::string_view url, const TokenSink* sink,
                               std::chrono::steady_clock::time_point start, const CallContext& ctx);

// One model call in this wire style.
ProviderResult send_messages(const CallContext& ctx, const ProviderRequest& request);

}  // namespace vorlith_providers::anthropic
