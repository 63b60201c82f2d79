/*
 * Declares the coroutines that work the job queue, each answering with a BackendOutcome: a JSON
 * value or an error text. Argument structs come in by value, so a suspended command owns its copy,
 * while the context comes in by reference and must outlive the awaitable. Nothing runs until the
 * awaitable is awaited or spawned. The dispatch marks and completions name their job by JobArgs,
 * the same job id and lease owner that the worker commands take for the heavy work.
 */
#pragma once
// The supervisor's job queue as the front end's supervisor loop works it:
// claims under a lease, renewals, retries, the dispatch marks, completions,
// the reconciliation of lapsed launch leases and the two clock scans.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"
#include "vorlith_agent/backend/supervisor_args.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> supervisor_claim_launch_jobs(BackendContext& ctx,
                                                                    vorlith_agent::backend::ClaimArgs args);
boost::asio::awaitable<BackendOutcome> supervisor_claim_validation_jobs(BackendContext& ctx,
                                                                        vorlith_agent::backend::ClaimArgs args);
boost::asio::awaitable<BackendOutcome> supervisor_claim_retirement_jobs(BackendContext& ctx,
                                                                        vorlith_agent::backend::ClaimArgs args);
boost::asio::awaitable<BackendOutcome> supervisor_claim_wake_jobs(BackendContext& ctx,
                                                                  vorlith_agent::backend::ClaimArgs args);
// Control jobs have an argument type of their own, so the ClaimArgs shared by the other four
// claims cannot be passed here.
boost::asio::awaitable<BackendOutcome> supervisor_claim_control_jobs(BackendContext& ctx,
                                                                     vorlith_agent::backend::ControlClaimArgs args);
// Validation and wake work renew their job's lease from a thread of their own while they run,
// apart from this command.
boost::asio::awaitable<BackendOutcome> supervisor_renew_job_lease(BackendContext& ctx,
                                                                  vorlith_agent::backend::RenewArgs args);
boost::asio::awaitable<BackendOutcome> supervisor_retry_launch_job(BackendContext& ctx,
                                                                   vorlith_agent::backend::RetryArgs args);
boost::asio::awaitable<BackendOutcome> supervisor_retry_wake_job(BackendContext& ctx,
                                                                 vorlith_agent::backend::RetryArgs args);
boost::asio::awaitable<BackendOutcome> supervisor_begin_launch_dispatch(BackendContext& ctx,
                                                                        vorlith_agent::backend::JobArgs args);
boost::asio::awaitable<BackendOutcome> supervisor_begin_control_dispatch(BackendContext& ctx,
                                                                         vorlith_agent::backend::JobArgs args);
boost::asio::awaitable<BackendOutcome> supervisor_complete_control_job(BackendContext& ctx,
                                                                       vorlith_agent::backend::JobArgs args);
// supervisor_invoke_wake itself finishes the job as failed when the wake is refused as
// InvalidWake; on its other errors it returns the text without finishing the job.
boost::asio::awaitable<BackendOutcome> supervisor_complete_wake_job(BackendContext& ctx,
                                                                    vorlith_agent::backend::JobArgs args);
boost::asio::awaitable<BackendOutcome> supervisor_reconcile_launch_leases(BackendContext& ctx,
                                                                          vorlith_agent::backend::ReconcileArgs args);
// The scans take no arguments, so all they get from the dispatcher is the context.
boost::asio::awaitable<BackendOutcome> supervisor_scan_stale_branches(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> supervisor_scan_report_cadence(BackendContext& ctx);

}  // namespace vorlith_host::router
