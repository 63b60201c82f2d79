#pragma once
// The store's side of giving a leased launch its worktree: the two reads
// the backend makes under the launch lease before it touches git, the check
// that a Flow launch's reserved inputs are still the snapshots they were
// reserved as, and the one transaction that records which input commit a
// Flow worktree was materialised from. Every step repeats the lease
// condition, so a backend that lost the lease stops at its next step.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"

namespace vorlith_supervisor {

// The fork's source directory and its persisted git identity (both none
// until the first launch binds them).
struct LaunchSource {
  std::string source_cwd;
  std::optional<std::string> base_oid;
  std::optional<std::string> git_common_dir;
};

// Read while `lease_owner` holds the live launch lease; otherwise the
// schema error "launch lease expired or owner mismatch".
vorlith_persistence::session_db::DbResult<LaunchSource> load_launch_source(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// What the launch is materialised as: its run, and for a run with a
// registered Flow graph the reserved input set (checked under the input
// access lease), none for an ordinary run. A lapsed lease is the no-row
// error.
struct LaunchPlan {
  std::string run_id;
  std::optional<StoredFlowInputManifest> flow;
};
vorlith_persistence::session_db::DbResult<LaunchPlan> load_launch_plan(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// The frozen validation snapshot of `binding`, once the launch is still
// leased and unstarted and the binding is still reserved on it exactly as
// the snapshot stands.
vorlith_persistence::session_db::DbResult<ValidationSnapshot> check_reserved_flow_inputs(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    const FlowInputBinding& binding);

// Test builds only: called with the job id once the reserved set was read
// again and the binding found in it, before its snapshot is loaded, while
// the session database mutex is held (another connection may still write).
void set_reserved_input_seam_for_tests(void (*seam)(std::string_view job_id));

// Acknowledges the worktree at `flow_cwd`, then in one immediate
// transaction proves the reservation and the fork's baseline and records
// `input_commit` on the launch's dispatch with the event
// "flow_inputs_materialized"; a repeat with the same commit writes nothing.
vorlith_persistence::session_db::DbResult<void> record_flow_materialization(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::string_view expected_manifest_sha256, std::string_view flow_cwd, std::string_view input_commit);

}  // namespace vorlith_supervisor
