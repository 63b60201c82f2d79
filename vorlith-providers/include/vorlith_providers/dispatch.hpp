#pragma once
// Which provider runs a model call, chosen by the configuration's provider
// name, and structured decisions: one call that must come back as exactly
// one call of a named tool, whose input is the decision.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_providers/types.hpp"

namespace vorlith_providers {

// Runs the request on the provider its configuration names (names compare
// exactly). An unknown name sends nothing.
ProviderResult send_request(const CallContext& ctx, const ProviderRequest& request);

// The JSON shape of everything a call sends in its provider's protocol:
// messages, tools and tool results.
enum class ProviderWireStyle : std::uint8_t { Anthropic, Responses, ChatCompletions };

// The one rule, on whole texts compared exactly: "anthropic", "vorlith-cloud"
// and "opencode-go" are Anthropic; "openai" is Responses; "custom" is
// ChatCompletions when its style is exactly "completions" and Responses
// otherwise; any other name is ChatCompletions. The style is read for
// "custom" only.
ProviderWireStyle wire_style(const AgentApiConfig& config);

// True for "openai", and for "custom" unless its style is exactly "completions".
bool uses_responses_api(const AgentApiConfig& config);

// The decision's JSON value: the input of the one call of the named tool.
std::expected<nlohmann::json, ProviderError> request_structured_decision(const CallContext& ctx,
                                                                         const StructuredDecisionRequest& request);

inline constexpr std::string_view kSupervisorToolName = "submit_supervisor_decision";
inline constexpr std::string_view kSupervisorToolDescription =
    "Return the supervisor decision. This records proposals; it does not execute any action.";
inline constexpr std::string_view kSupervisorFailureText =
    "Supervisor response did not return exactly one complete decision";

std::expected<nlohmann::json, ProviderError> request_supervisor_decision(const CallContext& ctx, nlohmann::json schema,
                                                                         const AgentApiConfig& config,
                                                                         std::string system,
                                                                         std::vector<DecisionMessage> messages,
                                                                         std::uint32_t max_tokens);

// What the ensemble critic asks for.
inline constexpr std::string_view kCriticToolName = "submit_critic_evaluation";
inline constexpr std::string_view kCriticToolDescription =
    "Return the structured evaluation scores and recommended_fork_id for all forks.";
inline constexpr std::string_view kCriticFailureText = "critic returned no JSON object";
inline constexpr std::uint32_t kCriticMaxTokens = 2048;

}  // namespace vorlith_providers
