#include "vorlith_agent/tools/orchestration/dispatcher.hpp"

#include "tools/orchestration/handlers.hpp"
#include "vorlith_agent/tools/builtin/agent/ask.hpp"
#include "vorlith_agent/tools/builtin/agent/await.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"

namespace vorlith_agent::tools::orchestration {

ToolResult ask_agent(const ToolCall& call, const DelegationContext& context) {
  return builtin::agent::ask_agent(call, context.snapshot.get(), context.cancel_flag.get(), context.action_emitter);
}

ToolResult await_agents(const ToolCall& call, const DelegationContext& context) {
  return builtin::agent::await_agents(call, context.snapshot.get(), context.cancel_flag.get());
}

const vorlith_core::types::TileInfo* find_tile(const WorkspaceSnapshot* snapshot, std::string_view id) {
  if (snapshot == nullptr) return nullptr;
  for (const auto& tile : snapshot->tiles)
    if (tile.id == id) return &tile;
  return nullptr;
}

ToolResult execute_with_host(const ToolCall& call, DelegationContext context) {
  context.session_db = vorlith_persistence::session_db::process_session_db();
  return execute(call, context);
}

}  // namespace vorlith_agent::tools::orchestration
