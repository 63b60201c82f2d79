#include "vorlith_agent/tools/definition.hpp"

#include <utility>

#include "tools/render.hpp"

namespace vorlith_agent::tools {

namespace {

using nlohmann::json;
using vorlith_providers::ProviderWireStyle;

void append(json& object, std::string_view key, json value) {
  append_member(object.get_ref<json::object_t&>(), key, std::move(value));
}

// The required names as a JSON array, taken from the definition.
json take_required(ToolDefinition& definition) {
  json::array_t required;
  required.reserve(definition.required.size());
  for (std::string_view name : definition.required) required.emplace_back(name);
  definition.required.clear();
  return required;
}

}  // namespace

json render_tool(ProviderWireStyle style, std::string_view name, std::string_view description, json properties,
                 json required) {
  json parameters = json::object();
  append(parameters, "properties", std::move(properties));
  append(parameters, "required", std::move(required));
  append(parameters, "type", "object");
  json out = json::object();
  switch (style) {
    case ProviderWireStyle::Anthropic:
      append(out, "description", description);
      append(out, "input_schema", std::move(parameters));
      append(out, "name", name);
      return out;
    case ProviderWireStyle::Responses:
      append(out, "description", description);
      append(out, "name", name);
      append(out, "parameters", std::move(parameters));
      append(out, "type", "function");
      return out;
    case ProviderWireStyle::ChatCompletions: break;
  }
  json function = json::object();
  append(function, "description", description);
  append(function, "name", name);
  append(function, "parameters", std::move(parameters));
  append(out, "function", std::move(function));
  append(out, "type", "function");
  return out;
}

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
  return render_tool(ProviderWireStyle::Responses, name, description, std::move(properties), take_required(*this));
}

json ToolDefinition::to_anthropic_json() && {
  return render_tool(ProviderWireStyle::Anthropic, name, description, std::move(properties), take_required(*this));
}

json ToolDefinition::to_chat_completions_json() && {
  return render_tool(ProviderWireStyle::ChatCompletions, name, description, std::move(properties),
                     take_required(*this));
}

}  // namespace vorlith_agent::tools
