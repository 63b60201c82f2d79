/*
 * Carries out the writes that stop a branch and close a run that can't succeed any more. Stopping
 * follows one pattern: leave a tombstone for the tile, fail the fork's open jobs where needed,
 * then queue a cancel job. After a cancel, the run is checked, and if it settles as partial, its
 * failed forks go through the same pattern. These functions make several dependent writes without
 * opening a transaction, so the caller decides whether they take effect together.
 */
#include "writes.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <array>
#include <vector>

#include "run_statement.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

using Text = std::optional<std::string_view>;

}  // namespace

// The statement binds the tile first, ahead of run and fork, unlike the parameter list here. A
// fork without a dispatch passes an empty dispatch_id.
DbResult<void> insert_tile_tombstone(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                     std::string_view tile_id, std::int64_t attempt, Text dispatch_id,
                                     std::string_view reason, std::int64_t now) {
  return run_statement(db, statements::kInsertTombstone, tile_id, run_id, fork_id, attempt, dispatch_id, reason, now);
}

DbResult<void> fail_open_fork_jobs(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                   std::string_view excepted_job_id, std::int64_t now) {
  return run_statement(db, statements::kFailForkJobs, run_id, fork_id, excepted_job_id, now);
}

// The payload repeats the attempt, dispatch and tile, so the job still describes the attempt it
// was made for if the fork row changes later.
DbResult<void> insert_cancel_job(sqlite3* db, const JobName& job, std::string_view run_id, std::string_view fork_id,
                                 std::int64_t attempt, std::string_view dispatch_id, std::string_view tile_id,
                                 std::int64_t now) {
  auto payload = SupervisorControlPayload::cancel(run_id, fork_id, attempt, dispatch_id, tile_id).serialize();
  return run_statement(db, statements::kInsertCancelJob, job.id, run_id, fork_id, job.key, payload, now);
}

namespace {

// Shared by the cancel and settle paths. The settle path leaves status empty, since its query has
// already filtered on it.
struct ForkRow {
  std::string status;
  std::string tile_id;
  std::int64_t attempt = 0;
  std::optional<std::string> dispatch_id;
};

// The view borrows from the optional, which must outlive it; passing a temporary would leave it
// dangling.
Text view_of(const std::optional<std::string>& text) {
  return text ? Text(*text) : std::nullopt;
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> set) {
  for (auto v : set)
    if (v == value) return true;
  return false;
}

}  // namespace

// Stops one branch. With include_terminal false, done and cancelled branches return early; with
// true, ended branches are cleaned up too but keep their status. Repeating a call with the same
// job id and index yields the same control job name.
DbResult<void> apply_cancel_action(sqlite3* db, std::string_view job_id, std::string_view run_id,
                                   std::string_view fork_id, std::int64_t action_index, std::string_view reason,
                                   std::int64_t now, bool include_terminal) {
  ForkRow fork;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db,
                                "SELECT status,tile_id,attempt,dispatch_id FROM ensemble_forks "
                                "WHERE run_id=?1 AND id=?2",
                                run_id, fork_id);
        !ok)
      return ok;
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(SessionDbError::schema("action fork does not belong to wake run"));
    Row columns(read);
    fork = {columns.get<std::string>(0), columns.get<std::string>(1), columns.get<std::int64_t>(2),
            columns.get<std::optional<std::string>>(3)};
  }
  // Failed, timed-out and lost branches pass this filter, and with include_terminal false they are
  // changed to cancelled below.
  if (!include_terminal) {
    // A wake action never stops a finished branch.
    if (fork.status == "done") return {};
    // A cancelled one matters only while its flow stage waits for a rebuild.
    if (fork.status == "cancelled") {
      // Invalidations are looked up by dispatch, so without one there can be no rebuild to cancel.
      if (!fork.dispatch_id) return {};
      return cancel_pending_rebuild(db, run_id, fork_id, *fork.dispatch_id, reason, now);
    }
  }

  auto control = control_job(job_id, action_index);
  const std::string& action_key = control.key;
  if (auto ok = insert_tile_tombstone(db, run_id, fork_id, fork.tile_id, fork.attempt, view_of(fork.dispatch_id),
                                      reason, now);
      !ok)
    return ok;
  // A validating branch reports the cancellation through its validation
  // job; a branch that already ended keeps how it ended.
  bool keeps_status = fork.status == "validating" ||
                      (include_terminal && is_one_of(fork.status, {"done", "failed", "timeout", "lost", "cancelled"}));
  // The end time and state_version change only along with the status, so a validating branch keeps
  // both.
  if (!keeps_status) {
    if (auto ok = run_statement(db,
                      "UPDATE ensemble_forks SET status='cancelled',ended_at=?3,updated_at=?3,"
                      "state_version=state_version+1 WHERE run_id=?1 AND id=?2",
                      run_id, fork_id, now);
        !ok)
      return ok;
  }
  // Must come before the cancel job is inserted. Only job_id is exempted, so in the other order
  // the new cancel job would be one of the fork's open jobs.
  if (auto ok = fail_open_fork_jobs(db, run_id, fork_id, job_id, now); !ok) return ok;
  // No other write may come between this insert and the sqlite3_changes check, which reports the
  // rows changed by the latest INSERT, UPDATE or DELETE.
  if (auto ok = insert_cancel_job(db, control, run_id, fork_id, fork.attempt, fork.dispatch_id.value_or(""),
                                  fork.tile_id, now);
      !ok)
    return ok;
  // A repeated cancellation under the same key adds no second event.
  if (sqlite3_changes(db) > 0) {
    std::string payload = "{\"action_key\":";
    vorlith_core::json::append_string(payload, action_key);
    payload += ",\"reason\":";
    vorlith_core::json::append_string(payload, reason);
    payload += "}";
    if (auto seq = append_supervisor_event(db, run_id, fork_id, "branch_cancel_requested", payload, now); !seq)
      return std::unexpected(seq.error());
  }
  // This branch may have been the last one still open, so the run is checked after each cancel.
  return settle_run_completion(db, run_id, now);
}

// Marks a running run as partial once every fork has ended, none is done and none can be retried.
// Take two cancelled forks and one failed fork, with a retry budget of 2: at attempt 2 the failed
// fork is still retryable, as 2<=2, and the run goes on; at attempt 3 the run becomes partial.
DbResult<void> settle_run_completion(sqlite3* db, std::string_view run_id, std::int64_t now) {
  {
    // A policy without retry_budget counts as 2. A fork whose launch job failed before the
    // dispatch started is not retryable, whatever its attempt. SUM over no rows gives NULL, hence
    // the COALESCE around each sum.
    Statement counts;
    if (auto ok = prepare_cached_bound(
            counts, db,
            "SELECT COUNT(*),"
            "COALESCE(SUM(f.status IN ('done','failed','cancelled','timeout','lost')),0),"
            "COALESCE(SUM(f.status='done'),0),"
            "COALESCE(SUM(f.status IN ('failed','timeout','lost') AND "
            "f.attempt<=COALESCE(json_extract(r.policy_json,'$.retry_budget'),2) AND NOT EXISTS("
            "SELECT 1 FROM supervisor_jobs j WHERE j.id='job-'||f.dispatch_id AND j.kind='launch_branch' AND "
            "j.run_id=f.run_id AND j.fork_id=f.id AND j.status='failed' AND j.dispatch_started_at IS NULL)),0) "
            "FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id WHERE f.run_id=?1",
            run_id);
        !ok)
      return ok;
    auto row = counts.step();
    if (!row) return std::unexpected(row.error());
    Row columns(counts);
    std::int64_t total = columns.get<std::int64_t>(0), terminal = columns.get<std::int64_t>(1),
                 done = columns.get<std::int64_t>(2), retryable = columns.get<std::int64_t>(3);
    // A run without forks is left alone; otherwise 0 ended of 0 would pass for finished.
    if (total < 1 || terminal != total || done != 0 || retryable != 0) return {};
  }
  // The status condition lets this succeed only once per running run, and COALESCE keeps an end
  // time that was already set.
  if (auto ok = run_statement(db,
                    "UPDATE ensemble_runs SET status='partial',ended_at=COALESCE(ended_at,?2),updated_at=?2,"
                    "state_version=state_version+1 WHERE id=?1 AND status='running'",
                    run_id, now);
      !ok)
    return ok;
  // No changed row means the run wasn't running, so the clean-up below is not repeated.
  if (sqlite3_changes(db) == 0) return {};

  struct Failed {
    std::string id;
    ForkRow row;
  };
  // The forks are gathered first and the read is closed, because the loop then writes jobs and
  // tombstones for each of them.
  std::vector<Failed> failed;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db,
                                "SELECT id,tile_id,attempt,dispatch_id FROM ensemble_forks WHERE run_id=?1 AND "
                                "status IN ('failed','timeout','lost')",
                                run_id);
        !ok)
      return ok;
    auto rows = collect_rows(read, [](Row& row) {
      return Failed{row.get<std::string>(0),
                    {"", row.get<std::string>(1), row.get<std::int64_t>(2), row.get<std::optional<std::string>>(3)}};
    });
    if (!rows) return std::unexpected(rows.error());
    failed = std::move(*rows);
  }
  for (const auto& f : failed) {
    if (auto ok = fail_open_fork_jobs(db, run_id, f.id, "", now); !ok) return ok;
    if (auto ok = insert_tile_tombstone(db, run_id, f.id, f.row.tile_id, f.row.attempt, view_of(f.row.dispatch_id),
                                        "run_partial", now);
        !ok)
      return ok;
    // The name is derived from run, fork, attempt and dispatch, since no wake action stands behind
    // this cancel.
    auto job = partial_cancel_job(run_id, f.id, f.row.attempt, f.row.dispatch_id.value_or(""));
    if (auto ok = insert_cancel_job(db, job, run_id, f.id, f.row.attempt, f.row.dispatch_id.value_or(""),
                                    f.row.tile_id, now);
        !ok)
      return ok;
  }
  return {};
}

// Withdraws a rebuild that a cancelled stage is still waiting for. It only adds an event: the fork
// row and its jobs stay as they are, and without an invalidation for this dispatch nothing is
// written.
DbResult<void> cancel_pending_rebuild(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                      std::string_view dispatch_id, std::string_view reason, std::int64_t now) {
  auto invalidation = load_stage_invalidation(db, run_id, fork_id, dispatch_id);
  if (!invalidation) return std::unexpected(invalidation.error());
  if (!*invalidation) return {};
  // Later than the invalidation, this event takes the stage out of the
  // pending rebuilds for good.
  std::string payload = "{\"dispatch_id\":";
  vorlith_core::json::append_string(payload, dispatch_id);
  payload += ",\"pending_rebuild_cancelled\":true,\"reason\":";
  vorlith_core::json::append_string(payload, reason);
  payload += "}";
  auto seq = append_supervisor_event(db, run_id, fork_id, event_kind::kBranchCancelRequested, payload, now);
  if (!seq) return std::unexpected(seq.error());
  return {};
}

// Queues the stop of a branch without changing its status, logging an event or settling the run. A
// fork that doesn't exist counts as success, whereas apply_cancel_action reports it as an error.
DbResult<void> enqueue_termination_job(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                       std::string_view reason, std::int64_t now) {
  std::string tile_id, dispatch_id;
  std::int64_t attempt = 0;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db,
                                "SELECT tile_id,attempt,dispatch_id FROM ensemble_forks WHERE run_id=?1 AND id=?2",
                                run_id, fork_id);
        !ok)
      return ok;
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto tile = read.required_text(0);
    if (!tile) return std::unexpected(tile.error());
    auto number = read.required_int64(1);
    if (!number) return std::unexpected(number.error());
    // Read as required, while apply_cancel_action also accepts a fork that has no dispatch.
    auto dispatch = read.required_text(2);
    if (!dispatch) return std::unexpected(dispatch.error());
    tile_id = std::move(*tile);
    attempt = *number;
    dispatch_id = std::move(*dispatch);
  }
  if (auto ok = insert_tile_tombstone(db, run_id, fork_id, tile_id, attempt, dispatch_id, reason, now); !ok) return ok;
  // Named after run, fork and attempt, so a further request for the same attempt produces the same
  // job name, and a new attempt a different one.
  return insert_cancel_job(db, terminate_job(run_id, fork_id, attempt), run_id, fork_id, attempt, dispatch_id, tile_id,
                           now);
}

DbResult<void> fail_pending_wake_jobs(sqlite3* db, std::string_view run_id, std::int64_t now) {
  return run_statement(db, statements::kFailRunWakes, run_id, now);
}

}  // namespace vorlith_supervisor
