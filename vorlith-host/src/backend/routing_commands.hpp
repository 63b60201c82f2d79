#pragma once
// The routing commands: the routing agent, the routing sub-turn and the
// record of a vetoed routing decision.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"
#include "vorlith_agent/backend/routing_commands.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> invoke_routing_agent(BackendContext& ctx,
                                                            vorlith_agent::backend::RoutingArgs args);
boost::asio::awaitable<BackendOutcome> invoke_routing_subturn(BackendContext& ctx,
                                                              vorlith_agent::backend::RoutingSubturnArgs args);
boost::asio::awaitable<BackendOutcome> record_routing_veto(BackendContext& ctx,
                                                           vorlith_agent::backend::RoutingVetoArgs args);

}  // namespace vorlith_host::router
