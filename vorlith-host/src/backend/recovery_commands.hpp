#pragma once
// The recovery commands that run on a backend worker: worker continuation
// leases, Companion action receipts, the flow run of a Companion request,
// and the listings of runs and wake reports a restarted front end reads.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"
#include "vorlith_agent/backend/recovery_args.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> recovery_claim_worker_continuation(BackendContext& ctx,
                                                                          vorlith_agent::backend::WorkerClaimArgs args);
boost::asio::awaitable<BackendOutcome> recovery_renew_worker_continuation(BackendContext& ctx,
                                                                          vorlith_agent::backend::WorkerLeaseArgs args);
boost::asio::awaitable<BackendOutcome> recovery_release_worker_continuation(
    BackendContext& ctx, vorlith_agent::backend::WorkerLeaseArgs args);
boost::asio::awaitable<BackendOutcome> recovery_complete_worker_continuation(
    BackendContext& ctx, vorlith_agent::backend::WorkerLeaseArgs args);
boost::asio::awaitable<BackendOutcome> recovery_claim_companion_action(
    BackendContext& ctx, vorlith_agent::backend::CompanionActionClaimArgs args);
boost::asio::awaitable<BackendOutcome> recovery_complete_companion_action(
    BackendContext& ctx, vorlith_agent::backend::CompanionActionCompleteArgs args);
boost::asio::awaitable<BackendOutcome> recovery_abandon_companion_action(
    BackendContext& ctx, vorlith_agent::backend::CompanionActionClaimArgs args);
boost::asio::awaitable<BackendOutcome> recovery_find_companion_flow_request(
    BackendContext& ctx, vorlith_agent::backend::CompanionFlowRequestArgs args);
boost::asio::awaitable<BackendOutcome> recovery_list_ensemble_runs(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> recovery_list_wake_reports(BackendContext& ctx);

}  // namespace vorlith_host::router
