#pragma once
// Control jobs (branch_followup and cancel_branch) on their way to a branch
// terminal: claimed with a sweep of lapsed leases, marked dispatched just
// before delivery, and completed by their lease owner. Before the dispatch
// mark a lost lease is safe to retry; after it a follow-up may or may not
// have reached the agent, so it fails as uncertain and the parent is woken,
// while a cancellation is always safe to repeat. Controls of dispatches the
// native execution service runs have a path of their own and are refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/claims/job_claims.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// How long after a lost follow-up the parent is woken.
inline constexpr std::int64_t kUncertainFollowupWakeDelayMs = 350;

// Integrity "machine dispatch: machine control cannot use the terminal
// delivery path" when the job's payload names a machine attempt's dispatch.
// On the caller's connection and transaction.
vorlith_persistence::session_db::DbResult<void> reject_machine_control_job(sqlite3* db, std::string_view job_id);

// Whether the control job's fork has acknowledged the launch of its current
// dispatch and the control names that dispatch; false when rows are missing.
vorlith_persistence::session_db::DbResult<bool> has_control_for_launch(sqlite3* db, std::string_view job_id);

// The fork's status; a missing fork is the no-row error.
vorlith_persistence::session_db::DbResult<std::string> fork_status(sqlite3* db, std::string_view run_id,
                                                                   std::string_view fork_id);

// Completes the owner's dispatched control job of `kind` while its payload
// still describes its job; a cancellation then retires the branch's
// worktree (unless it is validating) and starts its planned retry, or
// records that the retry was abandoned. Inside the caller's transaction.
vorlith_persistence::session_db::DbResult<void> complete_control_job_dispatch(sqlite3* db, std::string_view job_id,
                                                                              std::string_view lease_owner,
                                                                              std::string_view kind, std::int64_t now);

// Sweeps the lapsed leases of `kind` ("branch_followup" or
// "cancel_branch") in a transaction of its own, then claims like
// claim_supervisor_jobs. `now_ms` stands in for the wall clock.
vorlith_persistence::session_db::DbResult<std::vector<SupervisorJob>> claim_control_jobs(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view kind, std::string_view lease_owner,
    std::uint64_t limit, std::uint64_t lease_ms, std::optional<std::int64_t> now_ms = std::nullopt);

// Marks the owner's leased, undispatched control job dispatched and returns
// its payload. A payload that no longer reads or describes its job fails
// the job (durably) and answers Schema "control payload is malformed or
// stale".
vorlith_persistence::session_db::DbResult<SupervisorControlPayload> begin_control_dispatch(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Completes the owner's dispatched control job of `kind` in a transaction
// of its own (complete_control_job_dispatch).
vorlith_persistence::session_db::DbResult<void> complete_control_job(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::string_view kind, std::optional<std::int64_t> now_ms = std::nullopt);

}  // namespace vorlith_supervisor
