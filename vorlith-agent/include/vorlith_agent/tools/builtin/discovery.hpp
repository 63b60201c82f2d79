#pragma once
// The discovery tools: list_subagents, list_mcp_servers and
// list_custom_commands answer the direct scans' entries as two-space pretty
// JSON in each entry's key order ("[]" for none). They never answer an
// error; `workspace_path`, when it is a string, is the project root.
#include "vorlith_providers/types.hpp"
#include "vorlith_agent/tools/result.hpp"

namespace vorlith_agent::tools::builtin::discovery {

ToolResult list_subagents(const vorlith_providers::ToolCall& call);
ToolResult list_mcp_servers(const vorlith_providers::ToolCall& call);
ToolResult list_custom_commands(const vorlith_providers::ToolCall& call);

}  // namespace vorlith_agent::tools::builtin::discovery
