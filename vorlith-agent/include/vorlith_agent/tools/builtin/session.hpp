#pragma once
// The session recall tools: search earlier messages and tool calls, list
// the newest sessions and read one session's messages. They only read.
#include <optional>
#include <string_view>

#include "vorlith_providers/types.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::tools::builtin::session {

inline constexpr std::string_view kNoDatabaseText =
    "SessionDB is not available. Cross-session recall tools require the desktop runtime; they cannot be used in "
    "a stateless test environment.";

// `db` is the process's session database, absent when none is installed.
using Db = std::optional<vorlith_persistence::session_db::SessionDb>;

ToolResult execute_search(const vorlith_providers::ToolCall& call, const Db& db);
ToolResult execute_tool_call_search(const vorlith_providers::ToolCall& call, const Db& db);
ToolResult execute_recent(const vorlith_providers::ToolCall& call, const Db& db);
ToolResult execute_recall(const vorlith_providers::ToolCall& call, const Db& db);

}  // namespace vorlith_agent::tools::builtin::session
