#pragma once
// One model call in the Responses wire style. Function calls may be
// announced during the stream, in the final response, or both; the two are
// reconciled by call id. A stream that yields nothing still succeeds, with a
// warning that shows what the server sent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_providers/sse.hpp"
#include "vorlith_providers/types.hpp"

namespace vorlith_providers::openai {

inline constexpr std::string_view kLogTarget = "vorlith_agent::provider::openai";
// Where requests go when the configuration names no base URL.
inline constexpr std::string_view kDefaultOrigin = "https://api.openai.com";
// About this much of the raw stream is kept for the empty-response warning.
inline constexpr std::size_t kRawCaptureBytes = 800;

// The endpoint for a base URL (the default origin when none); no slash is
// removed, so a base ending in "/v1/" gives two slashes before "responses".
std::string responses_url(std::optional<std::string_view> base_url);

// The compact request body; object keys go out in ascending byte order.
std::string build_request_body(const ProviderRequest& request);

struct PendingFunctionCall {
  std::string call_id;
  std::string name;
  std::string arguments;  // JSON text received so far
  bool operator==(const PendingFunctionCall&) const = default;
};

// The fold of one streamed answer, fed body chunk by body chunk.
class ResponsesStream {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Terminal { None, EndTurn, MaxTokens };

  // `url` names the endpoint in the warning; `sink` and `cancel` are
  // borrowed and may be null. Once `cancel` is seen set, the sink is not
  // called again and feeding fails.
  explicit ResponsesStream(std::string url, const TokenSink* sink = nullptr, const std::atomic<bool>* cancel = nullptr,
                           Clock::time_point start = Clock::now());

  // Folds the complete lines of one chunk. "[DONE]" ends only this chunk.
  std::expected<void, ProviderError> feed(std::string_view chunk);

  // Reconciles the calls, logs the summary (and the warning when nothing
  // came) and gives the answer.
  ProviderResult finish();

  const std::string& text() const { return text_; }
  const std::map<std::uint64_t, PendingFunctionCall>& pending() const { return pending_; }
  const std::vector<ToolCall>& final_calls() const { return final_calls_; }
  Terminal terminal() const { return terminal_; }
  const std::map<std::string, std::uint32_t>& tally() const { return tally_; }
  const std::string& raw() const { return raw_; }

  // Reads every event through the full parse, also those of the common
  // shape that are otherwise read member by member; both must fold alike,
  // which tests compare.
  void parse_every_event_in_full() { scan_common_shape_ = false; }

 private:
  void capture_raw(std::string_view chunk);
  std::expected<void, ProviderError> handle_event(const nlohmann::json& event);
  std::expected<void, ProviderError> take_final_output(const nlohmann::json& event);
  std::expected<void, ProviderError> append_text(std::string_view piece);
  bool cancelled();

  std::string url_;
  const TokenSink* sink_;
  const std::atomic<bool>* cancel_;
  Clock::time_point start_;
  bool cancel_seen_ = false;
  std::string text_;
  std::map<std::uint64_t, PendingFunctionCall> pending_;
  std::vector<ToolCall> final_calls_;
  Terminal terminal_ = Terminal::None;
  std::map<std::string, std::uint32_t> tally_;
  std::string raw_;
  AnswerBudget budget_;
  SseLineSplitter lines_;
  bool scan_common_shape_ = true;
};

ProviderResult send_responses(const CallContext& ctx, const ProviderRequest& request);

}  // namespace vorlith_providers::openai
