#pragma once
// Leases of claimed supervisor jobs: their owners extend them while they
// work, a wake worker reports how a wake ended, and wake leases whose
// owner went away are recovered with backoff. Each is an entry operation:
// it takes the session database's lock itself. `now_ms` stands in for the
// wall clock when given.
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

inline constexpr std::int64_t kWakeLeaseMs = 60000;
// Wake attempts after which a wake is given up.
inline constexpr std::int64_t kMaxWakeAttempts = 3;

// Extends the owner's live lease of a launch, control or retirement job
// ("retire_worktree" also covers retire_flow_baseline) to now + lease_ms
// (5000..=300000).
vorlith_persistence::session_db::DbResult<void> renew_job_lease(const vorlith_persistence::session_db::SessionDb& db,
                                                                std::string_view job_id, std::string_view kind,
                                                                std::string_view lease_owner, std::uint64_t lease_ms,
                                                                std::optional<std::int64_t> now_ms = std::nullopt);

// Extends the owner's live wake lease by a minute.
vorlith_persistence::session_db::DbResult<void> renew_wake_lease(const vorlith_persistence::session_db::SessionDb& db,
                                                                 std::string_view job_id, std::string_view lease_owner,
                                                                 std::optional<std::int64_t> now_ms = std::nullopt);

// Settles every lapsed wake lease: pending again after a backoff, or
// failed after its third attempt. Returns how many it settled.
vorlith_persistence::session_db::DbResult<std::uint64_t> expire_wake_leases(
    const vorlith_persistence::session_db::SessionDb& db, std::optional<std::int64_t> now_ms = std::nullopt);

// Whether the wake job's result row exists for its run's parent session.
vorlith_persistence::session_db::DbResult<bool> wake_result_exists(sqlite3* db, std::string_view job_id);

// Applies a wake worker's outcome ("complete", "pending" after `delay_ms`,
// or "failed") for the holder of the live lease; a completion needs the
// wake's persisted result. Completing a completed wake again is a no-op.
vorlith_persistence::session_db::DbResult<void> finish_wake_job(const vorlith_persistence::session_db::SessionDb& db,
                                                                std::string_view job_id, std::string_view lease_owner,
                                                                std::string_view outcome, std::int64_t delay_ms,
                                                                std::optional<std::string_view> error_text,
                                                                std::optional<std::int64_t> now_ms = std::nullopt);

// The longest a wake given back to the queue may wait.
inline constexpr std::uint64_t kMaxWakeRetryDelayMs = 300000;

// Gives the owner's leased wake back to the queue to be tried after
// `delay_ms` (failed instead on its third lease); a delay beyond five
// minutes is refused before anything is read.
vorlith_persistence::session_db::DbResult<void> schedule_wake_retry(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::uint64_t delay_ms, std::optional<std::string_view> error_text,
    std::optional<std::int64_t> now_ms = std::nullopt);

}  // namespace vorlith_supervisor
