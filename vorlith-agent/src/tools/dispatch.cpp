#include "vorlith_agent/tools/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "vorlith_agent/tools/builtin/discovery.hpp"
#include "vorlith_agent/tools/builtin/fs.hpp"
#include "vorlith_agent/tools/builtin/git.hpp"
#include "vorlith_agent/tools/builtin/routing.hpp"
#include "vorlith_agent/tools/builtin/run_tasks.hpp"
#include "vorlith_agent/tools/builtin/memory.hpp"
#include "vorlith_agent/tools/builtin/session.hpp"
#include "vorlith_agent/tools/builtin/shell.hpp"
#include "vorlith_agent/tools/builtin/terminal.hpp"
#include "vorlith_agent/tools/builtin/workspace.hpp"
#include "vorlith_agent/tools/builtin/worker/worker.hpp"
#include "vorlith_agent/tools/orchestration/dispatcher.hpp"
#include "vorlith_agent/tools/workflow/workflow.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_git/agent_git.hpp"
#include "tools/builtin/arguments.hpp"
#include "tools/catalogue.hpp"
#include "tools/handlers.hpp"

namespace vorlith_agent::tools {
namespace {

using vorlith_providers::ToolCall;

constexpr std::string_view kPageArgumentError =
    "byte_offset must be a nonnegative integer; max_bytes must be an integer from 4 to 8192.";
constexpr std::string_view kWorkspaceContextRequest = R"({"__action":"get_workspace_context","__receipt_required":true})";

using builtin::arguments::count;
using builtin::arguments::count_value;
using builtin::arguments::member;
using builtin::arguments::text_view;

ToolResult refused(const ToolCall& call, std::string_view doing, std::string_view path) {
  return builtin::fs::refused_sensitive(call.id, doing, path);
}

// A lock found poisoned or closed ends the call with an error result.
template <class Body>
ToolResult guarded_db_call(const ToolCall& call, Body body) {
  try {
    return body();
  } catch (const vorlith_persistence::session_db::SessionDbPoisoned& e) {
    return ToolResult::error(call.id, e.what());
  } catch (const vorlith_persistence::session_db::SessionDbClosed& e) {
    return ToolResult::error(call.id, e.what());
  }
}

std::optional<builtin::ToolTurnContext> turn_context(const ToolContext& context) {
  if (!context.turn_binding) return std::nullopt;
  const auto& turn = *context.turn_binding;
  return builtin::ToolTurnContext{turn.workspace_id().empty() ? std::nullopt : std::optional(turn.workspace_id()),
                                  turn.session_id(), turn.turn_id()};
}

template <ToolResult (*Tool)(const ToolCall&, const builtin::session::Db&)>
ToolResult session_recall_tool(const ToolCall& call, const ToolContext&, const CallFacts& facts) {
  return guarded_db_call(call, [&] { return Tool(call, facts.session_db); });
}

}  // namespace

namespace handlers {

// The refusal of a path the tools keep away from comes first; the reads
// check the file they open.
ToolResult read_file(const ToolCall& call, const ToolContext&, const CallFacts&) {
  using builtin::fs::ReadCheck;
  const std::string_view path = text_view(call.input, "path").value_or("");
  const auto* offset = member(call.input, "byte_offset");
  const auto* max_bytes = member(call.input, "max_bytes");
  if (offset == nullptr && max_bytes == nullptr)
    return builtin::fs::read_lines(path, count(call.input, "max_lines").value_or(200), call.id, ReadCheck::HostPrivate);
  std::optional<std::uint64_t> page_offset = offset ? count_value(*offset) : std::optional<std::uint64_t>(0);
  std::optional<std::uint64_t> page_bytes = max_bytes ? count_value(*max_bytes) : std::optional<std::uint64_t>(4096);
  if (!page_offset || !page_bytes || *page_bytes < 4 || *page_bytes > 8192) {
    if (builtin::fs::is_host_private_path(path, builtin::fs::PathUse::ReadFile)) return refused(call, "reading", path);
    return ToolResult::error(call.id, std::string(kPageArgumentError));
  }
  return builtin::fs::read_page(path, *page_offset, *page_bytes, call.id, ReadCheck::HostPrivate);
}

ToolResult list_directory(const ToolCall& call, const ToolContext&, const CallFacts&) {
  const std::string_view path = text_view(call.input, "path").value_or(".");
  if (builtin::fs::is_host_private_path(path)) return refused(call, "listing", path);
  return builtin::fs::list_directory(path, call.id);
}

ToolResult search_files(const ToolCall& call, const ToolContext& context, const CallFacts&) {
  const std::string_view path = text_view(call.input, "path").value_or(".");
  if (builtin::fs::is_host_private_path(path)) return refused(call, "searching", path);
  return builtin::fs::search_files(path, text_view(call.input, "pattern").value_or("*"),
                                   count(call.input, "max_results").value_or(20), call.id, context.cancel_flag.get());
}

ToolResult get_diff(const ToolCall& call, const ToolContext&, const CallFacts&) {
  return builtin::git::get_diff(text_view(call.input, "path").value_or("."), text_view(call.input, "file"), call.id);
}

ToolResult run_shell_command(const ToolCall& call, const ToolContext& context, const CallFacts&) {
  auto command = text_view(call.input, "command");
  if (!command || command->empty()) return ToolResult::missing_argument(call.id, "command");
  return builtin::shell::run_shell_command(*command, text_view(call.input, "cwd").value_or("."), call.id,
                                           context.cancel_flag.get());
}

ToolResult get_git_status(const ToolCall& call, const ToolContext&, const CallFacts&) {
  auto summary = vorlith_git::summarize_repository(text_view(call.input, "path").value_or("."));
  return ToolResult{call.id, builtin::git::format_status(summary), false};
}

// With a front end the front end supplies its current context through a
// receipt; otherwise the turn's own snapshot answers.
ToolResult get_workspace_context(const ToolCall& call, const ToolContext& context, const CallFacts&) {
  if (context.action_sink) return ToolResult{call.id, std::string(kWorkspaceContextRequest), false};
  if (!context.snapshot) return ToolResult::error(call.id, "Workspace context not available");
  return ToolResult{call.id, vorlith_core::record::to_pretty_text(*context.snapshot), false};
}

ToolResult write_tools(const ToolCall& call, const ToolContext& context, const CallFacts&) {
  return builtin::fs::execute_write(call, context.cancel_flag.get());
}

ToolResult git_tools(const ToolCall& call, const ToolContext& context, const CallFacts&) {
  return builtin::git::execute(call, context.cancel_flag.get());
}

ToolResult list_subagents(const ToolCall& call, const ToolContext&, const CallFacts&) {
  return builtin::discovery::list_subagents(call);
}

ToolResult list_mcp_servers(const ToolCall& call, const ToolContext&, const CallFacts&) {
  return builtin::discovery::list_mcp_servers(call);
}

ToolResult list_custom_commands(const ToolCall& call, const ToolContext&, const CallFacts&) {
  return builtin::discovery::list_custom_commands(call);
}

ToolResult terminal_tools(const ToolCall& call, const ToolContext& context, const CallFacts&) {
  return builtin::terminal::execute(call, context.snapshot.get());
}

ToolResult canvas_tools(const ToolCall& call, const ToolContext& context, const CallFacts&) {
  return builtin::workspace::execute(call, context.snapshot.get());
}

ToolResult list_connections(const ToolCall& call, const ToolContext& context, const CallFacts&) {
  return builtin::routing::list_connections(call, context.snapshot.get());
}

ToolResult inspect_routing_history(const ToolCall& call, const ToolContext&, const CallFacts& facts) {
  return builtin::routing::inspect_routing_history(call, facts.session_db);
}

ToolResult explain_last_routing_decision(const ToolCall& call, const ToolContext&, const CallFacts& facts) {
  return builtin::routing::explain_last_routing_decision(call, facts.session_db);
}

ToolResult delegate(const ToolCall& call, const ToolContext&, const CallFacts&) {
  return builtin::routing::delegate(call);
}

ToolResult skip_routing(const ToolCall& call, const ToolContext&, const CallFacts&) {
  return builtin::routing::skip_routing(call);
}

ToolResult recall(const ToolCall& call, const ToolContext&, const CallFacts& facts) {
  return guarded_db_call(call, [&] { return builtin::memory::recall(call, facts.session_db); });
}

ToolResult remember(const ToolCall& call, const ToolContext& context, const CallFacts& facts) {
  return guarded_db_call(
      call, [&] { return builtin::memory::remember(call, context.skill, turn_context(context), facts.session_db); });
}

ToolResult inspect_persona(const ToolCall& call, const ToolContext& context, const CallFacts&) {
  return builtin::persona::inspect(call, context.skill);
}

ToolResult switch_persona(const ToolCall& call, const ToolContext&, const CallFacts&) {
  return builtin::persona::switch_persona(call);
}

ToolResult session_search(const ToolCall& call, const ToolContext& context, const CallFacts& facts) {
  return session_recall_tool<&builtin::session::execute_search>(call, context, facts);
}

ToolResult tool_call_search(const ToolCall& call, const ToolContext& context, const CallFacts& facts) {
  return session_recall_tool<&builtin::session::execute_tool_call_search>(call, context, facts);
}

ToolResult session_recent(const ToolCall& call, const ToolContext& context, const CallFacts& facts) {
  return session_recall_tool<&builtin::session::execute_recent>(call, context, facts);
}

ToolResult session_recall(const ToolCall& call, const ToolContext& context, const CallFacts& facts) {
  return session_recall_tool<&builtin::session::execute_recall>(call, context, facts);
}

// The delegation tools get the turn's canvas, cancel flag, action emitter
// and chat session; ask_agent and await_agents block this thread while
// they wait.
ToolResult delegation(const ToolCall& call, const ToolContext& context, const CallFacts& facts) {
  orchestration::DelegationContext delegation;
  delegation.snapshot = context.snapshot;
  delegation.cancel_flag = context.cancel_flag;
  delegation.action_emitter = context.action_sink;
  if (context.turn_binding) delegation.parent_session_id = hex_id(context.turn_binding->session_id());
  delegation.approval_channel = context.project_approval;
  delegation.project_checks_enabled = context.project_checks_enabled;
  delegation.trusted_flow_contract = context.companion_request;
  if (facts.row == nullptr || facts.row->delegation == nullptr)
    return orchestration::execute_with_host(call, std::move(delegation));
  // The executor took the process's database for this call; the row it
  // found names the body.
  delegation.session_db = facts.session_db;
  return facts.row->delegation(call, delegation);
}

// A workflow runs as the fork_explore call it stands for, in the
// start_workflow call's own context.
ToolResult start_workflow(const ToolCall& call, const ToolContext& context, const CallFacts& facts) {
  auto produced = workflow::parse_workflow_request(call);
  if (!produced) return ToolResult::error(call.id, std::move(produced.error()));
  static const catalogue::Entry* const fork_explore = catalogue::find(catalogue::kForkExplore);
  return delegation(*produced, context, CallFacts{facts.durable, facts.session_db, fork_explore});
}

// The worker's parent turn is the call's own, when the call is durable.
ToolResult dispatch_codex(const ToolCall& call, const ToolContext& context, const CallFacts& facts) {
  std::optional<builtin::worker::DurableTurn> turn;
  if (facts.durable && context.turn_binding)
    turn = builtin::worker::DurableTurn{context.turn_binding->session_id(), context.turn_binding->turn_id()};
  return guarded_db_call(call, [&] { return builtin::worker::dispatch_codex(call, facts.session_db, turn); });
}

ToolResult collect_worker(const ToolCall& call, const ToolContext& context, const CallFacts& facts) {
  return guarded_db_call(
      call, [&] { return builtin::worker::collect_worker(call, facts.session_db, context.cancel_flag.get()); });
}

ToolResult run_tasks(const ToolCall& call, const ToolContext& context, const CallFacts& facts) {
  return builtin::run_tasks::execute(call, context, facts.durable, facts.session_db);
}

}  // namespace handlers

namespace orchestration {

// The delegation tools are the catalogue's rows with a delegation body.
bool is_orchestration_tool(std::string_view name) noexcept {
  const catalogue::Entry* entry = catalogue::find(name);
  return entry != nullptr && entry->delegation != nullptr;
}

ToolResult execute(const ToolCall& call, const DelegationContext& context) {
  const catalogue::Entry* entry = catalogue::find(call.name);
  if (entry == nullptr || entry->delegation == nullptr)
    return ToolResult::error(call.id, fmt::format("Unknown orchestration tool: {}", call.name));
  return entry->delegation(call, context);
}

}  // namespace orchestration

ToolHandler find_handler(std::string_view name) noexcept {
  const catalogue::Entry* entry = catalogue::find(name);
  return entry ? entry->run : nullptr;
}

}  // namespace vorlith_agent::tools
