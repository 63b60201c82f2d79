/*
 * Renews, expires and ends the time-limited leases that workers hold on rows of supervisor_jobs.
 * The wake updates put owner and expiry into their WHERE clause, and a changed-row count other
 * than 1 tells a worker that it no longer holds the job. The connection stays locked from the
 * update to the reading of that count, because sqlite3_changes reports on the connection's latest
 * write. Wake jobs end through finish_wake_job, which also serves retries and accepts a completion
 * only once a result row exists.
 */
#include "vorlith_supervisor/queue/job_leases.hpp"

#include <sqlite3.h>

#include <string>

#include "run_statement.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

constexpr std::uint64_t kMinJobLeaseMs = 5000;
constexpr std::uint64_t kMaxJobLeaseMs = 300000;
// Counted in characters, not bytes, so a cut error text may take more than 2000 bytes.
constexpr std::size_t kMaxErrorChars = 2000;

// Launch and control leases are renewed far more often than retirements,
// so their statement carries none of the retirement's conditions.
// A retirement lease also covers the flow baseline's, and ends with its
// run's cancellation.
constexpr std::string_view kRenewRetirement =
    "UPDATE supervisor_jobs SET lease_until=?4,updated_at=?5 WHERE id=?1 AND kind IN (?2,'retire_flow_baseline') AND "
    "status='leased' AND lease_owner=?3 AND lease_until>?5 AND NOT EXISTS(SELECT 1 FROM ensemble_runs r WHERE "
    "r.id=supervisor_jobs.run_id AND r.status='cancelled')";
// The new end is 60 seconds from now, not 60 seconds added to what was left. A lease ending
// exactly now can no longer be renewed, and kExpireWakes claims that same instant, so a lease is
// never both renewable and expired.
constexpr std::string_view kRenewWake =
    "UPDATE supervisor_jobs SET lease_until=?3+60000,updated_at=?3 WHERE id=?1 AND kind='wake_parent' AND "
    "status='leased' AND lease_owner=?2 AND lease_until>?3";
// The right-hand sides see the row as it was before the update. With attempts at 1 the job waits
// 1000*(1<<1) = 2000 ms, with 2 it waits 4000 ms, and from 3 on it is marked failed.
constexpr std::string_view kExpireWakes =
    "UPDATE supervisor_jobs SET status=CASE WHEN attempts>=3 THEN 'failed' ELSE 'pending' END,"
    "available_at=?1+MIN(300000,1000*(1<<MIN(attempts,8))),lease_until=NULL,lease_owner=NULL,updated_at=?1,"
    "error_text='wake lease expired' WHERE kind='wake_parent' AND status='leased' AND lease_until<=?1";
// A result counts only if it was written for the parent session that the run names now.
constexpr std::string_view kWakeResult =
    "SELECT EXISTS(SELECT 1 FROM supervisor_wake_results w JOIN supervisor_jobs j ON j.id=w.job_id JOIN ensemble_runs "
    "r ON r.id=j.run_id AND r.parent_session_id=w.parent_session_id WHERE w.job_id=?1)";
constexpr std::string_view kWakeJob =
    "SELECT status,lease_owner,lease_until,attempts FROM supervisor_jobs WHERE id=?1 AND kind='wake_parent'";
// Repeats the owner and expiry conditions that finish_wake_job has already read, so the write
// itself depends on the lease too. The lease columns are cleared for every outcome.
constexpr std::string_view kFinishWake =
    "UPDATE supervisor_jobs SET status=?2,available_at=?3,lease_until=NULL,lease_owner=NULL,updated_at=?4,"
    "error_text=?5 WHERE id=?1 AND kind='wake_parent' AND status='leased' AND lease_owner=?6 AND lease_until>?4";

// Wake jobs are left out because they have a renewal of their own. A flow baseline retirement is
// not accepted by name either; its lease is renewed by passing retire_worktree.
bool renewable_kind(std::string_view kind) {
  for (auto k : {"launch_branch", "cancel_branch", "branch_followup", "retire_worktree"})
    if (kind == k) return true;
  return false;
}

SessionDbError wake_lease_mismatch() { return SessionDbError::schema("wake job lease owner mismatch"); }

}  // namespace

// Moves the end of a lease to lease_ms from now, for a caller that still holds it. Both limits are
// inclusive, so 5000 and 300000 are accepted, and bad arguments are refused before the connection
// is locked.
DbResult<void> renew_job_lease(const SessionDb& session_db, std::string_view job_id, std::string_view kind,
                               std::string_view lease_owner, std::uint64_t lease_ms,
                               std::optional<std::int64_t> now_ms) {
  if (!renewable_kind(kind) || lease_owner.empty() || lease_ms < kMinJobLeaseMs || lease_ms > kMaxJobLeaseMs)
    return std::unexpected(SessionDbError::schema("invalid job lease renewal"));
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  Statement renew;
  const bool retirement = kind == job_kind::kRetireWorktree;
  // Both statements are bound by the same call below, so their parameters have to keep one order:
  // job, kind, owner, new end, now.
  if (auto ok = renew.prepare_cached(locked.connection(), retirement ? kRenewRetirement : statements::kRenewJobLease);
      !ok)
    return ok;
  if (auto ok = renew.bind(job_id, kind, lease_owner, now + static_cast<std::int64_t>(lease_ms), now); !ok) return ok;
  if (auto done = renew.step(); !done) return std::unexpected(done.error());
  // For a retirement, this one message covers an unknown job, another owner, a lapsed lease and a
  // cancelled run alike.
  if (sqlite3_changes(db) != 1) return std::unexpected(SessionDbError::schema("job lease owner mismatch"));
  return {};
}

DbResult<void> renew_wake_lease(const SessionDb& session_db, std::string_view job_id, std::string_view lease_owner,
                                std::optional<std::int64_t> now_ms) {
  if (lease_owner.empty()) return std::unexpected(SessionDbError::schema("invalid wake lease renewal"));
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  if (auto ok = run_statement(db, kRenewWake, job_id, lease_owner, now); !ok) return ok;
  if (sqlite3_changes(db) != 1) return std::unexpected(wake_lease_mismatch());
  return {};
}

// Releases the wake leases that have run out and returns how many there were, counting those put
// back to pending and those marked failed together.
DbResult<std::uint64_t> expire_wake_leases(const SessionDb& session_db, std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  if (auto ok = run_statement(db, kExpireWakes, now); !ok) return std::unexpected(ok.error());
  return static_cast<std::uint64_t>(sqlite3_changes(db));
}

// Takes the bare connection instead of the SessionDb, so finish_wake_job can call it while it
// holds the lock and has a transaction open.
DbResult<bool> wake_result_exists(sqlite3* db, std::string_view job_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kWakeResult, job_id); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  // SELECT EXISTS yields one row whether or not a result is found, so having no row is an error
  // and not a false.
  if (!*row) return std::unexpected(no_row_error());
  return statement.required_bool(0);
}

// Ends a leased wake job as complete, pending or failed. Any other outcome is an error that leaves
// the job unchanged.
DbResult<void> finish_wake_job(const SessionDb& session_db, std::string_view job_id, std::string_view lease_owner,
                               std::string_view outcome, std::int64_t delay_ms,
                               std::optional<std::string_view> error_text, std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  std::optional<std::string_view> cut;
  if (error_text) cut = vorlith_core::utf8::first_chars(*error_text, kMaxErrorChars);
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  // A replayed completion answers success without writing, so the
  // transaction is rolled back either way; this marks that answer.
  bool replayed = false;
  // An immediate transaction takes SQLite's write lock at the start, so the status and lease read
  // first cannot be changed by another connection before the update.
  auto outcome_of = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    std::string status;
    std::optional<std::string> owner;
    std::optional<std::int64_t> lease_until;
    std::int64_t attempts = 0;
    {
      Statement read;
      if (auto ok = prepare_cached_bound(read, db, kWakeJob, job_id); !ok) return ok;
      auto found = read.step();
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::unexpected(SessionDbError::schema("wake job not found"));
      Row row(read);
      status = row.expect<std::string>(0, "status");
      owner = row.expect<std::optional<std::string>>(1, "lease_owner");
      lease_until = row.expect<std::optional<std::int64_t>>(2, "lease_until");
      attempts = row.expect<std::int64_t>(3, "attempts");
      // Conversion errors are collected by the row, so the four values may not be relied on before
      // this check.
      if (auto error = row.take_error()) return std::unexpected(std::move(*error));
    }
    // This has to come before the lease test. A completed job has had its lease cleared, so a
    // worker repeating its completion would otherwise be told that it is not the owner.
    if (outcome == "complete" && status == "complete") {
      auto exists = wake_result_exists(db, job_id);
      if (!exists) return std::unexpected(exists.error());
      if (!*exists)
        return std::unexpected(SessionDbError::integrity("completed wake job has no persisted canonical result"));
      replayed = true;
      return std::unexpected(SessionDbError::schema("replayed wake completion"));
    }
    // The end of the lease is exclusive: with lease_until at 1000, a call at 999 passes and one at
    // 1000 is refused.
    if (status != "leased" || !owner || owner->empty() || *owner != lease_owner || !lease_until || *lease_until <= now)
      return std::unexpected(wake_lease_mismatch());
    std::string_view final_status;
    if (outcome == "complete") {
      // The result has to be stored before the job is completed, or the completion is refused and
      // the lease stays as it was.
      auto exists = wake_result_exists(db, job_id);
      if (!exists) return std::unexpected(exists.error());
      if (!*exists) return std::unexpected(SessionDbError::schema("wake job has no persisted canonical result"));
      final_status = "complete";
    } else if (outcome == "pending") {
      // Once the attempts are used up, a request to retry ends the job as failed.
      final_status = attempts >= kMaxWakeAttempts ? "failed" : "pending";
    } else if (outcome == "failed") {
      final_status = "failed";
    } else {
      return std::unexpected(SessionDbError::schema("unknown wake job outcome"));
    }
    // The delay is added to available_at whatever the outcome, and an absent error text is passed
    // on as an empty optional.
    if (auto ok = run_statement(db, kFinishWake, job_id, final_status, now + delay_ms, now, cut, lease_owner); !ok)
      return ok;
    if (sqlite3_changes(db) != 1) return std::unexpected(wake_lease_mismatch());
    return {};
  });
  if (replayed) return {};
  return outcome_of;
}

// Puts a leased wake back in the queue after a delay. Success does not promise another try, since
// finish_wake_job may mark the job failed at the attempt limit.
DbResult<void> schedule_wake_retry(const SessionDb& session_db, std::string_view job_id, std::string_view lease_owner,
                                   std::uint64_t delay_ms, std::optional<std::string_view> error_text,
                                   std::optional<std::int64_t> now_ms) {
  if (delay_ms > kMaxWakeRetryDelayMs) return std::unexpected(SessionDbError::schema("retry delay out of range"));
  return finish_wake_job(session_db, job_id, lease_owner, "pending", static_cast<std::int64_t>(delay_ms), error_text,
                         now_ms);
}

}  // namespace vorlith_supervisor
