/*
 * Decides whether a worker may act on a validation job and keeps its lease alive.
 * `load_validation_job` is the gate: it needs an unexpired lease held by the caller, canonical job
 * text, and a completed termination job for the same attempt. The runner's load and the artifact
 * acknowledgement go through it, while renewal checks the lease and the cancellation intent
 * without the termination checks. The calls that write use immediate transactions, so the check
 * and the update see the same state.
 */
#include <sqlite3.h>

#include "run_statement.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/branch_evidence.hpp"
#include "vorlith_supervisor/evidence/validation_contract.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/validation/validation_store.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// A lease ending exactly at the given time has expired: with lease_until 5000, time 4999 finds the
// row and 5000 does not. The fork must also still be validating.
constexpr std::string_view kLeasedJob =
    "SELECT j.run_id,j.fork_id,f.attempt,f.dispatch_id,f.tile_id,j.idempotency_key,j.payload_json FROM "
    "supervisor_jobs j JOIN ensemble_forks f ON f.run_id=j.run_id AND f.id=j.fork_id WHERE j.id=?1 AND "
    "j.kind='validate_branch' AND j.status='leased' AND j.lease_owner=?2 AND j.lease_until>?3 AND "
    "f.status='validating'";
constexpr std::string_view kTerminationJob =
    "SELECT idempotency_key,payload_json FROM supervisor_jobs WHERE id=?1 AND run_id=?2 AND fork_id=?3 AND "
    "kind='cancel_branch' AND status='complete'";
// Keep these conditions in step with kLeasedJob; this form answers yes or no without reading the
// job.
constexpr std::string_view kLeaseHeld =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs j JOIN ensemble_forks f ON f.run_id=j.run_id AND f.id=j.fork_id "
    "WHERE j.id=?1 AND j.kind='validate_branch' AND j.status='leased' AND j.lease_owner=?2 AND j.lease_until>?3 AND "
    "f.status='validating')";
// Repeats the owner and expiry conditions, so the update itself cannot revive a lapsed lease.
constexpr std::string_view kRenew =
    "UPDATE supervisor_jobs SET lease_until=?4,updated_at=?3 WHERE id=?1 AND kind='validate_branch' AND "
    "status='leased' AND lease_owner=?2 AND lease_until>?3";

SessionDbError lease_mismatch() { return SessionDbError::schema("validation lease owner mismatch"); }
SessionDbError termination_not_canonical() {
  return SessionDbError::integrity("validation termination payload is not canonical");
}

}  // namespace

SessionDbError invalid_termination_payload_error(const vorlith_core::json::Error&) {
  return SessionDbError::integrity("invalid validation termination payload");
}

// Asks for a completed job, so a termination in another status reads as not found.
DbResult<std::optional<std::pair<std::string, std::string>>> load_termination_job(sqlite3* db,
                                                                                 std::string_view job_id,
                                                                                 std::string_view run_id,
                                                                                 std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kTerminationJob, job_id, run_id, fork_id); !ok)
    return std::unexpected(ok.error());
  return text_pair_row_reader(statement);
}

// Runs on the caller's connection without a lock or transaction of its own; a caller that writes
// afterwards must call it inside the same transaction. A missing row can mean an unknown job,
// another owner, an expired lease or a fork that is no longer validating, and these share one
// error.
DbResult<ValidationJob> load_validation_job(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                            std::int64_t now) {
  if (lease_owner.empty()) return std::unexpected(lease_mismatch());
  ValidationJob job;
  std::string tile_id, key, payload;
  {
    // Scoped so that the statement is destroyed before the termination queries run on the same
    // connection.
    Statement statement;
    if (auto ok = prepare_cached_bound(statement, db, kLeasedJob, job_id, lease_owner, now); !ok)
      return std::unexpected(ok.error());
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(SessionDbError::schema("validation lease, identity, or termination mismatch"));
    Row columns(statement);
    job = {columns.expect<std::string>(0, "run_id"), columns.expect<std::string>(1, "fork_id"),
           columns.expect<std::int64_t>(2, "attempt"), columns.expect<std::string>(3, "dispatch_id")};
    tile_id = columns.expect<std::string>(4, "tile_id");
    key = columns.expect<std::string>(5, "idempotency_key");
    payload = columns.expect<std::string>(6, "payload_json");
    if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  }
  // Id, key and payload are derived again from the fork's current attempt and dispatch id, so a
  // job queued for an earlier attempt is refused even while its lease is valid.
  const auto canonical = validate_job(job.dispatch_id);
  if (job_id != canonical.id || key != canonical.key ||
      payload != validation_job_payload(job.run_id, job.fork_id, job.attempt, job.dispatch_id))
    return std::unexpected(SessionDbError::integrity("validation job payload is not canonical"));

  // The stop must belong to this attempt; one completed for attempt 1 does not admit attempt 2.
  const auto termination = terminate_job(job.run_id, job.fork_id, job.attempt);
  auto stored = load_termination_job(db, termination.id, job.run_id, job.fork_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(SessionDbError::schema("validation branch termination is not confirmed"));
  const auto& [termination_key, termination_payload] = **stored;
  auto decoded = load_control_payload(termination_payload);
  if (!decoded) return std::unexpected(invalid_termination_payload_error(decoded.error()));
  // Serializing the decoded value must give the stored text again, which catches payloads that
  // decode but were written in another form.
  if (decoded->serialize() != termination_payload || termination_key != termination.key)
    return std::unexpected(termination_not_canonical());
  auto identity = load_control_job_identity(db, termination.id, *decoded);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) return std::unexpected(termination_not_canonical());
  // A null pointer means the payload is another kind of control command. A cancel that carries a
  // retry plan is refused as well, as are ids that differ from the leased job.
  const auto* stop = std::get_if<SupervisorControlPayload::CancelBranch>(&decoded->value);
  if (!stop || stop->schema_version != 1 || stop->retry_plan || stop->run_id != job.run_id ||
      stop->fork_id != job.fork_id || stop->attempt != job.attempt || stop->dispatch_id != job.dispatch_id ||
      stop->tile_id != tile_id)
    return std::unexpected(SessionDbError::integrity("validation termination identity mismatch"));
  return job;
}

// An empty result without an error means the job passed the checks but has no snapshot yet.
DbResult<std::optional<ValidationSnapshot>> load_validation_job_for_runner(const SessionDb& session_db,
                                                                           std::string_view job_id,
                                                                           std::string_view lease_owner,
                                                                           std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  auto job = load_validation_job(db, job_id, lease_owner, now);
  if (!job) return std::unexpected(std::move(job.error()));
  if (auto ok = load_validator_recipe(db, job->run_id, job->fork_id); !ok) return std::unexpected(ok.error());
  return load_validation_snapshot(db, job_id);
}

// The returned flag tells whether cancellation is intended, not whether renewal worked; a failed
// renewal is an error.
DbResult<bool> renew_validation_lease(const SessionDb& session_db, std::string_view job_id,
                                      std::string_view lease_owner, std::optional<std::int64_t> now_ms) {
  if (lease_owner.empty()) return std::unexpected(SessionDbError::schema("invalid validation lease renewal"));
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  bool cancelled = false;
  auto outcome = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto held = query_bool(db, kLeaseHeld, job_id, lease_owner, now);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) return std::unexpected(lease_mismatch());
    auto intent = check_cancellation_intent(db, job_id);
    if (!intent) return std::unexpected(std::move(intent.error()));
    cancelled = *intent;
    // The lease is extended even when cancellation is intended, so the holder keeps it while it
    // reacts. The new end counts from now, not from the old end, so frequent renewals do not add
    // up.
    if (auto ok = run_statement(db, kRenew, job_id, lease_owner, now, now + kValidationLeaseMs); !ok) return ok;
    if (sqlite3_changes(db) != 1) return std::unexpected(lease_mismatch());
    return {};
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return cancelled;
}

DbResult<void> acknowledge_validation_artifact(const SessionDb& session_db, std::string_view job_id,
                                               std::string_view lease_owner, std::string_view artifact_sha256,
                                               std::optional<std::int64_t> now_ms) {
  if (auto ok = check_artifact_sha256(artifact_sha256); !ok) return ok;
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  return run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto job = load_validation_job(db, job_id, lease_owner, now);
    if (!job) return std::unexpected(std::move(job.error()));
    if (auto ok = load_validator_recipe(db, job->run_id, job->fork_id); !ok) return ok;
    auto snapshot = load_validation_snapshot(db, job_id);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    if (!*snapshot) return std::unexpected(SessionDbError::schema("frozen validation snapshot not found"));
    // Shared by the digest comparison and the update below, so the caller sees the same error for
    // a differing digest and for an update that did not change exactly one row.
    const auto mismatch = SessionDbError::schema("validation artifact acknowledgement mismatch");
    if ((*snapshot)->artifact_sha256 != artifact_sha256) return std::unexpected(mismatch);
    if (auto ok =
            run_statement(db, statements::kAcknowledgeValidationArtifact, job_id, artifact_sha256, lease_owner, now);
        !ok)
      return ok;
    if (sqlite3_changes(db) != 1) return std::unexpected(mismatch);
    return {};
  });
}

}  // namespace vorlith_supervisor
