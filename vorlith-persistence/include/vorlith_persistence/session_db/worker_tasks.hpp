#pragma once
// Headless workers of delegated chat turns and the continuation that
// resumes the delegating conversation once every worker of a turn has
// reported. A worker row outlives the terminal tile it ran in, so a restart
// of the host neither loses an assignment nor launches it twice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

// Prepared or dispatched rows in the whole database; one more is refused.
inline constexpr std::int64_t kPendingWorkerLimit = 256;
// Rows of one turn, whatever their status.
inline constexpr std::int64_t kWorkersPerTurnLimit = 8;
inline constexpr std::size_t kWorkerResultLimitBytes = 524'288;
inline constexpr std::size_t kWorkerContinuationOwnerMaxBytes = 128;
inline constexpr std::int64_t kWorkerContinuationLeaseMs = 360'000;
// Claims not given back by a release after which a worker set is no longer
// offered: a claimant that keeps dying must not resume the turn forever.
inline constexpr std::int64_t kWorkerContinuationMaxAttempts = 3;
// Rows one list operation returns at most.
inline constexpr std::int64_t kWorkerListLimit = 256;
inline constexpr std::string_view kWorkerResumeRunIdPrefix = "worker-resume-";

// One `worker_tasks` row as callers see it.
struct WorkerTaskRecord {
  std::string tile_id;
  std::string workspace_id;
  RowId parent_session_id{};
  RowId turn_id{};
  std::string source_cwd;
  std::string spec_sha256;
  std::string receipt_nonce;
  std::optional<std::string> dispatch_action_id;
  std::optional<std::string> generation;
  std::string status;
  std::optional<std::string> result_json;

  bool operator==(const WorkerTaskRecord&) const = default;
};

// A leased worker set: what the resume turn needs to run.
struct WorkerContinuationClaim {
  std::string tile_id;         // the row the claim was found through
  std::string run_id;          // the worker-resume run id of the turn
  std::uint64_t generation = 0;  // bytes 10 to 15 of the turn id, big-endian
  std::string session_id;      // the parent session, lower-case hex
  std::string workspace_path;  // as the claimant passed it
  std::string source_cwd;
  std::vector<std::string> worker_ids;  // every worker of the turn, oldest first

  bool operator==(const WorkerContinuationClaim&) const = default;
};

// Cancels every prepared or dispatched worker and every pending or leased
// continuation, at the host's shutdown, stamped `now`. On a connection
// whose lock the caller holds, inside its immediate transaction.
DbResult<void> cancel_open_worker_tasks(sqlite3* db, std::int64_t now);

// "worker-resume-" and the turn id in lower-case hex: the runtime run id
// of the turn that resumes the delegating conversation.
std::string worker_resume_run_id(const RowId& turn_id);

// The store's operations. Each takes the database's lock itself; every one
// that reads the wall clock takes `now_ms` in its place when given.

// Records a worker before its launch action is sent: checks its identity,
// the pending and per-turn limits, that the turn is the session's and the
// workspace's path is the worker's directory, and marks a 'legacy' turn
// 'headless'. Dispatch, generation, status and result are ignored.
DbResult<void> prepare_worker_task(const SessionDb& db, const WorkerTaskRecord& task,
                                   std::optional<std::int64_t> now_ms = std::nullopt);
// Binds the launch action to a still prepared worker; repeating it with
// the same action id changes nothing.
DbResult<void> bind_worker_dispatch(const SessionDb& db, std::string_view tile_id, std::string_view dispatch_action_id,
                                    std::optional<std::int64_t> now_ms = std::nullopt);
// Marks the worker dispatched with the generation its launch receipt
// names; repeating it with the same generation changes nothing.
DbResult<void> confirm_worker_dispatch(const SessionDb& db, std::string_view tile_id,
                                       std::string_view dispatch_action_id, std::string_view generation,
                                       std::optional<std::int64_t> now_ms = std::nullopt);
// Stores the worker's final status and result. The first final result
// stays (a later recording succeeds without change), except a failure
// whose execution state is 'unknown', which a later result replaces.
DbResult<void> record_worker_result(const SessionDb& db, std::string_view tile_id, std::string_view receipt_nonce,
                                    bool failed, std::string_view result_json,
                                    std::optional<std::int64_t> now_ms = std::nullopt);
DbResult<std::optional<WorkerTaskRecord>> get_worker_task(const SessionDb& db, std::string_view tile_id);
// Up to 256 prepared or dispatched workers, oldest first. Not a snapshot:
// the lock is released between reading the ids and reading each row.
DbResult<std::vector<WorkerTaskRecord>> list_active_worker_tasks(const SessionDb& db);
// Milliseconds since the worker's last status write, never negative; a
// missing row is the Sqlite no-rows error.
DbResult<std::int64_t> worker_task_idle_ms(const SessionDb& db, std::string_view tile_id,
                                           std::optional<std::int64_t> now_ms = std::nullopt);
// The turn also delegated work that no worker row records.
DbResult<void> mark_delegation_mixed(const SessionDb& db, const RowId& turn_id);
// Makes the turn's dormant continuations pending; true when any changed.
DbResult<bool> arm_worker_continuations(const SessionDb& db, const RowId& turn_id,
                                        std::optional<std::int64_t> now_ms = std::nullopt);
// Leases one finished worker set of the session in the workspace at
// `workspace_path` to `lease_owner` (1 to 128 bytes), or settles one
// whose resume turn already ended; absent when none is leased.
DbResult<std::optional<WorkerContinuationClaim>> claim_worker_continuation(
    const SessionDb& db, std::string_view lease_owner, std::string_view workspace_path, std::string_view session_id,
    std::optional<std::int64_t> now_ms = std::nullopt);
// Renew, complete and release act on every row of the tile's turn leased
// by `lease_owner` with a live lease. Renew and complete fail with
// "worker continuation lease is stale" when no row changed; complete also
// needs the resume turn ended with 'end_turn'; release needs that no
// resume turn exists and never fails for want of a lease.
DbResult<void> renew_worker_continuation(const SessionDb& db, std::string_view tile_id, std::string_view lease_owner,
                                         std::optional<std::int64_t> now_ms = std::nullopt);
DbResult<void> complete_worker_continuation(const SessionDb& db, std::string_view tile_id, std::string_view lease_owner,
                                            std::optional<std::int64_t> now_ms = std::nullopt);
DbResult<void> release_worker_continuation(const SessionDb& db, std::string_view tile_id, std::string_view lease_owner,
                                           std::optional<std::int64_t> now_ms = std::nullopt);
// Ends the unfinished continuations of the turn run as `runtime_run_id`,
// or of the turn whose resume turn runs as it.
DbResult<void> cancel_worker_continuations(const SessionDb& db, std::string_view runtime_run_id);
// False only for a resume turn whose worker set no longer holds a live
// lease; true for any other turn, an unknown one included.
DbResult<bool> check_worker_resume_lease(const SessionDb& db, const RowId& turn_id,
                                         std::optional<std::int64_t> now_ms = std::nullopt);
// The workers whose live continuation lease the resume turn `turn_id`
// runs under, up to 256, oldest first; read like list_active_worker_tasks.
DbResult<std::vector<WorkerTaskRecord>> list_resume_worker_tasks(const SessionDb& db, const RowId& turn_id,
                                                                 std::optional<std::int64_t> now_ms = std::nullopt);

}  // namespace vorlith_persistence::session_db
