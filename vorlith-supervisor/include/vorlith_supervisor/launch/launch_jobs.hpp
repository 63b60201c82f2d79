#pragma once
// The store's side of a leased launch_branch job: its owner reads it,
// gives it back for a later claim or completes it through the terminal
// path; the store fails launches that must not be retried and settles the
// ones whose lease lapsed. Until dispatch_started_at is set nothing reached
// the branch, so a retry is safe; after it the delivery is uncertain and
// what the branch watcher saw since decides.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// The longest a launch given back to the queue may wait.
inline constexpr std::uint64_t kMaxLaunchRetryDelayMs = 300000;
// The most lapsed launch leases one reconciliation settles.
inline constexpr std::uint64_t kMaxLaunchReconcileLimit = 20;

// Schema "invalid launch payload: {message}".
vorlith_persistence::session_db::SessionDbError invalid_launch_payload_error(std::string_view message);

// The job's payload_json; a missing job is the no-row error.
vorlith_persistence::session_db::DbResult<std::string> load_job_payload_json(sqlite3* db, std::string_view job_id);

// Whether the fork's worktree has been materialised.
vorlith_persistence::session_db::DbResult<bool> fork_worktree_materialized(sqlite3* db, std::string_view run_id,
                                                                           std::string_view fork_id);

// The accepted steer directions of the run up to `through_seq` aimed at the
// fork, each with the branch_followup job that delivers it: (request_id,
// job_id) in event order.
vorlith_persistence::session_db::DbResult<std::vector<std::pair<std::string, std::string>>> list_included_steer_jobs(
    sqlite3* db, std::string_view run_id, std::int64_t through_seq, std::string_view fork_id);

// Completes the undispatched follow-ups whose directions the launch's
// frozen requirements already carried, one event each.
vorlith_persistence::session_db::DbResult<void> complete_launch_requirements(sqlite3* db, std::string_view job_id,
                                                                            std::int64_t now);

// Acknowledges the owner's dispatched launch (inside the caller's
// transaction): true when it was already complete and nothing changed.
vorlith_persistence::session_db::DbResult<bool> acknowledge_launch_job(sqlite3* db, std::string_view job_id,
                                                                      std::string_view lease_owner, std::int64_t now);

// Refuses a launch that belongs to the machine runtime.
vorlith_persistence::session_db::DbResult<void> ensure_terminal_launch_path(sqlite3* db, std::string_view job_id);

// True for the texts of a launch that cannot succeed by retrying.
bool is_launch_precondition_failure(std::string_view error_text);

// Fails the undispatched launch and, when `fork_id` is given and the fork
// is running on this launch, the fork too (retirement, event, wake,
// settlement). Inside the caller's transaction.
vorlith_persistence::session_db::DbResult<void> fail_launch_job(sqlite3* db, std::string_view job_id,
                                                               std::string_view run_id,
                                                               std::optional<std::string_view> fork_id,
                                                               std::string_view error_text, std::int64_t now);

// The lease owner's read of its launch.
vorlith_persistence::session_db::DbResult<vorlith_core::types::LaunchBranchPayload> load_launch_job(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Gives the owner's undispatched launch back for a claim after `delay_ms`,
// or fails it for good (third claim, or a precondition failure): true when
// failed.
vorlith_persistence::session_db::DbResult<bool> retry_launch_job(const vorlith_persistence::session_db::SessionDb& db,
                                                                std::string_view job_id, std::string_view lease_owner,
                                                                std::uint64_t delay_ms, std::string_view error,
                                                                std::optional<std::int64_t> now_ms = std::nullopt);

// Settles up to `limit` (1..=20) lapsed launch leases that no machine
// attempt owns; returns how many.
vorlith_persistence::session_db::DbResult<std::uint64_t> reconcile_launch_leases(
    const vorlith_persistence::session_db::SessionDb& db, std::uint64_t limit,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Completes a launch dispatched through a terminal: true when it was
// already complete.
vorlith_persistence::session_db::DbResult<bool> complete_terminal_launch_job(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Completes a launch whose branch runs in a cloud sandbox and, in the same
// transaction, marks the branch observed now. Nothing else reports on the
// branch until its burst has begun, so a burst that never begins (the host
// ends first, or the burst cannot start) leaves a quiet branch that the
// stale scan finds after the run's inactivity limit, as it finds any branch
// that stopped reporting. True when it was already complete; then nothing
// is marked.
vorlith_persistence::session_db::DbResult<bool> complete_cloud_launch_job(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// The tmux session a branch's terminal runs in, as the host created it.
struct TerminalLaunchIdentity {
  std::string session_name;
  std::string incarnation;
  // Wall clock, Unix milliseconds.
  std::int64_t created_at_ms = 0;
};

// The same completion for a launch whose terminal is this host's tmux
// session: the session's incarnation and creation time are recorded on the
// branch in the completion's transaction, so a later stop of the branch
// (cancellation, retry, orphan cleanup) ends exactly that session. The
// session must be the branch's own tile.
vorlith_persistence::session_db::DbResult<bool> complete_terminal_launch_job(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    const TerminalLaunchIdentity& terminal, std::optional<std::int64_t> now_ms = std::nullopt);

// Called inside retry_launch_job after the job row is written (test builds
// only).
void set_launch_retry_seam_for_tests(void (*seam)());

}  // namespace vorlith_supervisor
