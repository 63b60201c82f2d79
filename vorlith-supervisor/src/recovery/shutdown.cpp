/*
 * Closes supervised work when the app shuts down, inside one immediate transaction.
 * prepare_supervisor_shutdown first asks one query whether anything is still open and returns 0 if
 * not. Otherwise it lists the runs, cancels open worker tasks, records a cancel for each chosen
 * branch, marks the listed runs cancelled and fails the wakes still waiting. The preserve flag is
 * bound into the queries so that work held by the native execution service can be left alone. The
 * number returned counts branches, not runs, tasks or wakes.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_supervisor/recovery/shutdown.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "writes.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// What decides whether work belongs to the native execution service: a
// machine attempt recorded for a dispatch. ?1 below is always the
// preserve flag (0 or 1).
#define MACHINE_RUN(r)                                                                              \
  "EXISTS(SELECT 1 FROM ensemble_forks mf JOIN machine_attempts ma ON ma.dispatch_id=mf.dispatch_id " \
  "WHERE mf.run_id=" r ".id)"
// The argument is a quoted alias such as "f", joined to its neighbours as a string literal at
// compile time, so a variable cannot be passed. The alias must name an ensemble_forks row of the
// enclosing query.
#define MACHINE_FORK(f) "EXISTS(SELECT 1 FROM machine_attempts ma WHERE ma.dispatch_id=" f ".dispatch_id)"
// Counts a begun launch of any attempt, since the payload is not looked at. A fork now on attempt
// 2 whose attempt 1 launch began is true here, but false for STARTED_LAUNCH until a job of attempt
// 2 begins.
#define ANY_STARTED_LAUNCH(f)                                                                  \
  "EXISTS(SELECT 1 FROM supervisor_jobs lj WHERE lj.run_id=" f ".run_id AND lj.fork_id=" f ".id " \
  "AND lj.kind='launch_branch' AND lj.dispatch_started_at IS NOT NULL)"
// A job of the fork's current attempt and dispatch, judged by its payload.
#define CURRENT_JOB(f, kind_clause)                                                                             \
  "EXISTS(SELECT 1 FROM supervisor_jobs cj WHERE cj.run_id=" f ".run_id AND cj.fork_id=" f ".id AND " kind_clause \
  " AND CASE WHEN json_valid(cj.payload_json) THEN "                                                             \
  "json_type(cj.payload_json,'$.attempt')='integer' AND json_extract(cj.payload_json,'$.attempt')=" f ".attempt " \
  "AND json_type(cj.payload_json,'$.dispatch_id')='text' AND "                                                    \
  "json_extract(cj.payload_json,'$.dispatch_id')=" f ".dispatch_id ELSE 0 END)"
// The CASE in CURRENT_JOB tests json_valid first, so a job with a malformed payload counts as no
// match instead of failing the whole query.
#define STARTED_LAUNCH(f) CURRENT_JOB(f, "cj.kind='launch_branch' AND cj.dispatch_started_at IS NOT NULL")
// The job's status is not tested, so a cancel that is waiting, finished or failed counts alike.
// This is what keeps a repeated shutdown call from choosing the same branch again.
#define CANCEL_RECORDED(f) CURRENT_JOB(f, "cj.kind='cancel_branch'")

// Open worker tasks; supervised runs still running (a machine run counts
// while a branch outside the service has begun its launch); waiting wakes;
// branches whose launch began and whose stop is not recorded yet.
constexpr std::string_view kPending =
    "SELECT EXISTS(SELECT 1 FROM worker_tasks WHERE status IN ('prepared','dispatched') OR "
    "continuation_status IN ('pending','leased')) "
    "OR EXISTS(SELECT 1 FROM ensemble_runs r WHERE r.status='running' AND r.parent_session_id IS NOT NULL AND "
    "(?1=0 OR NOT " MACHINE_RUN("r") " OR EXISTS(SELECT 1 FROM ensemble_forks f WHERE f.run_id=r.id AND "
    "f.status NOT IN ('done','cancelled') AND NOT " MACHINE_FORK("f") " AND " ANY_STARTED_LAUNCH("f") "))) "
    "OR EXISTS(SELECT 1 FROM supervisor_jobs w JOIN ensemble_runs r ON r.id=w.run_id WHERE w.kind='wake_parent' "
    "AND w.status IN ('pending','leased') AND r.parent_session_id IS NOT NULL AND (?1=0 OR NOT " MACHINE_RUN("r") ")) "
    "OR EXISTS(SELECT 1 FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id WHERE "
    "r.parent_session_id IS NOT NULL AND (?1=0 OR NOT " MACHINE_FORK("f") ") AND " STARTED_LAUNCH("f") " AND NOT "
    CANCEL_RECORDED("f") ")";

// With preserve set, one machine attempt in a run is enough to leave the run itself running, even
// when kBranchesToCancel picks some of its other branches.
constexpr std::string_view kRunsToCancel =
    "SELECT r.id FROM ensemble_runs r WHERE r.status='running' AND r.parent_session_id IS NOT NULL AND "
    "(?1=0 OR NOT " MACHINE_RUN("r") ") ORDER BY r.created_at,r.id";

// A branch outside the service is stopped unless a sibling runs in the
// service and its own launch never began: such a run is the service's.
constexpr std::string_view kBranchesToCancel =
    "SELECT f.run_id,f.id,f.dispatch_id FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id WHERE "
    "r.parent_session_id IS NOT NULL AND (?1=0 OR NOT (" MACHINE_FORK("f") " OR (EXISTS(SELECT 1 FROM "
    "ensemble_forks s JOIN machine_attempts sa ON sa.dispatch_id=s.dispatch_id WHERE s.run_id=f.run_id AND "
    "s.id<>f.id) AND NOT " ANY_STARTED_LAUNCH("f") "))) AND NOT " CANCEL_RECORDED("f") " AND "
    "((r.status='running' AND f.status NOT IN ('done','cancelled')) OR " STARTED_LAUNCH("f") ") "
    "ORDER BY f.tile_id";

// Here ?1 is the time and ?2 the preserve flag, unlike the queries above, so the caller must bind
// now first. The run's status is not tested, which lets this reach wakes of runs that have already
// ended.
constexpr std::string_view kFailWaitingWakes =
    "UPDATE supervisor_jobs SET status='failed',lease_owner=NULL,lease_until=NULL,updated_at=?1,"
    "error_text='app shutdown' WHERE kind='wake_parent' AND status IN ('pending','leased') AND run_id IN "
    "(SELECT r.id FROM ensemble_runs r WHERE r.parent_session_id IS NOT NULL AND (?2=0 OR NOT " MACHINE_RUN("r") "))";

#undef MACHINE_RUN
#undef MACHINE_FORK
#undef ANY_STARTED_LAUNCH
#undef CURRENT_JOB
#undef STARTED_LAUNCH
#undef CANCEL_RECORDED

// kFailWaitingWakes and the run_cancelled event spell out the same text themselves, so new wording
// has to go into all three places.
constexpr std::string_view kReason = "app shutdown";

// Called after each branch cancel while the transaction is still open, which lets a test step in
// between two branches. Null means no call.
std::atomic<void (*)()> g_shutdown_seam{nullptr};

// Holds its own copies of the columns of kBranchesToCancel, in the order they are selected, so it
// outlives the statement.
struct Branch {
  std::string run_id;
  std::string fork_id;
  std::string dispatch_id;
};

// The ids are collected before any write, so the later loop does not update ensemble_runs while a
// query is still walking it.
DbResult<std::vector<std::string>> runs_to_cancel(sqlite3* db, std::int64_t preserve) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kRunsToCancel, preserve); !ok) return std::unexpected(ok.error());
  return collect_rows(statement, [](Row& row) { return row.get<std::string>(0); });
}

DbResult<std::vector<Branch>> branches_to_cancel(sqlite3* db, std::int64_t preserve) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kBranchesToCancel, preserve); !ok) return std::unexpected(ok.error());
  return collect_rows(statement, [](Row& row) {
    return Branch{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2)};
  });
}

// Runs one statement that returns no rows.
template <class... Values>
DbResult<void> run(sqlite3* db, std::string_view sql, const Values&... values) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, values...); !ok) return ok;
  // A single step is enough, because SQLite carries an UPDATE without returned rows through to its
  // end in the first step.
  if (auto done = statement.step(); !done) return std::unexpected(done.error());
  return {};
}

// Keeps an end time that is already set. With now at 5000, an empty ended_at becomes 5000 and one
// of 4000 stays, while updated_at becomes 5000 in both cases. The state_version rises by one, so a
// reader can notice the change.
DbResult<void> cancel_run(sqlite3* db, const std::string& run_id, std::int64_t now) {
  if (auto ok = run(db,
                    "UPDATE ensemble_runs SET status='cancelled',ended_at=COALESCE(ended_at,?2),"
                    "updated_at=?2,state_version=state_version+1 WHERE id=?1",
                    run_id, now);
      !ok)
    return ok;
  if (auto ok = fail_pending_wake_jobs(db, run_id, now); !ok) return ok;
  auto seq = append_supervisor_event(db, run_id, std::nullopt, "run_cancelled", R"({"reason":"app shutdown"})", now);
  if (!seq) return std::unexpected(seq.error());
  return {};
}

}  // namespace

// Fails with busy when the connection lock is taken, and can simply be called again. Finished
// steps do not pile up on a repeat: recorded cancels and runs no longer running drop out of the
// queries.
DbResult<std::uint64_t> prepare_supervisor_shutdown(const SessionDb& session_db, bool preserve_machine_runs) {
  // One time for every write of the call, read before the lock is tried.
  const std::int64_t now = unix_time_ms();
  // The host asks again until nothing is pending, so waiting behind another
  // store operation would only hold up its stop.
  auto locked = session_db.try_lock_connection();
  if (!locked) return std::unexpected(SessionDbError::busy());
  sqlite3* db = locked->db();
  const std::int64_t preserve = preserve_machine_runs ? 1 : 0;

  {
    // The block ends this statement's life before the transaction below begins, so no read stays
    // open across it.
    Statement pending;
    if (auto ok = prepare_cached_bound(pending, db, kPending, preserve); !ok) return std::unexpected(ok.error());
    auto row = pending.step();
    // Only failure is tested, because a SELECT made of EXISTS terms yields exactly one row,
    // holding 0 or 1.
    if (!row) return std::unexpected(row.error());
    if (Row(pending).get<std::int64_t>(0) == 0) return 0;
  }

  std::uint64_t cancelled = 0;
  // Immediate takes the write lock at the start, so no other connection can change the listed runs
  // and branches between reading and cancelling them.
  auto outcome = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    // Listed before anything is cancelled, so whatever the next steps do to a run's status cannot
    // drop it from the list.
    auto runs = runs_to_cancel(db, preserve);
    if (!runs) return std::unexpected(runs.error());
    if (auto ok = vorlith_persistence::session_db::cancel_open_worker_tasks(db, now); !ok) return ok;
    // Must be read while the runs still say 'running'. A branch whose launch never began is chosen
    // only through that status, so marking the runs cancelled first would lose it.
    auto branches = branches_to_cancel(db, preserve);
    if (!branches) return std::unexpected(branches.error());
    for (const auto& branch : *branches) {
      if (auto ok = apply_cancel_action(db, shutdown_action_source(branch.dispatch_id), branch.run_id, branch.fork_id, 0,
                                        kReason, now, true);
          !ok)
        return ok;
      if (auto* seam = g_shutdown_seam.load()) seam();
    }
    for (const auto& run_id : *runs)
      if (auto ok = cancel_run(db, run_id, now); !ok) return ok;
    // cancel_run handles just the listed runs. This catches the rest, such as a run already
    // complete whose wake_parent job is still pending.
    if (auto ok = run(db, kFailWaitingWakes, now, preserve); !ok) return ok;
    // Set once all writes have succeeded.
    cancelled = branches->size();
    return {};
  });
  if (!outcome) return std::unexpected(outcome.error());
  return cancelled;
}

#if defined(VORLITH_TEST_SEAMS)
// Passing null switches the seam off again.
void set_supervisor_shutdown_seam_for_tests(void (*seam)()) { g_shutdown_seam.store(seam); }
#endif

}  // namespace vorlith_supervisor
