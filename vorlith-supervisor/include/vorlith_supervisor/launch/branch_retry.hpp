#pragma once
// Another attempt for a branch: deciding whether it may be retried,
// recording the request, and either starting the next attempt at once
// (the current one never reached an agent) or queueing the stop of the
// current one with the complete plan of the next, which the confirmed stop
// activates. Each runs on a connection whose lock the caller holds, inside
// the caller's BEGIN IMMEDIATE transaction; none begins, commits or rolls
// back itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// The run policy's retry budget: 2 unless it states an integer, which
// must lie in 0..=5. A policy that is not JSON is a schema error.
vorlith_persistence::session_db::DbResult<std::int64_t> parse_retry_budget(std::string_view policy_json);

// The retries the parent has asked for the fork.
vorlith_persistence::session_db::DbResult<std::int64_t> count_manual_retries(sqlite3* db, std::string_view run_id,
                                                                             std::string_view fork_id);
vorlith_persistence::session_db::DbResult<std::string> load_run_prompt(sqlite3* db, std::string_view run_id);
// Launch jobs of the fork's `attempt` that started a terminal dispatch.
vorlith_persistence::session_db::DbResult<std::int64_t> count_dispatched_launches(sqlite3* db,
                                                                                  std::string_view run_id,
                                                                                  std::string_view fork_id,
                                                                                  std::int64_t attempt);
vorlith_persistence::session_db::DbResult<bool> machine_attempt_exists(sqlite3* db, std::string_view dispatch_id);

// Retries the fork for the action `index` of `job_id` (a wake job, or a
// flow rebuild's action id with index 0 when `automatic`).
vorlith_persistence::session_db::DbResult<void> apply_retry_action(sqlite3* db, std::string_view job_id,
                                                                  std::string_view run_id, std::int64_t index,
                                                                  std::string_view fork_id, std::string_view reason,
                                                                  bool automatic, std::int64_t now);

// Starts the planned attempt: true once the fork moved to it and its launch
// job is queued; false, writing nothing, when the fork or run moved on.
vorlith_persistence::session_db::DbResult<bool> activate_branch_retry(sqlite3* db, const RetryPlan& plan,
                                                                     std::int64_t now);

}  // namespace vorlith_supervisor
