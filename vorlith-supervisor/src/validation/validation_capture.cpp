/*
 * Stores the frozen Git result of a validation job as one row and proves that the stored row is
 * the one it meant to write. Evidence and changed files are turned into JSON and checked before
 * the database lock is taken. Then, in one immediate transaction, the lease is checked and the row
 * is inserted, read back and compared. A stored row that differs from this call's values fails the
 * call.
 */
#include "vorlith_build/seams.hpp"
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "run_statement.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_contract.hpp"
#include "vorlith_supervisor/validation/validation_store.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

#if defined(VORLITH_TEST_SEAMS)
// Null means no hook runs; being atomic, it can be replaced while another thread is storing.
std::atomic<void (*)()> g_capture_seam{nullptr};
#endif

// The stored row against what this capture would have written. The capture
// time is not compared: a repeated store of the same capture happens later
// than the first and must still find its own row.
bool same_capture(const ValidationSnapshot& stored, const ValidationSnapshot& written) {
  // The last term refuses a row whose artifact has been published, even when the rest is equal.
  return stored.job_id == written.job_id && stored.run_id == written.run_id && stored.fork_id == written.fork_id &&
         stored.attempt == written.attempt && stored.dispatch_id == written.dispatch_id &&
         stored.snapshot_oid == written.snapshot_oid && stored.git_success == written.git_success &&
         stored.git_evidence_json == written.git_evidence_json && stored.patch == written.patch &&
         stored.artifact_path == written.artifact_path && stored.artifact_sha256 == written.artifact_sha256 &&
         stored.changed_files_json == written.changed_files_json && !stored.artifact_published_at;
}

}  // namespace

DbResult<ValidationSnapshot> store_validation_snapshot(const SessionDb& session_db, std::string_view job_id,
                                                       std::string_view lease_owner,
                                                       const StoredGitValidationEvidence& evidence,
                                                       std::string_view patch, std::string_view snapshot_oid,
                                                       std::optional<std::int64_t> now_ms) {
  // The checks that need no database come first, so bad evidence fails before the lock is taken.
  auto evidence_json = json_value_to_text(StoredGitValidationEvidence::to_value(evidence));
  if (!evidence_json) return std::unexpected(SessionDbError::integrity("invalid Git evidence: " + evidence_json.error()));
  auto changed_files_json = changed_files_to_json(evidence.changed_files);
  if (!changed_files_json)
    return std::unexpected(SessionDbError::integrity("invalid changed files: " + changed_files_json.error()));
  if (auto ok = check_validation_snapshot_payload(
          {snapshot_oid, *evidence_json, patch, *changed_files_json, evidence.success});
      !ok)
    return std::unexpected(integrity_error_from_session_error(ok.error()));

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  ValidationSnapshot stored;
  // The lease check, insert and read-back share one immediate transaction, so no other writer can
  // change the job or its lease between the check and the write.
  auto outcome = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    const std::int64_t now = now_ms.value_or(unix_time_ms());
    auto job = load_validation_job(db, job_id, lease_owner, now);
    if (!job) return std::unexpected(std::move(job.error()));
    // The recipe itself is not used here; loading it is a check that has to pass before anything
    // is written.
    if (auto ok = load_validator_recipe(db, job->run_id, job->fork_id); !ok) return ok;

    ValidationSnapshot written;
    written.job_id = std::string(job_id);
    written.run_id = job->run_id;
    written.fork_id = job->fork_id;
    written.attempt = job->attempt;
    written.dispatch_id = job->dispatch_id;
    written.snapshot_oid = std::string(snapshot_oid);
    written.git_success = evidence.success;
    written.git_evidence_json = *evidence_json;
    written.patch = std::string(patch);
    written.artifact_sha256 = vorlith_core::sha256_hex(patch);
    // The path is built from the digest set just above, so that assignment has to come first.
    written.artifact_path =
        validation_artifact_path(written.run_id, written.fork_id, written.attempt, written.artifact_sha256);
    written.changed_files_json = *changed_files_json;
    written.captured_at = unix_time_ms();

    // Copied into a byte vector so that the patch is passed to the statement as bytes, not as
    // text.
    const std::vector<std::uint8_t> patch_blob(patch.begin(), patch.end());
    if (auto ok = run_statement(db, statements::kInsertValidationSnapshot, written.job_id, written.run_id,
                                written.fork_id, written.attempt, written.dispatch_id, written.snapshot_oid,
                                static_cast<std::int64_t>(written.git_success ? 1 : 0), written.git_evidence_json,
                                patch_blob, written.artifact_path, written.artifact_sha256,
                                written.changed_files_json, written.captured_at);
        !ok)
      return ok;

    // Read back by job id rather than assumed: the row found may hold an earlier capture, and the
    // comparison tells a repeat from a conflict.
    auto row = load_validation_snapshot(db, job_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(SessionDbError::integrity("frozen validation snapshot was not stored"));
    if (!same_capture(**row, written))
      return std::unexpected(SessionDbError::integrity("frozen validation snapshot replay mismatch"));
    // Reaches the caller only if the transaction also succeeds; otherwise the error is returned
    // and this copy is dropped.
    stored = std::move(**row);
#if defined(VORLITH_TEST_SEAMS)
    // Runs inside the transaction with the connection lock held, after the row has been checked.
    if (auto* seam = g_capture_seam.load()) seam();
#endif
    return {};
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return stored;
}

#if defined(VORLITH_TEST_SEAMS)
void set_snapshot_store_seam_for_tests(void (*seam)()) { g_capture_seam.store(seam); }
#endif

}  // namespace vorlith_supervisor
