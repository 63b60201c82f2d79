#pragma once
// A parent's wake decision applied to its run: questions become events,
// follow-ups and cancellations control jobs, a retry the branch's next
// attempt (rebuilding the flow stages downstream of it), a completion the
// end of the run. The wake turn validates the whole list and applies it one
// action at a time inside its own BEGIN IMMEDIATE transaction, on the
// connection whose lock it holds; any error rolls the decision back whole.
#include <cstdint>
#include <span>
#include <string_view>

#include "vorlith_core/types/supervisor_decision.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// Whether the list may be applied to the wake job's run as it stands now.
// Reads only.
vorlith_persistence::session_db::DbResult<void> validate_wake_actions(
    sqlite3* db, std::string_view wake_job_id, std::span<const vorlith_core::types::SupervisorAction> actions);

// Applies the action at position `index` of the wake job's decision. Every
// id and key it writes follows from the job and the index, so applying the
// same decision again makes the same jobs.
vorlith_persistence::session_db::DbResult<void> apply_supervisor_actions(
    sqlite3* db, std::string_view wake_job_id, std::string_view run_id, std::int64_t index,
    const vorlith_core::types::SupervisorAction& action, std::int64_t now);

}  // namespace vorlith_supervisor
