/*
 * Takes a leased launch job's fork from its frozen source path to a bound Git baseline and a
 * working directory of its own, and reads back fork facts for launching and reporting. The guards
 * set the order of calls: binding fills base_oid and git_common_dir, recording writes the
 * directory into the fork row and the job payload, and marking succeeds only once those columns
 * are set and the directory matches. These steps check the lease against the clock, so a caller
 * whose lease has run out gets an error. Functions given a SessionDb lock its connection
 * themselves; those given a sqlite3 handle take no lock.
 */
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"

#include <sqlite3.h>

#include "run_statement.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_contract.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;
using vorlith_core::types::LaunchBranchPayload;

namespace {

// The lease must end strictly after now: with lease_until 1000, a call at 999 finds the row and a
// call at 1000 does not. A wrong owner, kind or status also gives no row, so callers cannot tell
// these cases apart.
constexpr std::string_view kLeasedLaunch =
    "SELECT f.run_id,f.id,f.validator_recipe,r.workspace_id,f.source_cwd,f.validation_plan_sha256 FROM "
    "supervisor_jobs j JOIN ensemble_forks f ON f.run_id=j.run_id AND f.id=j.fork_id JOIN ensemble_runs r ON "
    "r.id=f.run_id WHERE j.id=?1 AND j.kind='launch_branch' AND j.status='leased' AND j.lease_owner=?2 AND "
    "j.lease_until>?3";
// A fork keeps the first identity bound to it; the same one again is a no-op
// write that still counts as its one changed row.
constexpr std::string_view kBindFork =
    "UPDATE ensemble_forks SET base_oid=?4,git_common_dir=?5,updated_at=?3 WHERE run_id=?6 AND id=?7 AND "
    "EXISTS(SELECT 1 FROM supervisor_jobs j WHERE j.id=?1 AND j.kind='launch_branch' AND j.status='leased' AND "
    "j.lease_owner=?2 AND j.lease_until>?3 AND j.run_id=ensemble_forks.run_id AND j.fork_id=ensemble_forks.id) AND "
    "(base_oid IS NULL OR (base_oid=?4 AND git_common_dir=?5))";
// Covers every fork of the run. A fork conflicts if it is bound to another commit, to the same
// commit with a missing or different Git directory, or if its stored plan names another source
// commit. An unbound fork without a plan never conflicts. The json_valid test comes before
// json_extract because json_extract raises an error on malformed text.
constexpr std::string_view kStageBaselineConflict =
    "SELECT EXISTS(SELECT 1 FROM ensemble_forks WHERE run_id=?1 AND ((base_oid IS NOT NULL AND (base_oid<>?2 OR "
    "git_common_dir IS NULL OR git_common_dir<>?3)) OR (validation_plan_json IS NOT NULL AND "
    "json_valid(validation_plan_json) AND json_extract(validation_plan_json,'$.source_base_oid')<>?2)))";
// Fills only forks that have no baseline yet. Forks bound earlier are left alone, having already
// been compared with the same values by kStageBaselineConflict.
constexpr std::string_view kBindUnboundForks =
    "UPDATE ensemble_forks SET base_oid=?2,git_common_dir=?3 WHERE run_id=?1 AND base_oid IS NULL";
constexpr std::string_view kRunForks = "SELECT id FROM ensemble_forks WHERE run_id=?1 ORDER BY id";
// Status and owner are returned instead of filtered, so the caller can report an owner mismatch
// separately. An expired lease or a started dispatch looks the same as a missing job.
constexpr std::string_view kUnstartedLaunch =
    "SELECT run_id,fork_id,status,lease_owner,payload_json FROM supervisor_jobs WHERE id=?1 AND "
    "kind='launch_branch' AND lease_until>?2 AND dispatch_started_at IS NULL";
// Raises state_version on every call, even when the directory written is the one already stored.
constexpr std::string_view kPlaceFork =
    "UPDATE ensemble_forks SET cwd=?3,updated_at=?4,state_version=state_version+1 WHERE id=?2 AND run_id=?1";
constexpr std::string_view kPlacePayload = "UPDATE supervisor_jobs SET payload_json=?2,updated_at=?3 WHERE id=?1";
// COALESCE keeps the first stamp: marking at 500 and again at 900 leaves worktree_materialized_at
// at 500 while updated_at becomes 900. Without a live, unstarted lease the subquery yields no row
// and nothing matches. The last test refuses a fork whose working directory is still its source
// directory.
constexpr std::string_view kMarkMaterialized =
    "UPDATE ensemble_forks SET worktree_materialized_at=COALESCE(worktree_materialized_at,?3),updated_at=?3 WHERE "
    "(run_id,id)=(SELECT j.run_id,j.fork_id FROM supervisor_jobs j WHERE j.id=?1 AND j.kind='launch_branch' AND "
    "j.status='leased' AND j.lease_owner=?2 AND j.lease_until>?3 AND j.dispatch_started_at IS NULL) AND cwd=?4 AND "
    "base_oid IS NOT NULL AND git_common_dir IS NOT NULL AND source_cwd IS NOT NULL AND cwd<>source_cwd";
// The dispatch id is part of the key, so a fork that has since moved to another dispatch gives no
// row.
constexpr std::string_view kCheckoutFacts =
    "SELECT cwd,source_cwd,git_common_dir,base_oid FROM ensemble_forks WHERE run_id=?1 AND id=?2 AND dispatch_id=?3";
// A fork with no baseline still gives a row, with empty text in place of NULL. The row disappears
// once the run stops running or the fork leaves 'running' and 'waiting'.
constexpr std::string_view kE2bSource =
    "SELECT f.label,COALESCE(f.base_oid,'') FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id WHERE "
    "f.run_id=?1 AND f.id=?2 AND f.attempt=?3 AND r.status='running' AND f.status IN ('running','waiting')";
constexpr std::string_view kForkRecipeOrNull = "SELECT validator_recipe FROM ensemble_forks WHERE run_id=?1 AND id=?2";
constexpr std::string_view kForkObservedAt = "SELECT last_observed_at FROM ensemble_forks WHERE run_id=?1 AND id=?2";
// The attempt in the key keeps a late summary from an earlier attempt from overwriting the text of
// the current one.
constexpr std::string_view kSetSummary =
    "UPDATE ensemble_forks SET summary_text=?4 WHERE run_id=?1 AND id=?2 AND attempt=?3";

// Shared by the first lease read and the final guarded write, so losing the lease at either point
// gives the caller the same error.
SessionDbError lease_changed() { return SessionDbError::schema("launch identity or lease changed"); }
SessionDbError invalid_materialization() { return SessionDbError::schema("invalid launch materialization"); }

// Looks only at the first character: "/a/../b" passes, "a/b" and "" do not. The empty test must
// come first because front() on an empty view is undefined.
bool absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The strings are owned copies, so they stay valid after the statement that read them is gone.
// Only plan_sha256 may be absent, and the project_checks_v1 check treats absence as a mismatch.
struct LeasedFork {
  std::string run_id;
  std::string fork_id;
  std::string recipe;
  std::string workspace_id;
  std::string source_cwd;
  std::optional<std::string> plan_sha256;
};

DbResult<LeasedFork> read_leased_fork(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                      std::int64_t now) {
  Statement read;
  if (auto ok = prepare_cached_bound(read, db, kLeasedLaunch, job_id, lease_owner, now); !ok)
    return std::unexpected(ok.error());
  auto row = read.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(lease_changed());
  Row columns(read);
  LeasedFork fork{columns.expect<std::string>(0, "run_id"),       columns.expect<std::string>(1, "id"),
                  columns.expect<std::string>(2, "validator_recipe"), columns.expect<std::string>(3, "workspace_id"),
                  columns.expect<std::string>(4, "source_cwd"),
                  columns.expect<std::optional<std::string>>(5, "validation_plan_sha256")};
  // Column errors are collected while the fields are read and checked once here, so the fork must
  // not be used before this point.
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return fork;
}

}  // namespace

// Spreads one baseline over a flow run and all its unbound forks. It opens no transaction, and a
// late failure can follow earlier updates, so the caller must run it inside one, as
// bind_launch_source_identity does.
DbResult<void> bind_flow_source_identity(sqlite3* db, std::string_view run_id, std::string_view source_path,
                                         std::string_view base_oid, std::string_view git_common_dir) {
  auto flow = verify_flow_graph_registration(db, run_id);
  if (!flow) return std::unexpected(flow.error());
  // A run with no registered flow graph has nothing to bind at this level, which counts as
  // success.
  if (!*flow) return {};
  if (auto ok = check_snapshot_oid(base_oid); !ok) return ok;
  if (!absolute(source_path) || !absolute(git_common_dir))
    return std::unexpected(flow_dependency_error("source identity must be absolute"));
  // Runs before the first update, so a conflicting source is turned down while the run and its
  // forks are still unchanged.
  auto conflict = query_bool(db, kStageBaselineConflict, run_id, base_oid, git_common_dir);
  if (!conflict) return std::unexpected(conflict.error());
  if (*conflict) return std::unexpected(flow_dependency_error("graph source conflicts with a stage baseline"));
  if (auto ok = run_statement(db, statements::kBindFlowRun, run_id, base_oid, git_common_dir, source_path); !ok)
    return ok;
  // sqlite3_changes reports the latest write on the connection, so it has to be read before the
  // fork update below replaces the count.
  if (sqlite3_changes(db) != 1) return std::unexpected(flow_dependency_error("graph source baseline changed"));
  if (auto ok = run_statement(db, kBindUnboundForks, run_id, base_oid, git_common_dir); !ok) return ok;
  // The ids are copied out and the statement's scope closed first, so the loop below does not use
  // the connection while this query is still being stepped.
  std::vector<std::string> forks;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kRunForks, run_id); !ok) return ok;
    auto ids = collect_text_rows(read);
    if (!ids) return std::unexpected(ids.error());
    forks = std::move(*ids);
  }
  // Every stage's contract must still read against the baseline just bound.
  for (const auto& fork : forks)
    if (auto ok = load_validator_recipe(db, run_id, fork); !ok) return ok;
  return {};
}

// Checks the source against everything already frozen for the fork, then binds it. The Immediate
// transaction takes SQLite's write lock at the start, so another connection cannot change the job
// or fork between these checks and the final update.
DbResult<void> bind_launch_source_identity(const SessionDb& session_db, std::string_view job_id,
                                           std::string_view lease_owner, std::string_view source_path,
                                           std::string_view base_oid, std::string_view git_common_dir,
                                           std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  return run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    const std::int64_t now = now_ms.value_or(unix_time_ms());
    auto fork = read_leased_fork(db, job_id, lease_owner, now);
    if (!fork) return std::unexpected(fork.error());
    // This is an exact text comparison: "/repo" and "/repo/" count as different sources, so the
    // caller must pass the path in the same form that was frozen.
    if (fork->source_cwd != source_path)
      return std::unexpected(
          SessionDbError::integrity("backend-canonical source path does not match the frozen launch source"));
    auto contract = load_validation_contract(db, fork->run_id, fork->fork_id, fork->recipe);
    if (!contract) return std::unexpected(contract.error());
    // A fork without a validation contract has no planned commit to compare and passes this step.
    if (*contract && (*contract)->plan.source_base_oid != base_oid)
      return std::unexpected(
          SessionDbError::integrity("validation plan source base OID does not match launch source"));
    // This recipe alone requires a trust record; forks with another recipe go on without one.
    if (fork->recipe == "project_checks_v1") {
      auto trust = load_validation_trust(db, fork->run_id, fork->fork_id, fork->recipe);
      if (!trust) return std::unexpected(trust.error());
      if (!*trust) return std::unexpected(SessionDbError::integrity("project validation trust is missing"));
      const auto& t = **trust;
      // Workspace, source path, Git directory, commit and plan hash must all agree. A fork without
      // a stored plan hash fails here too, because the trust would then refer to a plan the fork
      // does not hold.
      if (t.workspace_id != fork->workspace_id || t.source_cwd != source_path || t.git_common_dir != git_common_dir ||
          t.source_base_oid != base_oid || !fork->plan_sha256 || *fork->plan_sha256 != t.validation_plan_sha256)
        return std::unexpected(SessionDbError::integrity("validation trust does not match backend Git identity"));
    }
    // In a flow run this may already give the fork the same baseline. The update below accepts an
    // equal identity and still counts one changed row, so the two steps do not clash.
    if (auto ok = bind_flow_source_identity(db, fork->run_id, source_path, base_oid, git_common_dir); !ok) return ok;
    // Without a supplied time the clock is read again, which catches a lease that ended during the
    // checks. With lease_until 1000, a first read at 990 passes, but a second at 1005 leaves the
    // update with no row.
    const std::int64_t written = now_ms.value_or(unix_time_ms());
    if (auto ok = run_statement(db, kBindFork, job_id, lease_owner, written, base_oid, git_common_dir, fork->run_id,
                                fork->fork_id);
        !ok)
      return ok;
    // No changed row means that the lease lapsed or that the fork already holds a different
    // baseline; both give this error.
    if (sqlite3_changes(db) != 1) return std::unexpected(lease_changed());
    return {};
  });
}

// Points the fork row and the job payload at the new directory in one transaction and returns the
// payload as written. The job must still be leased to this owner and its dispatch not yet started.
DbResult<LaunchBranchPayload> record_launch_worktree(const SessionDb& session_db, std::string_view job_id,
                                                     std::string_view lease_owner, std::string_view cwd,
                                                     std::optional<std::int64_t> now_ms) {
  // The trimmed path serves only to detect a blank one; the directory is stored exactly as passed
  // in.
  if (lease_owner.empty() || vorlith_core::utf8::trim_white_space(cwd).empty())
    return std::unexpected(invalid_materialization());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  // The transaction body returns no value, so the payload leaves through this variable. It is set
  // just before the body succeeds, which is why it may be dereferenced once the outcome has been
  // checked.
  std::optional<LaunchBranchPayload> placed;
  auto outcome = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    const std::int64_t now = now_ms.value_or(unix_time_ms());
    std::string run_id, fork_id, status, payload_json;
    std::optional<std::string> owner;
    {
      // The block ends this statement's life before the job row it reads is updated further down.
      Statement read;
      if (auto ok = prepare_cached_bound(read, db, kUnstartedLaunch, job_id, now); !ok) return ok;
      auto row = read.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(SessionDbError::schema("launch job not found"));
      Row columns(read);
      run_id = columns.expect<std::string>(0, "run_id");
      fork_id = columns.expect<std::string>(1, "fork_id");
      status = columns.expect<std::string>(2, "status");
      owner = columns.expect<std::optional<std::string>>(3, "lease_owner");
      payload_json = columns.expect<std::string>(4, "payload_json");
      if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
    }
    // A NULL owner fails as well, since an empty optional never equals a string.
    if (status != "leased" || owner != lease_owner)
      return std::unexpected(SessionDbError::schema("launch job lease owner mismatch"));
    // Tested before any change, so a payload that was already inconsistent gives a schema error,
    // while one that stops being canonical through this update gives the integrity error below.
    auto canonical = load_launch_branch_job(db, job_id, false);
    if (!canonical) return std::unexpected(canonical.error());
    if (!*canonical) return std::unexpected(SessionDbError::schema("invalid launch payload"));
    auto payload = vorlith_core::record::from_text<LaunchBranchPayload>(payload_json);
    if (!payload) return std::unexpected(invalid_launch_payload_error(payload.error().message));
    // Only the directory changes; the other decoded fields are encoded again as they were read.
    payload->cwd = std::string(cwd);
    const std::string encoded = encode_launch_branch_payload(*payload);
    if (auto ok = run_statement(db, kPlaceFork, run_id, fork_id, cwd, now_ms.value_or(unix_time_ms())); !ok)
      return ok;
    if (auto ok = run_statement(db, kPlacePayload, job_id, encoded, now_ms.value_or(unix_time_ms())); !ok) return ok;
    // The fork row and the payload moved together only if the payload is
    // still the fork's canonical launch.
    auto still = load_launch_branch_job(db, job_id, false);
    if (!still) return std::unexpected(still.error());
    if (!*still) return std::unexpected(SessionDbError::integrity("materialized launch payload is not canonical"));
    placed = std::move(*payload);
    return {};
  });
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*placed);
}

// One UPDATE both tests the lease and writes the stamp, so no explicit transaction is needed.
// Repeating the call under the same live lease succeeds again.
DbResult<void> mark_worktree_materialized(const SessionDb& session_db, std::string_view job_id,
                                          std::string_view lease_owner, std::string_view cwd,
                                          std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  if (auto ok = run_statement(db, kMarkMaterialized, job_id, lease_owner, now, cwd); !ok) return ok;
  // This one error stands for several causes: a lost or expired lease, a started dispatch, another
  // directory, a missing baseline, or a directory equal to the source.
  if (sqlite3_changes(db) != 1)
    return std::unexpected(SessionDbError::schema("materialized worktree no longer matches launch lease"));
  return {};
}

// An empty optional means the job has no stage input to check out, which is a normal result. Once
// there is an input, a missing fork row or commit receipt is an error.
DbResult<std::optional<FlowInputCheckout>> load_flow_input_checkout(sqlite3* db, std::string_view job_id) {
  if (auto ok = check_stage_inputs_materialized(db, job_id); !ok) return std::unexpected(ok.error());
  auto input = check_launch_stage_inputs(db, job_id);
  if (!input) return std::unexpected(input.error());
  if (!*input) return std::optional<FlowInputCheckout>{};
  Statement read;
  if (auto ok = prepare_cached_bound(read, db, kCheckoutFacts, (*input)->manifest.run_id, (*input)->manifest.fork_id,
                              (*input)->manifest.dispatch_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = read.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  Row columns(read);
  // The input is moved into the result here, so later code has to read it through checkout.input.
  FlowInputCheckout checkout{std::move(**input), columns.expect<std::string>(0, "cwd"),
                             columns.expect<std::string>(1, "source_cwd"),
                             columns.expect<std::string>(2, "git_common_dir"), columns.expect<std::string>(3, "base_oid")};
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  if (!checkout.input.materialized_commit_oid)
    return std::unexpected(flow_dependency_error("Flow input has no materialization receipt"));
  return checkout;
}

// Returns the label first and the baseline second. An empty optional covers an unknown fork,
// another attempt, and a run or fork that is no longer active.
DbResult<std::optional<std::pair<std::string, std::string>>> load_e2b_branch_source(const SessionDb& session_db,
                                                                                     std::string_view run_id,
                                                                                     std::string_view fork_id,
                                                                                     std::int64_t attempt) {
  auto locked = session_db.lock_connection();
  Statement read;
  if (auto ok = prepare_cached_bound(read, locked.db(), kE2bSource, run_id, fork_id, attempt); !ok)
    return std::unexpected(ok.error());
  auto row = read.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::pair<std::string, std::string>>{};
  Row columns(read);
  std::pair<std::string, std::string> source{columns.expect<std::string>(0, "label"),
                                             columns.expect<std::string>(1, "base_oid")};
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return source;
}

// One nullable column of the fork's row; no such fork is the no-row error.
template <class T>
DbResult<std::optional<T>> nullable_fork_column(sqlite3* db, std::string_view sql, std::string_view run_id,
                                                std::string_view fork_id, std::string_view column) {
  Statement read;
  if (auto ok = prepare_cached_bound(read, db, sql, run_id, fork_id); !ok) return std::unexpected(ok.error());
  auto row = read.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  Row columns(read);
  // A NULL column comes back as an empty optional, which callers can tell apart from the error for
  // a missing row.
  auto value = columns.expect<std::optional<T>>(0, column);
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return value;
}

// A fork without a recipe or without a contract gives an empty plan, not an error. The lock is
// held across all three reads.
DbResult<std::optional<ProjectValidationPlan>> load_e2b_branch_plan(const SessionDb& session_db,
                                                                     std::string_view run_id,
                                                                     std::string_view fork_id) {
  using Plan = std::optional<ProjectValidationPlan>;
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  auto recipe = nullable_fork_column<std::string>(db, kForkRecipeOrNull, run_id, fork_id, "validator_recipe");
  if (!recipe) return std::unexpected(recipe.error());
  if (!*recipe) return Plan{};
  auto contract = load_validation_contract(db, run_id, fork_id, **recipe);
  if (!contract) return std::unexpected(contract.error());
  if (!*contract) return Plan{};
  // The report's content is not used. It is loaded so that a report that cannot be read against
  // this plan stops the plan from being returned.
  if (auto report = load_validation_report(db, run_id, fork_id, (*contract)->plan); !report)
    return std::unexpected(report.error());
  return Plan(std::move((*contract)->plan));
}

DbResult<std::optional<std::int64_t>> load_fork_last_observed_at(const SessionDb& session_db, std::string_view run_id,
                                                                 std::string_view fork_id) {
  auto locked = session_db.lock_connection();
  return nullable_fork_column<std::int64_t>(locked.db(), kForkObservedAt, run_id, fork_id, "last_observed_at");
}

// A blank summary returns success and leaves the stored text as it was. Success also does not
// prove a write, because the number of changed rows is not checked.
DbResult<void> set_fork_summary(const SessionDb& session_db, std::string_view run_id, std::string_view fork_id,
                                std::int64_t attempt, std::string_view summary) {
  // Trimming comes before the cut so that leading spaces do not use up the limit: with a limit of
  // 5, "  abcdef" keeps "abcde", not "  abc".
  const auto trimmed = vorlith_core::utf8::trim_white_space(summary);
  if (trimmed.empty()) return {};
  const auto kept = vorlith_core::utf8::first_chars(trimmed, kMaxForkSummaryChars);
  auto locked = session_db.lock_connection();
  return run_statement(locked.db(), kSetSummary, run_id, fork_id, attempt, kept);
}

}  // namespace vorlith_supervisor
