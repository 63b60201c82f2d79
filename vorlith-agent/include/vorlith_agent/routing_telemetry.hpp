#pragma once
// The record of every routing decision, whoever took it: one JSON line in
// routing-decisions.jsonl of the logs directory, so that the routing agent
// and the routing sub-turns (shadow runs included) can be compared later.
// Writing never fails the caller and never delays it: the line is made at
// once and appended by a detached task on the background executor. The
// file is rotated by size, each append deciding afresh.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_core/record.hpp"

namespace vorlith_agent::routing_telemetry {

inline constexpr std::string_view kLogTarget = "vorlith_agent::routing_telemetry";
inline constexpr std::string_view kFileName = "routing-decisions.jsonl";
// 50 MiB: a file this long is rotated before the next line goes in.
inline constexpr std::uint64_t kRotateAtBytes = 25ull << 21;
// The day's rotation names: the bare date, then .1 to .99.
inline constexpr int kRotationCandidates = 100;

// Written as one compact object in this field order; an absent text is
// null, never left out.
struct RoutingDecisionRecord {
  std::int64_t ts = 0;  // Unix milliseconds of the decision
  std::optional<std::string> connection_id;
  std::string from_tile_id;
  std::string to_tile_id;
  // "ai-router", "rozozozez-subturn" or "shadow-subturn".
  std::string source_router_kind;
  // "forwarded" or "skipped".
  std::string decision_kind;
  std::optional<std::string> decision_reason;
  std::int64_t input_chars = 0;
  std::int64_t output_chars = 0;
  std::int64_t latency_ms = 0;
  std::optional<std::string> session_id;
  // The routing event this decision shadows.
  std::optional<std::string> shadow_compare_to;

  bool operator==(const RoutingDecisionRecord&) const = default;

  static const auto& record_description() {
    using R = RoutingDecisionRecord;
    namespace record = vorlith_core::record;
    static const auto d = record::describe<R>(
        "RoutingDecisionRecord", record::UnknownKeys::Skip, record::field("ts", &R::ts),
        record::field("connection_id", &R::connection_id), record::field("from_tile_id", &R::from_tile_id),
        record::field("to_tile_id", &R::to_tile_id), record::field("source_router_kind", &R::source_router_kind),
        record::field("decision_kind", &R::decision_kind), record::field("decision_reason", &R::decision_reason),
        record::field("input_chars", &R::input_chars), record::field("output_chars", &R::output_chars),
        record::field("latency_ms", &R::latency_ms), record::field("session_id", &R::session_id),
        record::field("shadow_compare_to", &R::shadow_compare_to));
    return d;
  }
};

// The record's line (no line break), or why it cannot be one: a text that
// is not valid UTF-8 would make a line no reader accepts.
std::expected<std::string, std::string> serialize_record(const RoutingDecisionRecord& record);

// Serialises the record and hands the line to append_record on the
// background executor; returns without waiting. A record that cannot be
// serialised is logged and dropped.
void record_decision(RoutingDecisionRecord record);
// The same, with `after` run by the append task once the line is written
// (or lost): a caller with another detached write hands it over in the
// same task, paying for one handoff instead of two. `after` runs even when
// the record cannot be serialised.
void record_decision(RoutingDecisionRecord record, std::function<void()> after);

// Appends one line, rotating the file first when it has reached
// kRotateAtBytes. Failures are logged, never returned.
void append_record(std::string_view line);

}  // namespace vorlith_agent::routing_telemetry
