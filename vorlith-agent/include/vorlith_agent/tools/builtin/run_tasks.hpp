#pragma once
// The task tools over the supervised runs of the current workspace:
// list_runs, inspect_run, steer_run, cancel_run, retry_run_branch,
// inspect_run_patch and request_run_fix. Reads go straight to the session
// database; steering goes through the store's task-command acceptance under
// a request id derived from the turn and the call, so a repeated call
// replays; patch review and fix requests become front-end actions.
#include <optional>

#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::tools::builtin::run_tasks {

// Runs one of the seven tools. `durable` is the executor's verdict on the
// call; `db` the process's session database, when installed.
ToolResult execute(const vorlith_providers::ToolCall& call, const ToolContext& context, bool durable,
                   const std::optional<vorlith_persistence::session_db::SessionDb>& db);

}  // namespace vorlith_agent::tools::builtin::run_tasks
