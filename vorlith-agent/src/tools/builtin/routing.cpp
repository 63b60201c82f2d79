#include "vorlith_agent/tools/builtin/routing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tools/builtin/arguments.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/history.hpp"

namespace vorlith_agent::tools::builtin::routing {
namespace {

namespace sdb = vorlith_persistence::session_db;
using nlohmann::json;
using vorlith_providers::ToolCall;

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

template <class T>
json optional_number(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// The string argument trimmed, when that leaves something.
std::optional<std::string> trimmed_argument(const ToolCall& call, std::string_view key) {
  const std::string* value = arguments::text(call.input, key);
  if (value == nullptr) return std::nullopt;
  auto trimmed = vorlith_core::utf8::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

json event_json(const sdb::RoutingHistoryEntry& entry) {
  return {{"id", entry.id},
          {"session_id", optional_text(entry.session_id)},
          {"workspace_id", entry.workspace_id},
          {"from_tile_id", entry.from_tile_id},
          {"to_tile_id", entry.to_tile_id},
          {"connection_id", optional_text(entry.connection_id)},
          {"trigger_kind", entry.trigger_kind},
          {"decision_kind", entry.decision_kind},
          {"decision_reason", optional_text(entry.decision_reason)},
          {"source_router_kind", entry.source_router_kind},
          {"created_at", entry.created_at}};
}

// Runs `query` on the locked connection; its error, a poisoned lock or a
// closed database becomes "<tool> failed: <why>".
template <class Query>
auto locked_query(const SessionDb& db, Query&& query) -> std::expected<
    typename std::invoke_result_t<Query, sdb::Connection&>::value_type, std::string> {
  try {
    auto locked = db.lock_connection();
    auto result = query(locked.connection());
    if (!result) return std::unexpected(result.error().display());
    return std::move(*result);
  } catch (const sdb::SessionDbPoisoned& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const sdb::SessionDbClosed& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

json connection_json(const vorlith_core::types::ConnectionInfo& c) {
  json provenance = nullptr;
  if (c.flow_provenance)
    provenance = {{"flow_id", c.flow_provenance->flow_id},
                  {"run_seq", c.flow_provenance->run_seq},
                  {"edited_by_user", c.flow_provenance->edited_by_user}};
  return {{"id", c.id},
          {"from_tile_id", c.from_tile_id},
          {"to_tile_id", c.to_tile_id},
          {"active", c.active},
          {"round", c.round},
          {"max_rounds", c.max_rounds},
          {"trigger", optional_text(c.trigger)},
          {"trigger_pattern", optional_text(c.trigger_pattern)},
          {"transform", optional_text(c.transform)},
          {"transform_template", optional_text(c.transform_template)},
          {"cooldown_ms", optional_number(c.cooldown_ms)},
          {"stop_keyword", optional_text(c.stop_keyword)},
          {"flow_kind", optional_text(c.flow_kind)},
          {"flow_provenance", std::move(provenance)},
          {"timer_fires_at", optional_number(c.timer_fires_at)},
          {"in_flight", optional_text(c.in_flight)},
          {"last_decision", c.last_decision ? *c.last_decision : json(nullptr)}};
}

ToolResult list_connections(const ToolCall& call, const vorlith_core::types::WorkspaceSnapshot* workspace) {
  if (workspace == nullptr)
    return ToolResult::error(call.id,
                             "list_connections requires a workspace snapshot; called outside of a chat invocation?");
  const json* flag = arguments::member(call.input, "active_only");
  const bool active_only = flag != nullptr && flag->is_boolean() && flag->get<bool>();
  json connections = json::array();
  for (const auto& connection : workspace->connections) {
    if (active_only && !connection.active) continue;
    connections.push_back(connection_json(connection));
  }
  const std::size_t count = connections.size();
  return ToolResult::json(call.id,
                          {{"active_only", active_only}, {"connections", std::move(connections)}, {"count", count}});
}

ToolResult inspect_routing_history(const ToolCall& call, const std::optional<SessionDb>& db) {
  if (!db) return ToolResult::error(call.id, std::string(kNoSessionDb));
  auto tile_id = trimmed_argument(call, "tile_id");
  if (!tile_id) return ToolResult::error(call.id, "inspect_routing_history requires a 'tile_id' argument");
  std::int64_t limit = kDefaultHistoryLimit;
  if (auto given = arguments::count(call.input, "limit"))
    limit = static_cast<std::int64_t>(std::clamp<std::uint64_t>(*given, 1, kMaxHistoryLimit));

  auto rows = locked_query(*db, [&](sdb::Connection& connection) {
    return sdb::list_routing_history(connection, *tile_id, limit);
  });
  if (!rows) return ToolResult::error(call.id, fmt::format("inspect_routing_history failed: {}", rows.error()));
  json events = json::array();
  for (const auto& entry : *rows) events.push_back(event_json(entry));
  const std::size_t count = events.size();
  return ToolResult::json(call.id, {{"tile_id", *tile_id}, {"count", count}, {"events", std::move(events)}});
}

ToolResult explain_last_routing_decision(const ToolCall& call, const std::optional<SessionDb>& db) {
  if (!db) return ToolResult::error(call.id, std::string(kNoSessionDb));
  auto connection_id = trimmed_argument(call, "connection_id");
  if (!connection_id)
    return ToolResult::error(call.id, "explain_last_routing_decision requires a 'connection_id' argument");

  auto row = locked_query(*db, [&](sdb::Connection& connection) {
    return sdb::last_routing_event(connection, *connection_id);
  });
  if (!row) return ToolResult::error(call.id, fmt::format("explain_last_routing_decision failed: {}", row.error()));
  if (!*row)
    return ToolResult::json(
        call.id, {{"connection_id", *connection_id},
                  {"result", "no_event"},
                  {"hint", "no routing_events row matches this connection_id; either it never fired or events were "
                           "rotated out"}});
  json event = event_json((*row)->event);
  event["payload_json"] = optional_text((*row)->payload_json);
  return ToolResult::json(call.id, event);
}

ToolResult delegate(const ToolCall& call) {
  const std::string* target = arguments::required_text(call.input, "target_tile_id");
  if (target == nullptr) return ToolResult::missing_argument(call.id, "target_tile_id");
  const std::string* payload = arguments::required_text(call.input, "payload");
  if (payload == nullptr) return ToolResult::missing_argument(call.id, "payload");
  json action = {{"__action", "routing_delegate"}, {"payload", *payload}, {"target_tile_id", *target}};
  if (const std::string* reason = arguments::required_text(call.input, "reason")) action["reason"] = *reason;
  return ToolResult{call.id, vorlith_core::json::dump_compact(action), false};
}

ToolResult skip_routing(const ToolCall& call) {
  const std::string* reason = arguments::required_text(call.input, "reason");
  if (reason == nullptr) return ToolResult::missing_argument(call.id, "reason");
  return ToolResult{call.id, vorlith_core::json::dump_compact({{"__action", "routing_skip"}, {"reason", *reason}}),
                    false};
}

}  // namespace vorlith_agent::tools::builtin::routing
