#pragma once
// The supervisor rows the machine journal moves while it drives a native
// dispatch: the leases of its launch and control jobs, how those jobs end,
// the follow-up a recovery queues, and what the branch's fork records of
// the dispatch (its status, last observation, agent thread and summary).
// Each runs on a connection whose lock the caller holds, inside the
// journal's BEGIN IMMEDIATE transaction where it has one; none begins,
// commits or rolls back itself. `lease_owner` is the host generation that
// holds the job. Those returning a count return how many rows changed.
#include <cstdint>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// ------------------------------------------------------- launch jobs

// Leases the launch job to `lease_owner` until `lease_until`, whatever held it.
vorlith_persistence::session_db::DbResult<void> lease_launch_job(sqlite3* db, std::string_view job_id,
                                                                 std::string_view lease_owner,
                                                                 std::int64_t lease_until);
// Moves the dispatched launch job's lease from `previous_owner` to
// `lease_owner`; a lease held by anyone else is left alone.
vorlith_persistence::session_db::DbResult<void> repoint_launch_lease(sqlite3* db, std::string_view job_id,
                                                                     std::string_view lease_owner,
                                                                     std::int64_t lease_until,
                                                                     std::string_view previous_owner);
// Fails the launch job `lease_owner` holds with `error_text`, lease cleared.
vorlith_persistence::session_db::DbResult<void> fail_leased_launch_job(sqlite3* db, std::string_view job_id,
                                                                       std::string_view lease_owner,
                                                                       std::string_view error_text, std::int64_t now);
// Leases again a launch job that failed with exactly `failed_with`, its
// error cleared; 1 when it did.
vorlith_persistence::session_db::DbResult<int> release_failed_launch_job(sqlite3* db, std::string_view job_id,
                                                                         std::string_view lease_owner,
                                                                         std::int64_t lease_until, std::int64_t now,
                                                                         std::string_view failed_with);

// ------------------------------------------------------ control jobs

// Leases the control job to `lease_owner` as dispatched now, counting the attempt.
vorlith_persistence::session_db::DbResult<void> lease_control_job(sqlite3* db, std::string_view job_id,
                                                                  std::string_view lease_owner,
                                                                  std::int64_t lease_until, std::int64_t now);
// Leases the still pending cancel job as dispatched now, not counting an attempt.
vorlith_persistence::session_db::DbResult<void> lease_pending_cancel_job(sqlite3* db, std::string_view job_id,
                                                                         std::string_view lease_owner,
                                                                         std::int64_t lease_until, std::int64_t now);
// Extends to `lease_until` every control job `lease_owner` holds whose
// control it sent and has no receipt for.
vorlith_persistence::session_db::DbResult<void> extend_sent_control_leases(sqlite3* db, std::string_view lease_owner,
                                                                           std::int64_t lease_until);
// Leases again, to `lease_owner`, the dispatched control job of the
// control `control_id` in state `control_state`, from the lease
// `previous_owner` held or, for an uncertain control, from the failure
// that recorded exactly the control's reason; 1 when it did.
vorlith_persistence::session_db::DbResult<int> release_control_job(
    sqlite3* db, std::string_view job_id, std::string_view lease_owner, std::int64_t lease_until, std::int64_t now,
    std::string_view previous_owner, std::string_view control_state, std::string_view control_id);
// Puts the steer job `lease_owner` holds back to pending, available at
// `now`, after its steer was rejected because the turn had ended.
vorlith_persistence::session_db::DbResult<void> requeue_rejected_steer_job(sqlite3* db, std::string_view job_id,
                                                                           std::int64_t now,
                                                                           std::string_view lease_owner);
// Fails the control job with `error_text`, lease cleared.
vorlith_persistence::session_db::DbResult<void> fail_control_job(sqlite3* db, std::string_view job_id,
                                                                 std::string_view error_text, std::int64_t now);
// Completes the pending, undispatched follow-up of `dispatch_id` that a
// resume job took in; 1 when it did.
vorlith_persistence::session_db::DbResult<int> complete_included_followup(sqlite3* db, std::string_view job_id,
                                                                          std::string_view dispatch_id,
                                                                          std::int64_t now);
// Queues the pending branch_followup `job_id` (also its idempotency key)
// that resumes a paused turn with `payload_json`.
vorlith_persistence::session_db::DbResult<void> insert_resume_followup_job(sqlite3* db, std::string_view job_id,
                                                                           std::string_view run_id,
                                                                           std::string_view fork_id,
                                                                           std::string_view payload_json,
                                                                           std::int64_t now);

// ------------------------------------------------- the dispatch's fork

// Records the agent thread the dispatch runs in on its fork.
vorlith_persistence::session_db::DbResult<void> record_fork_thread(sqlite3* db, std::string_view dispatch_id,
                                                                   std::string_view thread_id);
// Records that the live fork of the dispatch was observed at `now`.
vorlith_persistence::session_db::DbResult<void> record_fork_observed(sqlite3* db, std::string_view dispatch_id,
                                                                     std::int64_t now);
// The same, only when its last observation is `interval_ms` or more old.
vorlith_persistence::session_db::DbResult<void> record_fork_activity(sqlite3* db, std::string_view dispatch_id,
                                                                     std::int64_t now, std::int64_t interval_ms);
// Records the summary of the dispatch's last turn on its fork.
vorlith_persistence::session_db::DbResult<void> record_fork_summary(sqlite3* db, std::string_view dispatch_id,
                                                                    std::string_view summary_text);
// The live fork of the dispatch waits (for an answer to its agent), observed at `now`.
vorlith_persistence::session_db::DbResult<void> mark_dispatch_fork_waiting(sqlite3* db, std::string_view dispatch_id,
                                                                           std::int64_t now);
// The waiting fork of the dispatch runs again once its attempt runs and
// none of its interactions is open.
vorlith_persistence::session_db::DbResult<void> resume_waiting_dispatch_fork(sqlite3* db, std::string_view dispatch_id,
                                                                             std::int64_t now);
// The live fork `fork_id` of run `run_id` on `dispatch_id` waits, not observed.
vorlith_persistence::session_db::DbResult<void> mark_fork_waiting(sqlite3* db, std::string_view run_id,
                                                                  std::string_view fork_id,
                                                                  std::string_view dispatch_id, std::int64_t now);
// The fork `fork_id` of run `run_id` on `dispatch_id` runs, observed at `now`.
vorlith_persistence::session_db::DbResult<void> mark_fork_running(sqlite3* db, std::string_view run_id,
                                                                  std::string_view fork_id,
                                                                  std::string_view dispatch_id, std::int64_t now);

}  // namespace vorlith_supervisor
