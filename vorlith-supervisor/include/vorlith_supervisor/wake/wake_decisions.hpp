#pragma once
// A parent's wake decision applied to its run: questions become events,
// follow-ups and cancellations control jobs, a retry the branch's next
// attempt (rebuilding the flow stages downstream of it), a completion the
// end of the run; and the result of the wake recorded for its parent. The
// wake turn validates the whole list, records the result and applies the
// list one action at a time inside its own BEGIN IMMEDIATE transaction, on
// the connection whose lock it holds; any error rolls the decision back
// whole.
#include <cstdint>
#include <optional>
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

// The parent's assistant message that carries a wake's report.
struct WakeReportMessage {
  vorlith_persistence::session_db::RowId message_id{};
  std::int64_t seq = 0;
};

// Records the wake job's result for its parent: with the message that
// carries `report`, or, without one (a silent decision), an empty report.
// Once recorded, the job's result is the answer to a replay of the wake.
vorlith_persistence::session_db::DbResult<void> record_wake_result(
    sqlite3* db, std::string_view wake_job_id, const vorlith_persistence::session_db::RowId& parent_session_id,
    const std::optional<WakeReportMessage>& message, std::string_view report, std::int64_t now);

}  // namespace vorlith_supervisor
