/*
 * Decides whether a fork's stored validation records support it as a winner, and answers smaller
 * queries about a run's forks. check_winner_validation() starts from the outcome column, then
 * cross-checks contract, trust, frozen snapshot, artifact and Git evidence, and finally the report
 * when the outcome is passed. It returns false when the stored outcome is not a winning one, and
 * an error when records disagree, are missing or cannot be read. The remaining public functions
 * each run one query and do not repeat those cross-checks.
 */
#include "vorlith_supervisor/evidence/winner.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "vorlith_supervisor/evidence/validation_contract.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

SessionDbError integrity(const char* message) { return SessionDbError::integrity(message); }

// Only the recipe and the outcome are read as values. The flags say whether a column is NULL,
// which is enough to recognize a legacy row without fetching the larger texts.
struct WinnerRow {
  std::string recipe;
  std::optional<std::string> outcome;
  bool plan_null = false;
  bool digest_null = false;
  bool trust_null = false;
  bool report_null = false;
  bool evidence_null = false;
};

DbResult<WinnerRow> read_winner_row(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              statements::kForkWinnerValidation,
                              run_id, fork_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  Row columns(statement);
  WinnerRow out{columns.expect<std::string>(0, "validator_recipe"),
                columns.expect<std::optional<std::string>>(1, "validation_outcome"),
                columns.expect<bool>(2, "plan is null"),
                columns.expect<bool>(3, "digest is null"),
                columns.expect<bool>(4, "trust is null"),
                columns.expect<bool>(5, "report is null"),
                columns.expect<bool>(6, "evidence is null")};
  // Conversion failures gather in columns while the seven fields are read, so out must not be used
  // until this check has passed.
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return out;
}

// Counts a snapshot of any job of this fork, not just the current one. EXISTS yields a row even
// when nothing matches, so a fork without snapshots gives false rather than a missing-row error.
DbResult<bool> has_any_snapshot(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              "SELECT EXISTS(SELECT 1 FROM supervisor_validation_snapshots WHERE run_id=?1 AND "
                              "fork_id=?2)",
                              run_id, fork_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  return statement.required_bool(0);
}

// Whether the fork's Git evidence is the snapshot's and supports it.
DbResult<void> check_git_evidence(sqlite3* db, const ValidationSnapshot& snapshot) {
  auto stored = load_git_validation_evidence_json(db, snapshot.run_id, snapshot.fork_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The text is compared byte for byte before it is decoded, so later checks on the decoded
  // evidence also speak for the snapshot's copy.
  if (*stored != snapshot.git_evidence_json)
    return std::unexpected(integrity("winner Git validation evidence does not match its frozen snapshot"));

  auto evidence = StoredGitValidationEvidence::decode(*stored);
  if (!evidence) return std::unexpected(winner_git_evidence_error(evidence.error().display()));
  // Decoding and encoding again must reproduce the stored text. This catches evidence that decodes
  // but was not written in the form this encoder produces.
  auto rewritten = json_value_to_text(StoredGitValidationEvidence::to_value(*evidence));
  if (!rewritten) return std::unexpected(winner_git_evidence_error(rewritten.error()));
  auto changed_files = changed_files_to_json(evidence->changed_files);
  if (!changed_files) return std::unexpected(winner_changed_files_error(changed_files.error()));

  const bool known_command =
      evidence->command == kSnapshotDiffCheckCommand || evidence->command == kIdentityDiffCheckCommand;
  // A success claim needs exit code 0: success with code 1 fails here. A failed run passes this
  // test whatever its code, but is then compared with the snapshot's git_success, which the caller
  // has already required to be true.
  const bool exit_fits = !evidence->success || evidence->exit_code == 0;
  if (!known_command || !exit_fits || *rewritten != *stored || evidence->success != snapshot.git_success ||
      *changed_files != snapshot.changed_files_json)
    return std::unexpected(integrity("winner Git evidence does not support its frozen snapshot"));
  return {};
}

}  // namespace

// memo may be null, in which case the snapshot is loaded directly. True means every check that
// applies to the outcome held.
DbResult<bool> check_winner_validation(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                       ValidationSnapshotMemo* memo) {
  auto row = read_winner_row(db, run_id, fork_id);
  if (!row) return std::unexpected(std::move(row.error()));

  // A missing outcome is tolerated only for a Git-only recipe with all five validation columns
  // NULL and no snapshot row. One leftover, such as a stored plan, turns the result into an error.
  if (!row->outcome) {
    auto snapshots = has_any_snapshot(db, run_id, fork_id);
    if (!snapshots) return std::unexpected(std::move(snapshots.error()));
    // Forks finished before outcomes were stored carry nothing to verify;
    // anything else without an outcome never decided one.
    const bool legacy = is_git_only_recipe(row->recipe) && row->plan_null && row->digest_null && row->trust_null &&
                        row->report_null && row->evidence_null && !*snapshots;
    if (legacy) return true;
    return std::unexpected(integrity("winner has no verifiable validation outcome"));
  }
  const bool passed = *row->outcome == outcome_text(ValidationOutcome::Passed);
  const bool git_only = *row->outcome == outcome_text(ValidationOutcome::GitOnly);
  // Other outcomes are a plain no, returned before the contract, snapshot or evidence is loaded,
  // so inconsistencies in those go unreported for such a fork.
  if (!passed && !git_only) return false;

  auto contract = load_validation_contract(db, run_id, fork_id, row->recipe);
  if (!contract) return std::unexpected(std::move(contract.error()));
  if (auto trust = check_validation_trust_identity(db, run_id, fork_id, row->recipe); !trust)
    return std::unexpected(std::move(trust.error()));

  auto job_id = current_validation_snapshot_job_id(db, run_id, fork_id);
  if (!job_id) return std::unexpected(std::move(job_id.error()));
  // found points either at what the memo returned or into own. own is declared outside the branch
  // so that the reference taken below stays valid until the function returns.
  std::optional<ValidationSnapshot> own;
  const ValidationSnapshot* found = nullptr;
  if (memo) {
    auto snapshot = memo->load(db, *job_id);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    found = *snapshot;
  } else {
    auto snapshot = load_validation_snapshot(db, *job_id);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    own = std::move(*snapshot);
    if (own) found = &*own;
  }
  // Covers both branches: found is still null when either the memo or the direct load had no
  // snapshot for the job.
  if (!found) return std::unexpected(integrity("winner frozen validation snapshot is missing"));
  const auto& s = *found;

  if (!s.artifact_published_at || !s.git_success)
    return std::unexpected(integrity("winner frozen validation projection is not applyable"));
  // The snapshot's own flags are tested first; this step then compares the snapshot with the
  // fork's artifact as the database has it. A mismatch gives the same message as an unpublished
  // artifact.
  auto matches = fork_artifact_matches_snapshot(db, s);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (!*matches) return std::unexpected(integrity("winner frozen validation projection is not applyable"));

  if (auto ok = check_git_evidence(db, s); !ok) return std::unexpected(std::move(ok.error()));

  // The contract and the outcome must pair up. Without a contract only git_only is supported, and
  // only if no report is stored; with a contract only passed is. So passed without a contract
  // fails here, and git_only with one fails just below.
  if (!*contract) {
    if (git_only && row->report_null) return true;
    return std::unexpected(integrity("winner validation contract does not support its outcome"));
  }
  if (!passed) return std::unexpected(integrity("winner validation contract does not support its outcome"));
  // The loader verifies the report against the plan and keeps what it
  // decoded, so the stored text is parsed once.
  auto report = detail::load_decoded_validation_report(db, run_id, fork_id, (*contract)->plan);
  if (!report) return std::unexpected(std::move(report.error()));
  if (!*report) return std::unexpected(integrity("winner validation report is missing"));
  // The outcome column alone is not enough: the decoded report must reach the same verdict.
  if ((*report)->report.overall_status != ValidationOutcome::Passed)
    return std::unexpected(integrity("winner validation report does not support its outcome"));
  return true;
}

// Counts only forks that are done and passed, so git_only does not qualify. An unknown run gives
// false, because EXISTS still returns a row.
DbResult<bool> run_has_passed_fork(sqlite3* db, std::string_view run_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              "SELECT EXISTS(SELECT 1 FROM ensemble_forks WHERE run_id=?1 AND status='done' AND "
                              "validation_outcome='passed')",
                              run_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  return statement.required_bool(0);
}

// A stored outcome takes precedence. Otherwise a Git-only recipe whose five validation columns are
// all NULL reads as git_only, and the rest as ineligible: project_checks_v1 without an outcome
// gives ineligible. Unlike check_winner_validation(), this does not look at snapshots. A fork that
// is absent or not done is a missing-row error.
DbResult<std::string> effective_validation_outcome(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              "SELECT CASE WHEN validation_outcome IS NOT NULL THEN validation_outcome "
                              "WHEN validator_recipe IN ('git_integrity','git_integrity_no_empty_diff') "
                              "AND validation_plan_json IS NULL AND validation_plan_sha256 IS NULL "
                              "AND validation_trust_json IS NULL AND validation_report_json IS NULL "
                              "AND git_validation_evidence_json IS NULL THEN 'git_only' ELSE 'ineligible' END "
                              "FROM ensemble_forks WHERE run_id=?1 AND id=?2 AND status='done'",
                              run_id, fork_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  return statement.required_text(0);
}

// The indexes follow the column order of the SELECT in collect_sibling_forks(), so the two must
// change together.
SiblingFork read_sibling_fork_row(Row& row) {
  return SiblingFork{row.expect<std::string>(0, "id"), row.expect<std::string>(1, "tile_id"),
                     row.expect<std::int64_t>(2, "attempt"), row.expect<std::string>(3, "dispatch_id"),
                     row.expect<std::string>(4, "status")};
}

// Returns the run's other forks whatever their status. The query has no ORDER BY, so callers must
// not rely on the order.
DbResult<std::vector<SiblingFork>> collect_sibling_forks(sqlite3* db, std::string_view run_id,
                                                         std::string_view winner_fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              "SELECT id,tile_id,attempt,dispatch_id,status FROM ensemble_forks "
                              "WHERE run_id=?1 AND id<>?2",
                              run_id, winner_fork_id);
      !ok)
    return std::unexpected(ok.error());
  return collect_rows(statement, read_sibling_fork_row);
}

}  // namespace vorlith_supervisor
