#pragma once
// Ending an attempt that never dispatched its first turn (the host pauses,
// or the supervisor cancels the branch), and reopening an attempt that was
// paused with its processes confirmed stopped: before its first turn it
// gets its launch job back and starts over, after a turn it gets one
// same-thread resume job that continues the task.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorlith_machine/machine_attempts.hpp"

struct sqlite3;

namespace vorlith_machine::machine_attempts {

inline constexpr std::string_view kPausedBeforeDispatch = "Host paused before turn dispatch";
inline constexpr std::string_view kCancelledBySupervisor = "cancelled by supervisor";
// The instruction of a same-thread resume.
inline constexpr std::string_view kContinuationInstruction =
    "Continue the same task from this conversation and the existing worktree after the app paused. Inspect existing "
    "progress, preserve completed work, and finish the remaining requirements. Do not repeat already completed "
    "actions or create a replacement task.";
// How long a re-leased launch job is held, in milliseconds.
inline constexpr std::int64_t kRecoveryLeaseMs = 60'000;

// Closes an attempt before its first turn: aborted when a cancel job waits
// for the dispatch, paused_before_start when `pause` and none does. True
// when the attempt is closed before start (now or already), false when
// prestart closing does not apply (nothing changes).
DbResult<bool> prestart_machine_attempt(const SessionDb& db, std::string_view dispatch_id,
                                        std::string_view host_generation, bool pause);
// Closes an attempt whose server could not be started or reached after
// `starts` tries: before its first turn, as prestart closing does
// (paused_before_start, or aborted when a cancel waits), but keeping the
// reason as its error text, which the resume pass leaves alone. False when
// the attempt is past its start or a server of it is still on record.
DbResult<bool> close_failed_start(const SessionDb& db, std::string_view dispatch_id, std::string_view host_generation,
                                  std::string_view reason, int starts);
// Whether a cancel job waits for the dispatch, asked while the first turn
// is being prepared.
DbResult<bool> check_prestart_cancellation(const SessionDb& db, std::string_view dispatch_id,
                                           std::string_view host_generation);
// Reopens a paused attempt; the attempt as reloaded.
DbResult<MachineAttempt> activate_machine_recovery(const SessionDb& db, std::string_view dispatch_id,
                                                   std::string_view host_generation);
// Why recovery waits (cut to 2000 characters), on the paused attempt.
DbResult<void> record_machine_recovery_waiting(const SessionDb& db, std::string_view dispatch_id,
                                               std::string_view host_generation, std::string_view reason);

// ------------------------------------------- inside the caller's transaction

// Nothing when the attempt is paused for recovery with the receipts it
// needs: its processes stopped and, after a turn, that turn's stopped row;
// before its first turn, no execution evidence.
DbResult<void> check_recovery_receipts(sqlite3* db, const MachineAttempt& attempt);
// The run runs, the fork still serves the dispatch and no cancel job of
// the dispatch is pending or leased.
DbResult<bool> recovery_authorized(sqlite3* db, const MachineAttempt& attempt);
// (source_cwd, git_common_dir) of the dispatch's materialized worktree; a
// fork without one is the no-row error.
DbResult<std::pair<std::string, std::string>> materialized_worktree_source(sqlite3* db, std::string_view dispatch_id);
// Whether `owner` holds the job's lease; a missing job is the no-row error.
DbResult<bool> launch_lease_held(sqlite3* db, std::string_view job_id, std::string_view owner);
// Whether the resume job is recorded for a dispatch.
DbResult<bool> resume_job_exists(sqlite3* db, std::string_view job_id);
// The seq of the run's latest accepted steer direction, 0 without one.
DbResult<std::int64_t> latest_steer_seq(sqlite3* db, std::string_view run_id);
// The job's payload text; a missing job is the no-row error.
DbResult<std::string> job_payload_json(sqlite3* db, std::string_view job_id);
// Whether any turn, command owner or control row names the dispatch.
DbResult<bool> dispatch_has_execution_evidence(sqlite3* db, std::string_view dispatch_id);
// "machine-resume-" and the SHA-256 of ["dispatch","thread","turn"].
std::string resume_job_id(std::string_view dispatch_id, std::string_view thread_id, std::string_view turn_id);

// Where a crash test ends its process inside prestart closing and activation.
enum class RecoverySeam {
  prestart_after_attempt,
  prestart_after_launch_job,
  prestart_between_events,
  prestart_after_cancel_lease,
  activation_after_fork,
  activation_after_resume_job,
};
// Calls `seam` at `where` (nullptr removes it).
void set_recovery_seam_for_tests(RecoverySeam where, void (*seam)());

}  // namespace vorlith_machine::machine_attempts
