/*
 * Decides by a model run whether one agent's output is passed on to another, and with what text.
 * The request becomes a prompt for the tool loop, and a reply starting with the skip marker means
 * nothing is forwarded. A handoff task written on the connection overrules such a skip: the task
 * and the end of the source output are forwarded instead. The outcome then goes to telemetry, the
 * routing log and, when a hook and a workspace exist, the session store. The handoff helpers apply
 * the same override to structured decisions.
 */
#include "vorlith_agent/routing.hpp"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "routing/off_thread.hpp"
#include "vorlith_agent/agent_globals.hpp"
#include "vorlith_agent/routing_telemetry.hpp"
#include "vorlith_agent/runtime/agent_loop.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_agent/tools/registry.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace vorlith_agent::routing {
namespace {

namespace asio = boost::asio;
namespace log = vorlith_core::log;
using vorlith_core::types::ConnectionInfo;

constexpr std::string_view kSkipMarker = "SKIP:";
constexpr std::string_view kNoProjectWorkspace = "no-project";

// A final text of more than the marker's four letters that starts with it.
bool is_skip(std::string_view text) { return text.size() > 4 && text.starts_with(kSkipMarker); }

// The text after every directly repeated leading marker, trimmed.
std::string skip_reason(std::string_view text) {
  while (text.starts_with(kSkipMarker)) text.remove_prefix(kSkipMarker.size());
  // "SKIP:SKIP: done" gives "done". In "SKIP: SKIP: x" the space stops the loop after one marker,
  // so "SKIP: x" remains.
  return std::string(vorlith_core::utf8::trim_white_space(text));
}

// The first connection of the snapshot with the request's id.
const ConnectionInfo* find_connection(const RoutingRequest& request) {
  // The returned pointer refers into the request's own workspace, so it is valid only while that
  // workspace is neither moved nor replaced.
  if (!request.connection_id || !request.workspace) return nullptr;
  for (const auto& connection : request.workspace->connections)
    if (connection.id == *request.connection_id) return &connection;
  return nullptr;
}

std::int64_t unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return ms < 0 ? 0 : ms;
}

std::int64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : s;
}

}  // namespace

// Accepts null, so the result of find_connection can be passed straight in. A template of nothing
// but white space counts as no task.
std::optional<std::string> handoff_task_of(const ConnectionInfo* connection) {
  if (connection == nullptr || !connection->transform_template) return std::nullopt;
  auto task = vorlith_core::utf8::trim_white_space(*connection->transform_template);
  if (task.empty()) return std::nullopt;
  return std::string(task);
}

// Builds the payload that replaces a skip. It gives nothing when the task or the output is blank,
// and callers then leave the skip as it is.
std::optional<std::string> source_output_excerpt(std::optional<std::string_view> handoff_task,
                                                 std::string_view source_output) {
  if (!handoff_task) return std::nullopt;
  const auto task = vorlith_core::utf8::trim_white_space(*handoff_task);
  if (task.empty()) return std::nullopt;
  const auto output = vorlith_core::utf8::trim_white_space(source_output);
  if (output.empty()) return std::nullopt;
  // Counted in characters, not bytes, so the cut below can't land inside a multi-byte character.
  const std::size_t n = vorlith_core::utf8::count_chars(output);
  if (n <= kExcerptChars) return fmt::format("{}\n\n{}\n{}", task, "Source output:", output);
  // Keeps the end of the output. With n ten above kExcerptChars, the first ten characters are
  // dropped; if each takes two bytes, head is 20 and the excerpt starts at byte 20.
  const std::size_t head = vorlith_core::utf8::first_chars(output, n - kExcerptChars).size();
  return fmt::format("{}\n\nSource output (last {} of {} characters):\n{}", task, kExcerptChars, n,
                     output.substr(head));
}

std::string handoff_line(const std::optional<std::string>& handoff_task) {
  if (!handoff_task) return std::string(kDefaultHandoffText);
  return fmt::format("Handoff task for the target (set when this connection was created): {}\nForward unless the "
                     "source output is empty: build the payload around this task and include the source evidence it "
                     "needs.",
                     *handoff_task);
}

// Changes only a skip, and only when the connection has a written task and there is output to
// send. Every other decision is returned as it came.
RoutingDecision decide_handoff(RoutingDecision decision, const ConnectionInfo& connection,
                               std::string_view source_content) {
  if (decision.decision != "skip") return decision;
  std::optional<std::string_view> task;
  if (connection.transform_template) task = *connection.transform_template;
  auto excerpt = source_output_excerpt(task, source_content);
  if (!excerpt) return decision;
  // Starting from a fresh decision leaves skip_reason unset. The old reason survives inside
  // forward_reason, as in "written handoff task overrides skip (no reason)", while latency and
  // tool count have to be copied by hand.
  RoutingDecision forward;
  forward.decision = "forward";
  forward.forwarded_target_tile_id = connection.to_tile_id;
  forward.forwarded_payload = std::move(*excerpt);
  forward.forward_reason = fmt::format("written handoff task overrides skip ({})",
                                       decision.skip_reason ? std::string_view(*decision.skip_reason) : "no reason");
  forward.latency_ms = decision.latency_ms;
  forward.tool_calls_made = decision.tool_calls_made;
  return forward;
}

// Returns the text to forward or, for a skip, the reply with its marker still in front, so the
// caller has to test for the marker. The error is the tool loop's own.
asio::awaitable<std::expected<std::string, std::string>> run_routing_agent(RoutingRequest request) {
  const ConnectionInfo* connection = find_connection(request);
  const std::string intent = connection && connection->flow_kind ? *connection->flow_kind : "custom";
  const std::optional<std::string> task = handoff_task_of(connection);
  const std::string handoff = handoff_line(task);
  std::string user_message =
      fmt::format("Connection intent: {}\nSource agent: {}\nTarget agent: {}\nRound: {}/{}\n{}\n\nSource output:\n{}",
                  intent, request.source_name, request.target_name, request.round, request.max_rounds, handoff,
                  request.source_content);

  // Tools are offered only when there is a workspace, and then only those with the Read
  // capability.
  const bool with_tools = request.workspace.has_value();
  log::info(kLogTarget, "[agent-api] Routing: provider={}, tools={}", request.config.provider, with_tools);

  tool_loop::ToolLoopArgs loop;
  loop.messages = {{"user", std::move(user_message)}};
  loop.config = request.config;
  loop.system_prompt = std::string(kSystemPrompt);
  // Copied, not moved: `connection` points into request.workspace, and both are used again after
  // the loop.
  loop.snapshot = request.workspace;
  if (with_tools) {
    constexpr tools::ToolCapability kRead[] = {tools::ToolCapability::Read};
    loop.tools = tools::registry::tool_definitions_for(request.config, kRead);
  }
  loop.max_tokens = kRoutingMaxTokens;
  loop.max_rounds = request.config.max_rounds;
  loop.cancel_flag = std::move(request.cancel_flag);

  // Elapsed time comes from the steady clock, which changes to the system time don't affect. The
  // record's timestamp uses the system clock.
  const auto started = std::chrono::steady_clock::now();
  auto outcome = co_await tool_loop::run_tool_loop(std::move(loop));
  // A failed run leaves here, before any telemetry, log line or session event is written.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  std::string text = std::move(*outcome);

  if (is_skip(text)) {
    std::optional<std::string_view> task_view;
    if (task) task_view = *task;
    // Both the task and the source output must be non-blank. Otherwise the model's skip stands.
    if (auto excerpt = source_output_excerpt(task_view, request.source_content)) {
      log::info(kLogTarget, "[agent-api] Routing: written handoff task overrides {}", text);
      text = std::move(*excerpt);
    }
  }
  // Tested again because the text may just have been replaced. The records below describe the
  // final text, not the model's first reply.
  const bool skipped = is_skip(text);
  std::optional<std::string> reason;
  if (skipped) reason = skip_reason(text);

  // The tile ids are optional, so the agent names stand in for them in the records.
  const std::string from_tile = request.source_tile_id.value_or(request.source_name);
  const std::string to_tile = request.target_tile_id.value_or(request.target_name);
  const std::string_view decision_kind = skipped ? "skipped" : "forwarded";

  routing_telemetry::RoutingDecisionRecord record;
  record.ts = unix_ms();
  record.latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  record.connection_id = request.connection_id;
  record.from_tile_id = from_tile;
  record.to_tile_id = to_tile;
  record.source_router_kind = std::string(kRouterKind);
  record.decision_kind = std::string(decision_kind);
  record.decision_reason = reason;
  record.input_chars = static_cast<std::int64_t>(request.source_content.size());
  record.output_chars = static_cast<std::int64_t>(text.size());
  record.shadow_compare_to = request.shadow_event_id;

  const nlohmann::json log_line = {{"timestamp", unix_seconds()},
                                   {"source", request.source_name},
                                   {"target", request.target_name},
                                   {"round", request.round},
                                   {"input_len", request.source_content.size()},
                                   {"output_len", text.size()},
                                   {"skipped", skipped}};
  // Both appends ride one detached task.
  routing_telemetry::record_decision(
      std::move(record), [line = vorlith_core::json::dump_compact_strict(log_line).value_or("")] {
        // If the JSON couldn't be serialized, `line` is an empty string.
        vorlith_persistence::profile::routing::append_routing_log(line);
      });

  // The session event needs both a hook and a workspace; telemetry above is recorded without
  // either.
  auto hook = agent_globals::session_persist_hook();
  if (hook && request.workspace) {
    // A missing flow kind is stored as JSON null, whereas the prompt shows it as "custom".
    const nlohmann::json payload = {
        {"round", request.round},
        {"max_rounds", request.max_rounds},
        {"input_len", request.source_content.size()},
        {"output_len", text.size()},
        {"flow_kind", connection && connection->flow_kind ? nlohmann::json(*connection->flow_kind) : nlohmann::json()},
        {"preview", std::string(vorlith_core::utf8::first_chars(text, kPreviewChars))}};
    session_persist::RoutingEventRecord event;
    event.from_tile_id = from_tile;
    event.to_tile_id = to_tile;
    event.trigger_kind = std::string(kRouterKind);
    event.decision_kind = std::string(decision_kind);
    event.source_router_kind = std::string(kRouterKind);
    event.connection_id = request.connection_id;
    event.decision_reason = reason;
    event.payload_json = vorlith_core::json::dump_compact(payload);
    // Finding the workspace identity reads the repository's files and the
    // append writes the database: both stay off the caller's executor.
    // Built before the co_await: GCC 12 mishandles a lambda with captures
    // made inside the awaited expression.
    auto shared_event = std::make_shared<session_persist::RoutingEventRecord>(std::move(event));
    // The project path is copied into the closure, and workspace_id is filled in there because
    // that lookup does the file reading.
    std::function<void()> append = [hook, shared_event, project = request.workspace->active_project] {
      shared_event->workspace_id = project
                                       ? vorlith_persistence::session_db::WorkspaceIdentity::from_directory(*project)
                                       : std::string(kNoProjectWorkspace);
      hook->append_routing_event(*shared_event);
    };
    // Awaited, so the result reaches the caller after the append has ended. A failed append is
    // logged by off_thread and doesn't change the routing result.
    co_await off_thread("routing event", std::move(append));
  }
  co_return text;
}

}  // namespace vorlith_agent::routing
