/*
 * Turns what a watcher reports about a tile into the status of the fork behind it. A report is
 * mapped to a fork status, checked against the fork of the newest running run on that tile, then
 * written together with an event and its follow-up work: waking the parent, queueing validation,
 * settling the run. record_burst_branch_state wraps this in a transaction and leaves out tiles
 * with a machine attempt. tile_branch_target applies the same launch and settled tests without
 * writing, to name the fork a watcher may report on.
 */
#include "vorlith_supervisor/runs/branch_state.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "run_statement.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "writes.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// Picks the newest running run with a parent session. The subquery yields a launch time just when
// the launch job's payload names the fork's present attempt and dispatch id. After a retry raises
// attempt from 1 to 2, a job recorded for attempt 1 no longer counts and the fork reads as not
// launched.
constexpr std::string_view kBranchOfTile =
    "SELECT f.run_id,f.id,f.status,f.external_thread_id,(SELECT j.dispatch_started_at FROM supervisor_jobs j WHERE "
    "j.id='job-'||f.dispatch_id AND j.kind='launch_branch' AND j.idempotency_key='launch:'||f.dispatch_id AND "
    "json_type(j.payload_json,'$.attempt')='integer' AND "
    "json_extract(j.payload_json,'$.attempt')=f.attempt AND json_type(j.payload_json,'$.dispatch_id')='text' AND "
    "json_extract(j.payload_json,'$.dispatch_id')=f.dispatch_id),f.attempt,f.dispatch_id,f.last_observed_at FROM "
    "ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id WHERE f.tile_id=?1 AND r.status='running' AND "
    "r.parent_session_id IS NOT NULL ORDER BY r.created_at DESC LIMIT 1";
// The later time wins: with 500 stored, a report from 400 leaves 500. COALESCE is needed because
// SQLite's two-argument MAX is NULL when either side is NULL. state_version stays put, since
// nothing but the time moved.
constexpr std::string_view kTouchObservation =
    "UPDATE ensemble_forks SET last_observed_at=MAX(COALESCE(last_observed_at,?3),?3),updated_at=?4 WHERE run_id=?1 "
    "AND id=?2";
// A null ?4 keeps the thread id already bound. state_version rises with each change, which also
// gives the run a new critic snapshot version. ended_at is set for 'failed' alone.
constexpr std::string_view kChangeState =
    "UPDATE ensemble_forks SET status=?3,external_thread_id=COALESCE(?4,external_thread_id),last_observed_at=?5,"
    "updated_at=?6,state_version=state_version+1,ended_at=CASE WHEN ?3='failed' THEN ?5 ELSE ended_at END WHERE "
    "id=?1 AND run_id=?2";
// Looks at the tile's forks in any run, whatever that run's status, unlike kBranchOfTile.
constexpr std::string_view kMachineAttemptOfTile =
    "SELECT EXISTS(SELECT 1 FROM machine_attempts m JOIN ensemble_forks f ON f.dispatch_id=m.dispatch_id WHERE "
    "f.tile_id=?1)";

// A watcher that saw the work end, by completion or by a stop, moves the fork to validating and
// not to done, so the validation job still has to run. An unlisted status gives none, which the
// caller treats as no change.
std::optional<std::string_view> fork_status_of(std::string_view watcher_status) {
  if (watcher_status == "working") return "running";
  if (watcher_status == "waiting") return "waiting";
  if (watcher_status == "completed" || watcher_status == "stopped") return "validating";
  if (watcher_status == "failed") return "failed";
  return std::nullopt;
}

// States that execution evidence never overwrites.
bool settled(std::string_view status) {
  // validating is in the list, so a second "completed" report cannot queue validation again, and a
  // late "working" cannot bring a failed fork back.
  for (std::string_view s : {"retrying", "done", "lost", "cancelled", "validating", "failed", "timeout"})
    if (status == s) return true;
  return false;
}

// One row of kBranchOfTile. The members stand in column order, because load_tile_branch fills them
// by position.
struct TileBranch {
  std::string run_id;
  std::string fork_id;
  std::string status;
  std::optional<std::string> external_thread_id;
  // When the launch of the fork's current attempt was dispatched; none
  // before it was.
  std::optional<std::int64_t> launched_at;
  std::int64_t attempt = 0;
  std::string dispatch_id;
  std::optional<std::int64_t> last_observed_at;
};

// Three outcomes: a database error, none when no running run has a fork on the tile, or the fork.
DbResult<std::optional<TileBranch>> load_tile_branch(sqlite3* db, std::string_view tile_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kBranchOfTile, tile_id); !ok) return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  Row row(statement);
  TileBranch branch{row.expect<std::string>(0, "run_id"),
                    row.expect<std::string>(1, "id"),
                    row.expect<std::string>(2, "status"),
                    row.expect<std::optional<std::string>>(3, "external_thread_id"),
                    row.expect<std::optional<std::int64_t>>(4, "launched_at"),
                    row.expect<std::int64_t>(5, "attempt"),
                    row.expect<std::string>(6, "dispatch_id"),
                    row.expect<std::optional<std::int64_t>>(7, "last_observed_at")};
  // Column failures are gathered in row while the fields are read, so this test must come before
  // branch is used.
  if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  return branch;
}

}  // namespace

// Opens no transaction itself. The status, the event and the queued jobs are separate writes, so
// the caller must hold one for them to stand or fall together. True means the state change was
// written; false covers both an ignored report and a refreshed observation time.
DbResult<bool> record_branch_state_change(sqlite3* db, const BranchStateChange& change, std::int64_t now,
                                          bool authoritative) {
  if (change.skip) return false;
  const auto target = fork_status_of(change.watcher_status);
  if (!target) return false;
  auto loaded = load_tile_branch(db, change.tile_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded || !(*loaded)->launched_at) return false;
  const TileBranch& b = **loaded;
  if (settled(b.status)) return false;
  // An equal time is refused too: with 1000 stored, 1000 is dropped and 1001 goes on. A fork not
  // observed before accepts any time. authoritative lifts this test alone; the settled and thread
  // tests still hold.
  if (!authoritative && b.last_observed_at && change.observed_at <= *b.last_observed_at) return false;
  // Two known but different thread ids mean the report is about another conversation in the tile.
  if (b.external_thread_id && change.thread_id && *b.external_thread_id != *change.thread_id) return false;
  // Nothing new to store but the time. A report with the same status that brings the fork's first
  // thread id goes on below instead, and its event then has equal "from" and "to".
  if (*target == b.status && (!change.thread_id || b.external_thread_id)) {
    if (auto ok = run_statement(db, kTouchObservation, b.run_id, b.fork_id, change.observed_at, now); !ok)
      return std::unexpected(std::move(ok.error()));
    return false;
  }

  if (auto ok = run_statement(db, kChangeState, b.fork_id, b.run_id, *target, change.thread_id, change.observed_at,
                              now);
      !ok)
    return std::unexpected(std::move(ok.error()));
  nlohmann::json evidence = {{"observed_at", change.observed_at},
                             {"thread_id", change.thread_id ? nlohmann::json(*change.thread_id) : nlohmann::json()},
                             {"watcher_status", change.watcher_status}};
  // b was loaded before the update, so "from" is still the old status.
  const std::string payload = vorlith_core::json::dump_compact(
      nlohmann::json{{"evidence", std::move(evidence)}, {"from", b.status}, {"to", *target}});
  auto seq = append_supervisor_event(db, b.run_id, b.fork_id, event_kind::kBranchStateChanged, payload,
                                     change.observed_at);
  if (!seq) return std::unexpected(std::move(seq.error()));
  if (*target == "failed" || *target == "waiting") {
    if (auto ok = enqueue_wake_parent(db, b.run_id, *seq, now + kBranchStateWakeDelayMs, now); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  // The job's id and key derive from the dispatch id, and its payload carries the attempt, tying
  // the validation to this launch.
  if (*target == "validating") {
    const JobName job = validate_job(b.dispatch_id);
    if (auto ok = run_statement(db, statements::kQueueValidationJob, job.id, b.run_id, b.fork_id, job.key,
                                validation_job_payload(b.run_id, b.fork_id, b.attempt, b.dispatch_id), now);
        !ok)
      return std::unexpected(std::move(ok.error()));
  }
  // Comes last, when the fork's new status is already in the database for the same connection to
  // read.
  if (auto ok = settle_run_completion(db, b.run_id, now); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

DbResult<bool> record_burst_branch_state(const SessionDb& session_db, const BranchStateChange& change,
                                         std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  bool changed = false;
  // Immediate takes the write lock at the start, so no other writer can add a machine attempt
  // between the test and the update.
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto driven = query_bool(db, kMachineAttemptOfTile, change.tile_id);
    if (!driven) return std::unexpected(std::move(driven.error()));
    // A fork the native execution service drives has that one reporter;
    // nothing was written, so committing the empty transaction is the
    // same as rolling it back.
    if (*driven) return {};
    auto recorded = record_branch_state_change(db, change, now, false);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    changed = *recorded;
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return changed;
}

DbResult<std::optional<TileBranchTarget>> tile_branch_target(const SessionDb& session_db, std::string_view tile_id) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  auto driven = query_bool(db, kMachineAttemptOfTile, tile_id);
  if (!driven) return std::unexpected(std::move(driven.error()));
  if (*driven) return std::nullopt;
  auto loaded = load_tile_branch(db, tile_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The answer holds as of this read. record_branch_state_change repeats these tests when a report
  // arrives, so a target that has since settled changes nothing.
  if (!*loaded || !(*loaded)->launched_at || settled((*loaded)->status)) return std::nullopt;
  return TileBranchTarget{std::move((*loaded)->run_id), std::move((*loaded)->fork_id),
                          std::move((*loaded)->external_thread_id), *(*loaded)->launched_at};
}

}  // namespace vorlith_supervisor
