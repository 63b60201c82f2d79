#pragma once
// The delegation tools' bodies, one function each, which their catalogue
// rows name.
#include "vorlith_agent/tools/orchestration/dispatcher.hpp"

namespace vorlith_agent::tools::orchestration {

using vorlith_providers::ToolCall;

ToolResult spawn_agent(const ToolCall& call, const DelegationContext& context);
ToolResult assign_task(const ToolCall& call, const DelegationContext& context);
ToolResult assign_tasks(const ToolCall& call, const DelegationContext& context);
ToolResult broadcast_to_agents(const ToolCall& call, const DelegationContext& context);
ToolResult create_note(const ToolCall& call, const DelegationContext& context);
ToolResult setup_dev_env(const ToolCall& call, const DelegationContext& context);
ToolResult cancel_agent(const ToolCall& call, const DelegationContext& context);
ToolResult wait_for_agent(const ToolCall& call, const DelegationContext& context);
ToolResult get_agent_history(const ToolCall& call, const DelegationContext& context);
ToolResult get_agent_progress(const ToolCall& call, const DelegationContext& context);
ToolResult fork_explore(const ToolCall& call, const DelegationContext& context);
// The agent tools that wait on a tile, with the context's canvas and cancel
// flag (and ask_agent's action emitter).
ToolResult ask_agent(const ToolCall& call, const DelegationContext& context);
ToolResult await_agents(const ToolCall& call, const DelegationContext& context);

// The first tile of `snapshot` with that id.
const vorlith_core::types::TileInfo* find_tile(const WorkspaceSnapshot* snapshot, std::string_view id);

}  // namespace vorlith_agent::tools::orchestration
