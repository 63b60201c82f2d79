#pragma once
// capture_terminal_pane, the recent text of a host-owned tmux terminal, and
// command_run, a user's command for a supervised run accepted durably.
#include <boost/asio/awaitable.hpp>

#include "backend/run_command_args.hpp"
#include "backend/worker.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> capture_terminal_pane(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> command_run(BackendContext& ctx, RunCommandArgs args);

}  // namespace vorlith_host::router
