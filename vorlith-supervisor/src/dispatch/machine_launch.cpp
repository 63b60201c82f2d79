/*
 * Takes a leased launch job to the point where its fork may be started and hands back the decoded
 * launch payload. begin_machine_launch is a chain of checks and writes on one SQLite connection:
 * the lease is confirmed, the validation contract and stage inputs are checked, the requirements
 * are frozen, and two updates then record the start of dispatch. The first failure ends the chain
 * and is returned to the caller. A separate check compares the flow checkout a caller expects with
 * what the database holds now, so that a mismatch stops the dispatch.
 */
#include "vorlith_supervisor/dispatch/machine_launch.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "run_statement.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_contract.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;
using vorlith_core::types::LaunchBranchPayload;

namespace {

// The lease is live only while lease_until is strictly greater than the bound time: with
// lease_until 1000, a call at 999 finds the row and a call at 1000 does not.
constexpr std::string_view kLeasedFork =
    "SELECT f.run_id,f.id,f.validator_recipe FROM supervisor_jobs j JOIN ensemble_forks f ON f.run_id=j.run_id AND "
    "f.id=j.fork_id WHERE j.id=?1 AND j.kind='launch_branch' AND j.status='leased' AND j.lease_owner=?2 AND "
    "j.lease_until>?3";
// Only the first dispatch of a flow fork's launch starts the fork's clock.
constexpr std::string_view kFlowForkStarted =
    "UPDATE ensemble_forks SET started_at=?2 WHERE (run_id,id)=(SELECT run_id,fork_id FROM supervisor_jobs WHERE "
    "id=?1 AND dispatch_started_at IS NULL) AND EXISTS(SELECT 1 FROM supervisor_flow_runs WHERE "
    "run_id=ensemble_forks.run_id)";
// The fork must sit in a worktree of its own, off its bound source, before
// anything is dispatched into it.
constexpr std::string_view kMarkDispatched =
    "UPDATE supervisor_jobs SET dispatch_started_at=COALESCE(dispatch_started_at,?3),updated_at=?3 WHERE id=?1 AND "
    "kind='launch_branch' AND status='leased' AND lease_owner=?2 AND lease_until>?3 AND EXISTS(SELECT 1 FROM "
    "ensemble_forks f WHERE f.run_id=supervisor_jobs.run_id AND f.id=supervisor_jobs.fork_id AND f.base_oid IS NOT "
    "NULL AND f.git_common_dir IS NOT NULL AND f.source_cwd IS NOT NULL AND f.cwd IS NOT NULL AND "
    "f.cwd<>f.source_cwd AND f.worktree_materialized_at IS NOT NULL)";

SessionDbError lease_expired() { return SessionDbError::schema("launch lease expired or payload invalid"); }

}  // namespace

DbResult<LaunchBranchPayload> begin_machine_launch(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                                   std::optional<std::int64_t> now_ms) {
  // With now_ms given, both readings are the same instant; without it the time is read afresh at
  // each call.
  const auto clock = [&] { return now_ms ? *now_ms : unix_time_ms(); };
  std::int64_t now = clock();
  std::string run_id, fork_id, recipe;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kLeasedFork, job_id, lease_owner, now); !ok)
      return std::unexpected(ok.error());
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(lease_expired());
    Row columns(read);
    run_id = columns.expect<std::string>(0, "run_id");
    fork_id = columns.expect<std::string>(1, "id");
    recipe = columns.expect<std::string>(2, "validator_recipe");
    if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  }
  // Called for its failure alone. A Git-only recipe yields an empty contract, which still counts
  // as success here.
  if (auto contract = load_validation_contract(db, run_id, fork_id, recipe); !contract)
    return std::unexpected(contract.error());
  now = clock();
  if (auto ok = check_stage_inputs_materialized(db, job_id); !ok) return std::unexpected(ok.error());
  if (auto ok = freeze_launch_requirements(db, job_id, now, false); !ok) return std::unexpected(ok.error());
  // Must run before kMarkDispatched, which fills dispatch_started_at. In the other order the IS
  // NULL test would match nothing and the fork's clock would not start.
  if (auto ok = run_statement(db, kFlowForkStarted, job_id, now); !ok) return std::unexpected(ok.error());
  // COALESCE keeps the first dispatch time on a repeat: dispatched at 500 and again at 900, the
  // job keeps dispatch_started_at 500 while updated_at becomes 900.
  if (auto ok = run_statement(db, kMarkDispatched, job_id, lease_owner, now); !ok) return std::unexpected(ok.error());
  // No row changes when the lease ran out after the first read or the worktree conditions do not
  // hold, so both end in the same error. sqlite3_changes reports the latest completed write, so no
  // other write may be placed between the two lines.
  if (sqlite3_changes(db) != 1) return std::unexpected(lease_expired());
  auto current = load_launch_branch_job(db, job_id, false);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(lease_expired());
  auto payload_json = load_job_payload_json(db, job_id);
  if (!payload_json) return std::unexpected(payload_json.error());
  auto payload = vorlith_core::record::from_text<LaunchBranchPayload>(*payload_json);
  if (!payload) return std::unexpected(invalid_launch_payload_error(payload.error().message));
  return std::move(*payload);
}

// The paths count as well as the content: the same manifest and commit in another cwd is a
// different checkout.
bool same_flow_input_checkout(const FlowInputCheckout& a, const FlowInputCheckout& b) {
  return a.input.manifest == b.input.manifest && a.input.manifest_sha256 == b.input.manifest_sha256 &&
         a.input.materialized_commit_oid == b.input.materialized_commit_oid && a.cwd == b.cwd &&
         a.source_cwd == b.source_cwd && a.git_common_dir == b.git_common_dir && a.base_oid == b.base_oid;
}

DbResult<void> verify_flow_checkout_before_dispatch(sqlite3* db, std::string_view job_id,
                                                    const std::optional<FlowInputCheckout>& expected) {
  auto current = load_flow_input_checkout(db, job_id);
  if (!current) return std::unexpected(current.error());
  // Two absent checkouts agree. One present and one absent do not, so a checkout that appeared or
  // vanished is refused like one whose fields differ.
  const bool same = (!*current && !expected) || (*current && expected && same_flow_input_checkout(**current, *expected));
  if (!same) return std::unexpected(flow_dependency_error("Flow checkout changed during pre-dispatch verification"));
  return {};
}

}  // namespace vorlith_supervisor
