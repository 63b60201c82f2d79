#pragma once
// The bodies of the built-in tools, which the catalogue's rows name
// (defined in dispatch.cpp). Each gets the call, its context and the facts
// the executor established for the call.
#include "vorlith_agent/tools/dispatch.hpp"

namespace vorlith_agent::tools::handlers {

using Body = ToolResult(const vorlith_providers::ToolCall& call, const ToolContext& context, const CallFacts& facts);

Body read_file;
Body list_directory;
Body search_files;
Body get_diff;
Body run_shell_command;
Body get_git_status;
Body get_workspace_context;
Body write_tools;
Body git_tools;
Body list_subagents;
Body list_mcp_servers;
Body list_custom_commands;
Body terminal_tools;
Body canvas_tools;
Body list_connections;
Body inspect_routing_history;
Body explain_last_routing_decision;
Body delegate;
Body skip_routing;
Body recall;
Body remember;
Body inspect_persona;
Body switch_persona;
Body session_search;
Body tool_call_search;
Body session_recent;
Body session_recall;
Body delegation;
Body start_workflow;
Body dispatch_codex;
Body collect_worker;
Body run_tasks;

}  // namespace vorlith_agent::tools::handlers
