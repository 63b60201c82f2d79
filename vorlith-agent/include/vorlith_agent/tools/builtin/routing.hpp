#pragma once
// The routing tools. list_connections, inspect_routing_history and
// explain_last_routing_decision let an agent look at the routing topology
// of the canvas and at the decisions stored in the session database;
// delegate and skip_routing answer with the action text through which a
// routing sub-turn takes its decision. None of them writes anything.
#include <nlohmann/json.hpp>
#include <optional>

#include "vorlith_providers/types.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/types/connection.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::tools::builtin::routing {

using vorlith_persistence::session_db::SessionDb;

inline constexpr std::string_view kNoSessionDb =
    "SessionDB is not available. Routing inspection tools require the desktop runtime.";
inline constexpr std::int64_t kDefaultHistoryLimit = 20;
inline constexpr std::int64_t kMaxHistoryLimit = 100;

// One connection with all its 17 keys, an absent value as null.
nlohmann::json connection_json(const vorlith_core::types::ConnectionInfo& connection);

// `workspace` is the turn's snapshot, null without one.
ToolResult list_connections(const vorlith_providers::ToolCall& call, const vorlith_core::types::WorkspaceSnapshot* workspace);
// `db` is the process's session database.
ToolResult inspect_routing_history(const vorlith_providers::ToolCall& call, const std::optional<SessionDb>& db);
ToolResult explain_last_routing_decision(const vorlith_providers::ToolCall& call, const std::optional<SessionDb>& db);
ToolResult delegate(const vorlith_providers::ToolCall& call);
ToolResult skip_routing(const vorlith_providers::ToolCall& call);

}  // namespace vorlith_agent::tools::builtin::routing
