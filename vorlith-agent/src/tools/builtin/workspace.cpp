/*
 * Turns calls of the canvas tools into JSON action records: nothing here opens a tile or changes a
 * connection, the result text only says what is to be done. execute picks a builder by tool name;
 * the builder checks its arguments, returns an error result on the first failure, and otherwise
 * packs the values with an __action name. The connection builders also hold the rule that an
 * ai-routing connection needs a template with text. For an update that rule can depend on values
 * already stored, so execute takes a workspace snapshot, which may be null.
 */
#include "vorlith_agent/tools/builtin/workspace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <utility>

#include "tools/builtin/arguments.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "tools/tool_names.hpp"

namespace vorlith_agent::tools::builtin::workspace {

namespace {

using nlohmann::json;
using vorlith_core::types::ConnectionInfo;

constexpr std::string_view kLogTarget = "vorlith_agent::tools::builtin::workspace";
// Shared by create_connection and update_connection, so both refuse in the same words.
constexpr std::string_view kTemplateRequired =
    "ai-routing connections require a non-empty 'template': the target agent's next task once the source "
    "finishes (e.g. 'Review the diff and fix any failing tests')";

ToolResult record(std::string call_id, const json& object) {
  return {std::move(call_id), vorlith_core::json::dump_compact(object), false};
}

// A text trimmed of Unicode white space; none when absent or blank.
std::optional<std::string> trimmed_text(const json& input, std::string_view key) {
  const std::string* value = arguments::text(input, key);
  if (value == nullptr) return std::nullopt;
  const std::string_view trimmed = vorlith_core::utf8::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the call's JSON, so the text is copied to outlive it.
  return std::string(trimmed);
}

json opt(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// The argument's JSON value as given, or null.
json given(const json& input, std::string_view key) {
  const json* value = arguments::member(input, key);
  return value ? *value : json(nullptr);
}

ToolResult path_action(const vorlith_providers::ToolCall& call, std::string_view action) {
  const std::string* path = arguments::text(call.input, "path");
  json out = json::object();
  out["__action"] = action;
  out["__receipt_required"] = true;
  // An absent path becomes an empty text and the record is still made; id_action, by contrast,
  // refuses.
  out["path"] = path ? *path : std::string();
  return record(call.id, out);
}

ToolResult id_action(const vorlith_providers::ToolCall& call, std::string_view action, std::string_view key,
                     bool receipt_required) {
  const std::string* id = arguments::required_text(call.input, key);
  if (id == nullptr) return ToolResult::missing_argument(call.id, key);
  json out = json::object();
  out["__action"] = action;
  // The key is left out, not set to false, when no receipt is asked for; in execute that is
  // kCloseTile alone.
  if (receipt_required) out["__receipt_required"] = true;
  out[std::string(key)] = *id;
  return record(call.id, out);
}

// The argument when it is one of `allowed`, the default when it is absent
// or not a text; a refusal otherwise.
std::expected<std::string, ToolResult> choice(const vorlith_providers::ToolCall& call, std::string_view key,
                                              std::span<const std::string_view> allowed, std::string_view fallback) {
  const std::string* value = arguments::text(call.input, key);
  if (value == nullptr) return std::string(fallback);
  // The comparison is exact, so a different case or a stray blank is refused, not corrected.
  if (std::find(allowed.begin(), allowed.end(), *value) == allowed.end()) {
    return std::unexpected(invalid_value_error(call.id, key, *value, allowed));
  }
  return *value;
}

ToolResult create_connection(const vorlith_providers::ToolCall& call) {
  const std::string* from = arguments::required_text(call.input, "from_tile_id");
  if (from == nullptr) return ToolResult::missing_argument(call.id, "from_tile_id");
  const std::string* to = arguments::required_text(call.input, "to_tile_id");
  if (to == nullptr) return ToolResult::missing_argument(call.id, "to_tile_id");
  if (*from == *to) return ToolResult::error(call.id, "from_tile_id and to_tile_id must differ (no self-loops)");
  // Both choices are settled, defaults included, before the checks below, which depend on them.
  auto trigger = choice(call, "trigger_type", kTriggerTypes, "on-complete");
  if (!trigger) return std::move(trigger.error());
  auto transform = choice(call, "transform_type", kTransformTypes, "ai-routing");
  if (!transform) return std::move(transform.error());
  // 5 and 3000 are also quoted to the model in kCreateConnectionArgs; keep them equal.
  const std::uint64_t max_rounds = arguments::count(call.input, "max_rounds").value_or(5);
  const std::uint64_t cooldown_ms = arguments::count(call.input, "cooldown_ms").value_or(3000);
  const std::string* stop_keyword = arguments::text(call.input, "stop_keyword");
  auto pattern = trimmed_text(call.input, "pattern");
  auto template_text = trimmed_text(call.input, "template");
  if (*trigger == "on-keyword" && !pattern) {
    return ToolResult::error(call.id, "on-keyword connections require a non-empty 'pattern' (keyword or regex)");
  }
  // The default transform counts too: a call with just two different tile ids gets ai-routing and
  // is refused here for want of a template.
  if (*transform == "ai-routing" && !template_text) return ToolResult::error(call.id, std::string(kTemplateRequired));
  vorlith_core::log::info(kLogTarget, "[agent-tool] create_connection: {}→{}, trigger={}, transform={}, max_rounds={}",
                          *from, *to, *trigger, *transform, max_rounds);
  json out = json::object();
  out["__action"] = catalogue::kCreateConnection;
  out["__receipt_required"] = true;
  out["cooldown_ms"] = cooldown_ms;
  out["flow_kind"] = given(call.input, "flow_kind");
  out["from_tile_id"] = *from;
  out["max_rounds"] = max_rounds;
  out["pattern"] = opt(pattern);
  out["stop_keyword"] = stop_keyword ? json(*stop_keyword) : json(nullptr);
  out["template"] = opt(template_text);
  out["to_tile_id"] = *to;
  out["transform_type"] = *transform;
  out["trigger_type"] = *trigger;
  return record(call.id, out);
}

ToolResult update_connection(const vorlith_providers::ToolCall& call, const WorkspaceSnapshot* workspace) {
  const std::string* id = arguments::required_text(call.input, "connection_id");
  if (id == nullptr) return ToolResult::missing_argument(call.id, "connection_id");
  // Runs before the record is built, so a refused update leaves no action behind.
  if (ai_routing_template_missing(call.input, *id, workspace)) {
    return ToolResult::error(call.id, std::string(kTemplateRequired));
  }
  vorlith_core::log::info(kLogTarget, "[agent-tool] update_connection: conn={}", *id);
  const json* active = arguments::member(call.input, "active");
  const std::string* stop_keyword = arguments::text(call.input, "stop_keyword");
  // Null stands for a number that the call did not give; no default is filled in, unlike in
  // create_connection.
  auto count = [&](std::string_view key) {
    auto value = arguments::count(call.input, key);
    return value ? json(*value) : json(nullptr);
  };
  json out = json::object();
  out["__action"] = catalogue::kUpdateConnection;
  out["__receipt_required"] = true;
  // active has three states: true, false, and null for not given or not a boolean.
  out["active"] = active && active->is_boolean() ? *active : json(nullptr);
  out["connection_id"] = *id;
  out["cooldown_ms"] = count("cooldown_ms");
  out["max_rounds"] = count("max_rounds");
  // Passed on untrimmed, so an empty text stays an empty text, where create_connection would turn
  // it into null.
  out["pattern"] = given(call.input, "pattern");
  out["stop_keyword"] = stop_keyword ? json(*stop_keyword) : json(nullptr);
  out["template"] = given(call.input, "template");
  out["transform_type"] = given(call.input, "transform_type");
  out["trigger_type"] = given(call.input, "trigger_type");
  return record(call.id, out);
}

}  // namespace

ToolResult execute(const vorlith_providers::ToolCall& call, const WorkspaceSnapshot* workspace) {
  const std::string& name = call.name;
  if (name == catalogue::kOpenFile || name == catalogue::kCreateFrame) return path_action(call, name);
  if (name == catalogue::kCloseTile) return id_action(call, name, "tile_id", false);
  if (name == catalogue::kNavigateToTile) return id_action(call, name, "tile_id", true);
  if (name == catalogue::kRemoveConnection) return id_action(call, name, "connection_id", true);
  if (name == catalogue::kCreateConnection) return create_connection(call);
  if (name == catalogue::kUpdateConnection) return update_connection(call, workspace);
  return ToolResult::error(call.id, fmt::format("Unknown workspace tool: {}", name));
}

std::string snapshot_json(const WorkspaceSnapshot& snapshot) { return vorlith_core::record::to_pretty_text(snapshot); }

ToolResult invalid_value_error(std::string call_id, std::string_view argument, std::string_view value,
                               std::span<const std::string_view> allowed) {
  std::string quoted;
  vorlith_core::json::append_string(quoted, value);
  std::string listed;
  for (std::string_view item : allowed) {
    if (!listed.empty()) listed += ", ";
    listed += item;
  }
  return ToolResult::error(std::move(call_id), fmt::format("Invalid value for {}: {}. Allowed: {}", argument, quoted, listed));
}

// Works out what the connection would hold after the update: a text in the call wins, and the
// stored value fills in for the rest. With ai-routing and a template stored, a call with a blank
// template gives true, and one that only sets transform_type to ai-routing gives false.
bool ai_routing_template_missing(const nlohmann::json& input, std::string_view connection_id,
                                 const WorkspaceSnapshot* workspace) {
  // An update touching neither field cannot break the rule, so changing max_rounds passes even
  // when no template is stored.
  if (!input.is_object() || (!input.contains("transform_type") && !input.contains("template"))) return false;
  // Without a snapshot or a matching id, only the call's own values count, so a lone
  // transform_type of ai-routing gives true.
  const ConnectionInfo* connection = nullptr;
  if (workspace != nullptr) {
    for (const auto& candidate : workspace->connections) {
      if (candidate.id == connection_id) {
        connection = &candidate;
        break;
      }
    }
  }
  std::optional<std::string_view> transform;
  // A value that is not text, such as null, counts as not given, and the stored one is used.
  if (const std::string* given_transform = arguments::text(input, "transform_type")) {
    transform = *given_transform;
  } else if (connection != nullptr && connection->transform) {
    transform = *connection->transform;
  }
  // An unknown transform is an empty optional, which never equals the text, so the update passes.
  if (transform != "ai-routing") return false;
  std::optional<std::string_view> template_text;
  if (const std::string* given_template = arguments::text(input, "template")) {
    template_text = *given_template;
  } else if (connection != nullptr && connection->transform_template) {
    template_text = *connection->transform_template;
  }
  // Absent and blank are alike here: white space alone gives the target agent no task.
  return !template_text || vorlith_core::utf8::trim_white_space(*template_text).empty();
}

}  // namespace vorlith_agent::tools::builtin::workspace
