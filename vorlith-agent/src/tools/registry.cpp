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
using catalogue::kCatalogue;
using nlohmann::json;

// ------------------------------------------------------------ the table's own rules

// Calls `f` with each item of a space-separated list.
template <class F>
constexpr void each_item(std::string_view list, F&& f) {
  while (!list.empty()) {
    auto space = list.find(' ');
    f(list.substr(0, space));
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
}

constexpr std::string_view parent_of(std::string_view path) {
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

constexpr std::string_view leaf_of(std::string_view path) {
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// Whether a member whose parent path is `parent` belongs to the object of
// row `arg`: the object itself, or the object elements of an array.
constexpr bool opens(const Arg& arg, std::string_view parent) {
  if (arg.type == ArgType::Object) return parent == arg.path;
  return arg.type == ArgType::Array && arg.keywords.items_ == ArgType::Object && parent.size() == arg.path.size() + 2 &&
         parent.starts_with(arg.path) && parent.ends_with("[]");
}

constexpr std::size_t kMaxNesting = 4;

// Checked while compiling: tool names and argument paths are unique, each
// nested row follows the row whose object it belongs to, nesting stays
// within the builder's fixed stack, and every "required" list names members
// of its own object.
consteval bool well_formed() {
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i) {
    const Entry& entry = kCatalogue[i];
    for (std::size_t j = 0; j < i; ++j) {
      if (kCatalogue[j].name == entry.name) return false;
    }
    // Whether `name` is a member of the object that `owner` opens, or of the
    // top level.
    auto has_member = [&](std::optional<Arg> owner, std::string_view name) {
      for (const Arg& arg : entry.args) {
        auto parent = parent_of(arg.path);
        bool inside = owner ? opens(*owner, parent) : parent.empty();
        if (inside && leaf_of(arg.path) == name) return true;
      }
      return false;
    };
    bool ok = true;
    each_item(entry.required, [&](std::string_view name) { ok = ok && has_member(std::nullopt, name); });
    std::array<const Arg*, kMaxNesting> open{};
    std::size_t depth = 0;
    for (const Arg& arg : entry.args) {
      for (const Arg* earlier = entry.args.data(); earlier != &arg; ++earlier) {
        if (earlier->path == arg.path) return false;
      }
      auto parent = parent_of(arg.path);
      while (depth > 0 && !opens(*open[depth - 1], parent)) --depth;
      if (!parent.empty() && depth == 0) return false;
      bool has_object = arg.type == ArgType::Object || arg.keywords.items_ == ArgType::Object;
      if (!has_object && (!arg.keywords.required_.empty() || arg.keywords.closed_)) return false;
      if (!has_object) continue;
      if (depth == kMaxNesting) return false;
      open[depth++] = &arg;
      each_item(arg.keywords.required_, [&](std::string_view name) { ok = ok && has_member(arg, name); });
    }
    if (!ok) return false;
  }
  return true;
}
static_assert(well_formed());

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
  out.reserve(std::size(kCatalogue));
  for (const Entry& entry : kCatalogue) out.push_back(definition_of(entry));
  return out;
}

std::vector<json> tool_definitions_for(const vorlith_core::types::AgentApiConfig& config,
                                       std::span<const ToolCapability> capabilities) {
  const auto style = vorlith_providers::wire_style(config);
  unsigned wanted = 0;
  for (auto capability : capabilities) wanted |= 1u << static_cast<unsigned>(capability);
  auto selected = [&](const Entry& entry) { return (wanted >> static_cast<unsigned>(entry.capability)) & 1u; };
  std::size_t count = 0;
  for (const Entry& entry : kCatalogue) count += selected(entry);
  std::vector<json> out;
  out.reserve(count);
  // Unselected tools are never built, and the selected ones are rendered
  // straight from their rows: the list is the same as rendering each built
  // definition and dropping the others.
  for (const Entry& entry : kCatalogue) {
    if (!selected(entry)) continue;
    out.push_back(
        render_tool(style, entry.name, entry.description, build_properties(entry.args), string_list(entry.required)));
  }
  return out;
}

}  // namespace vorlith_agent::tools::registry
