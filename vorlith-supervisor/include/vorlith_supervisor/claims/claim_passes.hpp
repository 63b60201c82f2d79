#pragma once
// Housekeeping no worker owns, run at the start of a claim inside its
// transaction: flow stages whose stop after an invalidation completed are
// rebuilt, validations that failed on infrastructure three times are given
// up, retirement work of cancelled runs is dropped, finished flow runs get
// their baseline retirement and lapsed retirement leases are put back.
#include <cstdint>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// The most stages one launch claim rebuilds or blocks.
inline constexpr std::int64_t kMaxRebuildsPerClaim = 20;
// How long a baseline retirement waits while its run still has open work.
inline constexpr std::int64_t kBaselineRetirementDeferMs = 5000;

// Rebuilds (or, on a Schema or Integrity error, blocks with one event and a
// wake) up to 20 cancelled flow stages whose stop completed.
vorlith_persistence::session_db::DbResult<void> resume_pending_rebuilds(sqlite3* db, std::int64_t now);

// Whether a stop of the fork's current attempt was asked for: its run no
// longer running, or a live cancel of that attempt other than its
// termination. A missing fork is the no-row error.
vorlith_persistence::session_db::DbResult<bool> branch_stop_requested(sqlite3* db, std::string_view run_id,
                                                                     std::string_view fork_id);

// Gives up the lapsed validations of a current attempt leased three times.
vorlith_persistence::session_db::DbResult<void> expire_exhausted_validations(sqlite3* db, std::int64_t now);

// Queues the baseline retirement of up to 100 finished flow runs, once each.
vorlith_persistence::session_db::DbResult<void> enqueue_flow_baseline_retirements(sqlite3* db, std::int64_t now);

// The retirement claim's pass: drops cancelled runs' work, queues baseline
// retirements and puts lapsed leases back.
vorlith_persistence::session_db::DbResult<void> prepare_retirement_claims(sqlite3* db, std::int64_t now);

// Whether the retirement candidate may be leased now; a baseline retirement
// whose run is not ready is deferred, one that can never run is failed.
vorlith_persistence::session_db::DbResult<bool> admit_retirement_job(sqlite3* db, std::string_view job_id,
                                                                    std::int64_t now);

// Called inside resume_pending_rebuilds after each candidate (test builds
// only).
void set_rebuild_pass_seam_for_tests(void (*seam)());

}  // namespace vorlith_supervisor
