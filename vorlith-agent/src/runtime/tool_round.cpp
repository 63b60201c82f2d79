#include "vorlith_agent/runtime/tool_round.hpp"

namespace vorlith_agent::runtime::agent_loop {

boost::asio::awaitable<ToolRoundOutcome> execute_tool_round(std::span<const provider::ToolCall> calls,
                                                            std::uint64_t, TurnToolContext& turn) {
  ToolRoundOutcome outcome;
  for (const auto& call : calls) {
    tools::ToolContext context{turn.snapshot,         turn.skill,         turn.cancel_flag,
                               turn.action_sink,      turn.turn_binding,  turn.project_approval,
                               turn.project_checks_enabled, turn.companion_request};
    outcome.results.emplace_back(tools::execute_tool(call, context), call);
  }
  co_return outcome;
}

session_persist::ToolCallRecord make_tool_call_record(const provider::ToolCall& call, const tools::ToolResult& result,
                                                      std::int64_t latency_ms, std::int64_t started_at) {
  session_persist::ToolCallRecord record;
  record.tool_call_id = call.id;
  record.tool_name = call.name;
  record.status = result.is_error ? "error" : "ok";
  record.latency_ms = latency_ms;
  record.started_at = started_at;
  record.ended_at = started_at + latency_ms;
  return record;
}

}  // namespace vorlith_agent::runtime::agent_loop
