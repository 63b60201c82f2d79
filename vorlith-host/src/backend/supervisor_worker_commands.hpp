#pragma once
// The heavy work of a supervisor job the front end has claimed: the launch's
// worktree, its start in a cloud sandbox, the branch's validation, the
// retirement of what a finished attempt left, and the parent agent's wake.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"
#include "vorlith_agent/backend/supervisor_args.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> supervisor_materialize_launch_worktree(BackendContext& ctx,
                                                                              vorlith_agent::backend::JobArgs args);
boost::asio::awaitable<BackendOutcome> supervisor_retire_worktree(BackendContext& ctx,
                                                                  vorlith_agent::backend::JobArgs args);
boost::asio::awaitable<BackendOutcome> supervisor_validate_branch(BackendContext& ctx,
                                                                  vorlith_agent::backend::JobArgs args);
boost::asio::awaitable<BackendOutcome> supervisor_start_e2b_launch(BackendContext& ctx,
                                                                   vorlith_agent::backend::StartE2BLaunchArgs args);
boost::asio::awaitable<BackendOutcome> supervisor_invoke_wake(BackendContext& ctx,
                                                              vorlith_agent::backend::WakeArgs args);

}  // namespace vorlith_host::router
