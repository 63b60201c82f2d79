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

}  // namespace vorlith_persistence::session_db
