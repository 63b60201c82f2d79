#pragma once
// The routing delivery ledger's commands and the session history commands.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> routing_enqueue_delivery(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> routing_claim_deliveries(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> routing_begin_delivery_dispatch(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> routing_finish_delivery(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> routing_list_deliveries(BackendContext& ctx);

boost::asio::awaitable<BackendOutcome> fork_session(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> recall_session_messages(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> read_agent_last_response(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> read_log_file(BackendContext& ctx);

}  // namespace vorlith_host::router
