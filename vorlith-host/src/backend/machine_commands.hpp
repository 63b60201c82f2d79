#pragma once
// The backend commands that reach the native execution service: a leased
// launch job handed to it for admission, and the machine interactions it
// lists and answers. The host keeps no machine state for them: each sends
// one operation and reads the reply.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"
#include "vorlith_agent/backend/supervisor_args.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> supervisor_start_machine_launch(BackendContext& ctx,
                                                                       vorlith_agent::backend::JobArgs args);
// Both interaction commands: the command's name is the operation's.
boost::asio::awaitable<BackendOutcome> machine_interaction(BackendContext& ctx);

}  // namespace vorlith_host::router
