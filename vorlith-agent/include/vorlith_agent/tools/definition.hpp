#pragma once
// One built-in tool as the model is told about it, and the capability groups
// that decide which turns may see it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace vorlith_agent::tools {

// Read observes; Write changes files, repositories or memory; Action acts
// through the front end; Workflow starts or steers other agents and runs;
// Routing holds the two decisions of a routing sub-turn.
enum class ToolCapability : std::uint8_t { Read, Write, Action, Workflow, Routing };

// "Read", "Write", "Action", "Workflow" or "Routing".
std::string_view capability_name(ToolCapability capability);

struct ToolDefinition {
  std::string_view name;
  std::string_view description;
  // Argument name to argument schema; an empty object for a tool without
  // arguments.
  nlohmann::json properties = nlohmann::json::object();
  // In the order the model is asked to supply them.
  std::vector<std::string_view> required;
  ToolCapability capability = ToolCapability::Read;

  // One rendered tool in each wire style. "properties" and "required" are
  // always present and nothing else is added to the parameter object (no
  // "strict", no top-level "additionalProperties"); every object lists its
  // keys in ascending byte order. Each consumes `properties` and `required`.
  //   Responses:       {"description","name","parameters":{...},"type":"function"}
  //   Anthropic:       {"description","input_schema":{...},"name"}
  //   ChatCompletions: {"function":{"description","name","parameters":{...}},"type":"function"}
  nlohmann::json to_responses_json() &&;
  nlohmann::json to_anthropic_json() &&;
  nlohmann::json to_chat_completions_json() &&;
};

}  // namespace vorlith_agent::tools
