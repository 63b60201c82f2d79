#pragma once
// The flow contract check without handing the contract back, for callers
// that keep their own (the workflow launcher) and need no copy of it.
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace vorlith_agent::tools::orchestration {

// None when `contract` is accepted against `approaches`, else the sentence
// parse_flow_contract would answer.
std::optional<std::string> check_flow_contract(const nlohmann::json& contract,
                                               std::span<const nlohmann::json> approaches);

}  // namespace vorlith_agent::tools::orchestration
