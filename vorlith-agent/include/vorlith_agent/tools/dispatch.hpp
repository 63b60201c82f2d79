#pragma once
// How the executor finds a tool's body: the catalogue's row for the tool
// names a function that gets the call, its context and the facts the
// executor established for the call. A name without a row answers
// "Unknown tool: {name}".
#include <optional>
#include <string_view>

#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::tools {

namespace catalogue {
struct Entry;
}

// What the executor found out before dispatch.
struct CallFacts {
  // The call belongs to a durable desktop conversation.
  bool durable = false;
  // The process's session database, when one is installed.
  const std::optional<vorlith_persistence::session_db::SessionDb>& session_db;
  // The call's catalogue row, found once for the call and handed down so a
  // body never looks its own name up again; null when a caller has none.
  const catalogue::Entry* row = nullptr;
};

using ToolHandler = ToolResult (*)(const vorlith_providers::ToolCall& call, const ToolContext& context,
                                   const CallFacts& facts);

// The handler answering `name`, or null.
ToolHandler find_handler(std::string_view name) noexcept;

}  // namespace vorlith_agent::tools
