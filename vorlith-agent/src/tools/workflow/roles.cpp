#include "vorlith_agent/tools/workflow/roles.hpp"

#include <utility>

#include "tools/orchestration/flow_contract_check.hpp"
#include "tools/tool_names.hpp"

namespace vorlith_agent::tools::workflow {

using nlohmann::json;

std::vector<json> roles_to_stages(std::span<const Role> roles, std::size_t first_index, bool dependency_graph) {
  std::vector<json> stages;
  stages.reserve(roles.size());
  for (std::size_t i = 0; i < roles.size(); ++i) {
    const Role& role = roles[i];
    json stage = json::object();
    stage["key"] = role.key ? *role.key : "role-" + std::to_string(first_index + i);
    stage["role"] = role.role;
    stage["responsibility"] = role.responsibility;
    stage["success_criteria"] = role.success_criteria;
    stage["agent_type"] = role.agent_type;
    stage["validator_recipe"] = role.validator_recipe;
    if (dependency_graph) {
      stage["depends_on"] = role.depends_on ? json(*role.depends_on) : json(nullptr);
      if (role.input_from) stage["input_from"] = *role.input_from;
    }
    stages.push_back(std::move(stage));
  }
  return stages;
}

std::vector<json> roles_to_approaches(std::span<const Role> roles, std::string_view objective) {
  std::vector<json> approaches;
  approaches.reserve(roles.size());
  for (const Role& role : roles) {
    approaches.push_back(json{
        {"label", role.role},
        {"task", role.responsibility},
        {"goal", objective},
        {"success_criteria", role.success_criteria},
        {"agent_type", role.agent_type},
        {"validator_recipe", role.validator_recipe},
        {"writable", true},
    });
  }
  return approaches;
}

std::expected<vorlith_providers::ToolCall, std::string> build_fork_explore_call(std::string_view call_id,
                                                                                std::string_view prompt,
                                                                                json flow_contract,
                                                                                std::vector<json> approaches) {
  if (auto failure = orchestration::check_flow_contract(flow_contract, approaches))
    return std::unexpected(std::move(*failure));
  const std::size_t forks = approaches.size();
  json input = json::object();
  input["prompt"] = prompt;
  input["max_forks"] = forks;
  input["approaches"] = std::move(approaches);
  input["merge_strategy"] = "consensus";
  input["flow_contract"] = std::move(flow_contract);
  return vorlith_providers::ToolCall{std::string(call_id), std::string(catalogue::kForkExplore), std::move(input)};
}

}  // namespace vorlith_agent::tools::workflow
