#pragma once
// The branch objects of the task tools' run detail: one JSON object per
// fork of the run view, showing who the branch is, where its flow stage
// stands and why, what its validation produced, and which follow-up
// actions are open to it.
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_supervisor/run_view.hpp"

namespace vorlith_agent::tools::builtin::runs {

// The branch object of one fork (keys in byte order; absent values null).
nlohmann::json render_branch(const vorlith_supervisor::ForkView& fork);

// Appends one branch object per fork, in list order, to `forks` (a JSON
// array, or null, which becomes one).
void render_stage_detail(const std::vector<vorlith_supervisor::ForkView>& forks, nlohmann::json& out);

}  // namespace vorlith_agent::tools::builtin::runs
