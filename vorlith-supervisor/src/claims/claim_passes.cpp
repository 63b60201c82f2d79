#include "vorlith_build/seams.hpp"
#include "vorlith_supervisor/claims/claim_passes.hpp"

#include <sqlite3.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "run_statement.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/launch/branch_retry.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/retirement/retirement_jobs.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"
#include "writes.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

#if defined(VORLITH_TEST_SEAMS)
std::atomic<void (*)()> g_rebuild_seam{nullptr};
#endif

constexpr std::size_t kMaxErrorChars = 2000;
constexpr std::int64_t kWakeDelayMs = 350;
constexpr std::string_view kRebuildReason = "Upstream inputs changed. Rebuild this stage from the latest verified inputs.";

constexpr std::string_view kRebuildCandidates =
    "SELECT f.run_id,f.id,f.dispatch_id FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id "
    "WHERE r.status='running' AND f.status='cancelled' AND EXISTS(SELECT 1 FROM supervisor_events e WHERE "
    "e.run_id=f.run_id AND e.fork_id=f.id AND e.kind='flow_stage_invalidated' AND json_valid(e.payload_json) AND "
    "json_extract(e.payload_json,'$.dispatch_id')=f.dispatch_id AND NOT EXISTS(SELECT 1 FROM supervisor_events l "
    "WHERE l.run_id=f.run_id AND l.fork_id=f.id AND l.seq>e.seq AND (l.kind='branch_cancel_requested' OR "
    "(l.kind='flow_stage_rebuild_blocked' AND json_valid(l.payload_json) AND "
    "json_extract(l.payload_json,'$.dispatch_id')=f.dispatch_id))) AND EXISTS(SELECT 1 FROM supervisor_jobs c "
    "WHERE c.kind='cancel_branch' AND c.status='complete' AND "
    "c.id='control-'||json_extract(e.payload_json,'$.action_id')||'-0')) AND NOT EXISTS(SELECT 1 FROM "
    "supervisor_jobs j WHERE j.run_id=f.run_id AND j.fork_id=f.id AND j.kind IN ('validate_branch','cancel_branch') "
    "AND j.status IN ('pending','leased')) ORDER BY f.updated_at,f.id LIMIT ?1";

constexpr std::string_view kExhaustedValidations =
    "SELECT j.id,j.run_id,j.fork_id,f.attempt FROM supervisor_jobs j JOIN ensemble_forks f ON f.run_id=j.run_id AND "
    "f.id=j.fork_id WHERE j.kind='validate_branch' AND j.status='leased' AND j.lease_until<=?1 AND j.attempts>=3 AND "
    "json_valid(j.payload_json) AND json_type(j.payload_json,'$.attempt')='integer' AND "
    "json_extract(j.payload_json,'$.attempt')=f.attempt AND json_type(j.payload_json,'$.dispatch_id')='text' AND "
    "json_extract(j.payload_json,'$.dispatch_id')=f.dispatch_id";
constexpr std::string_view kFailValidation =
    "UPDATE supervisor_jobs SET status='failed',lease_until=NULL,lease_owner=NULL,updated_at=?2,"
    "error_text='validation infrastructure retries exhausted' WHERE id=?1";
constexpr std::string_view kQuarantine =
    "INSERT OR IGNORE INTO supervised_worktree_quarantines(run_id,fork_id,attempt,materialized_cwd,source_cwd,"
    "git_common_dir,reason,created_at) SELECT run_id,id,attempt,cwd,source_cwd,git_common_dir,"
    "'validation_infrastructure_exhausted',?4 FROM ensemble_forks WHERE run_id=?1 AND id=?2 AND attempt=?3";
constexpr std::string_view kStopRequested =
    "SELECT r.status<>'running' OR EXISTS(SELECT 1 FROM supervisor_jobs c WHERE c.run_id=f.run_id AND "
    "c.fork_id=f.id AND c.kind='cancel_branch' AND c.status<>'failed' AND "
    "c.id<>'terminate-'||f.run_id||'-'||f.id||'-'||f.attempt AND json_valid(c.payload_json) AND "
    "json_type(c.payload_json,'$.attempt')='integer' AND json_extract(c.payload_json,'$.attempt')=f.attempt AND "
    "json_type(c.payload_json,'$.dispatch_id')='text' AND json_extract(c.payload_json,'$.dispatch_id')=f.dispatch_id) "
    "FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id WHERE f.run_id=?1 AND f.id=?2";
constexpr std::string_view kEndValidation =
    "UPDATE ensemble_forks SET status=?3,ended_at=COALESCE(ended_at,?4),updated_at=?4,state_version=state_version+1 "
    "WHERE run_id=?1 AND id=?2 AND status='validating'";

constexpr std::string_view kDropCancelled =
    "UPDATE supervisor_jobs SET status='failed',lease_owner=NULL,lease_until=NULL,updated_at=?1,"
    "error_text='workspace retained after task cancellation' WHERE kind IN ('retire_worktree','retire_flow_baseline') "
    "AND status IN ('pending','leased') AND EXISTS(SELECT 1 FROM ensemble_runs r WHERE r.id=supervisor_jobs.run_id "
    "AND r.status='cancelled')";
constexpr std::string_view kPutBackRetirements =
    "UPDATE supervisor_jobs SET status='pending',lease_owner=NULL,lease_until=NULL,available_at=?1,updated_at=?1,"
    "error_text='retirement lease expired; idempotent retry' WHERE kind IN ('retire_worktree','retire_flow_baseline') "
    "AND status='leased' AND lease_until<=?1";
constexpr std::string_view kFinishedFlowRuns =
    "SELECT fr.run_id FROM supervisor_flow_runs fr JOIN ensemble_runs r ON r.id=fr.run_id WHERE fr.base_oid IS NOT "
    "NULL AND r.status IN ('complete','partial') AND NOT EXISTS(SELECT 1 FROM supervisor_jobs j WHERE "
    "j.id='retire-flow-base-'||fr.run_id) ORDER BY r.updated_at,fr.run_id LIMIT 100";

bool job_failure(const SessionDbError& error) {
  return error.kind() == SessionDbError::Kind::Schema || error.kind() == SessionDbError::Kind::Integrity;
}

std::string error_text_of(const SessionDbError& error) {
  return std::string(vorlith_core::utf8::first_chars(error.display(), kMaxErrorChars));
}

template <class Read>
DbResult<std::vector<std::vector<std::string>>> text_rows(sqlite3* db, std::string_view sql, int columns,
                                                         const Read& bind) {
  Statement statement;
  if (auto ok = statement.prepare_cached(db, sql); !ok) return std::unexpected(ok.error());
  if (auto ok = bind(statement); !ok) return std::unexpected(ok.error());
  std::vector<std::vector<std::string>> out;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    Row r(statement);
    std::vector<std::string> values;
    for (int i = 0; i < columns; ++i) values.push_back(r.get<std::string>(i));
    out.push_back(std::move(values));
  }
  return out;
}

// One rebuild, inside its savepoint.
DbResult<void> rebuild_candidate(sqlite3* db, const std::string& run_id, const std::string& fork_id,
                                 const std::string& dispatch_id, std::int64_t now) {
  auto flow = verify_flow_graph_registration(db, run_id);
  if (!flow) return std::unexpected(flow.error());
  if (!*flow) return std::unexpected(flow_dependency_error("pending rebuild lost its graph"));
  auto invalidation = load_stage_invalidation(db, run_id, fork_id, dispatch_id);
  if (!invalidation) return std::unexpected(invalidation.error());
  if (!*invalidation) return std::unexpected(flow_dependency_error("pending rebuild lost its receipt"));
  const std::string action_id = (*invalidation)->record.action_id;
  const std::string stop_id = "control-" + action_id + "-0";
  Statement read;
  if (auto ok = prepare_cached_bound(read, db, statements::kJobPayload, stop_id); !ok) return ok;
  auto row = read.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  auto payload = load_control_payload(Row(read).get<std::string>(0));
  if (!payload) return std::unexpected(flow_dependency_error("rebuild stop receipt is invalid"));
  auto same = load_control_job_identity(db, stop_id, *payload);
  if (!same) return std::unexpected(same.error());
  if (!*same) return std::unexpected(flow_dependency_error("rebuild stop receipt changed its target"));
  return apply_retry_action(db, action_id, run_id, 0, fork_id, kRebuildReason, true, now);
}

}  // namespace

DbResult<void> resume_pending_rebuilds(sqlite3* db, std::int64_t now) {
  auto candidates = text_rows(db, kRebuildCandidates, 3,
                              [](Statement& s) { return s.bind(kMaxRebuildsPerClaim); });
  if (!candidates) return std::unexpected(candidates.error());
  for (const auto& c : *candidates) {
    const auto& run_id = c[0];
    const auto& fork_id = c[1];
    const auto& dispatch_id = c[2];
    if (auto ok = execute_batch(db, "SAVEPOINT flow_revision_candidate"); !ok) return ok;
    auto rebuilt = rebuild_candidate(db, run_id, fork_id, dispatch_id, now);
    if (rebuilt) {
      if (auto ok = execute_batch(db, "RELEASE flow_revision_candidate"); !ok) return ok;
    } else {
      if (auto ok = execute_batch(db, "ROLLBACK TO flow_revision_candidate; RELEASE flow_revision_candidate"); !ok)
        return ok;
      if (!job_failure(rebuilt.error())) return rebuilt;
      nlohmann::json payload = {{"dispatch_id", dispatch_id}, {"error", error_text_of(rebuilt.error())}};
      auto seq =
          append_supervisor_event(db, run_id, fork_id, event_kind::kFlowStageRebuildBlocked, payload.dump(), now);
      if (!seq) return std::unexpected(seq.error());
      if (auto ok = enqueue_wake_parent(db, run_id, *seq, now, now); !ok) return ok;
    }
#if defined(VORLITH_TEST_SEAMS)
    if (auto* seam = g_rebuild_seam.load()) seam();
#endif
  }
  return {};
}

DbResult<bool> branch_stop_requested(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  return query_bool(db, kStopRequested, run_id, fork_id);
}

DbResult<void> expire_exhausted_validations(sqlite3* db, std::int64_t now) {
  struct Exhausted {
    std::string job_id, run_id, fork_id;
    std::int64_t attempt;
  };
  std::vector<Exhausted> jobs;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kExhaustedValidations, now); !ok) return ok;
    for (;;) {
      auto row = read.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      Row r(read);
      jobs.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2), r.get<std::int64_t>(3)});
    }
  }
  for (const auto& j : jobs) {
    if (auto ok = run_statement(db, kFailValidation, j.job_id, now); !ok) return ok;
    if (auto ok = run_statement(db, kQuarantine, j.run_id, j.fork_id, j.attempt, now); !ok) return ok;
    if (auto ok = enqueue_termination_job(db, j.run_id, j.fork_id, "validation_retries_exhausted", now); !ok) return ok;
    auto stop = branch_stop_requested(db, j.run_id, j.fork_id);
    if (!stop) return std::unexpected(stop.error());
    const std::string status = *stop ? "cancelled" : "failed";
    if (auto ok = run_statement(db, kEndValidation, j.run_id, j.fork_id, status, now); !ok) return ok;
    if (sqlite3_changes(db) == 0) continue;
    std::string kind;
    nlohmann::json payload = {{"infrastructure_error", "retries_exhausted"}};
    if (*stop) {
      kind = event_kind::kBranchValidationCancelled;
      payload["outcome"] = "cancelled";
    } else {
      kind = event_kind::kBranchValidationFinished;
      payload["success"] = false;
    }
    auto seq = append_supervisor_event(db, j.run_id, j.fork_id, kind, payload.dump(), now);
    if (!seq) return std::unexpected(seq.error());
    if (auto ok = enqueue_wake_parent(db, j.run_id, *seq, now + kWakeDelayMs, now); !ok) return ok;
    if (auto ok = settle_run_completion(db, j.run_id, now); !ok) return ok;
  }
  return {};
}

DbResult<void> enqueue_flow_baseline_retirements(sqlite3* db, std::int64_t now) {
  auto runs = text_rows(db, kFinishedFlowRuns, 1, [](Statement&) -> DbResult<void> { return {}; });
  if (!runs) return std::unexpected(runs.error());
  for (const auto& r : *runs) {
    const auto& run_id = r[0];
    auto baseline = load_registered_flow_baseline(db, run_id);
    if (!baseline) return std::unexpected(baseline.error());
    const auto job = retire_flow_baseline_job(run_id);
    if (auto ok = run_statement(db, statements::kQueueFlowBaselineRetirement, job.id, run_id, job.key,
                                baseline->serialize(), now);
        !ok)
      return ok;
  }
  return {};
}

DbResult<void> prepare_retirement_claims(sqlite3* db, std::int64_t now) {
  if (auto ok = run_statement(db, kDropCancelled, now); !ok) return ok;
  if (auto ok = enqueue_flow_baseline_retirements(db, now); !ok) return ok;
  return run_statement(db, kPutBackRetirements, now);
}

DbResult<bool> admit_retirement_job(sqlite3* db, std::string_view job_id, std::int64_t now) {
  std::string kind;
  std::string run_id;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, "SELECT kind,run_id FROM supervisor_jobs WHERE id=?1", job_id); !ok)
      return std::unexpected(ok.error());
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row_error());
    Row r(read);
    kind = r.get<std::string>(0);
    run_id = r.get<std::string>(1);
  }
  if (kind != job_kind::kRetireFlowBaseline) return true;
  auto ready = [&]() -> DbResult<bool> {
    auto flow = verify_flow_graph_registration(db, run_id);
    if (!flow) return std::unexpected(flow.error());
    if (!*flow) return std::unexpected(flow_dependency_error("baseline cleanup requires a registered graph"));
    auto baseline = load_registered_flow_baseline(db, run_id);
    if (!baseline) return std::unexpected(baseline.error());
    return check_run_retirement_ready(db, run_id);
  }();
  if (ready && *ready) return true;
  if (ready) {
    if (auto ok = run_statement(db,
                                "UPDATE supervisor_jobs SET available_at=?2,updated_at=?3 WHERE id=?1 AND "
                                "status='pending'",
                                job_id, now + kBaselineRetirementDeferMs, now);
        !ok)
      return std::unexpected(ok.error());
    return false;
  }
  if (!job_failure(ready.error()) && !is_no_row_error(ready.error())) return std::unexpected(ready.error());
  if (auto ok = run_statement(db,
                              "UPDATE supervisor_jobs SET status='failed',updated_at=?2,error_text=?3 WHERE id=?1 AND "
                              "status='pending'",
                              job_id, now, ready.error().display());
      !ok)
    return std::unexpected(ok.error());
  return false;
}

#if defined(VORLITH_TEST_SEAMS)
void set_rebuild_pass_seam_for_tests(void (*seam)()) { g_rebuild_seam.store(seam); }
#endif

}  // namespace vorlith_supervisor
