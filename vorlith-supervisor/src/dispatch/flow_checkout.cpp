/*
 * Dispatches a launch job, first having the checkout of its flow inputs verified when one is
 * recorded. A short read under the connection lock finds the receipt, the verifier then works
 * without that lock while its cancel callback keeps the lease alive, and a final transaction
 * begins the launch. Jobs without a receipt skip the middle phase. Because state can change
 * between the phases, the last one checks the receipt again.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_supervisor/dispatch/flow_checkout.hpp"

#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/dispatch/machine_launch.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/queue/job_leases.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;
using vorlith_core::types::LaunchBranchPayload;

namespace {

using Outcome = std::expected<LaunchBranchPayload, std::string>;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }
std::unexpected<std::string> fail(const SessionDbError& error) { return std::unexpected(error.display()); }

constexpr std::string_view kReadJob =
    "SELECT run_id,dispatch_started_at IS NOT NULL FROM supervisor_jobs WHERE id=?1 AND kind='launch_branch'";

// What phase 1 found: no receipt means the plain dispatch.
struct DispatchPlan {
  std::optional<FlowInputCheckout> receipt;
};

std::expected<DispatchPlan, std::string> read_plan(const SessionDb& session_db, std::string_view job_id,
                                                   std::string_view lease_owner) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  std::string run_id;
  bool started = false;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kReadJob, job_id); !ok) return fail(ok.error());
    auto row = read.step();
    if (!row) return fail(row.error());
    if (!*row) return fail(no_row_error());
    run_id = read.column_text(0);
    started = read.column_int64(1) != 0;
  }
  // A job already started gets no receipt, so it skips verification and begin_machine_launch
  // decides what becomes of it.
  if (started) return DispatchPlan{};
  auto registered = verify_flow_graph_registration(db, run_id);
  if (!registered) return fail(registered.error());
  if (!*registered) return DispatchPlan{};
  // The lease is checked before the receipt is read, so a worker that lost the job stops before
  // any git work.
  if (auto leased = check_input_access_lease(db, job_id, lease_owner); !leased) return fail(leased.error());
  auto receipt = load_flow_input_checkout(db, job_id);
  if (!receipt) return fail(receipt.error());
  return DispatchPlan{std::move(*receipt)};
}

// Phase 3: the dispatch, in one immediate transaction. With a receipt, the
// checkout recorded now must still be the one the git checks were made for.
Outcome dispatch(const SessionDb& session_db, std::string_view job_id, std::string_view lease_owner,
                 const std::optional<FlowInputCheckout>& receipt) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  std::optional<LaunchBranchPayload> launched;
  auto outcome = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    if (auto ok = ensure_terminal_launch_path(db, job_id); !ok) return ok;
    if (receipt)
      if (auto ok = verify_flow_checkout_before_dispatch(db, job_id, receipt); !ok) return ok;
    // Runs last, after the path and receipt checks, so a failed check leaves no launch begun.
    auto launch = begin_machine_launch(db, job_id, lease_owner);
    if (!launch) return std::unexpected(launch.error());
    launched = std::move(*launch);
#ifdef VORLITH_TEST_SEAMS
    test_seams::crash_point("supervisor.flow_checkout.before_commit");
#endif
    return {};
  });
  if (!outcome) return fail(outcome.error());
  // Handed out only after the transaction has succeeded; a payload set before a failed commit is
  // discarded.
  return std::move(*launched);
}

// The caller's cancellation, then the lease: renewed when two whole seconds
// have passed since the last renewal; a renewal that fails cancels.
class LeaseRenewingCheck {
 public:
  LeaseRenewingCheck(const SessionDb& db, std::string job_id, std::string lease_owner,
                     std::function<bool()> cancelled)
      : db_(db),
        job_id_(std::move(job_id)),
        lease_owner_(std::move(lease_owner)),
        cancelled_(std::move(cancelled)),
        last_(std::chrono::steady_clock::now()) {}

  bool operator()() {
    // Asked outside the mutex, so the caller's callback cannot deadlock on it; the callback must
    // itself cope with concurrent calls if the verifier makes them.
    if (cancelled_ && cancelled_()) return true;
    std::lock_guard guard(mutex_);
    if (failed_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kDispatchRenewEvery) return false;
    if (!renew_job_lease(db_, job_id_, "launch_branch", lease_owner_, kDispatchLeaseMs)) {
      // The failure sticks: later calls report cancellation without trying to renew again, since
      // the lease may already belong to another owner.
      failed_ = true;
      return true;
    }
    last_ = now;
    return false;
  }

 private:
  // Held by reference, so the session must outlive every copy of the callback.
  const SessionDb& db_;
  std::string job_id_;
  std::string lease_owner_;
  std::function<bool()> cancelled_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_;
  bool failed_ = false;
};

}  // namespace

Outcome checkout_flow_inputs(const SessionDb& db, const FlowCheckoutVerifier& verifier, std::string_view job_id,
                             std::string_view lease_owner, std::function<bool()> cancelled,
                             std::chrono::steady_clock::duration timeout) {
  auto plan = read_plan(db, job_id, lease_owner);
  if (!plan) return std::unexpected(std::move(plan.error()));

  if (!plan->receipt) {
    // Without a verifier run nothing else would ask for cancellation on this path.
    if (cancelled && cancelled()) return fail("launch cancelled before dispatch");
    return dispatch(db, job_id, lease_owner, std::nullopt);
  }

  // The mutex makes the check uncopyable, so the callback shares it by pointer. Copies of the
  // callback then use one renewal time and one failure flag.
  auto check = std::make_shared<LeaseRenewingCheck>(db, std::string(job_id), std::string(lease_owner),
                                                    std::move(cancelled));
  auto held = verifier.verify(*plan->receipt, [check] { return (*check)(); }, timeout);
  if (!held) return std::unexpected(std::move(held.error()));
  return dispatch(db, job_id, lease_owner, plan->receipt);
}

}  // namespace vorlith_supervisor
