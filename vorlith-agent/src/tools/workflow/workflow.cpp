#include "vorlith_agent/tools/workflow/workflow.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorlith_agent/tools/workflow/preset/preset.hpp"

namespace vorlith_agent::tools::workflow {
namespace {

using nlohmann::json;
using vorlith_providers::ToolCall;
using Parsed = std::expected<ToolCall, std::string>;

constexpr std::string_view kParallel = "parallel-consensus";
constexpr std::string_view kDependencyGraph = "dependency-graph";
constexpr std::size_t kMaxRoles = 5;
constexpr std::uint64_t kDefaultConcurrency = 2;
constexpr std::uint64_t kDefaultRetryBudget = 1;
constexpr std::uint64_t kMaxRetryBudget = 5;
// Only concurrency and retries are the model's to choose; the supervisor's
// clocks are fixed for every workflow.
constexpr std::int64_t kInactivityMs = 300000;
constexpr std::int64_t kBranchDeadlineMs = 1800000;
constexpr std::int64_t kReportCadenceMs = 300000;

Parsed fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

Parsed parse_workflow_request(const ToolCall& call) {
  if (call.input.is_object() && call.input.contains("preset")) return preset::expand_preset(call);

  auto request = vorlith_core::record::from_value<Workflow>(call.input);
  if (!request) return std::unexpected(request.error().display());
  const Workflow& workflow = *request;

  const std::size_t n = workflow.roles.size();
  if (n < 1 || n > kMaxRoles) return fail("A workflow requires 1-5 roles");

  const std::uint64_t concurrency = std::min<std::uint64_t>(n, workflow.max_concurrency.value_or(kDefaultConcurrency));
  const std::uint64_t retry_budget = workflow.retry_budget.value_or(kDefaultRetryBudget);
  if (concurrency == 0 || (workflow.max_concurrency && *workflow.max_concurrency > n) || retry_budget > kMaxRetryBudget)
    return fail("Workflow limits are outside the supported range");

  const std::string strategy = workflow.execution_strategy.value_or(std::string(kParallel));
  bool dependency_graph = false;
  if (strategy == kParallel) {
    const bool dependency_fields = std::any_of(workflow.roles.begin(), workflow.roles.end(), [](const Role& role) {
      return role.depends_on.has_value() || role.input_from.has_value();
    });
    if (workflow.result_stage || dependency_fields)
      return fail("Parallel workflows cannot silently ignore dependency fields");
  } else if (strategy == kDependencyGraph) {
    const bool complete = std::all_of(workflow.roles.begin(), workflow.roles.end(), [](const Role& role) {
      return role.key.has_value() && role.depends_on.has_value();
    });
    if (!workflow.result_stage || !complete)
      return fail("Dependency workflows require stage keys, dependencies and a result_stage");
    dependency_graph = true;
  } else {
    return fail("Unknown workflow execution strategy");
  }

  json contract = json::object();
  contract["schema_version"] = dependency_graph ? 3 : 2;
  contract["flow_id"] = "agent-workflow";
  contract["flow_name"] = workflow.name;
  contract["objective"] = workflow.objective;
  contract["coordination_policy"] = "adaptive-supervisor";
  contract["execution_strategy"] = strategy;
  contract["completion_policy"] = "validator-backed-supervisor";
  contract["limits"] = json{{"max_concurrency", concurrency},
                            {"retry_budget", retry_budget},
                            {"inactivity_ms", kInactivityMs},
                            {"branch_deadline_ms", kBranchDeadlineMs},
                            {"report_cadence_ms", kReportCadenceMs}};
  contract["stages"] = roles_to_stages(workflow.roles, 0, dependency_graph);
  if (dependency_graph) contract["result_stage"] = *workflow.result_stage;

  return build_fork_explore_call(call.id, workflow.objective, std::move(contract),
                                 roles_to_approaches(workflow.roles, workflow.objective));
}

}  // namespace vorlith_agent::tools::workflow
