// The routing sub-turn itself: its prompt, the agent loop over the read and
// routing tools, and the records of its decision.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "routing/off_thread.hpp"
#include "vorlith_agent/agent_globals.hpp"
#include "vorlith_agent/routing/subturn.hpp"
#include "vorlith_agent/runtime/agent_loop.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_agent/tools/registry.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_providers/model_client.hpp"
#include "vorlith_providers/types.hpp"

namespace vorlith_agent::routing_subturn {
namespace {

namespace asio = boost::asio;
using vorlith_core::types::ConnectionInfo;
using vorlith_core::types::TileInfo;
using vorlith_core::types::WorkspaceSnapshot;

// Stored as the event's workspace id when the request has no snapshot or the snapshot names no
// active project, so the row still gets an id where no directory can supply one.
constexpr std::string_view kNoProjectWorkspace = "no-project";

// Returns a pointer into the request's own snapshot, not a copy, so it may be followed only while
// that snapshot stays where it is. Null stands for both a missing snapshot and an unknown id; with
// duplicate ids the first tile wins.
const TileInfo* find_tile(const std::optional<WorkspaceSnapshot>& workspace, std::string_view id) {
  if (!workspace) return nullptr;
  for (const auto& tile : workspace->tiles)
    if (tile.id == id) return &tile;
  return nullptr;
}

// Same borrowing rule as find_tile. A null result is not an error for the sub-turn: the intent
// text then falls back to the custom one and connection_view leaves the snapshot fields unset.
const ConnectionInfo* find_connection(const std::optional<WorkspaceSnapshot>& workspace, std::string_view id) {
  if (!workspace) return nullptr;
  for (const auto& connection : workspace->connections)
    if (connection.id == id) return &connection;
  return nullptr;
}

// The connection as the decision sees it: the firing's own ends and round,
// the snapshot connection's kind, trigger and transform.
ConnectionInfo connection_view(const SubturnRequest& request, const ConnectionInfo* found) {
  ConnectionInfo view;
  view.id = request.connection_id;
  view.from_tile_id = request.source_tile_id;
  view.to_tile_id = request.target_tile_id;
  view.round = request.round;
  view.max_rounds = request.max_rounds;
  // Set without looking at the snapshot, whose own active flag, ends and round are not copied: a
  // connection that has just fired is treated as live.
  view.active = true;
  // Without a snapshot connection the kind, trigger and transform keep the defaults of
  // ConnectionInfo.
  if (found) {
    view.flow_kind = found->flow_kind;
    view.trigger = found->trigger;
    view.trigger_pattern = found->trigger_pattern;
    view.transform = found->transform;
    view.transform_template = found->transform_template;
  }
  return view;
}

// Builds the only message the sub-turn's model receives. An unknown source shows as "source agent"
// with id "?", but an unknown target still shows the requested id, because the model needs an id
// to pass to `delegate`.
std::string user_message(const SubturnRequest& request, const TileInfo* source, const TileInfo* target,
                         const ConnectionInfo* connection) {
  const std::string_view content = request.source_content;
  // Counted in characters, the same unit first_chars cuts by below, so the notice and the cut
  // agree. Content of exactly kPromptSourceChars characters goes in whole with no notice; one
  // character more drops the last one and adds it.
  const std::size_t chars = vorlith_core::utf8::count_chars(content);
  const std::string truncation =
      chars > kPromptSourceChars
          ? fmt::format("\n\n[Source content truncated to first {} chars; full length is {} chars.]",
                        kPromptSourceChars, chars)
          : std::string();
  // The eleven arguments fill the placeholders by position. Nearly all are text, so two swapped
  // arguments still compile and only show up as a wrong prompt; move placeholder and argument
  // together.
  return fmt::format(
      "Connection {} ({}) just fired.\nSource agent: {} (tile_id={}).\nTarget agent: {} (tile_id={}).\nRound: "
      "{}/{}.\n{}\n\nSource output:\n{}{}\n\nDecide: call `delegate(target_tile_id, payload)` or "
      "`skip_routing(reason)`.",
      request.connection_id, request.trigger_kind.value_or(std::string(kDefaultTriggerKind)),
      source && source->agent_name ? std::string_view(*source->agent_name) : "source agent",
      source ? std::string_view(source->id) : "?",
      target && target->agent_name ? std::string_view(*target->agent_name) : "target agent",
      target ? std::string_view(target->id) : std::string_view(request.target_tile_id), request.round,
      request.max_rounds, routing::handoff_line(routing::handoff_task_of(connection)),
      vorlith_core::utf8::first_chars(content, kPromptSourceChars), truncation);
}

// Wall-clock time for the record's timestamp, held at 0 if the clock stands before 1970. Durations
// are taken from the steady clock instead, which a clock change does not disturb.
std::int64_t unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

// The fixed half of the system prompt; run_subturn appends the connection's intent. The tool names
// are plain text, not derived from the tool list offered to the model, and `delegate` and
// `skip_routing` appear again at the end of user_message, so a renamed tool has to be changed in
// each place. The handoff exception relies on the task line that user_message puts in.
const std::string_view kInstructions =
    "You're in a routing sub-turn. The frontend just observed a connection trigger fire and is asking you to decide "
    "whether to forward the source agent's most recent output to the target agent.\n"
    "\n"
    "The user explicitly created this connection so they want collaboration. Err on the side of forwarding when "
    "there's substantive content (plan, code, review). Skip only when the source output is purely a question to the "
    "user or empty chatter. Exception: when the user message gives a handoff task written for this connection, "
    "forward whenever the source output is not empty, even if it is a question or chatter, and build the payload "
    "around that task.\n"
    "\n"
    "You have read tools (read_file, get_git_status, list_connections, inspect_routing_history, "
    "explain_last_routing_decision, session_search, recall) for context.\n"
    "\n"
    "You have two action tools that record the decision:\n"
    "  - `delegate(target_tile_id, payload, reason?)` to forward\n"
    "  - `skip_routing(reason)` to refuse\n"
    "\n"
    "You MUST call exactly one of the two and then stop. The runtime takes the FIRST `delegate` or `skip_routing` "
    "call as the decision; later calls are ignored. If you finish your turn without either, the runtime treats that "
    "as skip.\n"
    "\n"
    "When forwarding: preserve the shared objective and rewrite the payload as the target stage's next executable "
    "brief. Strip UI artifacts (permission dialogs, confirmation prompts) but keep technical evidence. Never ask the "
    "target merely to repeat or acknowledge the source. Match the source language (Chinese \u2194 Chinese, English "
    "\u2194 English).";

// An empty optional equals none of the literals, so a connection without a kind gets the custom
// text, as does an unknown one. The match is exact: "Pipeline" with a capital also ends up as
// custom.
std::string_view intent_text(const std::optional<std::string>& flow_kind) {
  if (flow_kind == "watcher")
    return "WATCHER: forward only a material risk, failure, completion signal, or required intervention. Produce a "
           "concise corrective or verification action; skip routine progress that needs no response.";
  if (flow_kind == "pipeline")
    return "PIPELINE: turn the completed stage into an executable continuation for the target. Carry decisions, "
           "artifacts, constraints, and verification evidence; do not turn it into a review request unless review "
           "is the target role.";
  if (flow_kind == "peer-review")
    return "PEER REVIEW: send concrete work or feedback to the opposite role. Ask for verification or revision as "
           "appropriate for the direction. Preserve actionable findings.";
  return "CUSTOM CONNECTION: infer the receiving stage's next useful action from the trigger, transform, target "
         "role, and shared objective in the source content.";
}

// Takes the request by value so that it lives in the coroutine frame across every suspension. The
// loop's model acts through tools, the capture keeps what it chose, and decide turns that into the
// result, which is recorded before it is returned.
asio::awaitable<std::expected<routing::RoutingDecision, std::string>> run_subturn(SubturnRequest request) {
  // These three pointers borrow from request.workspace and are good only until it is moved into
  // the loop below. What is needed later is copied out first: the view, the two tile ids, the flow
  // kind and the project.
  const TileInfo* source = find_tile(request.workspace, request.source_tile_id);
  const TileInfo* target = find_tile(request.workspace, request.target_tile_id);
  const ConnectionInfo* connection = find_connection(request.workspace, request.connection_id);
  const ConnectionInfo view = connection_view(request, connection);
  // Started before the prompt and tool list are built, so the latency covers that work as well as
  // the loop.
  const auto started = std::chrono::steady_clock::now();

  // Kept apart from the snapshot, which the loop takes.
  const std::string from_tile = source ? source->id : std::string();
  // Falls back to the requested id, whereas an unknown source is recorded with an empty one.
  const std::string to_tile = target ? target->id : request.target_tile_id;
  const std::optional<std::string> flow_kind = connection ? connection->flow_kind : std::nullopt;
  std::optional<std::string> project;
  if (request.workspace) project = request.workspace->active_project;

  runtime::agent_loop::AgentLoopArgs loop;
  loop.messages = {{"user", user_message(request, source, target, connection)}};
  loop.model_client = vorlith_providers::dispatch_model_client();
  loop.config = request.config;
  loop.system_prompt = fmt::format("{}\n\nCurrent connection intent:\n{}", kInstructions, intent_text(flow_kind));
  constexpr tools::ToolCapability kTools[] = {tools::ToolCapability::Read, tools::ToolCapability::Routing};
  loop.tools = tools::registry::tool_definitions_for(request.config, kTools);
  // From here on source, target and connection must not be followed.
  loop.snapshot = std::move(request.workspace);
  // Shared between the action sink, which the loop holds, and this coroutine, which reads it once
  // the loop has ended.
  auto capture = std::make_shared<RoutingCapture>();
  loop.action_sink = capture_action(capture);
  loop.cancel_flag = request.cancel_flag;
  loop.max_tokens = kSubturnMaxTokens;
  loop.max_rounds = kSubturnMaxRounds;

  // The loop's final text is never read; only success or failure counts, since the decision lies
  // in the capture. A cancelled loop also counts as success, because it returns its notice as
  // ordinary text, and so goes on to decide. After an error the coroutine leaves before anything
  // is recorded.
  auto outcome = co_await runtime::agent_loop::run_agent_loop(std::move(loop));
  if (!outcome) co_return std::unexpected(vorlith_providers::ProviderError::parse(std::move(outcome.error())).display());
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  auto decision = decide(*capture, static_cast<std::uint64_t>(latency), view, request.source_content);

  auto record = decision_record(decision, view, request.source_content, request.shadow, request.shadow_event_id,
                                unix_ms());
  // Replaces the ends set by decision_record with those looked up in the snapshot, so an unknown
  // source is stored as empty rather than as the requested id.
  record.from_tile_id = from_tile;
  record.to_tile_id = to_tile;

  // Without a hook there is no session database row and the decision goes to telemetry alone.
  if (auto hook = agent_globals::session_persist_hook()) {
    const std::string_view payload_text =
        decision.forwarded_payload ? std::string_view(*decision.forwarded_payload) : std::string_view();
    // Absent optional values are written as null, so the set of keys stays the same for every
    // event. input_len counts bytes, unlike the prompt limit: three Chinese characters of three
    // UTF-8 bytes each give 9. The preview is cut by characters and is empty when nothing was
    // forwarded.
    const nlohmann::json payload = {
        {"round", request.round},
        {"max_rounds", request.max_rounds},
        {"input_len", request.source_content.size()},
        {"output_len", record.output_chars},
        {"latency_ms", decision.latency_ms},
        {"shadow", request.shadow},
        {"shadow_event_id", request.shadow_event_id ? nlohmann::json(*request.shadow_event_id) : nlohmann::json()},
        {"flow_kind", flow_kind ? nlohmann::json(*flow_kind) : nlohmann::json()},
        {"preview", std::string(vorlith_core::utf8::first_chars(payload_text, routing::kPreviewChars))}};
    // Copies its fields from record, so it must be filled before record is moved into telemetry
    // below.
    session_persist::RoutingEventRecord event;
    event.from_tile_id = record.from_tile_id;
    event.to_tile_id = record.to_tile_id;
    event.trigger_kind = request.trigger_kind.value_or(std::string(kDefaultTriggerKind));
    event.decision_kind = record.decision_kind;
    event.source_router_kind = record.source_router_kind;
    event.connection_id = record.connection_id;
    event.decision_reason = record.decision_reason;
    event.payload_json = vorlith_core::json::dump_compact(payload);
    routing_telemetry::record_decision(std::move(record));
    // The identity reads the repository's configuration and the hook writes
    // the database: neither runs on the caller's executor. Built before the
    // co_await: GCC 12 mishandles a lambda with captures made inside the
    // awaited expression.
    auto shared_event = std::make_shared<session_persist::RoutingEventRecord>(std::move(event));
    // Holding the event by pointer lets the lambda fill in workspace_id although it is not
    // mutable, and keeps the event alive for as long as the function exists.
    std::function<void()> append = [hook, shared_event, project = std::move(project)] {
      shared_event->workspace_id = project
                                       ? vorlith_persistence::session_db::WorkspaceIdentity::from_directory(*project)
                                       : std::string(kNoProjectWorkspace);
      hook->append_routing_event(*shared_event);
    };
    co_await routing::off_thread("routing event", std::move(append));
  } else {
    routing_telemetry::record_decision(std::move(record));
  }
  co_return decision;
}

}  // namespace vorlith_agent::routing_subturn
