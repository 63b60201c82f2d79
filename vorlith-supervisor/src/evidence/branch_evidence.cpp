/*
 * Decides from stored rows whether a fork's validation may stand: whether its dispatch was
 * cancelled, and whether its recorded outcome follows from its recorded evidence. The cancellation
 * check walks the fork's stop jobs, rebuilds the id and key each one should carry, and treats a
 * mismatch as an integrity error. The evidence judgement compares the fork row with its contract,
 * trust identity and snapshot, then derives the outcome that should have been stored. Small
 * queries on launch, cancel and stop-event state sit between the two. A false result means the
 * condition does not hold, while an error means the rows could not be read or contradict each
 * other.
 */
#include "vorlith_supervisor/evidence/branch_evidence.hpp"

#include <algorithm>
#include <vector>

#include "run_statement.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_contract.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

constexpr std::string_view kValidatedDispatch =
    "SELECT j.run_id,j.fork_id,f.attempt,f.dispatch_id FROM supervisor_jobs j JOIN ensemble_forks f ON "
    "f.run_id=j.run_id AND f.id=j.fork_id WHERE j.id=?1";
// The bound ?3 is the id of the dispatch's terminate job, which is left out because its id is none
// of the forms the check accepts as a cancellation.
constexpr std::string_view kStopJobs =
    "SELECT id,idempotency_key,payload_json,status FROM supervisor_jobs WHERE run_id=?1 AND fork_id=?2 AND "
    "kind='cancel_branch' AND id<>?3";
constexpr std::string_view kRunRunning = "SELECT status='running' FROM ensemble_runs WHERE id=?1";
constexpr std::string_view kWakeJobExists =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs WHERE id=?1 AND run_id=?2 AND kind='wake_parent')";
// The dispatch id is read out of the payload, so a cancel queued for an earlier dispatch of the
// same fork does not match.
constexpr std::string_view kPendingCancel =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs WHERE run_id=?1 AND fork_id=?2 AND kind='cancel_branch' AND "
    "status IN ('pending','leased') AND json_extract(payload_json,'$.dispatch_id')=?3)";
// A completed cancel for the same dispatch outweighs a failed one: failed plus complete gives
// false, while failed alone, or failed plus pending, gives true.
constexpr std::string_view kFailedCancel =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs WHERE run_id=?1 AND fork_id=?2 AND kind='cancel_branch' AND "
    "status='failed' AND json_extract(payload_json,'$.dispatch_id')=?3) AND NOT EXISTS(SELECT 1 FROM "
    "supervisor_jobs WHERE run_id=?1 AND fork_id=?2 AND kind='cancel_branch' AND status='complete' AND "
    "json_extract(payload_json,'$.dispatch_id')=?3)";
constexpr std::string_view kLaunchStarted =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs WHERE id=?1 AND kind='launch_branch' AND run_id=?2 AND "
    "fork_id=?3 AND dispatch_started_at IS NOT NULL)";
// The comparison is strict, so the event at seq ?3 itself does not count as a later stop.
constexpr std::string_view kNoLaterStops =
    "SELECT NOT EXISTS(SELECT 1 FROM supervisor_events WHERE run_id=?1 AND fork_id=?2 AND seq>?3 AND kind IN "
    "('branch_cancel_requested','flow_stage_rebuild_blocked'))";
constexpr std::string_view kUndispatchedLaunch =
    "SELECT status,error_text FROM supervisor_jobs WHERE id=?1 AND kind='launch_branch' AND run_id=?2 AND "
    "fork_id=?3 AND dispatch_started_at IS NULL";
constexpr std::string_view kLaunchState =
    "SELECT status,dispatch_started_at,error_text FROM supervisor_jobs WHERE id=?1 AND kind='launch_branch' AND "
    "run_id=?2 AND fork_id=?3";
constexpr std::string_view kForkEvidence =
    "SELECT validator_recipe,validation_outcome,git_validation_evidence_json,validation_report_json FROM "
    "ensemble_forks WHERE run_id=?1 AND id=?2";

SessionDbError not_canonical() { return SessionDbError::integrity("branch cancellation intent is not canonical"); }

// Empty text is refused explicitly, because all_of is true over an empty range and an id ending in
// a bare dash would otherwise pass as numbered.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One stored cancel_branch row, copied out of the statement so that further queries can run while
// the jobs are examined.
struct StopJob {
  std::string id;
  std::string key;
  std::string payload_json;
  std::string status;
};

// The dispatch under validation. Stop jobs are matched against all four fields, so a retry with a
// new attempt or dispatch id does not inherit older cancellations.
struct ValidatedDispatch {
  std::string run_id;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
};

// The join needs both the job and its fork; if either is missing the result is the no-row error,
// not an empty dispatch.
DbResult<ValidatedDispatch> load_validated_dispatch(sqlite3* db, std::string_view job_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kValidatedDispatch, job_id); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  Row columns(statement);
  ValidatedDispatch out{columns.expect<std::string>(0, "run_id"), columns.expect<std::string>(1, "fork_id"),
                        columns.expect<std::int64_t>(2, "attempt"), columns.expect<std::string>(3, "dispatch_id")};
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return out;
}

// The judgement of a stop job's id and key when no flow rebuild form took
// it: true when canonical, else the caller refuses the validation.
DbResult<bool> generic_form_is_canonical(sqlite3* db, const StopJob& job, const ValidatedDispatch& d) {
  // In the named forms the id selects the form and the key must then agree. A matching id with a
  // wrong key returns false at once and does not fall through to the later forms.
  const auto& [run, fork, attempt, dispatch] = d;
  if (auto name = run_cancel_job(run, fork, attempt, dispatch); job.id == name.id) return job.key == name.key;
  if (auto name = partial_cancel_job(run, fork, attempt, dispatch); job.id == name.id) return job.key == name.key;
  if (auto name = complete_cancel_job(run, fork, attempt, 0); job.id == name.id) {
    // The key ends in the fork's position among the losers, which this
    // check cannot know: any decimal number.
    const std::string prefix = name.key.substr(0, name.key.size() - 1);
    // The template is built with position 0, so cutting one character removes exactly that digit.
    // If the template key were k:0, the prefix would be k: and k:12 would pass, while k: and k:1a
    // would not. starts_with is tested first, which keeps the substr within the key's length.
    return job.key.starts_with(prefix) && all_digits(std::string_view(job.key).substr(prefix.size()));
  }
  // The host's own stop at shutdown stands where a parent's wake job
  // stands, named after the very dispatch it stops.
  if (auto name = control_job(shutdown_action_source(dispatch), 0); job.id == name.id) return job.key == name.key;

  // What remains must be an action of a parent's wake job. With wake job W and action 3, the id
  // control-W-3 needs the key wake-action:W:3, and retry-cancel-W-3 needs wake-action:W:3:cancel.
  std::string_view rest = job.id;
  std::string_view suffix;
  if (rest.starts_with("control-")) {
    // 8 is the length of control- and 13 below that of retry-cancel-; each must change together
    // with its prefix literal.
    rest.remove_prefix(8);
  } else if (rest.starts_with("retry-cancel-")) {
    rest.remove_prefix(13);
    suffix = ":cancel";
  } else {
    return false;
  }
  // The wake job's id may contain dashes itself, so the action number is taken after the last one.
  auto parts = split_at_last_dash(rest);
  if (!parts || !all_digits(parts->second)) return false;
  // A well-formed name is not enough: the wake_parent job it refers to must exist in the same run.
  auto wake = wake_parent_job_exists(db, parts->first, run);
  if (!wake) return std::unexpected(std::move(wake.error()));
  return *wake && job.key == "wake-action:" + std::string(parts->first) + ":" + std::string(parts->second) +
                                 std::string(suffix);
}

// Whether the stop job is one of the two forms a flow stage rebuild
// queues for this dispatch's invalidation.
DbResult<bool> is_rebuild_form(sqlite3* db, const StopJob& job, const ValidatedDispatch& d) {
  // These prefixes are a special case of the control- and retry-cancel- prefixes in the generic
  // check, which is why the caller asks here first. False only means that this form does not
  // apply, and the caller then goes on to the generic forms.
  if (!job.id.starts_with("control-flow-rebuild-") && !job.id.starts_with("retry-cancel-flow-rebuild-")) return false;
  auto verified = verify_flow_graph_registration(db, d.run_id);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (!*verified) return false;
  auto invalidation = load_stage_invalidation(db, d.run_id, d.fork_id, d.dispatch_id);
  if (!invalidation) return std::unexpected(std::move(invalidation.error()));
  // The invalidation is looked up by dispatch id, and its attempt must agree too before its action
  // id is used to rebuild the expected names.
  if (!*invalidation || (*invalidation)->record.attempt != d.attempt) return false;
  const auto& action = (*invalidation)->record.action_id;
  auto control = control_job(action, 0);
  auto retry = retry_cancel_job(action, 0);
  return (job.id == control.id && job.key == control.key) || (job.id == retry.id && job.key == retry.key);
}

// The seven conditions under which stored Git evidence is evidence of the
// snapshot; reading failures are integrity errors, a broken condition false.
DbResult<bool> git_evidence_is_of_snapshot(sqlite3* db, const ValidationSnapshot& snapshot,
                                           const std::string& stored, bool& success) {
  // The success output is set only near the end and may be set even when the file list then fails
  // to match, so callers may read it only after a true result.
  auto matches = fork_artifact_matches_snapshot(db, snapshot);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (!*matches || stored != snapshot.git_evidence_json) return false;
  auto evidence = StoredGitValidationEvidence::decode(stored);
  if (!evidence)
    return std::unexpected(SessionDbError::integrity("invalid Git evidence: " + evidence.error().display()));
  // Decoding and writing again must give back the same bytes. Evidence that parses but differs in
  // spacing, key order or extra fields is therefore not accepted.
  auto rewritten = json_value_to_text(StoredGitValidationEvidence::to_value(*evidence));
  if (!rewritten) return std::unexpected(SessionDbError::integrity("invalid Git evidence: " + rewritten.error()));
  if (*rewritten != stored) return false;
  if (evidence->command != kSnapshotDiffCheckCommand && evidence->command != kIdentityDiffCheckCommand) return false;
  // Only one direction is ruled out: success with a non-zero exit code. A recorded failure with
  // exit code 0 passes this step.
  if (evidence->success && evidence->exit_code != 0) return false;
  if (evidence->success != snapshot.git_success) return false;
  auto files = changed_files_to_json(evidence->changed_files);
  if (!files) return std::unexpected(SessionDbError::integrity("invalid changed files: " + files.error()));
  success = evidence->success;
  return *files == snapshot.changed_files_json;
}

}  // namespace

// Splits at the last dash and drops it: job-7-2 gives job-7 and 2, job- gives job and an empty
// second part, and text without a dash gives nothing. Both parts are views into the argument, so
// its storage must outlive them.
std::optional<std::pair<std::string_view, std::string_view>> split_at_last_dash(std::string_view text) {
  auto dash = text.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, dash), text.substr(dash + 1)};
}

DbResult<bool> wake_parent_job_exists(sqlite3* db, std::string_view job_id, std::string_view run_id) {
  return query_bool(db, kWakeJobExists, job_id, run_id);
}

// Answers true when a matching stop job has not failed, or when the run is no longer running. The
// jobs are read first and then judged one by one; a job aimed at this dispatch whose payload, id,
// key or stored identity is not in the expected form turns the whole answer into an error.
DbResult<bool> check_cancellation_intent(sqlite3* db, std::string_view job_id) {
  auto dispatch = load_validated_dispatch(db, job_id);
  if (!dispatch) return std::unexpected(std::move(dispatch.error()));
  const auto& d = *dispatch;

  std::vector<StopJob> jobs;
  {
    Statement statement;
    if (auto ok = prepare_cached_bound(statement, db, kStopJobs, d.run_id, d.fork_id,
                                terminate_job(d.run_id, d.fork_id, d.attempt).id);
        !ok)
      return std::unexpected(ok.error());
    auto rows = collect_rows(statement, [](Row& row) {
      return StopJob{row.expect<std::string>(0, "id"), row.expect<std::string>(1, "idempotency_key"),
                     row.expect<std::string>(2, "payload_json"), row.expect<std::string>(3, "status")};
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    jobs = std::move(*rows);
  }

  bool cancelled = false;
  for (const auto& job : jobs) {
    // Parsing comes before the dispatch filter, so an unreadable payload is an error even if it
    // belonged to an older dispatch of the fork.
    auto payload = load_control_payload(job.payload_json);
    if (!payload) return std::unexpected(SessionDbError::integrity("malformed branch cancellation intent"));
    const auto* stop = std::get_if<SupervisorControlPayload::CancelBranch>(&payload->value);
    if (!stop) continue;
    // Stops for another attempt or dispatch are skipped, not refused, since they say nothing about
    // this one.
    if (stop->schema_version != 1 || stop->run_id != d.run_id || stop->fork_id != d.fork_id ||
        stop->attempt != d.attempt || stop->dispatch_id != d.dispatch_id)
      continue;
    // The stored text must equal the payload's own serialization byte for byte, so a hand-edited
    // but equivalent JSON text is refused.
    if (payload->serialize() != job.payload_json) return std::unexpected(not_canonical());

    auto rebuild = is_rebuild_form(db, job, d);
    if (!rebuild) return std::unexpected(std::move(rebuild.error()));
    if (!*rebuild) {
      auto canonical = generic_form_is_canonical(db, job, d);
      if (!canonical) return std::unexpected(std::move(canonical.error()));
      if (!*canonical) return std::unexpected(not_canonical());
    }
    auto identity = load_control_job_identity(db, job.id, *payload);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (!*identity) return std::unexpected(not_canonical());
    // A failed stop does not count as a cancellation, yet it has passed the same form checks
    // above. Other statuses, complete included, do count.
    if (job.status != "failed") cancelled = true;
  }

  auto running = query_bool(db, kRunRunning, d.run_id);
  if (!running) return std::unexpected(std::move(running.error()));
  return cancelled || !*running;
}

DbResult<bool> has_pending_cancel(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                  std::string_view dispatch_id) {
  return query_bool(db, kPendingCancel, run_id, fork_id, dispatch_id);
}

// Tells whether cancelling this dispatch failed with no completed cancel beside it; a retry that
// is still queued does not clear the failure.
DbResult<bool> has_failed_cancel_job(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                     std::string_view dispatch_id) {
  return query_bool(db, kFailedCancel, run_id, fork_id, dispatch_id);
}

DbResult<bool> launch_dispatch_started(sqlite3* db, std::string_view launch_job_id, std::string_view run_id,
                                       std::string_view fork_id) {
  return query_bool(db, kLaunchStarted, launch_job_id, run_id, fork_id);
}

// Uses the seq of the dispatch's stage invalidation as the starting point. Without an invalidation
// there is nothing to measure from and the answer is false, even if the fork has no stop events.
DbResult<bool> no_later_stop_events(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                    std::string_view dispatch_id) {
  auto invalidation = load_stage_invalidation(db, run_id, fork_id, dispatch_id);
  if (!invalidation) return std::unexpected(std::move(invalidation.error()));
  if (!*invalidation) return false;
  return query_bool(db, kNoLaterStops, run_id, fork_id, (*invalidation)->seq);
}

// The query matches only while dispatch_started_at is null, so a launch that has already been
// dispatched gives the no-row error just like an unknown job id.
DbResult<UndispatchedLaunchState> undispatched_launch_state(sqlite3* db, std::string_view launch_job_id,
                                                            std::string_view run_id, std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kUndispatchedLaunch, launch_job_id, run_id, fork_id); !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  Row columns(statement);
  UndispatchedLaunchState out{columns.expect<std::string>(0, "status"),
                              columns.expect<std::optional<std::string>>(1, "error_text")};
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return out;
}

// Unlike undispatched_launch_state, this reads the job whether or not it was dispatched and
// returns the start time as an optional, empty before dispatch.
DbResult<LaunchJobState> launch_job_state(sqlite3* db, std::string_view launch_job_id, std::string_view run_id,
                                          std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kLaunchState, launch_job_id, run_id, fork_id); !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  Row columns(statement);
  LaunchJobState out{columns.expect<std::string>(0, "status"),
                     columns.expect<std::optional<std::int64_t>>(1, "dispatch_started_at"),
                     columns.expect<std::optional<std::string>>(2, "error_text")};
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return out;
}

// Works on the wording of the error text, so a change to either phrase where it is produced
// changes the class. Missing text and unrecognised text both fall back to LaunchUnavailable.
LaunchFailureClass classify_launch_failure(std::optional<std::string_view> error_text) {
  if (!error_text) return LaunchFailureClass::LaunchUnavailable;
  std::string lower(*error_text);
  // Folds only ASCII letters, independent of the locale, so that Not a Git repository matches the
  // lower-case phrase; other bytes stay as they are.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower.find("source repository preflight failed") != std::string::npos ||
      lower.find("not a git repository") != std::string::npos)
    return LaunchFailureClass::SourcePreflightFailed;
  return LaunchFailureClass::LaunchUnavailable;
}

namespace {

// The judgement of project_validation_evidence, over the fork's current
// snapshot as the caller loaded it, or loaded here when it did not.
DbResult<bool> judge_validation_evidence(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                         const ValidationSnapshot* current, ValidationSnapshotMemo* memo = nullptr) {
  std::string recipe;
  std::optional<std::string> outcome, evidence, report;
  {
    Statement statement;
    if (auto ok = prepare_cached_bound(statement, db, kForkEvidence, run_id, fork_id); !ok)
      return std::unexpected(ok.error());
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(no_row_error());
    Row columns(statement);
    recipe = columns.expect<std::string>(0, "validator_recipe");
    outcome = columns.expect<std::optional<std::string>>(1, "validation_outcome");
    evidence = columns.expect<std::optional<std::string>>(2, "git_validation_evidence_json");
    report = columns.expect<std::optional<std::string>>(3, "validation_report_json");
    if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  }
  // A fork without an outcome or Git evidence is simply not supported yet. Returning here means
  // that its contract and trust rows are not examined.
  if (!outcome || !evidence) return false;

  auto contract = load_validation_contract(db, run_id, fork_id, recipe);
  if (!contract) return std::unexpected(std::move(contract.error()));
  // Only a failure matters here; a fork with no trust record passes.
  if (auto trust = check_validation_trust_identity(db, run_id, fork_id, recipe); !trust)
    return std::unexpected(std::move(trust.error()));

  // Declared outside the branch because current may point into it; in an inner scope the snapshot
  // would be destroyed before it is judged.
  std::optional<ValidationSnapshot> loaded;
  if (!current) {
    auto job_id = current_validation_snapshot_job_id(db, run_id, fork_id);
    if (!job_id) return std::unexpected(std::move(job_id.error()));
    if (memo) {
      auto snapshot = memo->load(db, *job_id);
      if (!snapshot) return std::unexpected(std::move(snapshot.error()));
      if (!*snapshot) return std::unexpected(SessionDbError::integrity("validation evidence snapshot is missing"));
      // The pointer is borrowed from the memo without a copy, so the memo must keep the snapshot
      // alive until this function returns.
      current = *snapshot;
    } else {
      auto snapshot = load_validation_snapshot(db, *job_id);
      if (!snapshot) return std::unexpected(std::move(snapshot.error()));
      if (!*snapshot) return std::unexpected(SessionDbError::integrity("validation evidence snapshot is missing"));
      loaded = std::move(*snapshot);
      current = &*loaded;
    }
  }
  if (!current->artifact_published_at) return false;

  bool git_success = false;
  auto supported = git_evidence_is_of_snapshot(db, *current, *evidence, git_success);
  // Passes on both a read error and a plain false, so below this line the evidence matches and
  // git_success is meaningful.
  if (!supported || !*supported) return supported;

  // With no contract the recipe is Git-only: a project report must be absent, and the outcome
  // follows from the diff check alone, GitOnly on success and Failed otherwise.
  if (!*contract)
    return !report && *outcome == outcome_text(git_success ? ValidationOutcome::GitOnly : ValidationOutcome::Failed);
  if (!report) return false;
  // Decoded against the contract's plan. A report that does not decode is an integrity error,
  // whereas a missing one only makes the evidence unsupported.
  auto decoded = ProjectValidationReport::decode_canonical(*report, (*contract)->plan);
  if (!decoded) return std::unexpected(validation_integrity_error(decoded.error()));
  ValidationOutcome expected = decoded->overall_status;
  // A failed Git check overrides passing project checks: Passed with git_success false must be
  // stored as Failed. Other report statuses stand, whatever the Git result.
  if (expected == ValidationOutcome::Passed && !git_success) expected = ValidationOutcome::Failed;
  return *outcome == outcome_text(expected);
}

}  // namespace

DbResult<bool> project_validation_evidence(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  return judge_validation_evidence(db, run_id, fork_id, nullptr);
}

// For callers that judge repeatedly and want snapshots served through a memo; a null memo behaves
// like the overload without one.
DbResult<bool> project_validation_evidence(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                           ValidationSnapshotMemo* memo) {
  return judge_validation_evidence(db, run_id, fork_id, nullptr, memo);
}

// Skips the lookup of the current snapshot job, so the caller vouches that the snapshot given is
// the fork's current one.
DbResult<bool> project_validation_evidence_of(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                              const ValidationSnapshot& current) {
  return judge_validation_evidence(db, run_id, fork_id, &current);
}

}  // namespace vorlith_supervisor
