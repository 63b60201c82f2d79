/*
 * Builds the receipt that goes into a completion event and later checks a repeated completion
 * against it. The receipt ties job, run, fork, attempt and dispatch to digests of the snapshot and
 * the report. `build_validation_completion` produces those digests and
 * `replay_validation_completion` recomputes them, so a change to how either value is serialized
 * makes receipts already stored fail. The database functions take a raw connection and open no
 * transaction, so locking and atomicity are up to the caller.
 */
#include <cstdint>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_contract.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/validation/validation_store.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// The attempt comes from the fork and may be newer than the one this job validated, which is kept
// in the job's payload.
constexpr std::string_view kCompletedJob =
    "SELECT j.run_id,j.fork_id,f.attempt,j.idempotency_key,j.payload_json FROM supervisor_jobs j JOIN "
    "ensemble_forks f ON f.run_id=j.run_id AND f.id=j.fork_id WHERE j.id=?1 AND j.kind='validate_branch' AND "
    "j.status='complete'";
// Two rows are enough to detect a duplicate; replay accepts exactly one.
constexpr std::string_view kCompletionEvents =
    "SELECT kind,payload_json FROM supervisor_events WHERE run_id=?1 AND fork_id=?2 AND kind IN "
    "('branch_validation_finished','branch_validation_cancelled') AND "
    "json_extract(payload_json,'$.completion.job_id')=?3 ORDER BY seq LIMIT 2";
// There is no filter on kind or status, so the lookup works whether or not the job is already
// complete.
constexpr std::string_view kJobAttempt =
    "SELECT j.run_id,j.fork_id,f.attempt,f.dispatch_id FROM supervisor_jobs j JOIN ensemble_forks f ON "
    "f.run_id=j.run_id AND f.id=j.fork_id WHERE j.id=?1";
constexpr std::string_view kForkRecipe = "SELECT validator_recipe FROM ensemble_forks WHERE run_id=?1 AND id=?2";

struct CompletedJob {
  std::string run_id;
  std::string fork_id;
  // The fork's current attempt, not the one in payload_json.
  std::int64_t attempt = 0;
  std::string key;
  std::string payload_json;
};

DbResult<std::optional<CompletedJob>> load_completed_job(sqlite3* db, std::string_view job_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kCompletedJob, job_id); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  Row columns(statement);
  CompletedJob job{columns.expect<std::string>(0, "run_id"), columns.expect<std::string>(1, "fork_id"),
                   columns.expect<std::int64_t>(2, "attempt"), columns.expect<std::string>(3, "idempotency_key"),
                   columns.expect<std::string>(4, "payload_json")};
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return job;
}

// A JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> signed_integer(const nlohmann::json& value) {
  // The unsigned test has to come first, because the library also reports unsigned numbers as
  // integers and a large one would be converted without a range check. 9223372036854775807 is
  // accepted, 9223372036854775808 gives no value, and so does 1.0, which is a floating-point
  // number.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

ValidationStoreResult store_result_of(ValidationOutcome outcome) {
  switch (outcome) {
    case ValidationOutcome::Passed: return ValidationStoreResult::Passed;
    case ValidationOutcome::GitOnly: return ValidationStoreResult::GitOnly;
    case ValidationOutcome::Failed: return ValidationStoreResult::Failed;
    case ValidationOutcome::TimedOut: return ValidationStoreResult::TimedOut;
    case ValidationOutcome::MutatedWorktree: return ValidationStoreResult::MutatedWorktree;
    case ValidationOutcome::InfrastructureError: return ValidationStoreResult::InfrastructureError;
  }
  // Reached when the value matches no case above, which then counts as a failure rather than a
  // pass.
  return ValidationStoreResult::Failed;
}

SessionDbError receipt_mismatch_error() { return SessionDbError::integrity("historical validation receipt mismatch"); }

// Returns the SHA-256 hex of the compact JSON, not the JSON. Objects keep their keys sorted, so
// the order of the entries below does not matter, but adding or renaming one changes the digest
// and breaks stored receipts. The publication time is included, so a snapshot has different
// digests before and after its artifact is published.
std::string canonical_snapshot_json(const ValidationSnapshot& s) {
  nlohmann::json value = {
      {"artifact_path", s.artifact_path},
      {"artifact_published_at", s.artifact_published_at ? nlohmann::json(*s.artifact_published_at) : nullptr},
      {"artifact_sha256", s.artifact_sha256},
      {"attempt", s.attempt},
      {"captured_at", s.captured_at},
      {"changed_files_json", s.changed_files_json},
      {"dispatch_id", s.dispatch_id},
      {"fork_id", s.fork_id},
      {"git_evidence_json", s.git_evidence_json},
      {"git_success", s.git_success},
      {"job_id", s.job_id},
      {"patch_sha256", vorlith_core::sha256_hex(s.patch)},
      {"run_id", s.run_id},
      {"snapshot_oid", s.snapshot_oid}};
  return vorlith_core::sha256_hex(vorlith_core::json::dump_compact(value));
}

DbResult<std::string> load_fork_validator_recipe(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kForkRecipe, run_id, fork_id); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  return statement.required_text(0);
}

// Attempt and dispatch id are read from the fork's current row, so this has to run before the fork
// moves on to another attempt; otherwise the receipt would name an attempt that replay finds at
// odds with the job's payload. A missing snapshot, report or outcome becomes a JSON null.
DbResult<std::string> build_validation_completion(sqlite3* db, std::string_view job_id,
                                                  const ValidationSnapshot* snapshot,
                                                  std::optional<std::string_view> report_json,
                                                  std::optional<std::string_view> outcome) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kJobAttempt, job_id); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  Row columns(statement);
  auto run_id = columns.expect<std::string>(0, "run_id");
  auto fork_id = columns.expect<std::string>(1, "fork_id");
  auto attempt = columns.expect<std::int64_t>(2, "attempt");
  auto dispatch_id = columns.expect<std::string>(3, "dispatch_id");
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));

  nlohmann::json completion = {
      {"attempt", attempt},
      {"dispatch_id", dispatch_id},
      {"fork_id", fork_id},
      {"job_id", job_id},
      {"report_sha256", report_json ? nlohmann::json(vorlith_core::sha256_hex(*report_json)) : nullptr},
      {"run_id", run_id},
      {"schema_version", 1},
      {"snapshot_sha256", snapshot ? nlohmann::json(canonical_snapshot_json(*snapshot)) : nullptr}};
  nlohmann::json payload = {{"completion", std::move(completion)},
                            {"outcome", outcome ? nlohmann::json(*outcome) : nullptr}};
  return vorlith_core::json::dump_compact(payload);
}

// Returns true when the stored receipt matches the completion, and an error when the records
// disagree. False means there is nothing to replay: the job is not complete, or the fork has not
// moved past the job's attempt.
DbResult<bool> replay_validation_completion(sqlite3* db, std::string_view job_id, bool expect_snapshot,
                                            const std::optional<ProjectValidationReport>& report) {
  auto loaded = load_completed_job(db, job_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return false;
  const auto& job = **loaded;

  auto payload = vorlith_core::record::from_text<nlohmann::json>(job.payload_json);
  if (!payload || !payload->is_object()) return std::unexpected(receipt_mismatch_error());
  auto attempt_member = payload->find("attempt");
  if (attempt_member == payload->end()) return std::unexpected(receipt_mismatch_error());
  auto attempt = signed_integer(*attempt_member);
  auto dispatch_member = payload->find("dispatch_id");
  if (!attempt || dispatch_member == payload->end() || !dispatch_member->is_string())
    return std::unexpected(receipt_mismatch_error());
  // With attempt 2 in the payload, a fork at attempt 2 yields false below, while a fork at attempt
  // 3 goes on to the receipt checks.
  const std::int64_t a = *attempt;
  const std::string dispatch = dispatch_member->get<std::string>();

  // The fork still on the validated attempt shows what was stored; the
  // caller compares against it.
  if (job.attempt <= a) return false;

  // Id, key and payload are rebuilt from the parsed values and compared as text, so a payload with
  // the same meaning but other spacing is refused.
  const auto canonical = validate_job(dispatch);
  if (a < 1 || job_id != canonical.id || job.key != canonical.key ||
      job.payload_json != validation_job_payload(job.run_id, job.fork_id, a, dispatch))
    return std::unexpected(receipt_mismatch_error());

  std::vector<std::pair<std::string, std::string>> events;
  {
    Statement statement;
    if (auto ok = prepare_cached_bound(statement, db, kCompletionEvents, job.run_id, job.fork_id, job_id); !ok)
      return std::unexpected(ok.error());
    for (;;) {
      auto next = text_pair_row_reader(statement);
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      events.push_back(std::move(**next));
    }
  }
  // With no event there is no receipt to check, and with two it is unclear which one counts.
  if (events.size() != 1) return std::unexpected(receipt_mismatch_error());
  const auto& [kind, event_payload] = events.front();
  auto event = vorlith_core::record::from_text<nlohmann::json>(event_payload);
  if (!event || !event->is_object()) return std::unexpected(receipt_mismatch_error());
  auto completion = event->find("completion");
  auto receipt =
      vorlith_core::record::from_value<Receipt>(completion == event->end() ? nlohmann::json(nullptr) : *completion);
  if (!receipt) return std::unexpected(receipt_mismatch_error());
  const auto& r = *receipt;
  // A receipt without a snapshot digest is accepted only from a cancelled event; one with a digest
  // may come from either kind.
  if (r.schema_version != 1 || r.job_id != job_id || r.run_id != job.run_id || r.fork_id != job.fork_id ||
      r.attempt != a || r.dispatch_id != dispatch || r.snapshot_sha256.has_value() != expect_snapshot ||
      (!expect_snapshot && kind != event_kind::kBranchValidationCancelled))
    return std::unexpected(receipt_mismatch_error());

  auto snapshot = load_snapshot_row_by_job(db, job_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // A stored snapshot must hash to the receipt's digest, and without a stored row the receipt must
  // have none. An absent digest compares unequal to a string, so a row without a digest fails too.
  if (*snapshot ? r.snapshot_sha256 != canonical_snapshot_json(**snapshot) : r.snapshot_sha256.has_value())
    return std::unexpected(receipt_mismatch_error());

  auto recipe = load_fork_validator_recipe(db, job.run_id, job.fork_id);
  if (!recipe) return std::unexpected(std::move(recipe.error()));
  auto contract = load_validation_contract(db, job.run_id, job.fork_id, *recipe);
  if (!contract) return std::unexpected(std::move(contract.error()));
  if (auto trust = check_validation_trust_identity(db, job.run_id, job.fork_id, *recipe); !trust)
    return std::unexpected(std::move(trust.error()));

  if (report) {
    if (!*contract) return std::unexpected(receipt_mismatch_error());
    // The report is hashed in the form the contract's plan gives it, since the receipt holds a
    // digest and not the text.
    auto text = report->serialize((*contract)->plan);
    if (!text || r.report_sha256 != vorlith_core::sha256_hex(*text)) return std::unexpected(receipt_mismatch_error());
  } else if (r.report_sha256) {
    return std::unexpected(receipt_mismatch_error());
  }
  return true;
}

}  // namespace vorlith_supervisor
