#pragma once
// Read-only decisions about one dispatch of a fork of a supervised run:
// whether its validation must be treated as cancelled, and the facts the
// per-fork stage projection reads (stop jobs of the dispatch, the rebuild
// window after an invalidation, the launch job's state and failure class,
// and whether the fork's stored outcome is borne out by its frozen
// evidence). Each runs on a connection whose lock the caller holds, inside
// the caller's transaction, and writes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// True when the validation of job `job_id` must be treated as cancelled: a
// stop job of one of the canonical forms aims at the fork's current
// dispatch and has not failed, or the run is no longer running. A stop job
// aimed at that dispatch that does not decode, or is in no canonical form,
// refuses the validation.
vorlith_persistence::session_db::DbResult<bool> check_cancellation_intent(sqlite3* db, std::string_view job_id);

// The parts before and after the last "-", none without one.
std::optional<std::pair<std::string_view, std::string_view>> split_at_last_dash(std::string_view text);

// Whether `job_id` is a wake_parent job of run `run_id`.
vorlith_persistence::session_db::DbResult<bool> wake_parent_job_exists(sqlite3* db, std::string_view job_id,
                                                                       std::string_view run_id);

// Whether a pending or leased stop job of the fork aims at the dispatch.
vorlith_persistence::session_db::DbResult<bool> has_pending_cancel(sqlite3* db, std::string_view run_id,
                                                                   std::string_view fork_id,
                                                                   std::string_view dispatch_id);

// Whether a stop job of the fork aimed at the dispatch failed while none
// aimed at it completed.
vorlith_persistence::session_db::DbResult<bool> has_failed_cancel_job(sqlite3* db, std::string_view run_id,
                                                                      std::string_view fork_id,
                                                                      std::string_view dispatch_id);

// Whether the fork's launch job `launch_job_id` was dispatched.
vorlith_persistence::session_db::DbResult<bool> launch_dispatch_started(sqlite3* db, std::string_view launch_job_id,
                                                                        std::string_view run_id,
                                                                        std::string_view fork_id);

// Whether the dispatch has a stage invalidation that no later stop or
// blocked rebuild of the fork followed; false without one.
vorlith_persistence::session_db::DbResult<bool> no_later_stop_events(sqlite3* db, std::string_view run_id,
                                                                     std::string_view fork_id,
                                                                     std::string_view dispatch_id);

// Whether the fork's stored validation outcome is what its frozen
// snapshot, its Git evidence and (for a project fork) its report give.
vorlith_persistence::session_db::DbResult<bool> project_validation_evidence(sqlite3* db, std::string_view run_id,
                                                                            std::string_view fork_id);
// The same, the fork's current snapshot taken through `memo` when given.
vorlith_persistence::session_db::DbResult<bool> project_validation_evidence(sqlite3* db, std::string_view run_id,
                                                                            std::string_view fork_id,
                                                                            ValidationSnapshotMemo* memo);
// The same over the fork's current snapshot, which the caller loaded
// (verified) in this transaction, so a large patch is read and hashed once.
vorlith_persistence::session_db::DbResult<bool> project_validation_evidence_of(sqlite3* db, std::string_view run_id,
                                                                               std::string_view fork_id,
                                                                               const ValidationSnapshot& current);

struct UndispatchedLaunchState {
  std::string status;
  std::optional<std::string> error_text;
};

// The state of the fork's launch job while it was not dispatched; none
// such is the database layer's no-row error.
vorlith_persistence::session_db::DbResult<UndispatchedLaunchState> undispatched_launch_state(
    sqlite3* db, std::string_view launch_job_id, std::string_view run_id, std::string_view fork_id);

struct LaunchJobState {
  std::string status;
  std::optional<std::int64_t> dispatch_started_at;
  std::optional<std::string> error_text;
};

// The state of the fork's launch job; none is the no-row error.
vorlith_persistence::session_db::DbResult<LaunchJobState> launch_job_state(sqlite3* db,
                                                                           std::string_view launch_job_id,
                                                                           std::string_view run_id,
                                                                           std::string_view fork_id);

enum class LaunchFailureClass { SourcePreflightFailed, LaunchUnavailable };

// A launch error that names the source repository's preflight (in any
// letter case) is the source's fault; anything else, or no text, means the
// launch could not be made.
LaunchFailureClass classify_launch_failure(std::optional<std::string_view> error_text);

}  // namespace vorlith_supervisor
