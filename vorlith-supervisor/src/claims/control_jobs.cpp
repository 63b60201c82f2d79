/*
 * Takes follow-up and cancel jobs for branches from lease to completion. Claiming first sweeps
 * expired leases of the requested kind and then leases due jobs; beginning a dispatch checks the
 * payload and sets the dispatch mark; completing requires that mark and an unexpired lease of the
 * same owner. The mark, dispatch_started_at, decides what an expired lease means: without it the
 * job goes back to pending, with it a follow-up fails as uncertain while a cancel is retried.
 * Completing a cancel can also queue the retirement of the fork's worktree and activate a planned
 * retry.
 */
#include "vorlith_supervisor/claims/control_jobs.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "run_statement.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/branch_retry.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// A payload that is not JSON names no dispatch: the machine guard lets it
// through, and the payload check of the step that reads it refuses it.
constexpr std::string_view kMachineDispatch =
    "SELECT EXISTS(SELECT 1 FROM machine_attempts a JOIN supervisor_jobs j ON a.dispatch_id=CASE WHEN "
    "json_valid(j.payload_json) THEN json_extract(j.payload_json,'$.dispatch_id') END WHERE j.id=?1)";
constexpr std::string_view kForkStatus = "SELECT status FROM ensemble_forks WHERE run_id=?1 AND id=?2";
// The lease must end strictly after now, while the sweep takes leases ending at or before now. A
// lease_until of 1000 is thus expired at now=1000, and no instant satisfies both tests.
constexpr std::string_view kDispatchedControl =
    "SELECT payload_json FROM supervisor_jobs WHERE id=?1 AND kind=?4 AND status='leased' AND lease_owner=?2 AND "
    "lease_until>?3 AND dispatch_started_at IS NOT NULL";
// The follow-ups the sweep is about to fail as uncertain.
constexpr std::string_view kUncertainFollowups =
    "SELECT id,run_id,fork_id FROM supervisor_jobs j WHERE kind='branch_followup' AND status='leased' AND "
    "lease_until<=?1 AND dispatch_started_at IS NOT NULL AND NOT EXISTS(SELECT 1 FROM machine_controls c WHERE "
    "c.job_id=j.id AND c.state IN ('sent','uncertain'))";
// Every expression reads the row as it was before the update.
constexpr std::string_view kSweep =
    "UPDATE supervisor_jobs SET status=CASE WHEN dispatch_started_at IS NULL OR kind='cancel_branch' THEN 'pending' "
    "ELSE 'failed' END,dispatch_started_at=CASE WHEN kind='cancel_branch' THEN NULL ELSE dispatch_started_at END,"
    "lease_until=NULL,lease_owner=NULL,available_at=?2,updated_at=?2,error_text=CASE WHEN dispatch_started_at IS "
    "NULL THEN 'control lease expired before dispatch' WHEN kind='cancel_branch' THEN 'cancel confirmation lease "
    "expired; safe to retry' ELSE 'control delivery uncertain' END WHERE kind=?1 AND status='leased' AND "
    "lease_until<=?2 AND NOT EXISTS(SELECT 1 FROM machine_controls c WHERE c.job_id=supervisor_jobs.id AND c.state IN "
    "('sent','uncertain'))";
// The counterpart of kDispatchedControl for the step before it: the same lease and owner test, but
// the dispatch mark must still be absent. This is what stops one lease from being dispatched
// twice.
constexpr std::string_view kUndispatchedControl =
    "SELECT payload_json FROM supervisor_jobs WHERE id=?1 AND kind IN ('branch_followup','cancel_branch') AND "
    "status='leased' AND lease_owner=?2 AND lease_until>?3 AND dispatch_started_at IS NULL";
// Clears the lease along with setting the status, so the sweep no longer matches the job and does
// not put it back to pending.
constexpr std::string_view kFailStale =
    "UPDATE supervisor_jobs SET status='failed',lease_owner=NULL,lease_until=NULL,updated_at=?2,error_text='malformed "
    "or stale control payload' WHERE id=?1";

bool is_control_kind(std::string_view kind) {
  return kind == job_kind::kBranchFollowup || kind == job_kind::kCancelBranch;
}

// One answer for every way of not getting an undispatched payload: unknown job, other owner,
// expired lease, dispatch already begun or a failed read. The caller cannot tell these apart.
SessionDbError begin_refused() { return SessionDbError::schema("control lease expired or dispatch already began"); }

// What the event needs to know about a follow-up, copied out before the sweep rewrites its row.
// The fork may be absent.
struct UncertainFollowup {
  std::string id;
  std::string run_id;
  std::optional<std::string> fork_id;
};

// Needs an enclosing transaction, so that the list of uncertain jobs, the update and the events
// agree. At now=1000, take jobs whose lease ended at 1000. A follow-up never dispatched returns to
// pending; one dispatched at 900 fails and is reported; a cancel dispatched at 900 returns to
// pending with its mark cleared.
DbResult<void> sweep_control_leases(sqlite3* db, std::string_view kind, std::int64_t now) {
  std::vector<UncertainFollowup> uncertain;
  // Read before the update, which clears the status and lease this query selects by. Cancels are
  // not collected, because the sweep returns them to pending instead of failing them.
  if (kind == job_kind::kBranchFollowup) {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kUncertainFollowups, now); !ok) return ok;
    auto rows = collect_rows(read, [](Row& row) {
      return UncertainFollowup{row.expect<std::string>(0, "id"), row.expect<std::string>(1, "run_id"),
                               row.expect<std::optional<std::string>>(2, "fork_id")};
    });
    if (!rows) return std::unexpected(rows.error());
    uncertain = std::move(*rows);
  }
  // Uses the same kind, time and machine_controls condition as the query above, so the dispatched
  // follow-ups it fails are the ones collected. Jobs with a sent or uncertain machine control stay
  // leased.
  if (auto ok = run_statement(db, kSweep, kind, now); !ok) return ok;
  for (const auto& job : uncertain) {
    const nlohmann::json payload = {{"job_id", job.id}, {"reason", "lease_expired"}};
    std::optional<std::string_view> fork_id;
    if (job.fork_id) fork_id = *job.fork_id;
    auto seq = append_supervisor_event(db, job.run_id, fork_id, event_kind::kBranchFollowupDeliveryUncertain,
                                       vorlith_core::json::dump_compact(payload), now);
    if (!seq) return std::unexpected(seq.error());
    // Each uncertain follow-up gets its own event and its own delayed wake request, so two such
    // jobs of one run make two requests.
    if (auto ok = enqueue_wake_parent(db, job.run_id, *seq, now + kUncertainFollowupWakeDelayMs, now); !ok) return ok;
  }
  return {};
}

}  // namespace

// Keeps jobs tied to a machine attempt out of this delivery path. An unknown job id, or a payload
// without a dispatch_id, matches no attempt and passes, so the caller still has to check the job
// itself.
DbResult<void> reject_machine_control_job(sqlite3* db, std::string_view job_id) {
  auto machine = query_bool(db, kMachineDispatch, job_id);
  if (!machine) return std::unexpected(machine.error());
  if (*machine)
    return std::unexpected(
        SessionDbError::integrity("machine dispatch: machine control cannot use the terminal delivery path"));
  return {};
}

DbResult<bool> has_control_for_launch(sqlite3* db, std::string_view job_id) {
  return query_bool(db, statements::kControlForLaunch, job_id);
}

// A missing fork is an error and not an empty status, so callers may compare the text directly.
DbResult<std::string> fork_status(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  Statement read;
  if (auto ok = prepare_cached_bound(read, db, kForkStatus, run_id, fork_id); !ok) return std::unexpected(ok.error());
  auto row = read.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  return read.required_text(0);
}

// Opens no transaction and does not run the machine guard; the caller provides both. The job is
// marked complete before the cancel's further steps run, so an error in one of them must undo that
// mark too, which only an enclosing transaction can do.
DbResult<void> complete_control_job_dispatch(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                             std::string_view kind, std::int64_t now) {
  std::string payload_json;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kDispatchedControl, job_id, lease_owner, now, kind); !ok) return ok;
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(SessionDbError::schema("control job lease or dispatch mismatch"));
    auto text = read.required_text(0);
    if (!text) return std::unexpected(text.error());
    payload_json = std::move(*text);
  }
  auto payload = load_control_payload(payload_json);
  if (!payload) return std::unexpected(SessionDbError::integrity("invalid canonical control payload"));
  // Checks the payload against the job once more, as begin_control_dispatch did. A mismatch at
  // this point is only reported as an error, whereas before the dispatch it fails the job.
  auto current = load_control_job_identity(db, job_id, *payload);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(SessionDbError::integrity("control payload changed before completion"));
  if (auto ok = run_statement(db, statements::kCompleteLeasedJob, job_id, now); !ok) return ok;

  // A follow-up is finished once its job is marked; the remaining steps are for cancels alone.
  const auto* stop = std::get_if<SupervisorControlPayload::CancelBranch>(&payload->value);
  if (!stop) return {};
  auto status = fork_status(db, stop->run_id, stop->fork_id);
  if (!status) return std::unexpected(status.error());
  // A fork in validating gets no worktree retirement from here. The status is read before any
  // retry is activated, so the choice rests on the fork as it stood at the end of the cancel.
  if (*status != "validating")
    if (auto ok = enqueue_retire_worktree(db, stop->run_id, stop->fork_id, now); !ok) return ok;
  if (!stop->retry_plan) return {};
  auto activated = activate_branch_retry(db, *stop->retry_plan, now);
  if (!activated) return std::unexpected(activated.error());
  // A retry that could not be activated is not a failure of the cancel: the job stays complete,
  // and an event records that the retry was abandoned.
  if (*activated) return {};
  auto seq = append_supervisor_event(db, stop->run_id, stop->fork_id, event_kind::kBranchRetryAbandoned, "{}", now);
  if (!seq) return std::unexpected(seq.error());
  return {};
}

// Sweeps, then claims, with one time for both steps. The sweep sets available_at to that time, so
// a job whose lease has just run out is already due when the claim looks.
DbResult<std::vector<SupervisorJob>> claim_control_jobs(const SessionDb& session_db, std::string_view kind,
                                                        std::string_view lease_owner, std::uint64_t limit,
                                                        std::uint64_t lease_ms, std::optional<std::int64_t> now_ms) {
  if (!is_control_kind(kind)) return std::unexpected(SessionDbError::schema("invalid control job kind"));
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  {
    // The block gives up the connection lock before claim_supervisor_jobs is handed the session,
    // so another user of the connection may get in between the sweep and the claim.
    auto locked = session_db.lock_connection();
    sqlite3* db = locked.db();
    auto swept = run_in_transaction(db, TransactionKind::Immediate, [&] { return sweep_control_leases(db, kind, now); });
    if (!swept) return std::unexpected(swept.error());
  }
  // The sweep stays committed even when the claim refuses its arguments;
  // jobs it put back are due at once and may be leased by this call.
  return claim_supervisor_jobs(session_db, kind, lease_owner, limit, lease_ms, now);
}

// Call this before delivering anything: it returns the payload only once the job carries its
// dispatch mark. Four outcomes are possible: the payload, a refusal that leaves the job as it was,
// a stale payload that fails the job, or a database error.
DbResult<SupervisorControlPayload> begin_control_dispatch(const SessionDb& session_db, std::string_view job_id,
                                                          std::string_view lease_owner,
                                                          std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  // Filled only on the path that marks the job. When the transaction succeeds and stale is false
  // it holds a value, which the final dereference relies on.
  std::optional<SupervisorControlPayload> begun;
  // A stale payload fails its job durably: the transaction commits that
  // failure and the call still answers with an error.
  bool stale = false;
  auto outcome = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    if (auto ok = reject_machine_control_job(db, job_id); !ok) return ok;
    // Read after the lock is held, so time spent waiting for the connection counts against the
    // lease unless the caller supplied now_ms.
    const std::int64_t now = now_ms.value_or(unix_time_ms());
    std::string payload_json;
    {
      Statement read;
      if (!prepare_cached_bound(read, db, kUndispatchedControl, job_id, lease_owner, now))
        return std::unexpected(begin_refused());
      auto row = read.step();
      if (!row || !*row) return std::unexpected(begin_refused());
      auto text = read.required_text(0);
      if (!text) return std::unexpected(begin_refused());
      payload_json = std::move(*text);
    }
    auto payload = load_control_payload(payload_json);
    bool current = false;
    if (payload) {
      // A follow-up may not overtake the launch of its branch. Nothing has been written at this
      // point, so the refused job stays leased without a mark, and a sweep after the lease expires
      // can return it to pending.
      if (std::holds_alternative<SupervisorControlPayload::BranchFollowup>(payload->value)) {
        auto acknowledged = has_control_for_launch(db, job_id);
        if (!acknowledged) return std::unexpected(acknowledged.error());
        if (!*acknowledged)
          return std::unexpected(SessionDbError::schema("followup must wait for the initial launch acknowledgement"));
      }
      // A database error here aborts the call without failing the job. Only a payload that does
      // not load or does not match its job leaves current false.
      auto checked = load_control_job_identity(db, job_id, *payload);
      if (!checked) return std::unexpected(checked.error());
      current = *checked;
    }
    if (!current) {
      stale = true;
      return run_statement(db, kFailStale, job_id, now);
    }
    // Set last, after every check has passed. From here on an expired lease makes a follow-up
    // uncertain instead of retryable, so marking earlier would fail jobs that were never handed
    // out.
    if (auto ok = run_statement(db, statements::kMarkJobDispatched, job_id, now); !ok) return ok;
    begun = std::move(*payload);
    return {};
  });
  if (!outcome) return std::unexpected(outcome.error());
  if (stale) return std::unexpected(SessionDbError::schema("control payload is malformed or stale"));
  return std::move(*begun);
}

// The kind must be the job's own, since the lease query compares it: completing a cancel as a
// follow-up reports a lease or dispatch mismatch. A repeated call gets the same error once the job
// is no longer leased.
DbResult<void> complete_control_job(const SessionDb& session_db, std::string_view job_id,
                                    std::string_view lease_owner, std::string_view kind,
                                    std::optional<std::int64_t> now_ms) {
  if (!is_control_kind(kind)) return std::unexpected(SessionDbError::schema("invalid control completion kind"));
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  return run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    if (auto ok = reject_machine_control_job(db, job_id); !ok) return ok;
    return complete_control_job_dispatch(db, job_id, lease_owner, kind, now);
  });
}

}  // namespace vorlith_supervisor
