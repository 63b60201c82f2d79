#pragma once
// The executor's dispatch table, for the handlers that plug into it. A
// handler is one row: the names it answers and a function that gets the
// call, its context and the facts the executor established for the call.
// A name without a row answers "Unknown tool: {name}".
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::tools {

// What the executor found out before dispatch.
struct CallFacts {
  // The call belongs to a durable desktop conversation.
  bool durable = false;
  // The process's session database, when one is installed.
  const std::optional<vorlith_persistence::session_db::SessionDb>& session_db;
};

using ToolHandler = ToolResult (*)(const vorlith_providers::ToolCall& call, const ToolContext& context,
                                   const CallFacts& facts);

inline constexpr std::size_t kMaxNamesPerRow = 16;

struct DispatchRow {
  // The names this handler answers, exactly (case-sensitive); unused
  // places are empty.
  std::array<std::string_view, kMaxNamesPerRow> names;
  ToolHandler handler;
};

// Every row, in table order.
std::span<const DispatchRow> dispatch_table() noexcept;

// The handler answering `name`, or null.
ToolHandler find_handler(std::string_view name) noexcept;

}  // namespace vorlith_agent::tools
