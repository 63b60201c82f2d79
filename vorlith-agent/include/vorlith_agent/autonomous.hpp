#pragma once
// What every one-shot model call shares (compaction's summary, memory
// extraction, the observer and reflector): the provider's cheaper model, a
// configuration for one call on it, and the reading of its reply.
#include <expected>
#include <string>
#include <utility>

#include "vorlith_providers/types.hpp"

namespace vorlith_agent::autonomous {

using vorlith_core::types::AgentApiConfig;

// (provider, small model): "gpt-4o-mini" for openai, the haiku model for
// anthropic, otherwise the configuration's own model.
std::pair<std::string, std::string> default_small_model(const AgentApiConfig& config);
// One round on the small model, no persona, instructions, routing or
// compaction.
AgentApiConfig small_model_config(const AgentApiConfig& config);
// The reply's text, narrowed to its JSON object when prose or a fence
// surrounds one; a reply cut at the output limit or empty is an error.
std::expected<std::string, std::string> response_text(const vorlith_providers::ModelResponse& response);

}  // namespace vorlith_agent::autonomous
