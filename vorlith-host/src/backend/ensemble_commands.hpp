/*
 * Declares coroutines that own their arguments by value but hold the context by reference, so the
 * caller must keep it alive until the awaitable finishes. Failures come back as the outcome's
 * error text. Loading a review and running the critic return null JSON and leave the answer in the
 * context's result_size and write_result.
 */
#pragma once
// The ensemble commands that settle a run and its forks, and the review and
// application of a fork's validated patch.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"
#include "vorlith_agent/backend/ensemble_args.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> ensemble_set_winner(BackendContext& ctx,
                                                           vorlith_agent::backend::WinnerArgs args);
boost::asio::awaitable<BackendOutcome> ensemble_cancel_run(BackendContext& ctx, vorlith_agent::backend::RunIdArgs args);
// A missing summary reaches the store as no value, distinct from an empty text.
boost::asio::awaitable<BackendOutcome> ensemble_finish_fork(BackendContext& ctx,
                                                            vorlith_agent::backend::FinishForkArgs args);
// The writer left in the context shares ownership of the patch, so it can run after this coroutine
// ends.
boost::asio::awaitable<BackendOutcome> ensemble_load_patch_review(BackendContext& ctx,
                                                                  vorlith_agent::backend::PatchArgs args);
// A store result other than Committed answers {"committed": false}, not an error.
boost::asio::awaitable<BackendOutcome> ensemble_open_patch_review(BackendContext& ctx,
                                                                  vorlith_agent::backend::PatchOpenArgs args);
// Without args.confirmed this fails before the database is taken.
boost::asio::awaitable<BackendOutcome> ensemble_reject_patch(BackendContext& ctx,
                                                             vorlith_agent::backend::PatchDecisionArgs args);
boost::asio::awaitable<BackendOutcome> ensemble_request_patch_fix(BackendContext& ctx,
                                                                  vorlith_agent::backend::PatchDecisionArgs args);
// Needs args.approved; the apply outcome is answered as display text.
boost::asio::awaitable<BackendOutcome> ensemble_apply_winner_patch(BackendContext& ctx,
                                                                   vorlith_agent::backend::ApplyArgs args);
// The one ensemble command that asks a model.
boost::asio::awaitable<BackendOutcome> ensemble_run_critic(BackendContext& ctx,
                                                           vorlith_agent::backend::CriticArgs args);

}  // namespace vorlith_host::router
