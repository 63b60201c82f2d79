#pragma once
// The cloud terminal commands of a project's sandbox and the delivery of a
// cloud patch into the user's repository.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> cloud_terminal_status(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> cloud_terminal_get_diff(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> cloud_terminal_sync_workspace(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> cloud_terminal_reset_sandbox(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> cloud_terminal_set_auth_mode(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> cloud_terminal_deliver(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> cloud_sandbox_deliver_patch(BackendContext& ctx);

}  // namespace vorlith_host::router
