#pragma once
// The heavy work of a supervisor job the front end has claimed: the launch's
// worktree, its start in a cloud sandbox, the branch's validation, the
// retirement of what a finished attempt left, and the parent agent's wake.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> supervisor_materialize_launch_worktree(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> supervisor_retire_worktree(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> supervisor_validate_branch(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> supervisor_start_e2b_launch(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> supervisor_invoke_wake(BackendContext& ctx);

}  // namespace vorlith_host::router
