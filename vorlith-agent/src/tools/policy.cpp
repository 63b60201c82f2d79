#include "vorlith_agent/tools/policy.hpp"

namespace vorlith_agent::tools {

std::string ToolPolicyViolation::debug() const { return message; }

ToolPolicy ToolPolicy::for_skill(vorlith_core::types::AgentSkill) { return {}; }

std::optional<ToolPolicyViolation> ToolPolicy::check(std::string_view, const nlohmann::json&) const {
  return std::nullopt;
}

}  // namespace vorlith_agent::tools
