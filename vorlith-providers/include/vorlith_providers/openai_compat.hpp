#pragma once
// Any server that speaks the chat-completions protocol with streaming: one
// streamed POST per call, its deltas folded into text, reasoning and tool
// calls, its last finish reason mapped to a stop reason. No state survives
// a call and nothing is retried.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_providers/sse.hpp"
#include "vorlith_providers/types.hpp"

namespace vorlith_providers::openai_compat {

inline constexpr std::string_view kLogTarget = "vorlith_agent::provider::openai_compat";
// Where requests go when the configuration names no base URL.
inline constexpr std::string_view kDefaultOrigin = "https://api.openai.com";

struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const PartialToolCall&) const = default;
};

// Calls being assembled, by the index the deltas give them.
using ToolCallMap = std::map<std::uint32_t, PartialToolCall>;

// The endpoint for a base URL (the default origin when none).
std::string chat_completions_url(std::optional<std::string_view> base_url);

// The compact request body; object keys go out in ascending byte order.
std::string build_request_body(const ProviderRequest& request);

// Folds one "delta" value into the answer; anything but an object changes
// nothing. The sink, when given, gets each content piece, empty ones too.
// With a budget, a piece that takes the answer past it is not folded and
// the fold fails with answer_too_large().
std::expected<void, ProviderError> apply_stream_delta(const nlohmann::json& delta, std::string& text,
                                                      std::string& reasoning, ToolCallMap& calls,
                                                      const TokenSink* sink, AnswerBudget* budget = nullptr);

std::expected<StopReason, ProviderError> map_finish_reason(const std::optional<std::string>& reason,
                                                           bool has_tool_calls);

std::expected<ToolCall, ProviderError> finish_tool_call(const PartialToolCall& call);
// In ascending index order; the first failure ends the conversion.
std::expected<std::vector<ToolCall>, ProviderError> collect_tool_calls(const ToolCallMap& calls);

// The fold of one streamed answer, fed body chunk by body chunk.
class ChatCompletionsStream {
 public:
  using Clock = std::chrono::steady_clock;

  // `sink` and `cancel` are borrowed and may be null. Once `cancel` is seen
  // set, the sink is not called again and feeding fails.
  explicit ChatCompletionsStream(const TokenSink* sink = nullptr, const std::atomic<bool>* cancel = nullptr,
                                 Clock::time_point start = Clock::now());
  // The guarding sink points back at this object.
  ChatCompletionsStream(const ChatCompletionsStream&) = delete;
  ChatCompletionsStream& operator=(const ChatCompletionsStream&) = delete;

  // Folds the complete lines of one chunk. After "[DONE]" the stream is
  // done and further chunks are not looked at.
  std::expected<void, ProviderError> feed(std::string_view chunk);
  bool done() const { return done_; }

  // Maps the finish reason, converts the calls and logs the summary line.
  ProviderResult finish();

  const std::string& text() const { return text_; }
  const std::string& reasoning() const { return reasoning_; }
  const ToolCallMap& tool_calls() const { return calls_; }
  const std::optional<std::string>& finish_reason() const { return finish_reason_; }

  // Reads every event through the full parse, also those of the common
  // shape that are otherwise read member by member; both must fold alike,
  // which tests compare.
  void parse_every_event_in_full() { scan_common_shape_ = false; }

 private:
  std::expected<void, ProviderError> handle_line(std::string_view line);
  bool cancelled();

  const TokenSink* sink_;
  const std::atomic<bool>* cancel_;
  Clock::time_point start_;
  // Stands in for the caller's sink when a cancel flag is given, so that
  // the flag is looked at before every piece.
  TokenSink guarded_sink_;
  bool cancel_seen_ = false;
  bool done_ = false;
  std::string text_;
  std::string reasoning_;
  ToolCallMap calls_;
  std::optional<std::string> finish_reason_;
  AnswerBudget budget_;
  SseLineSplitter lines_;
  bool scan_common_shape_ = true;
};

ProviderResult send_chat_completions(const CallContext& ctx, const ProviderRequest& request);

}  // namespace vorlith_providers::openai_compat
