#pragma once
// The decision a supervisor wake asks the parent agent's model for: the
// input schema of its decision tool, built afresh from the run's branch
// states, and the check a returned decision must pass against the same
// states. Both are pure; the store re-checks what it applies.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_core/types/supervisor_decision.hpp"

namespace vorlith_agent::chat {

inline constexpr std::size_t kDecisionReportChars = 16'000;
inline constexpr std::size_t kDecisionActionLimit = 5;
inline constexpr std::string_view kInvalidDecisionPrefix = "invalid_decision: ";

// `forks` are the run's fork snapshots in order; only "fork_id", "status",
// "flow"."is_result" and "validation_outcome" are read.
nlohmann::json supervisor_decision_schema(std::span<const nlohmann::json> forks, bool pending_user_input);

// The decision, unchanged, or an error text that begins "invalid_decision: ".
std::expected<vorlith_core::types::SupervisorWakeDecision, std::string> parse_supervisor_decision(
    const nlohmann::json& value, std::span<const nlohmann::json> forks, bool pending_user_input);

}  // namespace vorlith_agent::chat
