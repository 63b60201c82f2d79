#include "vorlith_agent/tools/executor.hpp"

#include <fmt/format.h>

#include "vorlith_agent/tools/dispatch.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"

namespace vorlith_agent::tools {

std::string_view skill_log_name(AgentSkill skill) noexcept {
  switch (skill) {
    case AgentSkill::orchestrate: return "Orchestrate";
    case AgentSkill::devops: return "Devops";
    case AgentSkill::full: return "Full";
  }
  return "Full";
}

ToolResult execute_tool(const provider::ToolCall& call, const ToolContext& context) {
  const auto db = vorlith_persistence::session_db::process_session_db();
  const CallFacts facts{context.turn_binding != nullptr, db};
  if (auto handler = find_handler(call.name)) return handler(call, context, facts);
  return ToolResult::error(call.id, fmt::format("Unknown tool: {}", call.name));
}

std::expected<std::string, std::string> required_str_arg(const provider::ToolCall&, std::string_view name) {
  return std::unexpected(fmt::format("{} is required", name));
}

std::expected<WorkspaceTarget, std::string> resolve_workspace_target(const vorlith_persistence::session_db::SessionDb&,
                                                                     std::string_view) {
  return std::unexpected(std::string("Workspace target must be absolute"));
}

}  // namespace vorlith_agent::tools
