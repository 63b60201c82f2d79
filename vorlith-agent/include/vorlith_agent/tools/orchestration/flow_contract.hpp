#pragma once
// The flow contract a fork_explore call may carry, judged before anything is
// stored. Two families are accepted: the agent's own contract (schema 1 or
// 2: a header, optional limits and one stage per approach, checked here),
// and the flow graph contract (schema 3, or any contract whose execution
// strategy is "dependency-graph"), read and checked by the flow store's
// decoder and then matched against the approaches here. Pure: no database,
// git or clock.
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlith_agent::tools::orchestration {

// Whether `object` has a member whose name is not in `allowed`; a value
// that is not an object has no members.
bool has_unknown_key(const nlohmann::json& object, std::span<const std::string_view> allowed);
bool has_unknown_key(const nlohmann::json& object, std::initializer_list<std::string_view> allowed);

// The members an approach object of fork_explore may have.
inline constexpr std::string_view kApproachMembers[] = {"label",     "task",        "goal",      "success_criteria",
                                                        "validator_recipe", "writable", "agent_type"};

// Checks `contract` (none when the call carried none) against the run's
// approaches, stage i against approach i, stopping at the first rule
// broken. Returns none when there is no contract, the contract unchanged
// when it is accepted (nothing is normalised: the caller stores these very
// bytes), or the one sentence that says what is wrong.
std::expected<std::optional<nlohmann::json>, std::string> parse_flow_contract(
    const nlohmann::json* contract, std::span<const nlohmann::json> approaches);

}  // namespace vorlith_agent::tools::orchestration
