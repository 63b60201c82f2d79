#pragma once
// What every model call takes and gives back, whichever wire style carries it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/types/config.hpp"

namespace vorlith_providers {

using AgentApiConfig = vorlith_core::types::AgentApiConfig;

struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json input;
  bool operator==(const ToolCall&) const = default;
};

struct StopReason {
  enum class Kind { EndTurn, ToolUse, MaxTokens, Unknown };
  Kind kind = Kind::EndTurn;
  std::string unknown;  // the provider's own reason, for Unknown only

  static StopReason end_turn() { return {Kind::EndTurn, {}}; }
  static StopReason tool_use() { return {Kind::ToolUse, {}}; }
  static StopReason max_tokens() { return {Kind::MaxTokens, {}}; }
  static StopReason other(std::string reason) { return {Kind::Unknown, std::move(reason)}; }
  // "EndTurn", "ToolUse", "MaxTokens" or "Unknown", as log lines name it.
  std::string_view variant_name() const;
  bool operator==(const StopReason&) const = default;
};

struct ModelResponse {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> reasoning_content;
  StopReason stop_reason;
  bool operator==(const ModelResponse&) const = default;
};

// The variant order is fixed; display() is what users see and logs keep.
struct ProviderError {
  enum class Kind {
    AuthError,
    CreditsExhausted,
    RateLimit,
    ServerError,
    ApiError,
    NetworkError,
    ParseError,
    NoTextInResponse,
    ToolLoopExceeded,
  };
  Kind kind = Kind::ApiError;
  std::uint16_t status = 0;  // ServerError and ApiError only
  std::string message;

  static ProviderError auth(std::string m) { return {Kind::AuthError, 0, std::move(m)}; }
  static ProviderError credits_exhausted(std::string m) { return {Kind::CreditsExhausted, 0, std::move(m)}; }
  static ProviderError rate_limit(std::string m) { return {Kind::RateLimit, 0, std::move(m)}; }
  static ProviderError server(std::uint16_t s, std::string m) { return {Kind::ServerError, s, std::move(m)}; }
  static ProviderError api(std::uint16_t s, std::string m) { return {Kind::ApiError, s, std::move(m)}; }
  static ProviderError network(std::string m) { return {Kind::NetworkError, 0, std::move(m)}; }
  static ProviderError parse(std::string m) { return {Kind::ParseError, 0, std::move(m)}; }

  std::string display() const;
  bool operator==(const ProviderError&) const = default;
};

using ProviderResult = std::expected<ModelResponse, ProviderError>;

// Receives each piece of answer text as it arrives, on the calling thread.
using TokenSink = std::function<void(std::string)>;

namespace regional {
// The scope of a relayed chat turn; defined with the relay.
struct RegionalScope;
}  // namespace regional

// What a call carries besides its request. Setting `cancel` abandons the
// call: its transfer is torn down within about 50 ms, nothing more reaches
// the token sink, and the result is an error nobody need read.
struct CallContext {
  const std::atomic<bool>* cancel = nullptr;
  // Present while a relayed chat turn runs.
  std::shared_ptr<regional::RegionalScope> regional_scope;
};

// One model call; everything is borrowed for the call's duration.
struct ProviderRequest {
  const AgentApiConfig& config;
  std::string_view system;
  // Already rendered in the selected provider's wire style.
  std::span<const nlohmann::json> messages;
  // Absent and empty differ: an empty list is still sent.
  std::optional<std::span<const nlohmann::json>> tools;
  // Only structured decisions force a tool.
  std::optional<std::string_view> forced_tool;
  std::uint32_t max_tokens = 0;
  const TokenSink* sink = nullptr;
};

struct DecisionMessage {
  std::string role;
  std::string content;
};

struct StructuredDecisionRequest {
  nlohmann::json schema;
  AgentApiConfig config;
  std::string system;
  std::vector<DecisionMessage> messages;
  std::string tool_name;
  std::string tool_description;
  std::string failure_text;
  std::uint32_t max_tokens = 0;
};

}  // namespace vorlith_providers
