/*
 * Runs the supervisor's two clock-driven scans over running ensemble runs. The stale scan compares
 * each active fork's start and last observation with the run's policy bounds and moves overdue
 * forks to timeout or stuck. The cadence scan appends a periodic progress report for a run once
 * enough time has passed since its last report or wake result. Both take the session lock, do
 * their work in one immediate transaction and judge every row against a single time value. When a
 * scan has something to tell, it appends a supervisor event first, because the wake job for the
 * parent is queued with that event's sequence number.
 */
#include "vorlith_supervisor/claims/clock_scans.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_statement.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "writes.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// The stale scan runs the statements below once per running run or once per
// branch of one. SQLite answers an IN list of more than two constants from
// a temporary b-tree it builds and tears down on every execution, so the
// states are spelled out instead.
// The fork's native attempt waits for someone: its clock is not running.
// An operator question of the fork's running native attempt, on its own
// turn or on a live sub-turn of it.
constexpr std::string_view kMarkFork =
    "UPDATE ensemble_forks SET status=?3,ended_at=CASE WHEN ?3='timeout' THEN COALESCE(ended_at,?4) ELSE ended_at "
    "END,updated_at=?4,state_version=state_version+1 WHERE run_id=?1 AND id=?2 AND status IN "
    "('running','waiting','stuck') AND status<>?3";
// Runs without a parent session are left out, since a cadence report exists to wake the parent.
// The column order is the one read_runs reads by position.
constexpr std::string_view kCadenceRuns =
    "SELECT id,policy_json,created_at FROM ensemble_runs WHERE status='running' AND parent_session_id IS NOT NULL";
constexpr std::string_view kStillRunning = "SELECT status='running' FROM ensemble_runs WHERE id=?1";
// MAX without GROUP BY yields one row even when nothing matches, and its value is then NULL.
// optional_max turns that into nullopt, meaning that no wake result exists yet.
constexpr std::string_view kLastWakeResult =
    "SELECT MAX(w.created_at) FROM supervisor_wake_results w JOIN supervisor_jobs j ON j.id=w.job_id WHERE "
    "j.run_id=?1";
constexpr std::string_view kLastCadence =
    "SELECT MAX(occurred_at) FROM supervisor_events WHERE run_id=?1 AND kind='supervisor_cadence_due'";
constexpr std::string_view kWakeWaiting =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs WHERE run_id=?1 AND kind='wake_parent' AND status IN "
    "('pending','leased'))";
// The order by ordinal and then id keeps the choice stable: a run with eight forks reports the
// same first five each time, and the other three do not appear in the payload.
constexpr std::string_view kCadenceForks =
    "SELECT id,label,status,attempt,last_observed_at,goal_text FROM ensemble_forks WHERE run_id=?1 ORDER BY "
    "ordinal,id LIMIT 5";

// The first column of the query's one row as a boolean, through the
// connection's cached copy of the statement: the stale scan runs these
// for every branch of every running run.
template <class... Values>
DbResult<bool> cached_bool(Connection& connection, std::string_view sql, const Values&... values) {
  Statement statement;
  if (auto ok = statement.prepare_cached(connection, sql); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind(values...); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  // The queries passed here must answer with exactly one row, so an empty result is an error and
  // is not read as false.
  if (!*row) return std::unexpected(no_row_error());
  return statement.required_bool(0);
}

// Milliseconds from since to now, clamped where the subtraction does not fit. A start in the
// future gives a negative result, which stays below a positive bound, so a clock that steps back
// expires nothing.
std::int64_t elapsed(std::int64_t now, std::int64_t since) {
  std::int64_t out = 0;
  // Overflow upwards needs a negative since, and overflow downwards a positive one, so the sign of
  // since picks the limit. With now=10 and since=INT64_MIN the answer is the maximum, and the
  // bound counts as reached.
  if (__builtin_sub_overflow(now, since, &out))
    return since < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// The id is read as nullable, and both scans skip a row without one. The created_at field holds a
// real time only when read_runs was called with with_created.
struct RunRow {
  std::optional<std::string> id;
  std::string policy_json;
  std::int64_t created_at = 0;
};

// All rows are gathered before returning, so the callers' later updates do not run while this
// query is still being stepped. Pass with_created only for SQL that selects a third column.
DbResult<std::vector<RunRow>> read_runs(sqlite3* db, std::string_view sql, bool with_created) {
  Statement read;
  if (auto ok = read.prepare_cached(db, sql); !ok) return std::unexpected(ok.error());
  return collect_rows(read, [with_created](Row& row) {
    return RunRow{row.expect<std::optional<std::string>>(0, "id"), row.expect<std::string>(1, "policy_json"),
                  with_created ? row.expect<std::int64_t>(2, "created_at") : 0};
  });
}

// The two times a fork is judged by: started_at feeds the branch deadline and last_observed_at the
// inactivity limit.
struct ForkClock {
  std::string id;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> last_observed_at;
};

// Returns true only when the fork's status really changed. Take a deadline of 600000, an
// inactivity limit of 120000 and a start at 0. At now=590000 with the last observation at 400000,
// 190000 ms of silence makes the fork stuck; at now=610000 it becomes timeout, however recent the
// last observation is.
DbResult<bool> scan_fork(Connection& connection, const std::string& run_id, const PolicyBounds& bounds, const ForkClock& fork,
                         std::int64_t now) {
  // A fork that was never observed is exempt from both limits, the deadline included.
  if (!fork.last_observed_at) return false;
  sqlite3* db = connection.get();
  // A paused fork is passed over before either limit is tested. Nothing is subtracted for the
  // pause, so the first scan after it measures from the same stored times.
  auto paused = cached_bool(connection, statements::kForkPaused, run_id, fork.id);
  if (!paused) return std::unexpected(paused.error());
  if (*paused) return false;
  auto live = cached_bool(connection, statements::kForkAwaitsInteraction, run_id, fork.id);
  if (!live) return std::unexpected(live.error());
  // The deadline holds even while an operator question is open.
  std::string_view status;
  // The deadline is tested first, so a fork that has passed both limits ends as timeout and not as
  // stuck.
  if (elapsed(now, fork.started_at) >= bounds.branch_deadline_ms)
    status = "timeout";
  else if (!*live && elapsed(now, *fork.last_observed_at) >= bounds.inactivity_ms)
    status = "stuck";
  else
    return false;
  if (auto ok = run_statement(db, kMarkFork, run_id, fork.id, status, now); !ok) return std::unexpected(ok.error());
  // The update matches only running, waiting or stuck forks whose status differs from the new one.
  // A fork already stuck therefore yields no second event or wake on later scans, yet can still
  // move on to timeout.
  if (sqlite3_changes(db) == 0) return false;
  const nlohmann::json payload = {{"reason", "supervisor_clock"}, {"to", status}};
  auto seq = append_supervisor_event(db, run_id, fork.id, event_kind::kBranchStateChanged,
                                     vorlith_core::json::dump_compact(payload), now);
  if (!seq) return std::unexpected(seq.error());
  if (auto ok = enqueue_wake_parent(db, run_id, *seq, now + kClockWakeDelayMs, now); !ok)
    return std::unexpected(ok.error());
  // Must follow the update, so that the settlement sees the fork's new status.
  if (auto ok = settle_run_completion(db, run_id, now); !ok) return std::unexpected(ok.error());
  return true;
}

DbResult<std::optional<std::int64_t>> optional_max(sqlite3* db, std::string_view sql, const std::string& run_id) {
  Statement read;
  if (auto ok = prepare_cached_bound(read, db, sql, run_id); !ok) return std::unexpected(ok.error());
  auto row = read.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return read.optional_int64(0);
}

// Appends the run's cadence report when one is due; true when it did.
DbResult<bool> report_cadence(sqlite3* db, const RunRow& run, std::int64_t now) {
  const std::string& run_id = *run.id;
  // Settling may finish the run, so its status is read again afterwards instead of relying on the
  // list taken at the start of the scan. The settlement is made even when no report follows.
  if (auto ok = settle_run_completion(db, run_id, now); !ok) return std::unexpected(ok.error());
  auto running = query_bool(db, kStillRunning, run_id);
  if (!running) return std::unexpected(running.error());
  if (!*running) return false;
  auto bounds = supervisor_policy_bounds(run.policy_json);
  if (!bounds) return std::unexpected(bounds.error());
  auto last_result = optional_max(db, kLastWakeResult, run_id);
  if (!last_result) return std::unexpected(last_result.error());
  auto last_cadence = optional_max(db, kLastCadence, run_id);
  if (!last_cadence) return std::unexpected(last_cadence.error());
  // The period counts from the later of the last wake result and the last cadence event, or from
  // the run's creation when neither exists. With a cadence of 60000, a result at 50000 and a
  // report at 80000, the next report is due at 140000.
  std::int64_t reference = run.created_at;
  if (*last_result && *last_cadence)
    reference = std::max(**last_result, **last_cadence);
  else if (*last_result)
    reference = **last_result;
  else if (*last_cadence)
    reference = **last_cadence;
  if (elapsed(now, reference) < bounds->report_cadence_ms) return false;
  // A wake still pending or leased holds the report back. No event is written in that case, so the
  // reference time does not move and the next scan tests the run again.
  auto waiting = query_bool(db, kWakeWaiting, run_id);
  if (!waiting) return std::unexpected(waiting.error());
  if (*waiting) return false;

  // Created as an array so that a run without forks reports an empty list and not null.
  nlohmann::json forks = nlohmann::json::array();
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kCadenceForks, run_id); !ok) return std::unexpected(ok.error());
    auto rows = collect_rows(read, [](Row& row) {
      auto observed = row.expect<std::optional<std::int64_t>>(4, "last_observed_at");
      return nlohmann::json{{"id", row.expect<std::string>(0, "id")},
                            {"label", row.expect<std::string>(1, "label")},
                            {"status", row.expect<std::string>(2, "status")},
                            {"attempt", row.expect<std::int64_t>(3, "attempt")},
                            {"last_observed_at", observed ? nlohmann::json(*observed) : nlohmann::json(nullptr)},
                            {"goal", row.expect<std::string>(5, "goal_text")}};
    });
    if (!rows) return std::unexpected(rows.error());
    for (auto& fork : *rows) forks.push_back(std::move(fork));
  }
  const nlohmann::json payload = {
      {"cadence_ms", bounds->report_cadence_ms}, {"forks", std::move(forks)}, {"schema_version", 1}};
  auto seq = append_supervisor_event(db, run_id, std::nullopt, event_kind::kSupervisorCadenceDue,
                                     vorlith_core::json::dump_compact(payload), now);
  if (!seq) return std::unexpected(seq.error());
  if (auto ok = enqueue_wake_parent(db, run_id, *seq, now, now); !ok) return std::unexpected(ok.error());
  return true;
}

}  // namespace

// Returns how many forks changed status. A database error or an unreadable policy in one run ends
// the whole scan, and the caller gets the error in place of a count.
DbResult<std::uint64_t> scan_stale_branches(const SessionDb& session_db, std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  std::uint64_t changed = 0;
  // Immediate mode takes SQLite's write lock at the start, so no other writer can change a fork
  // between the reads that judge it and the update.
  auto outcome = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto runs = read_runs(db, statements::kRunningParentedRuns, false);
    if (!runs) return std::unexpected(runs.error());
    for (const auto& run : *runs) {
      if (!run.id) continue;
      auto bounds = supervisor_policy_bounds(run.policy_json);
      if (!bounds) return std::unexpected(bounds.error());
      std::vector<ForkClock> forks;
      {
        Statement read;
        if (auto ok = read.prepare_cached(locked.connection(), statements::kActiveForks); !ok) return ok;
        if (auto ok = read.bind(*run.id); !ok) return ok;
        auto rows = collect_rows(read, [](Row& row) {
          return ForkClock{row.expect<std::string>(0, "id"), row.expect<std::int64_t>(1, "started_at"),
                           row.expect<std::optional<std::int64_t>>(2, "last_observed_at")};
        });
        if (!rows) return std::unexpected(rows.error());
        forks = std::move(*rows);
      }
      // The list was read before the loop, and marking one fork also settles the run. The status
      // test inside the update decides whether a later fork in the list can still be marked.
      for (const auto& fork : forks) {
        auto marked = scan_fork(locked.connection(), *run.id, *bounds, fork, now);
        if (!marked) return std::unexpected(marked.error());
        if (*marked) ++changed;
      }
    }
    return {};
  });
  if (!outcome) return std::unexpected(outcome.error());
  return changed;
}

// Counts the runs that got a report, not the runs examined. Runs that are not yet due, already
// have a wake waiting or were finished by the settlement add nothing.
DbResult<std::uint64_t> scan_report_cadence(const SessionDb& session_db, std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  std::uint64_t reported = 0;
  auto outcome = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto runs = read_runs(db, kCadenceRuns, true);
    if (!runs) return std::unexpected(runs.error());
    for (const auto& run : *runs) {
      if (!run.id) continue;
      auto appended = report_cadence(db, run, now);
      if (!appended) return std::unexpected(appended.error());
      if (*appended) ++reported;
    }
    return {};
  });
  if (!outcome) return std::unexpected(outcome.error());
  return reported;
}

}  // namespace vorlith_supervisor
