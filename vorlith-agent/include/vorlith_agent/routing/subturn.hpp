#pragma once
// The decision plumbing of a routing sub-turn: an agent run with the read
// and routing tools whose action sink is a capture. The model decides by
// calling delegate or skip_routing; the first of those calls is the
// decision, every later one is only counted.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_agent/routing.hpp"
#include "vorlith_agent/routing_telemetry.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_core/types/connection.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"

namespace vorlith_agent::routing_subturn {

// Who decided, in telemetry.
inline constexpr std::string_view kSubturnRouterKind = "rozozozez-subturn";
inline constexpr std::string_view kShadowSubturnRouterKind = "shadow-subturn";
// The sub-turn's own loop limits.
inline constexpr std::uint32_t kSubturnMaxTokens = 2048;
inline constexpr std::uint32_t kSubturnMaxRounds = 3;
inline constexpr std::string_view kNoActionReason = "no_action_called";
inline constexpr std::string_view kPoisonedText = "capture mutex poisoned";
// The trigger a firing reports when the front end names none.
inline constexpr std::string_view kDefaultTriggerKind = "on-complete";
// The most of the source output the prompt quotes; only its length is told
// beyond that.
inline constexpr std::size_t kPromptSourceChars = 4000;

// The sub-turn's standing instructions: what it decides, its tools, and
// that the first delegate or skip_routing call is the decision.
extern const std::string_view kInstructions;

// The intent paragraph of a connection's flow kind (matched exactly; any
// other kind, or none, is a custom connection).
std::string_view intent_text(const std::optional<std::string>& flow_kind);

struct CapturedRoutingAction {
  std::string kind;  // "forward" or "skip"
  std::optional<std::string> target_tile_id;
  std::optional<std::string> payload;
  std::optional<std::string> reason;
  bool operator==(const CapturedRoutingAction&) const = default;
};

// Shared by the sub-turn's caller and its sink for the length of one loop.
struct RoutingCapture {
  // Every action text the sink got, whatever it held.
  std::atomic<std::uint64_t> calls{0};
  // The first routing action; never overwritten.
  vorlith_core::PoisonMutex<std::optional<CapturedRoutingAction>> first;

  // The first routing action, read after the loop. Throws
  // std::runtime_error(kPoisonedText) on a poisoned lock.
  std::optional<CapturedRoutingAction> first_action();
};

// Takes one action text: counts it, and keeps it when it is the first
// routing action ("routing_delegate" or "routing_skip" objects).
void capture(RoutingCapture& capture, std::string_view action_text);

// The sub-turn's action sink over `capture`.
tools::ActionSink capture_action(std::shared_ptr<RoutingCapture> capture);

// After a loop that ended without error: the captured action as a decision
// (no action: a skip "no_action_called"), with the latency and the count of
// action texts, then the connection's handoff override.
routing::RoutingDecision decide(RoutingCapture& capture, std::uint64_t latency_ms,
                                const vorlith_core::types::ConnectionInfo& connection, std::string_view source_content);

// The telemetry record of a sub-turn's decision; sizes count characters.
routing_telemetry::RoutingDecisionRecord decision_record(const routing::RoutingDecision& decision,
                                                         const vorlith_core::types::ConnectionInfo& connection,
                                                         std::string_view source_content, bool shadow,
                                                         std::optional<std::string> shadow_event_id, std::int64_t ts);

// One firing of a connection, as the front end asks about it.
struct SubturnRequest {
  // The source tile's latest output, untrimmed.
  std::string source_content;
  std::string source_tile_id;
  std::string target_tile_id;
  std::string connection_id;
  std::uint32_t round = 0;
  std::uint32_t max_rounds = 0;
  // The canvas: names of the two tiles, the connection's kind and handoff
  // task, the project of the routing event, and what the read tools see.
  std::optional<vorlith_core::types::WorkspaceSnapshot> workspace;
  vorlith_core::types::AgentApiConfig config;
  // A shadow run is recorded under its own router kind, to be compared
  // with the routing event it shadows.
  bool shadow = false;
  std::optional<std::string> shadow_event_id;
  std::optional<std::string> trigger_kind;
  // Set by whoever stops the sub-turn; the model call in flight is
  // abandoned then.
  std::shared_ptr<std::atomic<bool>> cancel_flag;
};

// One routing sub-turn: the prompt of the firing, an agent loop with the
// read and routing tools whose actions go to a capture, and the decision
// (with the connection's handoff override). Records the decision as
// telemetry (detached) and, with the persistence hook installed, as a
// routing event. A failed loop records nothing and fails with
// "[PARSE_ERROR] " and the loop's text.
boost::asio::awaitable<std::expected<routing::RoutingDecision, std::string>> run_subturn(SubturnRequest request);

}  // namespace vorlith_agent::routing_subturn
