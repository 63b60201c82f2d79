#pragma once
// start_workflow: the model's description of a team (an objective, a name
// and one to five roles, with optional limits and strategy) checked and
// turned into one fork_explore call whose approaches are the roles and whose
// flow contract is written here. A request naming a preset is expanded by
// the preset module instead. Pure: no database, git or clock.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vorlith_agent/tools/workflow/roles.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_providers/types.hpp"

namespace vorlith_agent::tools::workflow {

// An explicit request, read from the call's arguments. Optional members
// given as null count as absent; no text is trimmed or bounded here (the
// flow contract's check bounds them).
struct Workflow {
  std::string objective;
  std::string name;
  std::vector<Role> roles;
  std::optional<std::uint64_t> max_concurrency;
  std::optional<std::uint64_t> retry_budget;
  std::optional<std::string> execution_strategy;
  std::optional<std::string> result_stage;

  bool operator==(const Workflow&) const = default;

  static const auto& record_description() {
    using R = Workflow;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "Workflow", rec::UnknownKeys::Reject, rec::field("objective", &R::objective), rec::field("name", &R::name),
        rec::field("roles", &R::roles), rec::defaulted("max_concurrency", &R::max_concurrency),
        rec::defaulted("retry_budget", &R::retry_budget), rec::defaulted("execution_strategy", &R::execution_strategy),
        rec::defaulted("result_stage", &R::result_stage));
    return d;
  }
};

// The fork_explore call that carries out `call` (a start_workflow call),
// under its id, or the sentence the model is told instead. Arguments that
// hold the key "preset" go to the preset expansion whatever else they hold.
std::expected<vorlith_providers::ToolCall, std::string> parse_workflow_request(const vorlith_providers::ToolCall& call);

}  // namespace vorlith_agent::tools::workflow
