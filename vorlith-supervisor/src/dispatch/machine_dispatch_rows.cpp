/*
 * Applies single state changes to supervisor jobs and ensemble forks as a machine dispatch is
 * leased, observed, paused, resumed or failed. Each call runs one statement on the caller's handle
 * and opens no transaction, so changes that must hold together need one around them. The
 * conditions for a change sit mostly in the WHERE clauses. Functions returning int hand back the
 * changed row count so the caller can see whether the condition held; the void ones report success
 * even when no row matched.
 */
#include "vorlith_supervisor/dispatch/machine_dispatch_rows.hpp"

#include <sqlite3.h>

#include "run_statement.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_supervisor {

using vorlith_persistence::session_db::DbResult;

namespace {

// Matches on the id alone and replaces whatever owner is there, without touching the status. The
// caller must have settled beforehand that it may take the job.
constexpr std::string_view kLeaseLaunchJob = "UPDATE supervisor_jobs SET lease_owner=?2,lease_until=?3 WHERE id=?1";
// Hands a launch over only from the named previous owner and only after its dispatch has started,
// so an unstarted launch keeps its lease.
constexpr std::string_view kRepointLaunchLease =
    "UPDATE supervisor_jobs SET lease_owner=?2,lease_until=?3 WHERE id=?1\n"
    "  AND kind='launch_branch' AND status='leased' AND lease_owner=?4 AND dispatch_started_at IS NOT NULL";
constexpr std::string_view kFailLeasedLaunchJob =
    "UPDATE supervisor_jobs SET status='failed',lease_owner=NULL,lease_until=NULL,error_text=?3,updated_at=?4 WHERE "
    "id=?1 AND status='leased' AND lease_owner=?2";
// The failure text acts as a key: a job that failed with "x" is leased again only when "x" is
// passed. That clears the text and the status, so a second identical call changes 0 rows.
constexpr std::string_view kReleaseFailedLaunchJob =
    "UPDATE supervisor_jobs SET status='leased',lease_owner=?2,lease_until=?3,error_text=NULL,updated_at=?4 WHERE "
    "id=?1 AND status='failed' AND error_text=?5";
// Sets the start time together with the lease, so a cancel job taken this way is never leased but
// unstarted.
constexpr std::string_view kLeasePendingCancelJob =
    "UPDATE supervisor_jobs SET status='leased',lease_owner=?2,lease_until=?3,dispatch_started_at=?4,updated_at=?4 "
    "WHERE id=?1 AND status='pending'";
// The same value is compared with lease_owner and host_generation, so callers must lease these
// jobs under the host generation. Controls in a state other than 'sent' keep their old expiry.
constexpr std::string_view kExtendSentControlLeases =
    "UPDATE supervisor_jobs SET lease_until=?2 WHERE status='leased' AND lease_owner=?1\n"
    "  AND id IN (SELECT job_id FROM machine_controls WHERE host_generation=?1 AND state='sent')";
// Clearing dispatch_started_at makes the job count as unstarted again, and available_at is set to
// now so it carries no delay. The text stays on the pending job as the reason for its return.
constexpr std::string_view kRequeueRejectedSteerJob =
    "UPDATE supervisor_jobs SET "
    "status='pending',lease_owner=NULL,lease_until=NULL,dispatch_started_at="
    "NULL,\n"
    "  available_at=?2,updated_at=?2,error_text='steer rejected after turn "
    "ended; continue same task'\n"
    "  WHERE id=?1 AND status='leased' AND lease_owner=?3";
// Closes a follow-up only while it is pending and unstarted. A payload without a dispatch_id
// extracts as NULL and never matches.
constexpr std::string_view kCompleteIncludedFollowup =
    "UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,lease_until=NULL,error_text=NULL,updated_at=?3 "
    "WHERE id=?1 AND kind='branch_followup' AND status='pending' AND dispatch_started_at IS NULL AND "
    "json_extract(payload_json,'$.dispatch_id')=?2";

// There is no status test, so a thread id that arrives after the fork has ended is still stored.
constexpr std::string_view kForkThread =
    "UPDATE ensemble_forks SET external_thread_id=?2 "
    "WHERE dispatch_id=?1";
// A late observation cannot touch a fork outside these three statuses. state_version stays the
// same because the status does not change.
constexpr std::string_view kForkObserved =
    "UPDATE ensemble_forks SET last_observed_at=?2,updated_at=?2 WHERE dispatch_id=?1 AND status IN "
    "('running','waiting','stuck')";
constexpr std::string_view kForkSummary = "UPDATE ensemble_forks SET summary_text=?2 WHERE dispatch_id=?1";
constexpr std::string_view kDispatchForkWaits =
    "UPDATE ensemble_forks SET status='waiting',last_observed_at=?2,updated_at=?2,state_version=state_version+1 "
    "WHERE dispatch_id=?1 AND status IN ('running','waiting','stuck')";
// Two interactions show why both tests are needed: if one is settled and the other is still
// 'sent', the fork keeps waiting, and a later call can resume it. An attempt in phase 'running'
// must exist too.
constexpr std::string_view kDispatchForkRunsAgain =
    "UPDATE ensemble_forks SET status='running',last_observed_at=?2,updated_at=?2,state_version=state_version+1 "
    "WHERE dispatch_id=?1 AND status='waiting' AND EXISTS(SELECT 1 FROM machine_attempts WHERE dispatch_id=?1 AND "
    "phase='running') AND NOT EXISTS(SELECT 1 FROM machine_interactions WHERE dispatch_id=?1 AND state IN "
    "('pending','answered','sent'))";
// Needs run, fork and dispatch to agree, and unlike kDispatchForkWaits it leaves last_observed_at
// alone.
constexpr std::string_view kForkWaiting =
    "UPDATE ensemble_forks SET status='waiting',updated_at=?4,state_version=state_version+1 WHERE run_id=?1 AND "
    "id=?2 AND dispatch_id=?3 AND status IN ('running','waiting','stuck')";
// Has no condition on the current status, so the caller decides whether the fork may run.
constexpr std::string_view kForkRunning =
    "UPDATE ensemble_forks SET status='running',last_observed_at=?4,updated_at=?4,state_version=state_version+1 "
    "WHERE run_id=?1 AND id=?2 AND dispatch_id=?3";

// Runs one statement and returns how many rows it changed.
template <class... Values>
DbResult<int> changed_rows(sqlite3* db, std::string_view sql, const Values&... values) {
  if (auto ok = run_statement(db, sql, values...); !ok) return std::unexpected(std::move(ok.error()));
  // The count belongs to the latest write on this connection, so it is read before anything else
  // can run. Zero is a normal result here, not an error.
  return sqlite3_changes(db);
}

}  // namespace

DbResult<void> lease_launch_job(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                std::int64_t lease_until) {
  return run_statement(db, kLeaseLaunchJob, job_id, lease_owner, lease_until);
}

DbResult<void> repoint_launch_lease(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                    std::int64_t lease_until, std::string_view previous_owner) {
  return run_statement(db, kRepointLaunchLease, job_id, lease_owner, lease_until, previous_owner);
}

// Ends the lease along with the job: owner and expiry become NULL, so a repeated call by the same
// owner matches nothing.
DbResult<void> fail_leased_launch_job(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                      std::string_view error_text, std::int64_t now) {
  return run_statement(db, kFailLeasedLaunchJob, job_id, lease_owner, error_text, now);
}

// Returns 1 when the job was taken back and 0 when it is no longer failed with that text.
DbResult<int> release_failed_launch_job(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                        std::int64_t lease_until, std::int64_t now, std::string_view failed_with) {
  return changed_rows(db, kReleaseFailedLaunchJob, job_id, lease_owner, lease_until, now, failed_with);
}

DbResult<void> lease_control_job(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                 std::int64_t lease_until, std::int64_t now) {
  return run_statement(db, statements::kLeaseControlJob, job_id, lease_owner, lease_until, now);
}

DbResult<void> lease_pending_cancel_job(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                        std::int64_t lease_until, std::int64_t now) {
  return run_statement(db, kLeasePendingCancelJob, job_id, lease_owner, lease_until, now);
}

DbResult<void> extend_sent_control_leases(sqlite3* db, std::string_view lease_owner, std::int64_t lease_until) {
  return run_statement(db, kExtendSentControlLeases, lease_owner, lease_until);
}

DbResult<int> release_control_job(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                  std::int64_t lease_until, std::int64_t now, std::string_view previous_owner,
                                  std::string_view control_state, std::string_view control_id) {
  return changed_rows(db, statements::kReleaseControlJob, job_id, lease_owner, lease_until, now, previous_owner,
                      control_state, control_id);
}

DbResult<void> requeue_rejected_steer_job(sqlite3* db, std::string_view job_id, std::int64_t now,
                                          std::string_view lease_owner) {
  // Values bind by position, and here the time is ?2 and the owner ?3, unlike the lease functions
  // above. The order must follow the SQL.
  return run_statement(db, kRequeueRejectedSteerJob, job_id, now, lease_owner);
}

DbResult<void> fail_control_job(sqlite3* db, std::string_view job_id, std::string_view error_text, std::int64_t now) {
  return run_statement(db, statements::kFailControlJob, job_id, error_text, now);
}

// A result of 0 tells the caller that the follow-up was already started, settled or tied to
// another dispatch.
DbResult<int> complete_included_followup(sqlite3* db, std::string_view job_id, std::string_view dispatch_id,
                                         std::int64_t now) {
  return changed_rows(db, kCompleteIncludedFollowup, job_id, dispatch_id, now);
}

DbResult<void> insert_resume_followup_job(sqlite3* db, std::string_view job_id, std::string_view run_id,
                                          std::string_view fork_id, std::string_view payload_json, std::int64_t now) {
  return run_statement(db, statements::kInsertResumeFollowupJob, job_id, run_id, fork_id, payload_json, now);
}

DbResult<void> record_fork_thread(sqlite3* db, std::string_view dispatch_id, std::string_view thread_id) {
  return run_statement(db, kForkThread, dispatch_id, thread_id);
}

DbResult<void> record_fork_observed(sqlite3* db, std::string_view dispatch_id, std::int64_t now) {
  return run_statement(db, kForkObserved, dispatch_id, now);
}

DbResult<void> record_fork_activity(sqlite3* db, std::string_view dispatch_id, std::int64_t now,
                                    std::int64_t interval_ms) {
  return run_statement(db, statements::kForkActivity, dispatch_id, now, interval_ms);
}

// Stores the text as given, with no trimming or length limit, so an empty summary replaces the
// stored one.
DbResult<void> record_fork_summary(sqlite3* db, std::string_view dispatch_id, std::string_view summary_text) {
  return run_statement(db, kForkSummary, dispatch_id, summary_text);
}

DbResult<void> mark_dispatch_fork_waiting(sqlite3* db, std::string_view dispatch_id, std::int64_t now) {
  return run_statement(db, kDispatchForkWaits, dispatch_id, now);
}

// May be called after any interaction settles; while another is open the update matches no row and
// the fork stays waiting.
DbResult<void> resume_waiting_dispatch_fork(sqlite3* db, std::string_view dispatch_id, std::int64_t now) {
  return run_statement(db, kDispatchForkRunsAgain, dispatch_id, now);
}

DbResult<void> mark_fork_waiting(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                 std::string_view dispatch_id, std::int64_t now) {
  return run_statement(db, kForkWaiting, run_id, fork_id, dispatch_id, now);
}

DbResult<void> mark_fork_running(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                 std::string_view dispatch_id, std::int64_t now) {
  return run_statement(db, kForkRunning, run_id, fork_id, dispatch_id, now);
}

}  // namespace vorlith_supervisor
