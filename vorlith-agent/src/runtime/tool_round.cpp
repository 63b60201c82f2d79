#include "vorlith_agent/runtime/tool_round.hpp"

#include <fmt/format.h>

#include <chrono>

#include "runtime/blocking_batch.hpp"
#include "vorlith_agent/agent_globals.hpp"
#include "vorlith_agent/hooks.hpp"
#include "vorlith_providers/cancel_watch.hpp"
#include "vorlith_agent/runtime/terminal_action.hpp"
#include "vorlith_agent/tools/classify.hpp"
#include "tools/catalogue.hpp"
#include "vorlith_core/analytics.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/types/action_receipt.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::runtime::agent_loop {
namespace {

namespace asio = boost::asio;
using vorlith_providers::ToolCall;
using tools::ToolResult;
using Row = const tools::catalogue::Entry*;
using vorlith_core::log::info;
using vorlith_core::log::warn;
using Clock = std::chrono::steady_clock;

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::int64_t now_ms() { return vorlith_persistence::session_db::unix_time_ms(); }

using vorlith_core::utf8::prefix_within_bytes;

std::string truncated_arguments(std::string_view text, std::size_t preview_bytes) {
  nlohmann::json object = {{"_vorlith_truncated_arguments", true},
                           {"original_bytes", text.size()},
                           {"preview", std::string(prefix_within_bytes(text, preview_bytes))}};
  return vorlith_core::json::dump_compact(object);
}

std::string record_arguments(const nlohmann::json& input) {
  std::string text = vorlith_core::json::dump_compact(input);
  if (text.size() <= kMaxRecordedBytes) return text;
  // The largest preview whose whole object still fits; escaping makes the
  // object grow unevenly with the preview, so the lengths are searched.
  std::size_t low = 0, high = kMaxRecordedBytes;
  std::string best = truncated_arguments(text, 0);
  while (low <= high) {
    const std::size_t mid = low + (high - low) / 2;
    std::string candidate = truncated_arguments(text, mid);
    if (candidate.size() <= kMaxRecordedBytes) {
      best = std::move(candidate);
      low = mid + 1;
    } else {
      if (mid == 0) break;
      high = mid - 1;
    }
  }
  return best;
}

tools::ToolContext context_for(const TurnToolContext& turn) {
  tools::ToolContext context;
  context.snapshot = turn.snapshot;
  context.skill = turn.skill;
  context.cancel_flag = turn.cancel_flag;
  context.action_sink = turn.action_sink;
  context.turn_binding = turn.turn_binding;
  context.project_approval = turn.project_approval;
  context.project_checks_enabled = turn.project_checks_enabled;
  context.companion_request = turn.companion_request;
  return context;
}

void record_call(const TurnToolContext& turn, const ToolCall& call, const ToolResult& result, std::int64_t latency_ms,
                 std::int64_t started_at) {
  if (!turn.turn_binding) return;
  auto hook = agent_globals::session_persist_hook();
  if (!hook) return;
  hook->record_tool_call(turn.turn_binding, make_tool_call_record(call, result, latency_ms, started_at));
}

// One read-only call inside the batch: hooks around the executor. A hook
// changes a call's input, never its name, so its row stays the call's.
ToolResult run_concurrent(const ToolCall& model_call, Row row, const tools::ToolContext& context) {
  auto decision = hooks::run_pre_tool_hooks(model_call.name, model_call.input);
  switch (decision.kind) {
    case hooks::PreHookOutcome::Kind::Deny:
      return ToolResult::error(model_call.id, fmt::format("Blocked by hook: {}", decision.reason));
    case hooks::PreHookOutcome::Kind::Transform: {
      ToolCall call = model_call;
      call.input = std::move(decision.input);
      auto result = tools::execute_row(row, call, context);
      hooks::run_post_tool_hooks(call.name, call.input, result.content, result.is_error);
      return result;
    }
    case hooks::PreHookOutcome::Kind::Allow: break;
  }
  const auto started = Clock::now();
  auto result = tools::execute_row(row, model_call, context);
  info(kLogTarget, "[tool-loop] {} → {} chars, error={}, {}ms (concurrent)", model_call.name, result.content.size(),
       result.is_error, elapsed_ms(started));
  hooks::run_post_tool_hooks(model_call.name, model_call.input, result.content, result.is_error);
  return result;
}

asio::awaitable<ToolResult> execute_sequential(const ToolCall& call, Row row, const TurnToolContext& turn) {
  if (row != nullptr && row->has(tools::catalogue::kAwaitsApproval) && turn.project_approval) {
    // Waiting for the user's approval must not hold the turn's task.
    tools::ToolContext context = context_for(turn);
    context.action_sink = nullptr;
    std::vector<BlockingTask> task;
    task.push_back({call.id, [call, row, context] { return tools::execute_row(row, call, context); }});
    auto results = co_await run_blocking_batch(std::move(task), "Internal project validation error: {}");
    co_return std::move(results.front());
  }
  co_return tools::execute_row(row, call, context_for(turn));
}

}  // namespace

session_persist::ToolCallRecord make_tool_call_record(const ToolCall& call, const ToolResult& result,
                                                      std::int64_t latency_ms, std::int64_t started_at) {
  session_persist::ToolCallRecord record;
  record.tool_call_id = call.id;
  record.tool_name = call.name;
  record.args_json = record_arguments(call.input);
  record.status = result.is_error ? "error" : "ok";
  if (result.is_error && !result.content.empty()) {
    std::string_view line = std::string_view(result.content).substr(0, result.content.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    record.error_kind = std::string(vorlith_core::utf8::first_chars(line, kMaxErrorKindChars));
  }
  if (!result.content.empty()) {
    if (result.content.size() <= kMaxRecordedBytes) {
      record.result_inline = result.content;
    } else {
      record.result_inline = std::string(prefix_within_bytes(result.content, kMaxRecordedBytes)) + "…";
    }
  }
  record.latency_ms = latency_ms;
  record.started_at = started_at;
  record.ended_at = started_at + latency_ms;
  return record;
}

asio::awaitable<ToolRoundOutcome> execute_tool_round(std::span<const ToolCall> calls, std::uint64_t round,
                                                     TurnToolContext& turn) {
  std::vector<std::optional<ToolResult>> slots(calls.size());
  // Each admitted call's catalogue row, found here once for its whole way.
  std::vector<Row> rows(calls.size(), nullptr);
  std::vector<std::size_t> concurrent;
  std::vector<std::size_t> sequential;
  bool poll_only = true;

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    if (turn.companion_request && call.name != tools::catalogue::kForkExplore) {
      warn(kLogTarget, "[tool-loop] blocked non-Flow tool '{}' during trusted Companion turn", call.name);
      slots[i] = ToolResult::error(call.id, "Trusted Companion Flow turns only allow fork_explore");
      poll_only = false;
      continue;
    }
    if (turn.advertised_tools && !turn.advertised_tools->contains(call.name)) {
      warn(kLogTarget, "[tool-loop] blocked unavailable tool '{}' (not in current tool schema)", call.name);
      slots[i] = ToolResult::error(
          call.id, fmt::format("Tool '{}' is not available in this turn. Use one of the tools advertised in the "
                               "current tool schema.",
                               call.name));
      poll_only = false;
      continue;
    }
    if (vorlith_core::analytics::is_allowed_tool_name(call.name))
      vorlith_core::analytics::track("tool_call", nlohmann::json{{"tool_name", call.name}});
    rows[i] = tools::catalogue::find(call.name);
    const auto tool_class = tools::catalogue::class_of(rows[i]);
    info(kLogTarget, "[tool-loop] Round {}: queued {} (poll={}, action={}, read_only={}) with {}", round, call.name,
         tool_class.poll, tool_class.action, tool_class.read_only, vorlith_core::json::dump_compact(call.input));
    if (!tool_class.poll) poll_only = false;
    (tool_class.read_only ? concurrent : sequential).push_back(i);
  }

  if (!concurrent.empty()) {
    const std::atomic<bool>* cancel = turn.cancel_flag.get();
    // A cancelled turn starts no blocking work, and stops waiting for what
    // it started once the flag is seen: a walk or a hook that is slow to
    // notice the flag must not hold the turn's answer.
    auto abandoned = [&] {
      info(kLogTarget, "[tool-loop] Round {}: cancelled with {} concurrent tools unfinished", round,
           concurrent.size());
      ToolRoundOutcome outcome;
      outcome.poll_only = poll_only;
      outcome.cancelled = true;
      return outcome;
    };
    if (vorlith_providers::is_cancelled(cancel)) co_return abandoned();
    const auto batch_start = Clock::now();
    // The batch's calls see the turn as it is now, without the parts that
    // belong to the turn's own task.
    tools::ToolContext context;
    context.snapshot = turn.snapshot;
    context.skill = turn.skill;
    context.cancel_flag = turn.cancel_flag;
    context.turn_binding = turn.turn_binding;
    std::vector<BlockingTask> tasks;
    tasks.reserve(concurrent.size());
    for (auto index : concurrent) {
      const auto& call = calls[index];
      tasks.push_back({call.id, [call, row = rows[index], context] { return run_concurrent(call, row, context); }});
    }
    const std::int64_t batch_started_at = now_ms();
    auto results = co_await vorlith_providers::race_cancel(run_blocking_batch(std::move(tasks), "Internal error: {}"), cancel);
    if (!results) co_return abandoned();
    for (std::size_t k = 0; k < concurrent.size(); ++k) {
      const auto index = concurrent[k];
      record_call(turn, calls[index], (*results)[k], elapsed_ms(batch_start), batch_started_at);
      slots[index] = std::move((*results)[k]);
    }
    info(kLogTarget, "[tool-loop] {} concurrent tools done in {}ms", concurrent.size(), elapsed_ms(batch_start));
  }

  for (auto index : sequential) {
    const auto& call = calls[index];
    const auto tool_class = tools::catalogue::class_of(rows[index]);
    auto decision = hooks::run_pre_tool_hooks(call.name, call.input);
    if (decision.kind == hooks::PreHookOutcome::Kind::Deny) {
      info(kLogTarget, "[tool-loop] {} denied by pre-hook: {}", call.name, decision.reason);
      auto result = ToolResult::error(call.id, fmt::format("Blocked by hook: {}", decision.reason));
      record_call(turn, call, result, 0, now_ms());
      slots[index] = std::move(result);
      continue;
    }
    const bool transformed = decision.kind == hooks::PreHookOutcome::Kind::Transform;
    const auto started = Clock::now();
    const std::int64_t started_at = now_ms();
    std::optional<ToolCall> copy;
    if (transformed) copy = ToolCall{call.id, call.name, std::move(decision.input)};
    const ToolCall& executed = copy ? *copy : call;

    ToolResult result = co_await execute_sequential(executed, rows[index], turn);
    if (tool_class.action) {
      result = co_await dispatch_terminal_action(std::move(result), action_receipt_timeout(), executed, turn.action_sink);
      std::optional<tools::WorkspaceSnapshot> refreshed;
      vorlith_core::types::parse_terminal_action_receipt(result.content, refreshed);
      if (refreshed) turn.snapshot = std::make_shared<const tools::WorkspaceSnapshot>(std::move(*refreshed));
    }
    const std::int64_t latency = elapsed_ms(started);
    if (!transformed)
      info(kLogTarget, "[tool-loop] {} → {} chars, error={}, {}ms", call.name, result.content.size(), result.is_error,
           latency);
    hooks::run_post_tool_hooks(call.name, executed.input, result.content, result.is_error);
    record_call(turn, call, result, latency, started_at);
    slots[index] = std::move(result);
  }

  ToolRoundOutcome outcome;
  outcome.poll_only = poll_only;
  outcome.results.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) outcome.results.emplace_back(std::move(*slots[i]), calls[i]);
  co_return outcome;
}

}  // namespace vorlith_agent::runtime::agent_loop
