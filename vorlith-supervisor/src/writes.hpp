#pragma once
// The writes every supervisor operation records its stops with: terminal
// creation fences, failing a branch's open work, the cancel_branch control
// job, branch cancellation (a pending flow stage rebuild included),
// termination jobs, completion with a winner, the partial settlement of a
// run whose branches all ended, and failing a run's waiting wakes. Each
// runs on a connection whose lock the caller holds, inside the caller's
// BEGIN IMMEDIATE transaction; none begins, commits or rolls back itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace vorlith_supervisor {

using vorlith_persistence::session_db::DbResult;

// Fences the tile's terminal; only the first fence of a tile is kept.
DbResult<void> insert_tile_tombstone(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                     std::string_view tile_id, std::int64_t attempt,
                                     std::optional<std::string_view> dispatch_id, std::string_view reason,
                                     std::int64_t now);

// Fails the fork's pending or leased launch, validation and follow-up jobs
// but `excepted_job_id` and the validation job of a validating fork.
DbResult<void> fail_open_fork_jobs(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                   std::string_view excepted_job_id, std::int64_t now);

// Queues the cancel_branch job `job` (INSERT OR IGNORE) that stops the
// given attempt, without a retry plan or termination identity. Whether it
// was new is sqlite3_changes afterwards.
DbResult<void> insert_cancel_job(sqlite3* db, const JobName& job, std::string_view run_id, std::string_view fork_id,
                                 std::int64_t attempt, std::string_view dispatch_id, std::string_view tile_id,
                                 std::int64_t now);

// Records the stop of one branch: tombstone, fork status, open jobs
// failed, the control job "control-{job}-{index}" and, when that job is
// new, its branch_cancel_requested event; then settles the run. With
// `include_terminal` a branch that already ended is fenced and stopped as
// well, keeping its status.
DbResult<void> apply_cancel_action(sqlite3* db, std::string_view job_id, std::string_view run_id,
                                   std::string_view fork_id, std::int64_t action_index, std::string_view reason,
                                   std::int64_t now, bool include_terminal);

// A cancelled fork whose flow stage waits for its rebuild after an
// invalidation of `dispatch_id`: records that the rebuild is cancelled too
// (one branch_cancel_requested event). Without such an invalidation
// nothing is written.
DbResult<void> cancel_pending_rebuild(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                      std::string_view dispatch_id, std::string_view reason, std::int64_t now);

// Fences the fork's current attempt and queues its termination job
// "terminate-{run}-{fork}-{attempt}"; a fork that is gone needs nothing.
DbResult<void> enqueue_termination_job(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                       std::string_view reason, std::int64_t now);

// Completes a running supervised run with `winner_fork_id` once it is
// eligible, stopping every other branch; `job_id` (the wake job, or empty)
// is spared when their open jobs fail. Completing again with the same
// winner changes nothing.
DbResult<void> declare_run_complete(sqlite3* db, std::string_view run_id, std::string_view winner_fork_id,
                                    std::string_view job_id, std::int64_t now);

// Makes a running run 'partial' once every fork has ended with none done
// and none left to retry, and stops its failed branches.
DbResult<void> settle_run_completion(sqlite3* db, std::string_view run_id, std::int64_t now);

// Fails the run's pending or leased wake_parent jobs ('run cancelled').
DbResult<void> fail_pending_wake_jobs(sqlite3* db, std::string_view run_id, std::int64_t now);

}  // namespace vorlith_supervisor
