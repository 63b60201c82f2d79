/*
 * Reads what a worker needs to retire a worktree and acknowledges a finished baseline retirement.
 * Each call checks the job's lease afresh instead of relying on an earlier one. The worker passes
 * back the payload or baseline it was given, and the calls here compare it with what is stored
 * now, so work on outdated data ends in an error.
 */
#include "vorlith_supervisor/retirement/retirement_reads.hpp"

#include <sqlite3.h>

#include "run_statement.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// Finds no row once the run is cancelled, even if the lease itself is still good.
constexpr std::string_view kLiveJobOfLiveRun =
    "SELECT payload_json,run_id,fork_id,idempotency_key FROM supervisor_jobs WHERE id=?1 AND kind='retire_worktree' "
    "AND status='leased' AND lease_owner=?2 AND lease_until>?3 AND NOT EXISTS(SELECT 1 FROM ensemble_runs r WHERE "
    "r.id=supervisor_jobs.run_id AND r.status='cancelled')";
// The same without the test for a cancelled run, so the inputs of a leased job can still be read
// after its run was cancelled.
constexpr std::string_view kLiveJob =
    "SELECT payload_json,run_id,fork_id,idempotency_key FROM supervisor_jobs WHERE id=?1 AND kind='retire_worktree' "
    "AND status='leased' AND lease_owner=?2 AND lease_until>?3";
// Looked up by attempt, so a retry of the fork does not pick up the inputs of an earlier one.
constexpr std::string_view kInputReceipt =
    "SELECT dispatch_id FROM supervisor_flow_inputs WHERE run_id=?1 AND fork_id=?2 AND attempt=?3";

// Copies of the row, so they stay usable after the statement in read_job_row is gone.
struct JobRow {
  std::string payload_json;
  std::string run_id;
  std::string fork_id;
  std::string idempotency_key;
};

// The sql passed in must select these four columns in this order and take job, owner and time as
// ?1 to ?3. A missing job and a lapsed lease give the same no-row error.
DbResult<JobRow> read_job_row(sqlite3* db, std::string_view sql, std::string_view job_id,
                              std::string_view lease_owner, std::int64_t now) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, job_id, lease_owner, now); !ok)
    return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(no_row_error());
  Row row(statement);
  JobRow job{row.expect<std::string>(0, "payload_json"), row.expect<std::string>(1, "run_id"),
             row.expect<std::string>(2, "fork_id"), row.expect<std::string>(3, "idempotency_key")};
  if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  return job;
}

// The order matters: the job name is derived only from ids and an attempt that have passed the
// first check.
DbResult<void> check_bound_payload(const RetireWorktreePayload& payload, std::string_view job_id, const JobRow& row) {
  if (auto ok = check_retirement_branch(payload); !ok) return ok;
  return check_retire_job_identity(payload, job_id, row.run_id, row.fork_id, row.idempotency_key);
}

// The dispatch whose receipt froze the attempt's inputs; none when no
// receipt row exists or it names no dispatch.
DbResult<std::optional<std::string>> receipt_dispatch(sqlite3* db, const RetireWorktreePayload& payload) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kInputReceipt, payload.run_id, payload.fork_id, payload.attempt);
      !ok)
    return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  // No row is a normal answer here. The caller decides whether it is allowed, as that depends on
  // the run being a flow run.
  if (!*found) return std::optional<std::string>();
  Row row(statement);
  auto dispatch = row.expect<std::optional<std::string>>(0, "dispatch_id");
  if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  return dispatch;
}

}  // namespace

// Retires nothing itself; it returns the payload only after it has proved canonical and bound to
// this job. It is a single read, so it needs the lock but no transaction.
DbResult<RetireWorktreePayload> load_leased_worktree_retirement(const SessionDb& session_db, std::string_view job_id,
                                                                std::string_view lease_owner,
                                                                std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  auto row = read_job_row(locked.db(), kLiveJobOfLiveRun, job_id, lease_owner, now);
  if (!row) return std::unexpected(std::move(row.error()));
  auto payload = RetireWorktreePayload::parse(row->payload_json);
  if (!payload) return std::unexpected(SessionDbError::integrity("invalid retirement payload"));
  if (auto ok = check_bound_payload(*payload, job_id, *row); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*payload);
}

// Finds the receipt through the stored payload, not the one passed in, and then holds the caller's
// payload against it. The result is empty for an attempt outside any flow and for a manifest
// without a context_version; otherwise it holds both the anchors and the handoff.
DbResult<WorktreeRetirementInputs> load_worktree_retirement_inputs(const SessionDb& session_db,
                                                                   std::string_view job_id,
                                                                   std::string_view lease_owner,
                                                                   const RetireWorktreePayload& payload,
                                                                   std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  auto row = read_job_row(db, kLiveJob, job_id, lease_owner, now);
  if (!row) return std::unexpected(std::move(row.error()));
  auto current = RetireWorktreePayload::parse(row->payload_json);
  if (!current) return std::unexpected(flow_json_error(current.error()));
  if (auto ok = check_bound_payload(*current, job_id, *row); !ok) return std::unexpected(std::move(ok.error()));

  WorktreeRetirementInputs found;
  auto dispatch = receipt_dispatch(db, *current);
  if (!dispatch) return std::unexpected(std::move(dispatch.error()));
  // An ordinary run has no receipt and gets the empty result. For a flow run the same gap is an
  // error, since an empty result would hide that its inputs are unknown.
  if (!*dispatch) {
    auto flow = flow_run_exists(db, current->run_id);
    if (!flow) return std::unexpected(std::move(flow.error()));
    if (*flow) return std::unexpected(flow_dependency_error("retiring Flow attempt has no input receipt"));
    return found;
  }
  auto receipt = load_flow_input_manifest(db, **dispatch);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // Here a dispatch was named, so a manifest that cannot be found is an error and not an empty
  // result.
  if (!*receipt) return std::unexpected(flow_dependency_error("retiring input receipt is missing"));
  const FlowInputManifest& manifest = (*receipt)->manifest;
  // Ties the caller's payload to the leased job. If the job is for attempt 1 and the caller passes
  // the payload of attempt 2, the receipt found is that of attempt 1 and the call fails here.
  if (manifest.run_id != payload.run_id || manifest.fork_id != payload.fork_id || manifest.attempt != payload.attempt)
    return std::unexpected(flow_dependency_error("retiring input receipt belongs to another attempt"));
  // Returns before the handoff is built and the repository compared, so such a manifest yields no
  // anchors even if it lists inputs.
  if (!manifest.context_version) return found;
  auto handoff = build_flow_handoff(manifest, (*receipt)->manifest_sha256);
  if (!handoff) return std::unexpected(std::move(handoff.error()));
  // Compared with the caller's payload, whose paths the manifest test above did not cover.
  auto inputs = check_retiring_input_repository(manifest.inputs, payload.source_cwd, payload.git_common_dir);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  found.inputs = std::move(*inputs);
  found.handoff = std::move(*handoff);
  return found;
}

// Repeats the whole of load_retirement_job before completing, since the run may have changed after
// the claim. The immediate transaction holds the write lock from those checks to the update, so
// nothing can slip in between.
DbResult<void> complete_flow_baseline_retirement(const SessionDb& session_db, std::string_view job_id,
                                                 std::string_view lease_owner, const FlowBaselineRetirement& claimed,
                                                 std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  return run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto current = load_retirement_job(db, job_id, lease_owner, now);
    if (!current) return std::unexpected(std::move(current.error()));
    // The empty case, a job of another kind, is tested first, so the double dereference is reached
    // only when there is a baseline.
    if (!*current || **current != claimed)
      return std::unexpected(flow_dependency_error("baseline retirement acknowledgement changed"));
    // The owner is not passed on: the lease was checked just above, in the same transaction and
    // with the same time.
    return run_statement(db, statements::kCompleteFlowBaselineJob, job_id, now);
  });
}

}  // namespace vorlith_supervisor
