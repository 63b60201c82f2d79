/*
 * Changes the lifecycle of ensemble runs and forks in the session database: it cancels or
 * dismisses a run, sets its winner and records the end of a fork. Runs with a parent are
 * supervised, and their live branches are stopped through tombstones and queued cancel jobs; runs
 * without one are legacy and are changed by plain updates. The entry points that take a SessionDb
 * hold its connection lock until they return. cancel_ensemble_run works on a bare connection
 * instead and leaves the lock and the transaction to its caller.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_supervisor/review/ensemble_commands.hpp"

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <vector>

#include "run_statement.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/winner.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "writes.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

#if defined(VORLITH_TEST_SEAMS)
// Null means no hook. It is atomic so that a test can install or clear it from another thread than
// the one cancelling.
std::atomic<void (*)()> g_cancellation_seam{nullptr};
#endif

// A control payload's dispatch id; a stored text that is not JSON names
// no dispatch rather than failing every later dismissal.
#define PAYLOAD_DISPATCH(j) "CASE WHEN json_valid(" j ".payload_json) THEN json_extract(" j ".payload_json,'$.dispatch_id') END"

// Work of an ended run may still be alive while a machine attempt has not
// stopped its processes, or while the stop of a branch's current dispatch
// is queued, running or failed and none of its stops completed.
constexpr std::string_view kDismiss =
    "UPDATE ensemble_runs SET updated_at=?2,dismissed_at=CASE WHEN EXISTS(SELECT 1 FROM machine_attempts WHERE "
    "run_id=?1 AND processes_stopped=0) OR EXISTS(SELECT 1 FROM supervisor_jobs j JOIN ensemble_forks f ON "
    "f.run_id=j.run_id AND f.id=j.fork_id WHERE j.run_id=?1 AND j.kind='cancel_branch' AND j.status IN "
    "('pending','leased','failed') AND f.dispatch_id=" PAYLOAD_DISPATCH("j") " AND NOT EXISTS(SELECT 1 FROM "
    "supervisor_jobs c WHERE c.run_id=j.run_id AND c.fork_id=j.fork_id AND c.kind='cancel_branch' AND "
    "c.status='complete' AND " PAYLOAD_DISPATCH("c") "=f.dispatch_id)) THEN NULL ELSE COALESCE(dismissed_at,?2) END "
    "WHERE id=?1";

#undef PAYLOAD_DISPATCH

// Decides from the status read before the cancel update, since that update may overwrite it.
// Failed, timed out and lost branches are included although they have ended, so their stop is
// queued too; done, cancelled and unknown statuses give false.
bool gets_cancel_job(std::string_view status) {
  for (auto s : {"running", "waiting", "stuck", "validating", "failed", "timeout", "lost"})
    if (status == s) return true;
  return false;
}

// Runs a query with one text parameter and returns the integer in its first column. A COUNT always
// yields a row, so a missing row is reported as an error and not as zero.
DbResult<std::int64_t> count(sqlite3* db, std::string_view sql, std::string_view value) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, value); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  return statement.required_int64(0);
}

// An unknown run id counts zero and so reads as not supervised, not as an error.
DbResult<bool> is_supervised_run(sqlite3* db, std::string_view run_id) {
  auto n = count(db, statements::kRunHasParent, run_id);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Fences, stops and queues the stop of every branch that is neither done
// nor cancelled.
DbResult<void> stop_live_branches(sqlite3* db, std::string_view run_id, std::int64_t now) {
  std::vector<SiblingFork> forks;
  {
    // The rows are copied out and the statement is destroyed before the loop writes, so no read
    // cursor is open on the forks while they change.
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, statements::kLiveForks, run_id); !ok) return ok;
    auto rows = collect_rows(read, read_sibling_fork_row);
    if (!rows) return std::unexpected(rows.error());
    forks = std::move(*rows);
  }
  for (const auto& fork : forks) {
    // Comes before the insert of the cancel job below, so the job queued for this branch is not
    // there yet when the open ones are failed.
    if (auto ok = fail_open_fork_jobs(db, run_id, fork.id, "", now); !ok) return ok;
    if (auto ok = insert_tile_tombstone(db, run_id, fork.id, fork.tile_id, fork.attempt, fork.dispatch_id,
                                        "run_cancelled", now);
        !ok)
      return ok;
    // A validating branch keeps its status and its validation job, which
    // reports the cancellation itself.
    if (auto ok = run_statement(db, statements::kCancelFork, run_id, fork.id, now); !ok) return ok;
    // Attempt and dispatch id tie the job to the dispatch alive now. kDismiss compares that
    // dispatch id with the fork's current one, so a stop meant for an earlier dispatch does not
    // hold back a dismissal.
    if (gets_cancel_job(fork.status)) {
      auto job = run_cancel_job(run_id, fork.id, fork.attempt, fork.dispatch_id);
      if (auto ok = insert_cancel_job(db, job, run_id, fork.id, fork.attempt, fork.dispatch_id, fork.tile_id, now);
          !ok)
        return ok;
    }
#if defined(VORLITH_TEST_SEAMS)
    // Fires once per branch, after its writes and while the caller's transaction is still open.
    if (auto* seam = g_cancellation_seam.load()) seam();
#endif
  }
  return {};
}

}  // namespace

// Makes several dependent writes and returns at the first error, so the caller must supply the
// transaction that keeps them together. For a supervised run the first call stops the branches and
// cancels the run, and a call on an ended run only tries to dismiss it. That attempt succeeds even
// when work is still alive: dismissed_at is then left NULL and a later call may set it. A repeated
// dismissal keeps the first time: with 1000 stored and now at 2000, dismissed_at stays 1000 and
// updated_at becomes 2000.
DbResult<void> cancel_ensemble_run(sqlite3* db, std::string_view run_id, std::int64_t now) {
  // Precedes the status check, so pending wakes are failed for an ended run as well.
  if (auto ok = fail_pending_wake_jobs(db, run_id, now); !ok) return ok;
  auto supervised = is_supervised_run(db, run_id);
  if (!supervised) return std::unexpected(supervised.error());
  if (*supervised) {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, statements::kRunStatus, run_id); !ok) return ok;
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row_error());
    auto status = read.required_text(0);
    if (!status) return std::unexpected(status.error());
    // An ended run is only dismissed, and only once nothing of it runs on.
    if (*status != "running") return run_statement(db, kDismiss, run_id, now);
    if (auto ok = stop_live_branches(db, run_id, now); !ok) return ok;
  } else {
    // A legacy run has no supervisor jobs to queue here, so its running forks are simply marked;
    // forks in another state keep their status and end time.
    if (auto ok = run_statement(db,
                      "UPDATE ensemble_forks SET status='cancelled',ended_at=?2 WHERE run_id=?1 AND status='running'",
                      run_id, now);
        !ok)
      return ok;
  }
  // A supervised run stays listed until a later call dismisses it; a legacy
  // one is hidden at once.
  if (auto ok = run_statement(db, statements::kCancelRun, run_id, now); !ok) return ok;
  // The worktrees of every cancelled run stay in place for the user.
  return run_statement(db, statements::kFailCancelledRetirements, now);
}

// Despite its name it accepts legacy runs too, because cancel_ensemble_run tells them apart. The
// immediate transaction takes the write lock before the first read, so the status that is read
// cannot change before the writes.
DbResult<void> cancel_supervised_run(const SessionDb& session_db, std::string_view run_id,
                                     std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  return run_in_transaction(db, TransactionKind::Immediate, [&] { return cancel_ensemble_run(db, run_id, now); });
}

// Rejects a fork of another run first, then hands a supervised run to declare_run_complete, which
// may refuse it, and updates a legacy run directly.
DbResult<void> set_ensemble_winner(const SessionDb& session_db, std::string_view run_id, std::string_view fork_id,
                                   std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  {
    Statement owned;
    if (auto ok = prepare_cached_bound(owned, db, "SELECT COUNT(*) FROM ensemble_forks WHERE id=?1 AND run_id=?2", fork_id,
                                run_id);
        !ok)
      return ok;
    auto row = owned.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row_error());
    auto n = owned.required_int64(0);
    if (!n) return std::unexpected(n.error());
    if (*n == 0)
      return std::unexpected(SessionDbError::schema("fork " + std::string(fork_id) + " does not belong to ensemble run " +
                                                    std::string(run_id)));
  }
  auto supervised = is_supervised_run(db, run_id);
  if (!supervised) return std::unexpected(supervised.error());
  if (*supervised)
    return run_in_transaction(db, TransactionKind::Immediate,
                              [&] { return declare_run_complete(db, run_id, fork_id, "", now); });
  return run_in_transaction(db, TransactionKind::Deferred, [&]() -> DbResult<void> {
    // The comparison gives 1 for the chosen fork and 0 for its siblings, so an earlier choice is
    // cleared in the same update. With forks a, b, c and winner b the flags become 0, 1, 0.
    if (auto ok = run_statement(db, "UPDATE ensemble_forks SET winner=(id=?2) WHERE run_id=?1", run_id, fork_id); !ok)
      return ok;
    if (auto ok = run_statement(db,
                      "UPDATE ensemble_forks SET status='done',ended_at=?3 WHERE run_id=?1 AND id=?2 AND "
                      "status='running'",
                      run_id, fork_id, now);
        !ok)
      return ok;
    // Siblings still in play end as done, not as cancelled. Those already failed, lost or timed
    // out keep their status and their own end time.
    if (auto ok = run_statement(db,
                      "UPDATE ensemble_forks SET status='done',ended_at=?3 WHERE run_id=?1 AND id<>?2 AND status IN "
                      "('running','waiting','stuck','validating')",
                      run_id, fork_id, now);
        !ok)
      return ok;
    return run_statement(db, "UPDATE ensemble_runs SET status='complete',winner_fork_id=?2,ended_at=?3 WHERE id=?1",
                         run_id, fork_id, now);
  });
}

// Writes the status of a legacy fork only; a supervised one is refused because its jobs and
// evidence must move together with its status. One update does all the work, so no explicit
// transaction is opened.
DbResult<void> finish_ensemble_fork(const SessionDb& session_db, std::string_view fork_id, std::string_view status,
                                    std::optional<std::string_view> summary, std::optional<std::int64_t> now_ms) {
  bool known = false;
  // The accepted list is checked before the lock is taken, so a misspelt status never reaches the
  // table, where other queries match these words exactly.
  for (auto s : {"done", "lost", "stuck", "failed", "running", "waiting", "timeout", "cancelled", "validating"})
    known = known || status == s;
  if (!known) return std::unexpected(SessionDbError::schema("unknown ensemble fork status: " + std::string(status)));
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  // An unknown fork also counts zero here and passes; the check on changed rows after the update
  // is what catches it.
  auto supervised = count(db,
                          "SELECT COUNT(*) FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id WHERE "
                          "f.id=?1 AND r.parent_session_id IS NOT NULL",
                          fork_id);
  if (!supervised) return std::unexpected(supervised.error());
  if (*supervised > 0)
    return std::unexpected(SessionDbError::schema("supervised fork lifecycle is controlled by the supervisor"));
  // COALESCE keeps the stored summary when none is given, while an empty text replaces it.
  if (auto ok = run_statement(db,
                    "UPDATE ensemble_forks SET status=?2,summary_text=COALESCE(?3,summary_text),ended_at=?4 WHERE "
                    "id=?1",
                    fork_id, status, summary, now);
      !ok)
    return ok;
  // SQLite counts matched rows even when the values stay the same, so zero means that no fork has
  // this id.
  if (sqlite3_changes(db) == 0)
    return std::unexpected(SessionDbError::schema("ensemble fork " + std::string(fork_id) + " not found"));
  return {};
}

#if defined(VORLITH_TEST_SEAMS)
// Passing null removes the hook.
void set_run_cancellation_seam_for_tests(void (*seam)()) { g_cancellation_seam.store(seam); }
#endif

}  // namespace vorlith_supervisor
