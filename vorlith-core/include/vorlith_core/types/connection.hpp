#pragma once
// A directed connection between two canvas tiles, along which the output of
// the source tile's agent is handed to the target tile's agent, and the flow
// run that produced it. The readers give no field a meaning and test no value
// beyond its JSON type: values the front end invents pass through unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"

namespace vorlith_core::types {

struct FlowProvenance {
  std::string flow_id;
  std::uint32_t run_seq = 0;
  bool edited_by_user = false;

  bool operator==(const FlowProvenance&) const = default;

  static json::Result<FlowProvenance> deserialize(std::string_view text);
  static json::Result<FlowProvenance> deserialize(const nlohmann::json& value);

  static const auto& record_description() {
    using R = FlowProvenance;
    static const auto d = record::describe<R>("FlowProvenance", record::UnknownKeys::Skip,
                                              record::field("flow_id", &R::flow_id),
                                              record::field("run_seq", &R::run_seq),
                                              record::field("edited_by_user", &R::edited_by_user));
    return d;
  }
};

struct ConnectionInfo {
  std::string id;
  std::string from_tile_id;
  std::string to_tile_id;
  std::uint32_t round = 0;
  std::uint32_t max_rounds = 0;
  bool active = false;
  std::optional<std::string> flow_kind;
  std::optional<std::string> trigger;
  std::optional<std::string> trigger_pattern;
  std::optional<std::string> transform;
  std::optional<std::string> transform_template;
  std::optional<std::uint32_t> cooldown_ms;
  std::optional<std::string> stop_keyword;
  std::optional<FlowProvenance> flow_provenance;
  std::optional<std::uint64_t> timer_fires_at;
  std::optional<std::string> in_flight;
  // Whatever JSON the front end reports; a null reads as absent.
  std::optional<nlohmann::json> last_decision;

  bool operator==(const ConnectionInfo&) const = default;

  static json::Result<ConnectionInfo> deserialize(std::string_view text);
  static json::Result<ConnectionInfo> deserialize(const nlohmann::json& value);

  // Everything after `active` may be left off the end of the array form.
  static const auto& record_description() {
    using R = ConnectionInfo;
    static const auto d = record::describe<R>(
        "ConnectionInfo", record::UnknownKeys::Skip, record::field("id", &R::id),
        record::field("from_tile_id", &R::from_tile_id), record::field("to_tile_id", &R::to_tile_id),
        record::field("round", &R::round), record::field("max_rounds", &R::max_rounds),
        record::field("active", &R::active), record::defaulted("flow_kind", &R::flow_kind),
        record::defaulted("trigger", &R::trigger), record::defaulted("trigger_pattern", &R::trigger_pattern),
        record::defaulted("transform", &R::transform),
        record::defaulted("transform_template", &R::transform_template),
        record::defaulted("cooldown_ms", &R::cooldown_ms), record::defaulted("stop_keyword", &R::stop_keyword),
        record::defaulted("flow_provenance", &R::flow_provenance),
        record::defaulted("timer_fires_at", &R::timer_fires_at), record::defaulted("in_flight", &R::in_flight),
        record::defaulted("last_decision", &R::last_decision));
    return d;
  }
};

}  // namespace vorlith_core::types
