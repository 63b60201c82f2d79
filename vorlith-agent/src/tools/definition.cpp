#include "vorlith_agent/tools/definition.hpp"

#include <utility>

namespace vorlith_agent::tools {

namespace {

using nlohmann::json;

// {"properties": P, "required": R, "type": "object"}, taking both from the
// definition.
json parameter_object(ToolDefinition& definition) {
  json required = json::array();
  for (std::string_view name : definition.required) required.emplace_back(name);
  definition.required.clear();
  json out = json::object();
  out["properties"] = std::exchange(definition.properties, json::object());
  out["required"] = std::move(required);
  out["type"] = "object";
  return out;
}

}  // namespace

std::string_view capability_name(ToolCapability capability) {
  switch (capability) {
    case ToolCapability::Read: return "Read";
    case ToolCapability::Write: return "Write";
    case ToolCapability::Action: return "Action";
    case ToolCapability::Workflow: return "Workflow";
    case ToolCapability::Routing: return "Routing";
  }
  return "Read";
}

json ToolDefinition::to_responses_json() && {
  json out = json::object();
  out["description"] = description;
  out["name"] = name;
  out["parameters"] = parameter_object(*this);
  out["type"] = "function";
  return out;
}

json ToolDefinition::to_anthropic_json() && {
  json out = json::object();
  out["description"] = description;
  out["input_schema"] = parameter_object(*this);
  out["name"] = name;
  return out;
}

json ToolDefinition::to_chat_completions_json() && {
  json function = json::object();
  function["description"] = description;
  function["name"] = name;
  function["parameters"] = parameter_object(*this);
  json out = json::object();
  out["function"] = std::move(function);
  out["type"] = "function";
  return out;
}

}  // namespace vorlith_agent::tools
