/*
 * Loads what a leased launch job needs to build its worktree and records the result once the
 * inputs are in place. A worker reads the source and the plan, checks each reserved input's
 * snapshot before using it, and finally records the input commit. Each step takes the connection
 * lock anew and proves the lease again, because the lease may run out between them. The
 * reservation stored for the job, not the caller's data, is what later steps are compared with.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_supervisor/dispatch/launch_materialization.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <utility>

#include "hex_rules.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/retirement/retirement_jobs.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// The lease must end strictly after now: one that runs until 1000 no longer counts at 1000.
constexpr std::string_view kLeasedSource =
    "SELECT f.source_cwd,f.base_oid,f.git_common_dir FROM supervisor_jobs j JOIN ensemble_forks f ON "
    "f.run_id=j.run_id AND f.id=j.fork_id WHERE j.id=?1 AND j.kind='launch_branch' AND j.status='leased' AND "
    "j.lease_owner=?2 AND j.lease_until>?3";
constexpr std::string_view kLeasedRun =
    "SELECT run_id FROM supervisor_jobs WHERE id=?1 AND kind='launch_branch' AND status='leased' AND lease_owner=?2 "
    "AND lease_until>?3";

#ifdef VORLITH_TEST_SEAMS
void (*g_reserved_input_seam)(std::string_view job_id) = nullptr;
#endif

// Turns an absent reservation into an error with the caller's wording, so callers receive a
// manifest or a failure and no empty case.
DbResult<StoredFlowInputManifest> reserved_inputs(sqlite3* db, std::string_view job_id, std::string_view missing) {
  auto reserved = check_launch_stage_inputs(db, job_id);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  if (!*reserved) return std::unexpected(flow_dependency_error(missing));
  return std::move(**reserved);
}

}  // namespace

DbResult<LaunchSource> load_launch_source(const SessionDb& session_db, std::string_view job_id,
                                          std::string_view lease_owner, std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  Statement read;
  if (auto ok = prepare_bound(read, locked.db(), kLeasedSource, job_id, lease_owner, now); !ok)
    return std::unexpected(ok.error());
  auto row = read.step();
  if (!row) return std::unexpected(row.error());
  // An unknown job, or one of another kind or status, also ends here, because the query folds
  // those conditions into the same empty result.
  if (!*row) return std::unexpected(SessionDbError::schema("launch lease expired or owner mismatch"));
  LaunchSource source;
  auto cwd = read.required_text(0);
  if (!cwd) return std::unexpected(cwd.error());
  source.source_cwd = std::move(*cwd);
  // The base commit and git directory may be NULL and then stay empty; the working directory above
  // is required.
  auto base = read.optional_text(1);
  if (!base) return std::unexpected(base.error());
  auto common = read.optional_text(2);
  if (!common) return std::unexpected(common.error());
  source.base_oid = std::move(*base);
  source.git_common_dir = std::move(*common);
  return source;
}

DbResult<LaunchPlan> load_launch_plan(const SessionDb& session_db, std::string_view job_id,
                                      std::string_view lease_owner, std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  LaunchPlan plan;
  {
    Statement read;
    if (auto ok = prepare_bound(read, db, kLeasedRun, job_id, lease_owner, now); !ok)
      return std::unexpected(ok.error());
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row_error());
    auto run = read.required_text(0);
    if (!run) return std::unexpected(run.error());
    plan.run_id = std::move(*run);
  }
  auto registered = verify_flow_graph_registration(db, plan.run_id);
  if (!registered) return std::unexpected(std::move(registered.error()));
  // A run that is not a registered flow gets a plan with only its run id; an empty flow tells the
  // caller there are no inputs to build.
  if (!*registered) return plan;
  if (auto leased = check_input_access_lease(db, job_id, lease_owner, now); !leased)
    return std::unexpected(std::move(leased.error()));
  auto reserved = reserved_inputs(db, job_id, "launch has no Flow inputs");
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  plan.flow = std::move(*reserved);
  return plan;
}

// Finds the reservation by the binding's validation_job_id alone. The other fields of the caller's
// binding are not used; the snapshot is compared with the stored reservation.
DbResult<ValidationSnapshot> check_reserved_flow_inputs(const SessionDb& session_db, std::string_view job_id,
                                                        std::string_view lease_owner,
                                                        const FlowInputBinding& binding) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  if (auto leased = check_input_access_lease(db, job_id, lease_owner); !leased)
    return std::unexpected(std::move(leased.error()));
  auto reserved = reserved_inputs(db, job_id, "launch has no Flow inputs");
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  const FlowInputBinding* found = nullptr;
  for (const auto& candidate : reserved->manifest.inputs)
    if (candidate.validation_job_id == binding.validation_job_id) {
      found = &candidate;
      break;
    }
  if (found == nullptr) return std::unexpected(flow_dependency_error("artifact is not a reserved input of this launch"));
#ifdef VORLITH_TEST_SEAMS
  // Lets a test change the row between the two reads, which is the case the identity comparison
  // below has to catch.
  if (g_reserved_input_seam != nullptr) g_reserved_input_seam(job_id);
#endif
  auto snapshot = load_validation_snapshot(db, found->validation_job_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!*snapshot) return std::unexpected(flow_dependency_error("reserved input snapshot is missing"));
  const auto& s = **snapshot;
  // The reread above matched the reservation to the snapshot as it stood
  // then; no transaction spans both reads, so another connection may have
  // changed the row since.
  if (s.run_id != reserved->manifest.run_id || s.fork_id != found->fork_id || s.attempt != found->attempt ||
      s.dispatch_id != found->dispatch_id || s.snapshot_oid != found->snapshot_oid ||
      s.artifact_sha256 != found->artifact_sha256 || s.artifact_path != found->artifact_path)
    return std::unexpected(flow_dependency_error("reserved input snapshot identity changed"));
  return std::move(**snapshot);
}

DbResult<void> record_flow_materialization(const SessionDb& session_db, std::string_view job_id,
                                           std::string_view lease_owner, std::string_view expected_manifest_sha256,
                                           std::string_view flow_cwd, std::string_view input_commit) {
  // Runs before the lock is taken, as it is given the session itself, and outside the transaction
  // below, so rolling that back does not undo the mark.
  if (auto marked = mark_worktree_materialized(session_db, job_id, lease_owner, flow_cwd); !marked) return marked;
  if (!is_lower_sha256(expected_manifest_sha256))
    return std::unexpected(SessionDbError::schema("invalid artifact SHA-256"));
  if (!is_lower_oid(input_commit))
    return std::unexpected(SessionDbError::schema("invalid snapshot OID"));

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  return run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<TransactionEnd> {
    // One clock reading serves both the lease check and the event, so the event carries a time at
    // which the lease was held.
    const std::int64_t now = unix_time_ms();
    if (auto leased = check_input_access_lease(db, job_id, lease_owner, now); !leased)
      return std::unexpected(std::move(leased.error()));
    auto reserved = reserved_inputs(db, job_id, "launch has no graph inputs");
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    const auto& manifest = reserved->manifest;
    const auto& recorded = reserved->materialized_commit_oid;
    // The manifest must be the one the worktree was built from. A commit already recorded must
    // equal the new one, and an empty string counts as not recorded, just like NULL.
    if (reserved->manifest_sha256.size() != 64 || reserved->manifest_sha256 != expected_manifest_sha256 ||
        (recorded && !recorded->empty() && *recorded != input_commit))
      return std::unexpected(flow_dependency_error("materialization does not match reserved inputs"));
    // An empty input list is passed on as a flag, since such a stage has no upstream work to be
    // based on.
    auto on_baseline = worktree_on_flow_baseline(db, manifest.run_id, manifest.fork_id, manifest.inputs.empty(),
                                                 input_commit);
    if (!on_baseline) return std::unexpected(std::move(on_baseline.error()));
    if (!*on_baseline) return std::unexpected(flow_dependency_error("worktree or source baseline is not materialized"));
    // A repeat with the same commit succeeds without writing, so a retry after a lost reply adds
    // no second event. It comes after the baseline check, so a repeat must pass that too.
    if (recorded && !recorded->empty()) return TransactionEnd::Rollback;

    Statement update;
    if (auto ok = prepare_bound(update, db, statements::kRecordMaterializedCommit, manifest.dispatch_id, input_commit);
        !ok)
      return std::unexpected(ok.error());
    if (auto stepped = update.step(); !stepped) return std::unexpected(stepped.error());
    const nlohmann::json payload = {{"commit_oid", std::string(input_commit)},
                                    {"dispatch_id", manifest.dispatch_id},
                                    {"manifest_sha256", reserved->manifest_sha256}};
    // Written in the same transaction as the commit id, so neither can be stored without the
    // other.
    if (auto appended = append_supervisor_event(db, manifest.run_id, manifest.fork_id, "flow_inputs_materialized",
                                                vorlith_core::json::dump_compact(payload), now);
        !appended)
      return std::unexpected(std::move(appended.error()));
#ifdef VORLITH_TEST_SEAMS
    test_seams::crash_point("supervisor.flow_materialization.before_commit");
#endif
    return TransactionEnd::Commit;
  });
}

#ifdef VORLITH_TEST_SEAMS
void set_reserved_input_seam_for_tests(void (*seam)(std::string_view job_id)) { g_reserved_input_seam = seam; }
#endif

}  // namespace vorlith_supervisor
