#include "vorlith_agent/tools/registry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tools/catalogue.hpp"
#include "tools/render.hpp"
#include "vorlith_providers/dispatch.hpp"

namespace vorlith_agent::tools::registry {

namespace {

using catalogue::Arg;
using catalogue::ArgType;
using catalogue::Entry;
using catalogue::each_item;
using catalogue::kMaxNesting;
using catalogue::leaf_of;
using catalogue::opens;
using catalogue::parent_of;
using nlohmann::json;


// ------------------------------------------------------------ building

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::String: return "string";
    case ArgType::Integer: return "integer";
    case ArgType::Number: return "number";
    case ArgType::Boolean: return "boolean";
    case ArgType::Array: return "array";
    case ArgType::Object: return "object";
  }
  return "string";
}

constexpr std::size_t item_count(std::string_view list) {
  return list.empty() ? 0 : static_cast<std::size_t>(std::count(list.begin(), list.end(), ' ')) + 1;
}

json string_list(std::string_view list) {
  json::array_t out;
  out.reserve(item_count(list));
  each_item(list, [&](std::string_view item) { out.emplace_back(item); });
  return out;
}

json enum_values(std::string_view list, ArgType type) {
  json::array_t out;
  out.reserve(item_count(list));
  each_item(list, [&](std::string_view item) {
    if (type == ArgType::Integer) {
      std::uint64_t value = 0;
      std::from_chars(item.data(), item.data() + item.size(), value);
      out.emplace_back(value);
    } else if (type == ArgType::Boolean) {
      out.emplace_back(item == "true");
    } else {
      out.emplace_back(item);
    }
  });
  return out;
}

void append_bound(json::object_t& object, std::string_view key, const std::optional<std::uint64_t>& bound) {
  if (bound) append_member(object, key, *bound);
}

// The "properties" of an object schema (returned: where its members go) and
// its "required".
json* open_members(json::object_t& object, std::string_view required) {
  json* properties = &append_member(object, "properties", json::object());
  if (!required.empty()) append_member(object, "required", string_list(required));
  return properties;
}

// Fills `slot` with the schema of its row, keyword by keyword in ascending
// key order; returns the "properties" object its nested members go into, or
// null when it has none.
json* fill_schema(json& slot, const Arg& arg) {
  const auto& k = arg.keywords;
  const bool object = arg.type == ArgType::Object;
  const bool object_items = k.items_ == ArgType::Object;
  slot = json::object();
  auto& schema = slot.get_ref<json::object_t&>();
  json* members = nullptr;
  if (object && k.closed_) append_member(schema, "additionalProperties", false);
  if (!arg.description.empty()) append_member(schema, "description", arg.description);
  if (!k.one_of_.empty()) append_member(schema, "enum", enum_values(k.one_of_, arg.type));
  if (k.items_) {
    auto& items = append_member(schema, "items", json::object()).get_ref<json::object_t&>();
    if (object_items && k.closed_) append_member(items, "additionalProperties", false);
    append_bound(items, "maxLength", k.item_max_length_);
    append_bound(items, "minLength", k.item_min_length_);
    if (object_items) members = open_members(items, k.required_);
    append_member(items, "type", type_name(*k.items_));
  }
  append_bound(schema, "maxItems", k.max_items_);
  append_bound(schema, "maxLength", k.max_length_);
  append_bound(schema, "maximum", k.maximum_);
  append_bound(schema, "minItems", k.min_items_);
  append_bound(schema, "minLength", k.min_length_);
  append_bound(schema, "minimum", k.minimum_);
  if (!k.pattern_.empty()) append_member(schema, "pattern", k.pattern_);
  if (object) members = open_members(schema, k.required_);
  append_member(schema, "type", type_name(arg.type));
  if (k.unique_items_) append_member(schema, "uniqueItems", true);
  return members;
}

json build_properties(std::span<const Arg> args) {
  json root = json::object();
  // The objects whose members may follow, innermost last. Members of a map
  // keep their address while others are added, so the pointers stay valid.
  struct Open {
    const Arg* arg;
    json* properties;
  };
  std::array<Open, kMaxNesting> open{};
  std::size_t depth = 0;
  for (const Arg& arg : args) {
    auto parent = parent_of(arg.path);
    while (depth > 0 && !opens(*open[depth - 1].arg, parent)) --depth;
    json& properties = depth == 0 ? root : *open[depth - 1].properties;
    json& schema = properties.get_ref<json::object_t&>().emplace(leaf_of(arg.path), json()).first->second;
    if (json* members = fill_schema(schema, arg)) open[depth++] = {&arg, members};
  }
  return root;
}

ToolDefinition definition_of(const Entry& entry) {
  ToolDefinition definition{entry.name, entry.description, build_properties(entry.args), {}, entry.capability};
  definition.required.reserve(item_count(entry.required));
  each_item(entry.required, [&](std::string_view name) { definition.required.push_back(name); });
  return definition;
}

}  // namespace

std::vector<ToolDefinition> builtin_tool_definitions() {
  std::vector<ToolDefinition> out;
  out.reserve(catalogue::entries().size());
  for (const Entry& entry : catalogue::entries()) out.push_back(definition_of(entry));
  return out;
}

std::vector<json> tool_definitions_for(const vorlith_core::types::AgentApiConfig& config,
                                       std::span<const ToolCapability> capabilities) {
  const auto style = vorlith_providers::wire_style(config);
  unsigned wanted = 0;
  for (auto capability : capabilities) wanted |= 1u << static_cast<unsigned>(capability);
  auto selected = [&](const Entry& entry) { return (wanted >> static_cast<unsigned>(entry.capability)) & 1u; };
  std::size_t count = 0;
  for (const Entry& entry : catalogue::entries()) count += selected(entry);
  std::vector<json> out;
  out.reserve(count);
  // Unselected tools are never built, and the selected ones are rendered
  // straight from their rows: the list is the same as rendering each built
  // definition and dropping the others.
  for (const Entry& entry : catalogue::entries()) {
    if (!selected(entry)) continue;
    out.push_back(
        render_tool(style, entry.name, entry.description, build_properties(entry.args), string_list(entry.required)));
  }
  return out;
}

}  // namespace vorlith_agent::tools::registry
