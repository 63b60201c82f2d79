#pragma once
// The team a start_workflow call describes (one to five roles) turned into
// what the supervised-run machinery already understands: the stages of a
// flow contract, the approaches of a fork_explore call, and finally the one
// fork_explore call that stands in for the start_workflow call. Objects
// built here are generic JSON values, so their keys are written in byte
// order. Pure: no database, git or clock.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"
#include "vorlith_providers/types.hpp"

namespace vorlith_agent::tools::workflow {

// One seat of the team, read from an object or from an array holding the
// fields in this order.
struct Role {
  // The stage key; none means "role-{position}".
  std::optional<std::string> key;
  std::string role;
  std::string responsibility;
  std::vector<std::string> success_criteria;
  std::string agent_type;
  std::string validator_recipe = "git_integrity";
  // The stages this one waits for.
  std::optional<std::vector<std::string>> depends_on;
  // The stage whose frozen output is this stage's starting code.
  std::optional<std::string> input_from;

  bool operator==(const Role&) const = default;

  static const auto& record_description() {
    using R = Role;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "Role", rec::UnknownKeys::Reject, rec::field("key", &R::key), rec::field("role", &R::role),
        rec::field("responsibility", &R::responsibility), rec::field("success_criteria", &R::success_criteria),
        rec::field("agent_type", &R::agent_type),
        rec::defaulted("validator_recipe", &R::validator_recipe, [] { return std::string("git_integrity"); }),
        rec::defaulted("depends_on", &R::depends_on), rec::defaulted("input_from", &R::input_from));
    return d;
  }
};

// One stage object per role: key (the role's, or "role-{i}" counting from
// `first_index`), role, responsibility, success_criteria, agent_type and
// validator_recipe; under the dependency-graph strategy also depends_on
// (null when absent) and input_from when present.
std::vector<nlohmann::json> roles_to_stages(std::span<const Role> roles, std::size_t first_index,
                                            bool dependency_graph);

// One fork_explore approach per role: label, task, the shared goal,
// success_criteria, agent_type, validator_recipe and writable true.
std::vector<nlohmann::json> roles_to_approaches(std::span<const Role> roles, std::string_view objective);

// The fork_explore call that carries out a workflow, under the originating
// call's id: the prompt, max_forks (one per approach), the approaches,
// merge_strategy "consensus" and the flow contract. The contract is
// checked against the approaches first; its refusal is the only failure.
std::expected<vorlith_providers::ToolCall, std::string> build_fork_explore_call(std::string_view call_id,
                                                                                std::string_view prompt,
                                                                                nlohmann::json flow_contract,
                                                                                std::vector<nlohmann::json> approaches);

}  // namespace vorlith_agent::tools::workflow
