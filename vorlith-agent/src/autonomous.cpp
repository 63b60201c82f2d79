/*
 * Picks a provider's small model, builds a one-round configuration around it, and reduces a
 * model's reply to the JSON object it carries. The functions hold no state, and failures come back
 * as sentences in the unexpected branch.
 */
#include "vorlith_agent/autonomous.hpp"

#include <string_view>

#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::autonomous {


std::pair<std::string, std::string> default_small_model(const AgentApiConfig& config) {
  if (config.provider == "openai") return {config.provider, "gpt-4o-mini"};
  if (config.provider == "anthropic") return {config.provider, "claude-haiku-4-5-20251001"};
  return {config.provider, config.model};
}

// Starts from a default configuration and copies over named members only, so a member added to
// AgentApiConfig keeps its default here until it is copied too.
AgentApiConfig small_model_config(const AgentApiConfig& config) {
  AgentApiConfig small;
  small.provider = config.provider;
  small.api_style = config.api_style;
  small.api_key = config.api_key;
  small.base_url = config.base_url;
  small.skill = config.skill;
  small.conversation_id = config.conversation_id;
  small.operation_id = config.operation_id;
  small.model = default_small_model(config).second;
  small.max_rounds = 1;
  small.compaction_enabled = false;
  return small;
}

std::expected<std::string, std::string> response_text(const vorlith_providers::ModelResponse& response) {
  // Checked before the text, so a reply cut at the limit is an error even when it already holds
  // something that looks like an object.
  if (response.stop_reason.kind == vorlith_providers::StopReason::Kind::MaxTokens) {
    return std::unexpected("Autonomous response was truncated at the output token limit");
  }
  if (response.text.empty()) return std::unexpected("No response from API");
  const std::string_view trimmed = vorlith_core::utf8::trim_white_space(response.text);
  if (trimmed.starts_with('{')) return std::string(trimmed);
  // Cuts prose or a code fence off both ends: 'Sure: {"type":"wait"} ok' gives '{"type":"wait"}'.
  // Nothing is parsed here, so the result may still be invalid JSON.
  const auto open = trimmed.find('{');
  const auto close = trimmed.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close >= open) {
    return std::string(trimmed.substr(open, close - open + 1));
  }
  // No object at all, or a "}" only before the first "{": the text as it is.
  return std::string(trimmed);
}

}  // namespace vorlith_agent::autonomous
