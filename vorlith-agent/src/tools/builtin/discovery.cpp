/*
 * Answers three tool calls that report what is configured for the command-line agent: subagents,
 * MCP servers and custom commands. A handler takes the optional workspace from the call, passes it
 * to its scan and hands the entries to one shared template, which turns them into pretty-printed
 * JSON text under the call's id.
 */
#include "vorlith_agent/tools/builtin/discovery.hpp"

#include <exception>

#include "vorlith_cli_agents/discovery/scans.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_agent::tools::builtin::discovery {
namespace {

namespace scan = vorlith_cli_agents::discovery;

// Any other JSON type, like its absence, means the user scope alone.
std::optional<std::string_view> workspace_path(const vorlith_providers::ToolCall& call) {
  if (!call.input.is_object()) return std::nullopt;
  auto it = call.input.find("workspace_path");
  if (it == call.input.end() || !it->is_string()) return std::nullopt;
  // The view points into the string held by the call's input, so it lasts only while the call
  // does.
  return std::string_view(it->get_ref<const std::string&>());
}

template <class Entry>
ToolResult answer(const vorlith_providers::ToolCall& call, const std::vector<Entry>& entries) {
  try {
    return ToolResult{call.id, vorlith_core::record::to_pretty_text(entries), false};
  } catch (const std::exception& e) {
    return ToolResult{call.id, std::string("serialize error: ") + e.what(), false};
  }
}

}  // namespace

ToolResult list_subagents(const vorlith_providers::ToolCall& call) {
  return answer(call, scan::claude_agents::scan(workspace_path(call)));
}

ToolResult list_mcp_servers(const vorlith_providers::ToolCall& call) {
  return answer(call, scan::claude_mcp::scan(workspace_path(call)));
}

ToolResult list_custom_commands(const vorlith_providers::ToolCall& call) {
  return answer(call, scan::claude_commands::scan(workspace_path(call)));
}

}  // namespace vorlith_agent::tools::builtin::discovery
