#pragma once
// The reads with which the backend starts a leased worktree retirement,
// and the completion of a baseline retirement. The worktree job is read
// twice under the database lock with nothing held between the reads: once
// to learn what to retire (refused for a cancelled run), once to gather the
// attempt's Flow input anchors and handoff that go with it. Each takes the
// session database's lock itself. `now_ms` stands in for the wall clock
// when given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"
#include "vorlith_supervisor/retirement/retirement_jobs.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"

namespace vorlith_supervisor {

// The payload of the owner's live lease of a "retire_worktree" job of a run
// that was not cancelled, checked to be canonical and bound to its row. No
// such job is the no-row error; an undecodable payload the integrity error
// "invalid retirement payload".
vorlith_persistence::session_db::DbResult<RetireWorktreePayload> load_leased_worktree_retirement(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// What of a retiring attempt's Flow inputs is anchored in its repository:
// the frozen input commits' sources and the handoff record. Both empty for
// an attempt of a run without a Flow graph, or whose receipt carries no
// input context.
struct WorktreeRetirementInputs {
  std::vector<RetirementAnchor> inputs;
  std::optional<FlowHandoff> handoff;
};

// Reads the owner's leased job again (whatever its run's status) and the
// input receipt of `payload`'s attempt. A Flow attempt without a receipt,
// a receipt of another attempt and an input of another repository are
// integrity errors.
vorlith_persistence::session_db::DbResult<WorktreeRetirementInputs> load_worktree_retirement_inputs(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    const RetireWorktreePayload& payload, std::optional<std::int64_t> now_ms = std::nullopt);

// Completes the owner's leased baseline job in one immediate transaction,
// once the job read again still is `claimed` (otherwise the integrity error
// "Flow dependencies: baseline retirement acknowledgement changed").
vorlith_persistence::session_db::DbResult<void> complete_flow_baseline_retirement(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    const FlowBaselineRetirement& claimed, std::optional<std::int64_t> now_ms = std::nullopt);

}  // namespace vorlith_supervisor
