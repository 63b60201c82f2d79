/*
 * Declares the coroutines that answer for the delivery ledger, session forks, message recall, an
 * agent's last reply and the log's tail. The dispatcher binds them to command names through
 * `reading`, so a body starts with a record that has already been read. The ledger, fork and
 * recall commands need the session database and fail without it, calling it directly on the
 * worker. The last two run their search or file read as an awaited blocking task and can go ahead
 * without the database.
 */
#pragma once
// The routing delivery ledger's commands and the session history commands.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"
#include "vorlith_agent/backend/session_history.hpp"
#include "vorlith_supervised_runs/routing_deliveries.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> routing_enqueue_delivery(
    BackendContext& ctx, vorlith_supervised_runs::RoutingDeliveryEnqueueArgs args);
boost::asio::awaitable<BackendOutcome> routing_claim_deliveries(BackendContext& ctx,
                                                                vorlith_supervised_runs::RoutingDeliveryClaimArgs args);
boost::asio::awaitable<BackendOutcome> routing_begin_delivery_dispatch(
    BackendContext& ctx, vorlith_supervised_runs::RoutingDeliveryIdArgs args);
boost::asio::awaitable<BackendOutcome> routing_finish_delivery(BackendContext& ctx,
                                                               vorlith_supervised_runs::RoutingDeliveryFinishArgs args);
boost::asio::awaitable<BackendOutcome> routing_list_deliveries(BackendContext& ctx,
                                                               vorlith_supervised_runs::RoutingDeliveryListArgs args);

boost::asio::awaitable<BackendOutcome> fork_session(BackendContext& ctx, vorlith_agent::backend::ForkSessionArgs args);
boost::asio::awaitable<BackendOutcome> recall_session_messages(BackendContext& ctx,
                                                               vorlith_agent::backend::RecallArgs args);
boost::asio::awaitable<BackendOutcome> read_agent_last_response(BackendContext& ctx,
                                                                vorlith_agent::backend::LastResponseArgs args);
boost::asio::awaitable<BackendOutcome> read_log_file(BackendContext& ctx, vorlith_agent::backend::LogArgs args);

}  // namespace vorlith_host::router
