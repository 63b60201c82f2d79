#pragma once
// Routing between two connected canvas tiles: when the source tile's agent
// produces output, decide whether it is worth passing on and what brief the
// target agent gets. The routing agent is one model run whose final text is
// the brief or a "SKIP:" line; the routing sub-turn takes its decision from
// the delegate or skip_routing call it captures (routing_subturn.hpp). A
// handoff task the user wrote on the connection overrides a skip of either.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_core/record.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_core/types/connection.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"

namespace vorlith_agent::routing {

inline constexpr std::string_view kLogTarget = "vorlith_agent::routing";
// Who decided, in telemetry and routing events.
inline constexpr std::string_view kRouterKind = "ai-router";
inline constexpr std::uint32_t kRoutingMaxTokens = 4096;
// The longest tail of the source output a handoff brief carries.
inline constexpr std::size_t kExcerptChars = 4000;
// The start of the routing event's preview of the final text.
inline constexpr std::size_t kPreviewChars = 200;

// What the routing agent is told when the connection carries no task.
inline constexpr std::string_view kDefaultHandoffText =
    "Handoff task for the target: none was written for this connection. Default: the target continues the shared "
    "work, using the source's latest result as the input for its next step. Forward any completed result, plan, "
    "code, review, or error.";

// The routing agent's system prompt.
extern const std::string_view kSystemPrompt;

struct RoutingRequest {
  // The source tile's output, used whole and untrimmed.
  std::string source_content;
  std::string source_name;
  std::string target_name;
  std::uint32_t round = 0;
  std::uint32_t max_rounds = 0;
  std::optional<std::string> connection_id;
  // Telemetry falls back to the display names when these are absent.
  std::optional<std::string> source_tile_id;
  std::optional<std::string> target_tile_id;
  // The routing event this run shadows.
  std::optional<std::string> shadow_event_id;
  // Its max_rounds bounds the tool rounds.
  vorlith_core::types::AgentApiConfig config;
  // With a snapshot the model gets the read tools and the context block,
  // and the decision is recorded as a routing event.
  std::optional<vorlith_core::types::WorkspaceSnapshot> workspace;
  // Set by whoever stops the run (a command's deadline); the model call in
  // flight is abandoned then.
  std::shared_ptr<std::atomic<bool>> cancel_flag;
};

// The final text (the brief, or a text beginning "SKIP:"), or the agent
// loop's error. Besides deciding, records the decision: telemetry and a
// routing.jsonl line (detached, never awaited) and, with a snapshot and the
// persistence hook installed, a routing event. A failed loop records
// nothing.
boost::asio::awaitable<std::expected<std::string, std::string>> run_routing_agent(RoutingRequest request);

// The connection's handoff task: its transform template, trimmed; none
// when it has no template or a blank one (or there is no connection).
std::optional<std::string> handoff_task_of(const vorlith_core::types::ConnectionInfo* connection);

// The prompt's line on the handoff task: the task the user wrote, with the
// order to forward around it, or kDefaultHandoffText without one.
std::string handoff_line(const std::optional<std::string>& handoff_task);

// The brief that replaces a skip when the connection has a handoff task:
// the trimmed task, then the trimmed source output (its last kExcerptChars
// characters when longer) under a header. None without a task or without
// output.
std::optional<std::string> source_output_excerpt(std::optional<std::string_view> handoff_task,
                                                 std::string_view source_output);

// A sub-turn's decision, named as the front end receives it.
struct RoutingDecision {
  std::string decision;  // "forward" or "skip"
  std::optional<std::string> forwarded_target_tile_id;
  std::optional<std::string> forwarded_payload;
  std::optional<std::string> skip_reason;
  std::optional<std::string> forward_reason;
  std::uint64_t latency_ms = 0;
  std::uint64_t tool_calls_made = 0;

  bool operator==(const RoutingDecision&) const = default;

  static const auto& record_description() {
    using R = RoutingDecision;
    namespace record = vorlith_core::record;
    static const auto d = record::describe<R>(
        "RoutingDecision", record::UnknownKeys::Skip, record::field("decision", &R::decision),
        record::field("forwarded_target_tile_id", &R::forwarded_target_tile_id),
        record::field("forwarded_payload", &R::forwarded_payload), record::field("skip_reason", &R::skip_reason),
        record::field("forward_reason", &R::forward_reason), record::field("latency_ms", &R::latency_ms),
        record::field("tool_calls_made", &R::tool_calls_made));
    return d;
  }
};

// A skip that the connection's handoff task overrides becomes a forward to
// the connection's target with the excerpt as its brief; everything else
// comes back unchanged.
RoutingDecision decide_handoff(RoutingDecision decision, const vorlith_core::types::ConnectionInfo& connection,
                               std::string_view source_content);

}  // namespace vorlith_agent::routing
