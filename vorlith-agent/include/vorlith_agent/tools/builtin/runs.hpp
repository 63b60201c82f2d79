#pragma once
// The branch objects of the task tools' run detail: one JSON object per
// fork of the run view, showing who the branch is, where its flow stage
// stands and why, what its validation produced, and which follow-up
// actions are open to it.
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_supervisor/commands/run_commands.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"

namespace vorlith_agent::tools::builtin::runs {

// The branch object of one fork (keys in byte order; absent values null).
nlohmann::json render_branch(const vorlith_supervisor::ForkView& fork);

// Appends one branch object per fork, in list order, to `forks` (a JSON
// array, or null, which becomes one).
void render_stage_detail(const std::vector<vorlith_supervisor::ForkView>& forks, nlohmann::json& out);

// What the task tools show of one run: run_id, workspace_id, objective,
// status, winner_fork_id (null without a winner) and every fork's branch
// object in the store's order, failed and cancelled branches included.
nlohmann::json render_run_detail(const vorlith_supervisor::SupervisedRunView& run);

// An accepted command's receipt: run_id, request_id, replayed, event_seq
// and completion_scope.
nlohmann::json render_control_receipt(const vorlith_supervisor::CommandReceipt& receipt);

// The first fork at or after `cursor` whose id is `fork_id` byte for byte
// (letter case counts); the cursor is left just after it, or at the end
// when none matches.
const vorlith_supervisor::ForkView* find_branch(std::span<const vorlith_supervisor::ForkView>::iterator& cursor,
                                                std::span<const vorlith_supervisor::ForkView>::iterator end,
                                                std::string_view fork_id);

// What the task tools answer when find_branch finds nothing.
inline constexpr std::string_view kBranchNotInTask = "Branch does not belong to this task";

}  // namespace vorlith_agent::tools::builtin::runs
