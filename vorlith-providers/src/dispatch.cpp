#include "vorlith_providers/dispatch.hpp"

#include <fmt/format.h>

#include "vorlith_providers/anthropic.hpp"
#include "vorlith_providers/openai.hpp"
#include "vorlith_providers/openai_compat.hpp"
#include "vorlith_providers/vorlith_cloud.hpp"
#include "vorlith_core/secret_text.hpp"

namespace vorlith_providers {

namespace {

using nlohmann::json;

json decision_tool(const StructuredDecisionRequest& request) {
  switch (wire_style(request.config)) {
    case ProviderWireStyle::Anthropic:
      return json{
          {"name", request.tool_name}, {"description", request.tool_description}, {"input_schema", request.schema}};
    case ProviderWireStyle::Responses:
      return json{{"type", "function"},
                  {"name", request.tool_name},
                  {"description", request.tool_description},
                  {"parameters", request.schema},
                  {"strict", true}};
    case ProviderWireStyle::ChatCompletions:
      // Also unknown names, which the dispatch refuses anyway.
      break;
  }
  return json{{"type", "function"},
              {"function",
               {{"name", request.tool_name},
                {"description", request.tool_description},
                {"parameters", request.schema},
                {"strict", true}}}};
}

}  // namespace

ProviderWireStyle wire_style(const AgentApiConfig& config) {
  const auto& provider = config.provider;
  if (provider == "anthropic" || provider == "vorlith-cloud" || provider == "opencode-go") {
    return ProviderWireStyle::Anthropic;
  }
  if (provider == "openai") return ProviderWireStyle::Responses;
  if (provider == "custom") {
    return config.api_style == "completions" ? ProviderWireStyle::ChatCompletions : ProviderWireStyle::Responses;
  }
  return ProviderWireStyle::ChatCompletions;
}

bool uses_responses_api(const AgentApiConfig& config) { return wire_style(config) == ProviderWireStyle::Responses; }

namespace {

ProviderResult send_by_provider(const CallContext& ctx, const ProviderRequest& request) {
  const auto& provider = request.config.provider;
  if (provider == "anthropic") return anthropic::send_messages(ctx, request);
  if (provider == "openai") return openai::send_responses(ctx, request);
  if (provider == "custom") {
    if (request.config.api_style == "completions") return openai_compat::send_chat_completions(ctx, request);
    return openai::send_responses(ctx, request);
  }
  if (provider == "vorlith-cloud" || provider == "opencode-go") return vorlith_cloud::send_request(ctx, request);
  return std::unexpected(ProviderError::api(0, fmt::format("Unknown provider: {}", provider)));
}

}  // namespace

// An error body may quote the key the call sent: what the call logs is
// cleaned of it while the call runs, and its error leaves without it.
ProviderResult send_request(const CallContext& ctx, const ProviderRequest& request) {
  const std::string& key = request.config.api_key;
  vorlith_core::secret_text::Hold held({key});
  auto result = send_by_provider(ctx, request);
  if (!result) vorlith_core::secret_text::redact_in_place(result.error().message, std::span(&key, 1));
  return result;
}

std::expected<json, ProviderError> request_structured_decision(const CallContext& ctx,
                                                               const StructuredDecisionRequest& request) {
  std::vector<json> messages;
  messages.reserve(request.messages.size());
  for (const auto& message : request.messages) {
    messages.push_back(json{{"role", message.role}, {"content", message.content}});
  }
  std::vector<json> tools{decision_tool(request)};
  ProviderRequest call{
      request.config,     request.system, messages, std::span<const json>(tools), std::string_view(request.tool_name),
      request.max_tokens, nullptr};
  auto response = send_request(ctx, call);
  if (!response) return std::unexpected(response.error());
  // The answer counts only as one finished call of exactly this tool.
  if (response->stop_reason.kind == StopReason::Kind::ToolUse && response->tool_calls.size() == 1 &&
      response->tool_calls.front().name == request.tool_name) {
    return std::move(response->tool_calls.front().input);
  }
  return std::unexpected(ProviderError::parse(request.failure_text));
}

std::expected<json, ProviderError> request_supervisor_decision(const CallContext& ctx, json schema,
                                                               const AgentApiConfig& config, std::string system,
                                                               std::vector<DecisionMessage> messages,
                                                               std::uint32_t max_tokens) {
  StructuredDecisionRequest request{std::move(schema),
                                    config,
                                    std::move(system),
                                    std::move(messages),
                                    std::string(kSupervisorToolName),
                                    std::string(kSupervisorToolDescription),
                                    std::string(kSupervisorFailureText),
                                    max_tokens};
  return request_structured_decision(ctx, request);
}

}  // namespace vorlith_providers
