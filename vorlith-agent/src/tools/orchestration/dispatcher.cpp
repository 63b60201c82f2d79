#include "vorlith_agent/tools/orchestration/dispatcher.hpp"

#include <fmt/format.h>

#include <utility>

#include "tools/orchestration/handlers.hpp"
#include "vorlith_agent/tools/builtin/agent/ask.hpp"
#include "vorlith_agent/tools/builtin/agent/await.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"

namespace vorlith_agent::tools::orchestration {
namespace {

ToolResult ask_agent(const ToolCall& call, const DelegationContext& context) {
  return builtin::agent::ask_agent(call, context.snapshot.get(), context.cancel_flag.get(), context.action_emitter);
}

ToolResult await_agents(const ToolCall& call, const DelegationContext& context) {
  return builtin::agent::await_agents(call, context.snapshot.get(), context.cancel_flag.get());
}

struct Row {
  std::string_view name;
  ToolResult (*handler)(const ToolCall&, const DelegationContext&);
};

// Tested in this order.
constexpr Row kTools[] = {
    {"ask_agent", &ask_agent},
    {"spawn_agent", &spawn_agent},
    {"create_note", &create_note},
    {"assign_task", &assign_task},
    {"cancel_agent", &cancel_agent},
    {"await_agents", &await_agents},
    {"assign_tasks", &assign_tasks},
    {"fork_explore", &fork_explore},
    {"setup_dev_env", &setup_dev_env},
    {"wait_for_agent", &wait_for_agent},
    {"get_agent_history", &get_agent_history},
    {"get_agent_progress", &get_agent_progress},
    {"broadcast_to_agents", &broadcast_to_agents},
};

}  // namespace

bool is_orchestration_tool(std::string_view name) noexcept {
  for (const auto& row : kTools)
    if (row.name == name) return true;
  return false;
}

const vorlith_core::types::TileInfo* find_tile(const WorkspaceSnapshot* snapshot, std::string_view id) {
  if (snapshot == nullptr) return nullptr;
  for (const auto& tile : snapshot->tiles)
    if (tile.id == id) return &tile;
  return nullptr;
}

ToolResult execute(const ToolCall& call, const DelegationContext& context) {
  for (const auto& row : kTools)
    if (row.name == call.name && row.handler != nullptr) return row.handler(call, context);
  return ToolResult::error(call.id, fmt::format("Unknown orchestration tool: {}", call.name));
}

ToolResult execute_with_host(const ToolCall& call, DelegationContext context) {
  context.session_db = vorlith_persistence::session_db::process_session_db();
  return execute(call, context);
}

}  // namespace vorlith_agent::tools::orchestration
