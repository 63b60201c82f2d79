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

namespace vorlith_agent::tools::orchestration {

struct DelegationContext;

// The delegation tools' bodies, which their rows name beside the shared
// delegation handler (defined in orchestration/). Each gets the call and the
// context that handler builds.
using DelegationBody = ToolResult(const vorlith_providers::ToolCall& call, const DelegationContext& context);

DelegationBody spawn_agent;
DelegationBody assign_task;
DelegationBody assign_tasks;
DelegationBody broadcast_to_agents;
DelegationBody create_note;
DelegationBody setup_dev_env;
DelegationBody cancel_agent;
DelegationBody wait_for_agent;
DelegationBody get_agent_history;
DelegationBody get_agent_progress;
DelegationBody fork_explore;
// The agent tools that wait on a tile, with the context's canvas and cancel
// flag (and ask_agent's action emitter).
DelegationBody ask_agent;
DelegationBody await_agents;

}  // namespace vorlith_agent::tools::orchestration
