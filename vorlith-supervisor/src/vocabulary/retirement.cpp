/*
 * Builds, validates and queues the retirement of a fork attempt's worktree, and converts
 * retirement payloads to and from text. enqueue_retire_worktree gathers the payload from the run,
 * fork, quarantine and snapshot tables, validates it through check_retirement_branch, and only
 * then inserts the job. check_retire_job_identity works from the other side, rebuilding the job's
 * names from a payload and comparing them with the stored ones. Both sides rely on
 * attempt_branch_name and retire_worktree_job giving the same result for the same run, fork and
 * attempt.
 */
#include "vorlith_supervisor/vocabulary/retirement.hpp"

#include <sqlite3.h>

#include "hex_rules.hpp"
#include "run_statement.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

constexpr std::int64_t kMaxAttempt = 1000000;

// Version 1 must carry neither the pinned flag nor an expected oid. Version 2 must have the flag
// set but may leave the oid out, so a pin with no expected oid is valid. Any other version is
// refused.
bool version_fits_pin(const RetireWorktreePayload& p) {
  switch (p.schema_version) {
    case 1:
      return !p.branch_oid_pinned && !p.expected_branch_oid;
    case 2:
      return p.branch_oid_pinned;
    default:
      return false;
  }
}

// Decides whether a payload is canonical. Optional oids are checked only when present, attempts
// run from 1 to kMaxAttempt inclusive, and the branch must equal the name rebuilt from the
// payload's own ids, so it can never be chosen freely.
bool holds(const RetireWorktreePayload& p) {
  if (p.expected_branch_oid && !is_lower_oid(*p.expected_branch_oid)) return false;
  if (p.validation_snapshot_oid && !is_lower_oid(*p.validation_snapshot_oid)) return false;
  if (!version_fits_pin(p)) return false;
  if (!is_ref_safe_id(p.run_id) || !is_ref_safe_id(p.fork_id)) return false;
  if (p.attempt < 1 || p.attempt > kMaxAttempt) return false;
  if (p.materialized_cwd.empty() || p.source_cwd.empty() || p.git_common_dir.empty()) return false;
  return p.branch == attempt_branch_name(p.run_id, p.fork_id, p.attempt);
}

}  // namespace

vorlith_core::json::Result<RetireWorktreePayload> RetireWorktreePayload::parse(std::string_view text) {
  return vorlith_core::record::from_text<RetireWorktreePayload>(text);
}

std::string RetireWorktreePayload::serialize() const { return vorlith_core::record::to_text(*this); }

vorlith_core::json::Result<FlowBaselineRetirement> FlowBaselineRetirement::parse(std::string_view text) {
  return vorlith_core::record::from_text<FlowBaselineRetirement>(text);
}

std::string FlowBaselineRetirement::serialize() const { return vorlith_core::record::to_text(*this); }

std::string attempt_branch_name(std::string_view run_id, std::string_view fork_id, std::int64_t attempt) {
  // Run "r1", fork "f2" and attempt 3 give "vorlith/ensemble/r1/f2/attempt-3". Ids accepted by
  // is_ref_safe_id contain no '/', so they cannot add path levels or blur where one id ends.
  return "vorlith/ensemble/" + std::string(run_id) + "/" + std::string(fork_id) + "/attempt-" +
         std::to_string(attempt);
}

DbResult<void> check_retirement_branch(const RetireWorktreePayload& payload) {
  if (holds(payload)) return {};
  return std::unexpected(SessionDbError::integrity("non-canonical retirement payload"));
}

DbResult<void> check_retire_job_identity(const RetireWorktreePayload& payload, std::string_view job_id,
                                         std::string_view job_run_id, std::string_view job_fork_id,
                                         std::string_view job_idempotency_key) {
  // Both names are rebuilt from the payload, so an attempt that differs from the job's shows up
  // even though no attempt is passed in. For "r1", "f2" and 3 the job must be "retire-r1-f2-3"
  // with key "retire:r1:f2:3".
  auto expected = retire_worktree_job(payload.run_id, payload.fork_id, payload.attempt);
  if (payload.run_id == job_run_id && payload.fork_id == job_fork_id && job_id == expected.id &&
      job_idempotency_key == expected.key)
    return {};
  return std::unexpected(SessionDbError::integrity("retirement payload does not match its durable job identity"));
}

DbResult<RetirementSnapshot> load_retirement_snapshot(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                                      std::int64_t attempt) {
  Statement read;
  // An aggregate without GROUP BY returns one row even when nothing matches, so no snapshot reads
  // as a null oid with count 0. The count matters because MIN alone would hide that several
  // snapshots exist.
  if (auto ok = prepare_cached_bound(read, db,
                              "SELECT MIN(snapshot_oid),COUNT(*) FROM supervisor_validation_snapshots WHERE "
                              "run_id=?1 AND fork_id=?2 AND attempt=?3",
                              run_id, fork_id, attempt);
      !ok)
    return std::unexpected(ok.error());
  auto row = read.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  Row columns(read);
  RetirementSnapshot snapshot{columns.expect<std::optional<std::string>>(0, "snapshot_oid"),
                              columns.expect<std::int64_t>(1, "count")};
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return snapshot;
}

// Success does not mean a job was queued: several states below return early because there is
// nothing to retire or the checkout must stay. A missing run is an error, but a missing fork is
// one of those quiet returns.
DbResult<void> enqueue_retire_worktree(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                       std::int64_t now) {
  {
    Statement run;
    if (auto ok = prepare_cached_bound(run, db, "SELECT status='cancelled' FROM ensemble_runs WHERE id=?1", run_id); !ok)
      return ok;
    auto row = run.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row_error());
    auto cancelled = run.required_bool(0);
    if (!cancelled) return std::unexpected(cancelled.error());
    // Run cancellation leaves the worktrees of a cancelled run in place.
    if (*cancelled) return {};
  }
  RetireWorktreePayload payload;
  // Version 1 goes with branch_oid_pinned being false further down; version_fits_pin rejects the
  // payload if only one of the two is changed.
  payload.schema_version = 1;
  payload.run_id = run_id;
  payload.fork_id = fork_id;
  // Kept apart from the payload because the column may be null, and that case has to be told from
  // a recorded path before the payload field is filled.
  std::optional<std::string> git_common_dir;
  {
    Statement fork;
    if (auto ok = prepare_cached_bound(fork, db,
                                "SELECT attempt,cwd,source_cwd,git_common_dir FROM ensemble_forks WHERE run_id=?1 "
                                "AND id=?2",
                                run_id, fork_id);
        !ok)
      return ok;
    auto row = fork.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    Row columns(fork);
    payload.attempt = columns.expect<std::int64_t>(0, "attempt");
    payload.materialized_cwd = columns.expect<std::string>(1, "cwd");
    payload.source_cwd = columns.expect<std::string>(2, "source_cwd");
    git_common_dir = columns.expect<std::optional<std::string>>(3, "git_common_dir");
    if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  }
  {
    // Runs after the fork is read because the lookup needs its current attempt; a quarantine of an
    // earlier attempt does not hold this one back.
    Statement quarantine;
    if (auto ok = prepare_cached_bound(quarantine, db,
                                "SELECT EXISTS(SELECT 1 FROM supervised_worktree_quarantines WHERE run_id=?1 AND "
                                "fork_id=?2 AND attempt=?3)",
                                run_id, fork_id, payload.attempt);
        !ok)
      return ok;
    auto row = quarantine.step();
    if (!row) return std::unexpected(row.error());
    auto quarantined = quarantine.required_bool(0);
    if (!quarantined) return std::unexpected(quarantined.error());
    // A quarantined checkout stays where it is for recovery.
    if (*quarantined) return {};
  }
  // The attempt never had a worktree of its own.
  if (payload.materialized_cwd == payload.source_cwd) return {};
  // Half bound: the worktree may exist but its repository was never
  // recorded. It stays for recovery rather than blocking the branch's stop
  // or retry.
  if (!git_common_dir) return {};
  payload.git_common_dir = std::move(*git_common_dir);

  auto snapshot = load_retirement_snapshot(db, run_id, fork_id, payload.attempt);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (snapshot->count > 1)
    return std::unexpected(SessionDbError::integrity("multiple validation snapshots exist for one retirement attempt"));
  // At this point the count is 0 or 1, so the oid is either absent or the single recorded one.
  payload.validation_snapshot_oid = std::move(snapshot->oid);
  payload.branch = attempt_branch_name(run_id, fork_id, payload.attempt);
  payload.branch_oid_pinned = false;
  // The branch was just built and matches by construction, so this guards the values that came
  // from the database and the caller: id characters, attempt range, empty paths and oid format. A
  // failure returns before anything is queued.
  if (auto ok = check_retirement_branch(payload); !ok) return ok;

  // Uses the same ids and attempt as the payload, which is what lets check_retire_job_identity
  // match the two later.
  auto job = retire_worktree_job(run_id, fork_id, payload.attempt);
  return run_statement(db,
                       statements::kQueueWorktreeRetirement,
                       job.id, run_id, fork_id, job.key, payload.serialize(), now);
}

}  // namespace vorlith_supervisor
