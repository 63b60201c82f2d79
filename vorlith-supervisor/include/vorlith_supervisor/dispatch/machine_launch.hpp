#pragma once
// The start of a launch the machine runtime dispatches: the moment the
// leased launch job becomes durably dispatched (its requirements frozen,
// a flow fork's start time set), and the last check that a flow stage's
// checkout is still the one the dispatch was prepared on. Both run on a
// connection whose lock the caller holds; the first inside the caller's
// BEGIN IMMEDIATE transaction, which it leaves to the caller to commit or
// roll back. The git layer's flow input checkout and the machine runtime
// both call them.
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// Marks the launch `job_id` that `lease_owner` holds as dispatched and
// returns its payload. The lease must be live, the fork's validation
// contract and stage inputs must hold and its worktree must be
// materialised apart from its source, and the job must still be the
// fork's current launch; else Schema "launch lease expired or payload
// invalid" (or the failing check's own error). A payload that does not
// read is Schema "invalid launch payload: {reason}". Repeating it keeps
// the first dispatch time. `now_ms` stands in for the wall clock.
vorlith_persistence::session_db::DbResult<vorlith_core::types::LaunchBranchPayload> begin_machine_launch(
    sqlite3* db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Whether two checkouts agree in every field.
bool same_flow_input_checkout(const FlowInputCheckout& a, const FlowInputCheckout& b);

// Succeeds when the launch's flow checkout now is the one seen earlier
// (both absent, or equal in every field); else Integrity "Flow
// dependencies: Flow checkout changed during pre-dispatch verification".
// Errors of reading the checkout are returned as they are.
vorlith_persistence::session_db::DbResult<void> verify_flow_checkout_before_dispatch(
    sqlite3* db, std::string_view job_id, const std::optional<FlowInputCheckout>& expected);

}  // namespace vorlith_supervisor
