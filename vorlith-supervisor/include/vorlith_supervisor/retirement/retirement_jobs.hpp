#pragma once
// The store's side of retiring what a supervised run left in the user's
// repository: proving a leased baseline job still describes the run's
// registered baseline and that the run is finished with, pinning an
// attempt branch's commit before any destructive Git step, completing a
// worktree job, and the checks the backend runs beside them. Every read or
// write of a leased job requires its owner and a lease that holds at the
// caller's now. The entry operations take the session database's lock;
// the others run on a connection whose lock the caller holds. `now_ms`
// stands in for the wall clock when given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// The leased baseline job `job_id` as its registered baseline, checked
// against the run's registration, readiness and worktree retirements; none
// for a leased job of another kind (its payload is not read).
vorlith_persistence::session_db::DbResult<std::optional<FlowBaselineRetirement>> load_retirement_job(
    sqlite3* db, std::string_view job_id, std::string_view lease_owner, std::int64_t now);
// load_retirement_job in a deferred transaction of its own.
vorlith_persistence::session_db::DbResult<std::optional<FlowBaselineRetirement>> claim_flow_baseline_retirement(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Whether the run is finished with: partial, or complete with its winner's
// patch applied or rejected, and nothing of it still running, queued,
// quarantined or left in a worktree that was never retired.
vorlith_persistence::session_db::DbResult<bool> check_run_retirement_ready(sqlite3* db, std::string_view run_id);

// The run's registered baseline; none is the database layer's no-row error.
vorlith_persistence::session_db::DbResult<FlowBaselineRetirement> load_registered_flow_baseline(
    sqlite3* db, std::string_view run_id);
// The same, for a run whose flow graph registration verifies.
vorlith_persistence::session_db::DbResult<FlowBaselineRetirement> load_flow_baseline_for_cleanup(
    sqlite3* db, std::string_view run_id);

// Pins the attempt branch's commit (none: the branch did not exist) into
// the owner's leased worktree job; the first pin stands. The payload as
// stored after the call.
vorlith_persistence::session_db::DbResult<RetireWorktreePayload> record_retirement_progress(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::string_view> branch_oid, std::optional<std::int64_t> now_ms = std::nullopt);
// Completes the owner's leased worktree job of a run not cancelled.
vorlith_persistence::session_db::DbResult<void> complete_retire_worktree_job(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Whether the run has a flow registration.
vorlith_persistence::session_db::DbResult<bool> flow_run_exists(sqlite3* db, std::string_view run_id);

// Where a retiring attempt's frozen input came from.
struct RetirementAnchor {
  std::string base_oid;
  std::string snapshot_oid;

  bool operator==(const RetirementAnchor&) const = default;
};

// One anchor per binding, in order, once each binding is proved to be of
// the retiring attempt's repository and to carry canonical OIDs.
vorlith_persistence::session_db::DbResult<std::vector<RetirementAnchor>> check_retiring_input_repository(
    std::vector<FlowInputBinding> bindings, std::string_view source_cwd, std::string_view git_common_dir);

// Whether the fork's worktree is materialised apart from its source and
// sits on the run's registered baseline (and on `expected_base_oid` when
// `require_base`).
vorlith_persistence::session_db::DbResult<bool> worktree_on_flow_baseline(sqlite3* db, std::string_view run_id,
                                                                          std::string_view fork_id, bool require_base,
                                                                          std::string_view expected_base_oid);

}  // namespace vorlith_supervisor
