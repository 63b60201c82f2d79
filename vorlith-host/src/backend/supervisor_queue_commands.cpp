// Each command reads its arguments, takes the database and makes the one
// store call; which job is due, what a lapsed lease becomes and every
// refusal's text are the store's. Integers go to the store as sent: a
// negative one compares above every bound there and is refused.
#include "backend/supervisor_queue_commands.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/params.hpp"
#include "backend/store_call.hpp"
#include "vorlith_agent/backend/supervisor_args.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_supervisor/claims/clock_scans.hpp"
#include "vorlith_supervisor/claims/control_jobs.hpp"
#include "vorlith_supervisor/claims/job_claims.hpp"
#include "vorlith_supervised_runs/flow_checkout.hpp"
#include "vorlith_supervisor/dispatch/flow_checkout.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/queue/job_leases.hpp"

namespace vorlith_host::router {
namespace {

namespace backend = vorlith_agent::backend;
namespace sdb = vorlith_persistence::session_db;
namespace supervisor = vorlith_supervisor;
using boost::asio::awaitable;
using nlohmann::json;

std::uint64_t as_sent(std::int64_t value) { return static_cast<std::uint64_t>(value); }

template <class T>
BackendOutcome null_on_success(const sdb::DbResult<T>& result) {
  if (!result) return std::unexpected(result.error().display());
  return json(nullptr);
}

BackendOutcome count(const sdb::DbResult<std::uint64_t>& result) {
  if (!result) return std::unexpected(result.error().display());
  return json(static_cast<std::int64_t>(*result));
}

// One object per leased job, in lease order, its keys in byte order.
BackendOutcome job_rows(const sdb::DbResult<std::vector<supervisor::SupervisorJob>>& result) {
  if (!result) return std::unexpected(result.error().display());
  json out = json::array();
  for (const auto& job : *result) out.push_back(vorlith_core::record::to_value(job));
  return out;
}

BackendOutcome claim_jobs(BackendContext& ctx, const backend::ClaimArgs& args, std::string_view kind) {
  return with_database(ctx, args, [kind](const sdb::SessionDb& db, const backend::ClaimArgs& a) {
    return job_rows(supervisor::claim_supervisor_jobs(db, kind, a.lease_owner, as_sent(a.limit), as_sent(a.lease_ms)));
  });
}

}  // namespace

awaitable<BackendOutcome> supervisor_claim_launch_jobs(BackendContext& ctx, backend::ClaimArgs args) {
  co_return claim_jobs(ctx, args, "launch_branch");
}

awaitable<BackendOutcome> supervisor_claim_validation_jobs(BackendContext& ctx, backend::ClaimArgs args) {
  co_return claim_jobs(ctx, args, "validate_branch");
}

awaitable<BackendOutcome> supervisor_claim_retirement_jobs(BackendContext& ctx, backend::ClaimArgs args) {
  co_return claim_jobs(ctx, args, "retire_worktree");
}

// A wake whose worker went away goes back to the queue, or fails, before
// the claim sees it.
awaitable<BackendOutcome> supervisor_claim_wake_jobs(BackendContext& ctx, backend::ClaimArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::ClaimArgs& a) -> BackendOutcome {
    if (auto expired = supervisor::expire_wake_leases(db); !expired) return std::unexpected(expired.error().display());
    return job_rows(
        supervisor::claim_supervisor_jobs(db, "wake_parent", a.lease_owner, as_sent(a.limit), as_sent(a.lease_ms)));
  });
}

awaitable<BackendOutcome> supervisor_claim_control_jobs(BackendContext& ctx, backend::ControlClaimArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::ControlClaimArgs& a) {
    return job_rows(supervisor::claim_control_jobs(db, a.kind, a.lease_owner, as_sent(a.limit), as_sent(a.lease_ms)));
  });
}

awaitable<BackendOutcome> supervisor_renew_job_lease(BackendContext& ctx, backend::RenewArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::RenewArgs& a) {
    return done(supervisor::renew_job_lease(db, a.job_id, a.kind, a.lease_owner, as_sent(a.lease_ms)));
  });
}

awaitable<BackendOutcome> supervisor_retry_launch_job(BackendContext& ctx, backend::RetryArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::RetryArgs& a) {
    // Failed for good or rescheduled: both answer null.
    return null_on_success(supervisor::retry_launch_job(db, a.job_id, a.lease_owner, as_sent(a.delay_ms), a.error));
  });
}

awaitable<BackendOutcome> supervisor_retry_wake_job(BackendContext& ctx, backend::RetryArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::RetryArgs& a) {
    return done(supervisor::schedule_wake_retry(db, a.job_id, a.lease_owner, as_sent(a.delay_ms), a.error));
  });
}

// The checkout runs git on a blocking task; the command's cancel flag is its
// cancellation, so the deadline both answers and ends the git work.
awaitable<BackendOutcome> supervisor_begin_launch_dispatch(BackendContext& ctx, backend::JobArgs args) {
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  using Checked = std::expected<vorlith_core::types::LaunchBranchPayload, std::string>;
  std::function<Checked()> checkout = [db = std::move(*db), args = std::move(args), cancel = ctx.cancel]() -> Checked {
    try {
      return supervisor::checkout_flow_inputs(db, vorlith_supervised_runs::GitFlowCheckoutVerifier{}, args.job_id, args.lease_owner,
                                              [cancel] { return cancel->load(std::memory_order_acquire); });
    } catch (const std::exception& e) {
      return Checked(std::unexpect, std::string("launch verification worker failed: ") + e.what());
    } catch (...) {
      return Checked(std::unexpect, std::string("launch verification worker failed: unknown failure"));
    }
  };
  auto payload = co_await ctx.tasks->run(std::move(checkout));
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  BackendOutcome outcome = vorlith_core::record::to_value(*payload);
  co_return outcome;
}

awaitable<BackendOutcome> supervisor_begin_control_dispatch(BackendContext& ctx, backend::JobArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::JobArgs& a) -> BackendOutcome {
    auto payload = supervisor::begin_control_dispatch(db, a.job_id, a.lease_owner);
    if (!payload) return std::unexpected(payload.error().display());
    return vorlith_core::record::to_value(*payload);
  });
}

// Only follow-ups complete here; a cancellation is confirmed inline.
awaitable<BackendOutcome> supervisor_complete_control_job(BackendContext& ctx, backend::JobArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::JobArgs& a) {
    return done(supervisor::complete_control_job(db, a.job_id, a.lease_owner, "branch_followup"));
  });
}

awaitable<BackendOutcome> supervisor_complete_wake_job(BackendContext& ctx, backend::JobArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::JobArgs& a) {
    return done(supervisor::finish_wake_job(db, a.job_id, a.lease_owner, "complete", 0, std::nullopt));
  });
}

awaitable<BackendOutcome> supervisor_reconcile_launch_leases(BackendContext& ctx, backend::ReconcileArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::ReconcileArgs& a) {
    return count(supervisor::reconcile_launch_leases(db, as_sent(a.limit)));
  });
}

// The scans take no arguments: whatever the request carries is ignored.
awaitable<BackendOutcome> supervisor_scan_stale_branches(BackendContext& ctx) {
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  co_return count(supervisor::scan_stale_branches(*db));
}

awaitable<BackendOutcome> supervisor_scan_report_cadence(BackendContext& ctx) {
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  co_return count(supervisor::scan_report_cadence(*db));
}

}  // namespace vorlith_host::router
