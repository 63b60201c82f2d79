#pragma once
// A branch's own git worktree, recorded step by step while the backend
// holds the branch's launch lease and before its dispatch starts: the
// source checkout it resolved is bound to the frozen launch source (and to
// the flow graph's baseline), the worktree's path replaces the launch cwd,
// and the acknowledged worktree is stamped. Each step re-checks the lease,
// so a backend that lost it changes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// The longest summary a cloud branch may leave, in characters.
inline constexpr std::size_t kMaxForkSummaryChars = 16384;

// Proves that the backend's canonical source checkout is the frozen launch
// source, that the fork's validation plan and trust name that git identity,
// and binds the fork's (and a flow's) base commit and common git directory.
// Repeating it with the same identity succeeds; another identity fails.
vorlith_persistence::session_db::DbResult<void> bind_launch_source_identity(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::string_view source_path, std::string_view base_oid, std::string_view git_common_dir,
    std::optional<std::int64_t> now_ms = std::nullopt);

// The flow part of the bind: nothing for a run without a flow graph.
// Inside the caller's transaction.
vorlith_persistence::session_db::DbResult<void> bind_flow_source_identity(sqlite3* db, std::string_view run_id,
                                                                          std::string_view source_path,
                                                                          std::string_view base_oid,
                                                                          std::string_view git_common_dir);

// Moves the fork into its worktree at `cwd` (kept as given) and rewrites
// the launch payload's cwd to match; returns the rewritten payload.
vorlith_persistence::session_db::DbResult<vorlith_core::types::LaunchBranchPayload> record_launch_worktree(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::string_view cwd, std::optional<std::int64_t> now_ms = std::nullopt);

// Stamps the fork's worktree materialised (the first stamp stays) while it
// still sits in `cwd`, off its source checkout, under the same lease.
vorlith_persistence::session_db::DbResult<void> mark_worktree_materialized(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::string_view cwd, std::optional<std::int64_t> now_ms = std::nullopt);

// The checkout facts a flow dispatch is verified against before it starts.
struct FlowInputCheckout {
  StoredFlowInputManifest input;
  std::string cwd;
  std::string source_cwd;
  std::string git_common_dir;
  std::string base_oid;
};

// None when the launch is not a flow dispatch. On the caller's connection.
vorlith_persistence::session_db::DbResult<std::optional<FlowInputCheckout>> load_flow_input_checkout(
    sqlite3* db, std::string_view job_id);

// The label and base commit ("" when none) of the running attempt, for a
// branch run in a cloud sandbox; none when the attempt no longer runs.
vorlith_persistence::session_db::DbResult<std::optional<std::pair<std::string, std::string>>> load_e2b_branch_source(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id, std::string_view fork_id,
    std::int64_t attempt);

// The fork's stored validation plan, once its contract and report are
// verified; none when the fork has no recipe or a Git-only one.
vorlith_persistence::session_db::DbResult<std::optional<ProjectValidationPlan>> load_e2b_branch_plan(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id, std::string_view fork_id);

// When the fork was last observed; none when it never was.
vorlith_persistence::session_db::DbResult<std::optional<std::int64_t>> load_fork_last_observed_at(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id, std::string_view fork_id);

// Stores the attempt's summary, trimmed and cut to 16384 characters; a
// blank summary or a superseded attempt changes nothing.
vorlith_persistence::session_db::DbResult<void> set_fork_summary(const vorlith_persistence::session_db::SessionDb& db,
                                                                 std::string_view run_id, std::string_view fork_id,
                                                                 std::int64_t attempt, std::string_view summary);

}  // namespace vorlith_supervisor
