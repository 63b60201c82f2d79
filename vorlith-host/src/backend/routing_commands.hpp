#pragma once
// The routing commands: the routing agent, the routing sub-turn and the
// record of a vetoed routing decision.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> invoke_routing_agent(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> invoke_routing_subturn(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> record_routing_veto(BackendContext& ctx);

}  // namespace vorlith_host::router
