/*
 * Records the end of a branch validation, either with a result and a frozen snapshot or as a
 * cancellation that came before any snapshot. Both paths run in one immediate transaction: they
 * first look for an earlier recording, then check lease and cancellation, complete the job row,
 * move the fork out of 'validating', and finish with follow_validation_end. The job and fork
 * updates carry their own status conditions, and a row count other than one is turned into an
 * error. Repeating a call that already succeeded reports AlreadyRecorded and writes nothing from
 * here.
 */
#include "vorlith_build/seams.hpp"
#include <sqlite3.h>

#include <atomic>

#include "run_statement.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/branch_evidence.hpp"
#include "vorlith_supervisor/evidence/validation_contract.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/validation/validation_store.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"
#include "writes.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

#if defined(VORLITH_TEST_SEAMS)
// Process-wide hook, atomic so that a test may set it while another thread is storing a result;
// null means no hook.
std::atomic<void (*)()> g_store_seam{nullptr};
#endif

// Carries no lease condition, unlike the updates below, so a job that is already complete can
// still be read and compared. Two columns are called status: index 0 is the job's and index 3 the
// fork's.
constexpr std::string_view kJobState =
    "SELECT j.status,j.lease_owner,j.lease_until,f.status,f.validation_outcome,f.validation_report_json,"
    "f.git_validation_evidence_json FROM supervisor_jobs j JOIN ensemble_forks f ON f.run_id=j.run_id AND "
    "f.id=j.fork_id WHERE j.id=?1 AND j.kind='validate_branch'";
// Owner and expiry are tested again in the update itself. The lease columns are cleared on
// completion, so the same owner cannot complete the job twice. An outcome other than 'passed' or
// 'git_only' becomes the job's error text.
constexpr std::string_view kCompleteJob =
    "UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,lease_until=NULL,updated_at=?3,"
    "error_text=CASE WHEN ?4 IN ('passed','git_only') THEN NULL ELSE ?4 END WHERE id=?1 AND status='leased' AND "
    "lease_owner=?2 AND lease_until>?3";
// An ended_at that is already set survives through COALESCE, while updated_at moves to now. The
// condition on 'validating' lets one finish win: a second one changes no row.
constexpr std::string_view kFinishFork =
    "UPDATE ensemble_forks SET status=?3,ended_at=COALESCE(ended_at,?4),updated_at=?4,state_version=state_version+1,"
    "artifact_path=?5,artifact_sha256=?6,changed_files_json=?7,validation_report_json=?8,validation_outcome=?9,"
    "git_validation_evidence_json=?10 WHERE run_id=?1 AND id=?2 AND status='validating'";
constexpr std::string_view kCancelledJob =
    "SELECT j.run_id,j.fork_id,j.status,f.status FROM supervisor_jobs j JOIN ensemble_forks f ON f.run_id=j.run_id "
    "AND f.id=j.fork_id WHERE j.id=?1 AND j.kind='validate_branch'";
constexpr std::string_view kCompleteCancelledJob =
    "UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,lease_until=NULL,updated_at=?3,error_text=NULL "
    "WHERE id=?1 AND status='leased' AND lease_owner=?2 AND lease_until>?3";
// Touches neither artifact, report nor evidence columns, because on this path there is no snapshot
// to fill them from.
constexpr std::string_view kCancelFork =
    "UPDATE ensemble_forks SET status='cancelled',ended_at=COALESCE(ended_at,?3),updated_at=?3,"
    "state_version=state_version+1 WHERE run_id=?1 AND id=?2 AND status='validating'";

// Several outcomes fold into two fork states: Passed and GitOnly give "done", everything else
// "failed". Replay checks therefore compare the outcome as well as the status.
std::string_view fork_status_of(ValidationOutcome outcome) {
  return outcome == ValidationOutcome::Passed || outcome == ValidationOutcome::GitOnly ? "done" : "failed";
}

SessionDbError not_validating() { return SessionDbError::integrity("validation branch is no longer validating"); }

// What every finished validation is followed by in its transaction, in
// this order: the worktree's retirement, the event with its completion
// record, the parent's wake and the run's settlement.
DbResult<void> follow_validation_end(sqlite3* db, std::string_view job_id, const std::string& run_id,
                                     const std::string& fork_id, const ValidationSnapshot* snapshot,
                                     std::optional<std::string_view> report_json,
                                     std::optional<std::string_view> outcome, std::string_view kind,
                                     std::int64_t now) {
  if (auto ok = enqueue_retire_worktree(db, run_id, fork_id, now); !ok) return ok;
  auto payload = build_validation_completion(db, job_id, snapshot, report_json, outcome);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // The event comes before the wake because the wake is enqueued with the event's sequence number.
  auto seq = append_supervisor_event(db, run_id, fork_id, kind, *payload, now);
  if (!seq) return std::unexpected(std::move(seq.error()));
  if (auto ok = enqueue_wake_parent(db, run_id, *seq, now + kValidationWakeDelayMs, now); !ok) return ok;
  return settle_run_completion(db, run_id, now);
}

}  // namespace

SessionDbError invalid_report_error(std::string_view message) {
  return SessionDbError::schema("invalid project validation report: " + std::string(message));
}

// Reads the state without judging it; the caller decides what a complete, leased or expired job
// means. A job id that is absent or of another kind gives the no-row error.
DbResult<ValidationJobState> load_validation_job_state(sqlite3* db, std::string_view job_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kJobState, job_id); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  Row columns(statement);
  ValidationJobState state{columns.expect<std::string>(0, "status"),
                           columns.expect<std::optional<std::string>>(1, "lease_owner"),
                           columns.expect<std::optional<std::int64_t>>(2, "lease_until"),
                           columns.expect<std::string>(3, "status"),
                           columns.expect<std::optional<std::string>>(4, "validation_outcome"),
                           columns.expect<std::optional<std::string>>(5, "validation_report_json"),
                           columns.expect<std::optional<std::string>>(6, "git_validation_evidence_json")};
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return state;
}

// Stores the result of a validation whose snapshot is frozen and whose artifact is published. The
// report must be present exactly when the fork has a validation contract. A cancellation found on
// the way changes what is written but still completes the job, so callers must look at the
// returned result and not take success to mean a stored outcome.
DbResult<ValidationStoreResult> store_validation_result(const SessionDb& session_db, std::string_view job_id,
                                                        std::string_view lease_owner,
                                                        std::optional<ProjectValidationReport> report,
                                                        std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  // Stays AlreadyRecorded on the early successful returns inside the transaction; only the path
  // that writes replaces it.
  ValidationStoreResult result = ValidationStoreResult::AlreadyRecorded;
  auto stored = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    // Asked before the lease is looked at, since completing a job clears its lease and a repeated
    // call could no longer prove ownership.
    auto replayed = replay_validation_completion(db, job_id, true, report);
    if (!replayed) return std::unexpected(std::move(replayed.error()));
    if (*replayed) return {};

    auto loaded = load_validation_snapshot(db, job_id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return std::unexpected(SessionDbError::schema("frozen validation snapshot not found"));
    const ValidationSnapshot& snapshot = **loaded;
    // The fork row is about to point at the artifact's path, so the artifact has to be published
    // first.
    if (!snapshot.artifact_published_at)
      return std::unexpected(SessionDbError::schema("validation artifact is not published"));
    const std::string& run_id = snapshot.run_id;
    const std::string& fork_id = snapshot.fork_id;

    auto recipe = load_fork_validator_recipe(db, run_id, fork_id);
    if (!recipe) return std::unexpected(std::move(recipe.error()));
    // The contract is loaded from the database and not taken from the caller; it decides whether a
    // report is required and which plan the report is serialized against.
    auto contract = load_validation_contract(db, run_id, fork_id, *recipe);
    if (!contract) return std::unexpected(std::move(contract.error()));
    if (auto trust = check_validation_trust_identity(db, run_id, fork_id, *recipe); !trust)
      return std::unexpected(std::move(trust.error()));

    ValidationOutcome outcome = ValidationOutcome::Failed;
    std::optional<std::string> report_json;
    if (!*contract) {
      if (report) return std::unexpected(SessionDbError::schema("Git-only validation cannot store a project report"));
      outcome = snapshot.git_success ? ValidationOutcome::GitOnly : ValidationOutcome::Failed;
    } else {
      if (!report) return std::unexpected(SessionDbError::schema("project validation requires a durable report"));
      // Serialization comes before the status is taken over, so a report that cannot be serialized
      // against the plan fails here and sets no outcome.
      auto text = report->serialize((*contract)->plan);
      if (!text) return std::unexpected(invalid_report_error(text.error()));
      report_json = std::move(*text);
      outcome = report->overall_status;
      // Project checks cannot pass a branch whose Git check failed.
      if (outcome == ValidationOutcome::Passed && !snapshot.git_success) outcome = ValidationOutcome::Failed;
    }
    const std::string_view outcome_name = outcome_text(outcome);

    auto state = load_validation_job_state(db, job_id);
    if (!state) return std::unexpected(std::move(state.error()));
    if (state->job_status == "complete") {
      // A completed job is accepted again only if it holds what this call would have written. For
      // a fork at "done" with outcome Passed, a replay that computes Failed is refused, because
      // "done" differs from "failed". A cancelled fork must have neither outcome nor report,
      // whatever this call computed, as the cancelling write leaves both null.
      bool same = state->fork_status == "cancelled"
                      ? !state->validation_outcome && !state->validation_report_json
                      : state->fork_status == fork_status_of(outcome) && state->validation_outcome == outcome_name &&
                            state->validation_report_json == report_json;
      // Compared for cancelled forks too, because kFinishFork writes the Git evidence in both
      // cases.
      same = same && state->git_validation_evidence_json == snapshot.git_evidence_json;
      if (same) {
        auto matches = fork_artifact_matches_snapshot(db, snapshot);
        if (!matches) return std::unexpected(std::move(matches.error()));
        same = *matches;
      }
      if (!same) return std::unexpected(SessionDbError::integrity("completed frozen validation replay mismatch"));
      return {};
    }

    // Read in the same immediate transaction as the updates, so no other connection can commit a
    // cancellation between this check and the write.
    auto cancelled = check_cancellation_intent(db, job_id);
    if (!cancelled) return std::unexpected(std::move(cancelled.error()));
    const std::int64_t now = now_ms.value_or(unix_time_ms());

    // A missing owner or expiry counts as not held, and an empty caller name is refused outright.
    // Expiry is inclusive: a lease until 5000 is already lost at now 5000.
    if (state->job_status != "leased" || lease_owner.empty() || state->lease_owner != lease_owner ||
        !state->lease_until || *state->lease_until <= now)
      return std::unexpected(SessionDbError::schema("validation lease owner mismatch"));
    // Only the success of this lookup matters; the loaded job is dropped.
    if (auto job = load_validation_job(db, job_id, lease_owner, now); !job)
      return std::unexpected(std::move(job.error()));

    if (auto ok = run_statement(db, kCompleteJob, job_id, lease_owner, now, outcome_name); !ok) return ok;
    // sqlite3_changes reports the latest completed write on the connection, so it has to be read
    // before another statement changes rows.
    if (sqlite3_changes(db) != 1)
      return std::unexpected(SessionDbError::schema("validation lease expired before completion"));
#if defined(VORLITH_TEST_SEAMS)
    if (auto* seam = g_store_seam.load()) seam();
#endif
    // From here a cancellation wins over the computed outcome: fork status, stored outcome, stored
    // report, event kind and result all follow this flag.
    const bool stop = *cancelled;
    const std::optional<std::string_view> stored_outcome =
        stop ? std::nullopt : std::optional<std::string_view>(outcome_name);
    // These views point into report_json, which must stay unchanged until the statements below
    // have run.
    const std::optional<std::string_view> stored_report =
        stop || !report_json ? std::nullopt : std::optional<std::string_view>(*report_json);
    // Snapshot path, hash, changed files and evidence are written even when cancelled; only report
    // and outcome become null.
    if (auto ok = run_statement(db, kFinishFork, run_id, fork_id, stop ? "cancelled" : fork_status_of(outcome), now,
                                snapshot.artifact_path, snapshot.artifact_sha256, snapshot.changed_files_json,
                                stored_report, stored_outcome, snapshot.git_evidence_json);
        !ok)
      return ok;
    if (sqlite3_changes(db) != 1) return std::unexpected(not_validating());

    // The completion record is given the serialized report even on cancellation, while the outcome
    // passed with it is then null.
    if (auto ok = follow_validation_end(
            db, job_id, run_id, fork_id, &snapshot,
            report_json ? std::optional<std::string_view>(*report_json) : std::nullopt, stored_outcome,
            stop ? event_kind::kBranchValidationCancelled : event_kind::kBranchValidationFinished, now);
        !ok)
      return ok;
    result = stop ? ValidationStoreResult::Cancelled : store_result_of(outcome);
    return {};
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return result;
}

// Ends a job that was cancelled before its snapshot was frozen. Unlike store_validation_result,
// which merely adapts to a cancellation, this requires one and fails without it. It also needs a
// live lease held by the caller.
DbResult<ValidationStoreResult> complete_cancelled_validation(const SessionDb& session_db, std::string_view job_id,
                                                              std::string_view lease_owner,
                                                              std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  ValidationStoreResult result = ValidationStoreResult::AlreadyRecorded;
  auto completed = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto replayed = replay_validation_completion(db, job_id, false, std::nullopt);
    if (!replayed) return std::unexpected(std::move(replayed.error()));
    if (*replayed) return {};

    auto snapshot = load_validation_snapshot(db, job_id);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // Once a snapshot exists, its artifact and evidence belong on the fork row, which this path
    // does not write; such a job has to end through store_validation_result.
    if (*snapshot)
      return std::unexpected(SessionDbError::schema("cancelled pre-snapshot validation already has a frozen snapshot"));

    std::string run_id, fork_id, job_status, fork_status;
    {
      // Read without a lease condition so that a job completed earlier can be recognised below.
      // The scope ends the statement before the updates begin.
      Statement statement;
      if (auto ok = prepare_cached_bound(statement, db, kCancelledJob, job_id); !ok) return ok;
      auto row = statement.step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return std::unexpected(no_row_error());
      Row columns(statement);
      run_id = columns.expect<std::string>(0, "run_id");
      fork_id = columns.expect<std::string>(1, "fork_id");
      job_status = columns.expect<std::string>(2, "status");
      fork_status = columns.expect<std::string>(3, "status");
      if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
    }
    // A repeated call is harmless when the fork is cancelled and leaves AlreadyRecorded. A job
    // completed with any other fork state is a contradiction and is reported as an integrity
    // error.
    if (job_status == "complete") {
      if (fork_status == "cancelled") return {};
      return std::unexpected(SessionDbError::integrity("completed pre-snapshot validation is not cancelled"));
    }

    const std::int64_t now = now_ms.value_or(unix_time_ms());
    auto job = load_validation_job(db, job_id, lease_owner, now);
    if (!job) return std::unexpected(std::move(job.error()));
    // The leased job and the row read above must name the same fork, since the updates use the ids
    // from the first read.
    if (job->run_id != run_id || job->fork_id != fork_id)
      return std::unexpected(SessionDbError::integrity("cancelled pre-snapshot validation identity mismatch"));
    auto cancelled = check_cancellation_intent(db, job_id);
    if (!cancelled) return std::unexpected(std::move(cancelled.error()));
    if (!*cancelled)
      return std::unexpected(SessionDbError::schema("pre-snapshot validation has no canonical cancellation intent"));

    if (auto ok = run_statement(db, kCompleteCancelledJob, job_id, lease_owner, now); !ok) return ok;
    // The lease may fail the update's own condition even after the lookup succeeded, so the count
    // is checked before the fork is touched.
    if (sqlite3_changes(db) != 1)
      return std::unexpected(SessionDbError::schema("validation lease expired before cancellation completion"));
    if (auto ok = run_statement(db, kCancelFork, run_id, fork_id, now); !ok) return ok;
    if (sqlite3_changes(db) != 1) return std::unexpected(not_validating());

    // No snapshot, report or outcome exists here, so the completion is built from the job alone.
    if (auto ok = follow_validation_end(db, job_id, run_id, fork_id, nullptr, std::nullopt, std::nullopt,
                                        event_kind::kBranchValidationCancelled, now);
        !ok)
      return ok;
    result = ValidationStoreResult::Cancelled;
    return {};
  });
  if (!completed) return std::unexpected(std::move(completed.error()));
  return result;
}

#if defined(VORLITH_TEST_SEAMS)
// The hook runs inside store_validation_result's open transaction, after the job update and before
// the fork update, with the connection locked. Passing null removes it.
void set_validation_store_seam_for_tests(void (*seam)()) { g_store_seam.store(seam); }
#endif

}  // namespace vorlith_supervisor
