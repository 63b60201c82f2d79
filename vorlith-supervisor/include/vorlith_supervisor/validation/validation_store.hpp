#pragma once
// Running and finishing the validation of one branch: the lease of its
// validate_branch job (renewal, the runner's entry, the artifact's
// acknowledgement), the completion record its event carries and the replay
// of a repeated request, storing the result, and ending a validation that
// was cancelled before its snapshot was captured. The entry operations take
// the session database's lock and run their own transaction; the others
// run on a connection whose lock the caller holds, inside its transaction.
// `now_ms` stands in for the wall clock when given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/evidence/validation_contract.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// ------------------------------------------------------------------ leases

// A validation lease is extended to now plus a minute.
inline constexpr std::int64_t kValidationLeaseMs = 60000;
// A parent wake queued by a validation waits this long after it.
inline constexpr std::int64_t kValidationWakeDelayMs = 350;

// The validated attempt as the fork row holds it now.
struct ValidationJob {
  std::string run_id;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
};

// Proof that the owner's lease of the job holds at `now`, that the job is
// the canonical one of the fork's current dispatch, and that the branch's
// termination is confirmed by its exact completed termination job.
vorlith_persistence::session_db::DbResult<ValidationJob> load_validation_job(sqlite3* db, std::string_view job_id,
                                                                             std::string_view lease_owner,
                                                                             std::int64_t now);

// The key and payload of the completed termination job of the fork; none
// when it has not completed.
vorlith_persistence::session_db::DbResult<std::optional<std::pair<std::string, std::string>>> load_termination_job(
    sqlite3* db, std::string_view job_id, std::string_view run_id, std::string_view fork_id);

vorlith_persistence::session_db::SessionDbError invalid_termination_payload_error(const vorlith_core::json::Error&);

// The runner's entry: the lease and the fork's validation contract hold;
// the job's snapshot when one was captured already.
vorlith_persistence::session_db::DbResult<std::optional<ValidationSnapshot>> load_validation_job_for_runner(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Extends the owner's live lease by a minute; true when the branch's
// cancellation is requested (the lease is extended all the same).
vorlith_persistence::session_db::DbResult<bool> renew_validation_lease(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Records that the snapshot's patch artifact of digest `artifact_sha256`
// was published; the first acknowledgement's time stays.
vorlith_persistence::session_db::DbResult<void> acknowledge_validation_artifact(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::string_view artifact_sha256, std::optional<std::int64_t> now_ms = std::nullopt);

// ---------------------------------------------------------------- snapshots

// Records the frozen snapshot the owner's leased job captured as the job's
// one snapshot row and returns the row as read back. A repeated store of
// the same capture finds its row and inserts nothing; a row that holds
// another capture, or whose artifact was already acknowledged, is the
// integrity error "frozen validation snapshot replay mismatch".
vorlith_persistence::session_db::DbResult<ValidationSnapshot> store_validation_snapshot(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    const StoredGitValidationEvidence& evidence, std::string_view patch, std::string_view snapshot_oid,
    std::optional<std::int64_t> now_ms = std::nullopt);

// ------------------------------------------------------ completion records

// How finishing a validation ended: the stored outcome, a cancellation in
// force, or a result stored before (nothing changed).
enum class ValidationStoreResult {
  Passed,
  GitOnly,
  Failed,
  TimedOut,
  MutatedWorktree,
  InfrastructureError,
  Cancelled,
  AlreadyRecorded
};

ValidationStoreResult store_result_of(ValidationOutcome outcome);

// The completion record as read back from a validation event.
struct Receipt {
  std::int64_t schema_version = 0;
  std::string job_id;
  std::string run_id;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
  std::optional<std::string> snapshot_sha256;
  std::optional<std::string> report_sha256;

  bool operator==(const Receipt&) const = default;

  static const auto& record_description() {
    using R = Receipt;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe_object_only<R>(
        "Receipt", rec::UnknownKeys::Reject, rec::field("schema_version", &R::schema_version),
        rec::field("job_id", &R::job_id), rec::field("run_id", &R::run_id), rec::field("fork_id", &R::fork_id),
        rec::field("attempt", &R::attempt), rec::field("dispatch_id", &R::dispatch_id),
        rec::field("snapshot_sha256", &R::snapshot_sha256), rec::field("report_sha256", &R::report_sha256));
    return d;
  }
};

// The SHA-256 of the snapshot's canonical fourteen-key text, the patch
// entering through its own digest.
std::string canonical_snapshot_json(const ValidationSnapshot& snapshot);

// The event payload {"completion":{...},"outcome":...} of finishing job
// `job_id`: null digests for a missing snapshot or report, null outcome
// for a cancellation.
vorlith_persistence::session_db::DbResult<std::string> build_validation_completion(
    sqlite3* db, std::string_view job_id, const ValidationSnapshot* snapshot,
    std::optional<std::string_view> report_json, std::optional<std::string_view> outcome);

// Whether a request for a completed job of an earlier attempt is the exact
// request its event recorded (true), or the job is no such historical job
// (false); any disagreement is "historical validation receipt mismatch".
vorlith_persistence::session_db::DbResult<bool> replay_validation_completion(
    sqlite3* db, std::string_view job_id, bool expect_snapshot, const std::optional<ProjectValidationReport>& report);

vorlith_persistence::session_db::DbResult<std::string> load_fork_validator_recipe(sqlite3* db,
                                                                                  std::string_view run_id,
                                                                                  std::string_view fork_id);

vorlith_persistence::session_db::SessionDbError receipt_mismatch_error();

// ------------------------------------------------------------------ results

// The job and fork columns a stored result is compared with.
struct ValidationJobState {
  std::string job_status;
  std::optional<std::string> lease_owner;
  std::optional<std::int64_t> lease_until;
  std::string fork_status;
  std::optional<std::string> validation_outcome;
  std::optional<std::string> validation_report_json;
  std::optional<std::string> git_validation_evidence_json;
};

vorlith_persistence::session_db::DbResult<ValidationJobState> load_validation_job_state(sqlite3* db,
                                                                                        std::string_view job_id);

// Schema "invalid project validation report: {message}".
vorlith_persistence::session_db::SessionDbError invalid_report_error(std::string_view message);

// Stores the outcome the frozen snapshot and the report give for the
// owner's leased job: the job completes, the fork takes its terminal
// status and evidence, its worktree's retirement is queued, the event is
// appended, the parent woken and the run settled, in one transaction.
vorlith_persistence::session_db::DbResult<ValidationStoreResult> store_validation_result(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<ProjectValidationReport> report, std::optional<std::int64_t> now_ms = std::nullopt);

// Ends the owner's leased job whose branch was cancelled before any
// snapshot was captured: Cancelled, or AlreadyRecorded when it was ended
// so before.
vorlith_persistence::session_db::DbResult<ValidationStoreResult> complete_cancelled_validation(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// --------------------------------------------------------------- the runner

// The validated fork as the validation job works on it.
struct ValidationJobRow {
  std::string run_id;
  std::string fork_id;
  std::string agent_type;
  std::string cwd;
  std::string source_cwd;
  std::optional<std::string> git_common_dir;
  std::int64_t attempt = 0;
  std::string validator_recipe;
  std::string base_oid;
};

struct ValidationRunnerStart {
  ValidationJobRow job;
  // None for a Git-only recipe.
  std::optional<ValidationContract> contract;
};

// The owner's live lease of the job over a fork still validating (else the
// database's no-row error), with the fork's contract and trust, under one
// hold of the connection's lock.
vorlith_persistence::session_db::DbResult<ValidationRunnerStart> load_validation_runner_start(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Queues the branch's termination once, in one transaction with the lease
// check; true once that termination job has completed.
vorlith_persistence::session_db::DbResult<bool> request_validation_termination(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Called inside the storing transaction right after the job row was
// completed (test builds only).
void set_validation_store_seam_for_tests(void (*seam)());
// Called inside the snapshot's transaction right before it commits.
void set_snapshot_store_seam_for_tests(void (*seam)());

}  // namespace vorlith_supervisor
