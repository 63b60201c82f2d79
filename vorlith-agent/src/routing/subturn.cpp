/*
 * Collects what a model does with its routing tools during a turn and turns it into a decision and
 * a telemetry record. The sink from capture_action feeds each tool's action text into a shared
 * capture, which counts the calls and keeps the first valid action. Once the turn is over, decide
 * reads that action, and decision_record describes the result.
 */
#include "vorlith_agent/routing/subturn.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::routing_subturn {
namespace {

// A member of the wrong type is treated as absent, so a numeric `reason` loses only the reason and
// not the whole action.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<CapturedRoutingAction> routing_action(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value. Text that isn't a routing
  // action is ignored, not reported.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto kind = string_member(value, "__action");
  if (!kind) return std::nullopt;
  CapturedRoutingAction action;
  if (*kind == "routing_skip") {
    action.kind = "skip";
  } else if (*kind == "routing_delegate") {
    action.kind = "forward";
    action.target_tile_id = string_member(value, "target_tile_id");
    action.payload = string_member(value, "payload");
  } else {
    return std::nullopt;
  }
  action.reason = string_member(value, "reason");
  return action;
}

}  // namespace

// Returns a copy, so the stored action stays in place and a later call gets the same answer.
std::optional<CapturedRoutingAction> RoutingCapture::first_action() {
  auto guard = first.lock();
  if (guard.poisoned()) throw std::runtime_error(std::string(kPoisonedText));
  return *guard;
}

void capture(RoutingCapture& capture, std::string_view action_text) {
  // Counted before parsing, so text that holds no routing action still adds to tool_calls_made.
  capture.calls.fetch_add(1, std::memory_order_relaxed);
  auto action = routing_action(action_text);
  if (!action) return;
  auto guard = capture.first.lock();
  if (guard.poisoned()) throw std::runtime_error(std::string(kPoisonedText));
  // The first action wins. If a skip is followed by a delegate, the decision remains a skip.
  if (!*guard) *guard = std::move(*action);
}

tools::ActionSink capture_action(std::shared_ptr<RoutingCapture> capture) {
  // The sink shares ownership of the capture, which therefore lives as long as the sink can still
  // be called.
  return [capture = std::move(capture)](std::string text) { routing_subturn::capture(*capture, text); };
}

routing::RoutingDecision decide(RoutingCapture& capture, std::uint64_t latency_ms,
                                const vorlith_core::types::ConnectionInfo& connection,
                                std::string_view source_content) {
  routing::RoutingDecision decision;
  auto action = capture.first_action();
  if (action && action->kind == "forward") {
    decision.decision = "forward";
    decision.forwarded_target_tile_id = std::move(action->target_tile_id);
    decision.forwarded_payload = std::move(action->payload);
    decision.forward_reason = std::move(action->reason);
  } else if (action) {
    decision.decision = "skip";
    decision.skip_reason = std::move(action->reason);
  } else {
    // A turn without any routing action counts as a skip with a fixed reason.
    decision.decision = "skip";
    decision.skip_reason = std::string(kNoActionReason);
  }
  decision.latency_ms = latency_ms;
  decision.tool_calls_made = capture.calls.load(std::memory_order_relaxed);
  // The handoff override comes last, so it also covers the no-action case: with a written task and
  // non-blank output, the result is a forward whose reason quotes kNoActionReason.
  return routing::decide_handoff(std::move(decision), connection, source_content);
}

routing_telemetry::RoutingDecisionRecord decision_record(const routing::RoutingDecision& decision,
                                                         const vorlith_core::types::ConnectionInfo& connection,
                                                         std::string_view source_content, bool shadow,
                                                         std::optional<std::string> shadow_event_id,
                                                         std::int64_t ts) {
  const bool forwarded = decision.decision == "forward";
  routing_telemetry::RoutingDecisionRecord record;
  record.ts = ts;
  record.connection_id = connection.id;
  record.from_tile_id = connection.from_tile_id;
  record.to_tile_id = connection.to_tile_id;
  record.source_router_kind = std::string(shadow ? kShadowSubturnRouterKind : kSubturnRouterKind);
  record.decision_kind = forwarded ? "forwarded" : "skipped";
  // The skip reason is taken first. A forward built by decide has none, so its forward reason is
  // used.
  record.decision_reason = decision.skip_reason ? decision.skip_reason : decision.forward_reason;
  // Lengths are in characters, not bytes: "né" counts as 2 although it takes 3 bytes. A decision
  // without a payload records an output of 0.
  record.input_chars = static_cast<std::int64_t>(vorlith_core::utf8::count_chars(source_content));
  record.output_chars = decision.forwarded_payload
                            ? static_cast<std::int64_t>(vorlith_core::utf8::count_chars(*decision.forwarded_payload))
                            : 0;
  record.latency_ms = static_cast<std::int64_t>(decision.latency_ms);
  record.shadow_compare_to = std::move(shadow_event_id);
  return record;
}

}  // namespace vorlith_agent::routing_subturn
