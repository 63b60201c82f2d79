#pragma once
// The catalogue of built-in tools and the tool list a turn sends its model.
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "vorlith_agent/tools/definition.hpp"
#include "vorlith_core/types/config.hpp"

namespace vorlith_agent::tools::registry {

// The 70 built-in tools in catalogue order, each call a fresh list whose
// records own their schemas.
std::vector<ToolDefinition> builtin_tool_definitions();

// The tools whose capability is in `capabilities` (order and repetition do
// not matter), in catalogue order, rendered in the wire style of the
// configuration's provider (vorlith_providers::wire_style). Nothing is cached: the
// list is built on every call, once per turn.
std::vector<nlohmann::json> tool_definitions_for(const vorlith_core::types::AgentApiConfig& config,
                                                 std::span<const ToolCapability> capabilities);

}  // namespace vorlith_agent::tools::registry
