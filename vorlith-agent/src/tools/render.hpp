#pragma once
// The one renderer of a tool in a wire style, shared by ToolDefinition's
// renderers and the registry (which renders straight from the catalogue),
// and the way both build their objects.
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "vorlith_providers/dispatch.hpp"

namespace vorlith_agent::tools {

// Adds a member to an object built in ascending key order, so each goes in
// at the end of the map without a search (a key out of order still lands in
// its place, only slower).
inline nlohmann::json& append_member(nlohmann::json::object_t& object, std::string_view key, nlohmann::json value) {
  return object.emplace_hint(object.end(), key, std::move(value))->second;
}

// `properties` is the argument object, `required` the JSON array of names.
nlohmann::json render_tool(vorlith_providers::ProviderWireStyle style, std::string_view name, std::string_view description,
                           nlohmann::json properties, nlohmann::json required);

}  // namespace vorlith_agent::tools
