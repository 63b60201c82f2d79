/*
 * Guards the retirement of worktrees and of the flow baseline they were built from, using job
 * leases kept in SQLite. For a worktree, record_retirement_progress pins the branch oid in the
 * job's payload, and complete_retire_worktree_job then closes the job. A baseline can go only
 * after its worktrees: load_retirement_job compares the stored payload with the registered
 * baseline and asks check_run_retirement_ready whether anything in the run still needs it.
 * Functions that take a raw sqlite3 handle do not lock, so their caller must hold the connection.
 */
#include "vorlith_supervisor/retirement/retirement_jobs.hpp"

#include <sqlite3.h>

#include "run_statement.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/review/patch_review.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// The lease must end strictly after now: one running until 5000 no longer counts at 5000. The kind
// is selected rather than filtered, so the caller can tell a job of another kind from a lost
// lease.
constexpr std::string_view kLeasedJob =
    "SELECT kind,payload_json,run_id,fork_id,idempotency_key FROM supervisor_jobs WHERE id=?1 AND status='leased' "
    "AND lease_owner=?2 AND lease_until>?3";
// Has no status filter, so completed retirements are checked against the baseline too.
constexpr std::string_view kWorktreeJobsOfRun =
    "SELECT id,fork_id,idempotency_key,payload_json FROM supervisor_jobs WHERE run_id=?1 AND kind='retire_worktree'";
// A flow run that has no base_oid yet reads as no row at all.
constexpr std::string_view kRegisteredBaseline =
    "SELECT source_cwd,git_common_dir,base_oid,contract_sha256 FROM supervisor_flow_runs WHERE run_id=?1 AND "
    "base_oid IS NOT NULL";
constexpr std::string_view kRunState =
    "SELECT status,winner_patch_applied_at IS NOT NULL FROM ensemble_runs WHERE id=?1";
// A completed worktree retirement of the same run and fork for attempt A
// in checkout C, with A and C filled in by the caller's columns.
#define VORLITH_RETIRED(FORK, ATTEMPT, CWD)                                                                          \
  "EXISTS(SELECT 1 FROM supervisor_jobs j WHERE j.run_id=?1 AND j.fork_id=" FORK                                     \
  " AND j.kind='retire_worktree' AND j.status='complete' AND json_extract(j.payload_json,'$.attempt')=" ATTEMPT      \
  " AND json_extract(j.payload_json,'$.materialized_cwd')=" CWD ")"
// True if any one thing still holds the run: a fork not ended, an open job, a worktree retirement
// in any status but complete, a quarantine, or a machine attempt not ended with its processes
// stopped. IS NOT 1 also catches NULL. The last two terms ask for a completed retirement per
// checkout: the fork row shows just its current attempt, so the launch jobs are searched as well.
// With a fork on attempt 2, a separate checkout from attempt 1 still blocks until its own
// retirement is complete.
constexpr std::string_view kRunBlocked =
    "SELECT EXISTS(SELECT 1 FROM ensemble_forks WHERE run_id=?1 AND status NOT IN "
    "('done','failed','cancelled','timeout','lost')) "
    "OR EXISTS(SELECT 1 FROM supervisor_jobs WHERE run_id=?1 AND ((kind IN "
    "('launch_branch','branch_followup','cancel_branch','validate_branch') AND status IN ('pending','leased')) OR "
    "(kind='retire_worktree' AND status<>'complete'))) "
    "OR EXISTS(SELECT 1 FROM supervised_worktree_quarantines WHERE run_id=?1) "
    "OR EXISTS(SELECT 1 FROM machine_attempts WHERE run_id=?1 AND (phase NOT IN ('terminal','aborted') OR "
    "processes_stopped IS NOT 1)) "
    "OR EXISTS(SELECT 1 FROM ensemble_forks f WHERE f.run_id=?1 AND f.cwd<>f.source_cwd AND NOT " VORLITH_RETIRED(
        "f.id", "f.attempt", "f.cwd") ") "
    "OR EXISTS(SELECT 1 FROM supervisor_jobs l WHERE l.run_id=?1 AND l.kind='launch_branch' AND "
    "json_extract(l.payload_json,'$.cwd')<>(SELECT source_cwd FROM supervisor_flow_runs WHERE run_id=?1) AND "
    "NOT " VORLITH_RETIRED("l.fork_id", "json_extract(l.payload_json,'$.attempt')",
                           "json_extract(l.payload_json,'$.cwd')") ")";
#undef VORLITH_RETIRED
// The lease of a worktree job of a run that was not cancelled.
#define VORLITH_WORKTREE_LEASE                                                                                      \
  "id=?1 AND kind='retire_worktree' AND status='leased' AND lease_owner=?2 AND lease_until>?3 AND NOT "              \
  "EXISTS(SELECT 1 FROM ensemble_runs r WHERE r.id=supervisor_jobs.run_id AND r.status='cancelled')"
// Shares its lease condition with the two updates below, so all three agree on who may act. In
// each, ?1 is the job, ?2 the owner and ?3 the time.
constexpr std::string_view kLeasedWorktreeJob =
    "SELECT payload_json,run_id,fork_id,idempotency_key FROM supervisor_jobs WHERE " VORLITH_WORKTREE_LEASE;
// ?3 serves both as the lease check and as the new updated_at. The lease and status stay as they
// are, so the worker keeps the job.
constexpr std::string_view kPinPayload =
    "UPDATE supervisor_jobs SET payload_json=?4,updated_at=?3 WHERE " VORLITH_WORKTREE_LEASE;
// Giving up the lease and completing are one update. A second call finds no leased row and changes
// nothing.
constexpr std::string_view kCompleteWorktreeJob =
    "UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,lease_until=NULL,updated_at=?3,error_text=NULL "
    "WHERE " VORLITH_WORKTREE_LEASE;
#undef VORLITH_WORKTREE_LEASE
// With ?3 at 0 the base is compared with the registered one only; otherwise it must equal ?4 too.
// A fork working directly in the source checkout gives false.
constexpr std::string_view kOnBaseline =
    "SELECT f.worktree_materialized_at IS NOT NULL AND f.cwd<>f.source_cwd AND f.base_oid=g.base_oid AND "
    "f.git_common_dir=g.git_common_dir AND (?3=0 OR f.base_oid=?4) FROM ensemble_forks f JOIN supervisor_flow_runs g "
    "ON g.run_id=f.run_id WHERE f.run_id=?1 AND f.id=?2";

// One message stands for several mismatches: a wrong job id or key, a payload unlike the
// registered baseline, or a run that is not ready.
SessionDbError baseline_changed() {
  return flow_dependency_error("baseline retirement identity or readiness changed");
}
// Used when an update did not change exactly one row, meaning that its lease condition no longer
// matched.
SessionDbError lease_mismatch() { return SessionDbError::schema("retirement lease mismatch"); }

// Every worktree retirement of the run is canonical, bound to its job and
// of the baseline's source checkout and repository.
DbResult<void> check_worktree_jobs_of_baseline(sqlite3* db, const FlowBaselineRetirement& baseline) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kWorktreeJobsOfRun, baseline.run_id); !ok) return ok;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(std::move(more.error()));
    // Reaching the end is success, so a run without worktree retirements passes.
    if (!*more) return {};
    auto text = statement.required_text(3);
    if (!text) return std::unexpected(std::move(text.error()));
    auto payload = RetireWorktreePayload::parse(*text);
    if (!payload) return std::unexpected(flow_json_error(payload.error()));
    // Done before the identity check, which derives a job name from the payload's ids and attempt.
    if (auto ok = check_retirement_branch(*payload); !ok) return ok;
    auto id = statement.required_text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto fork_id = statement.required_text(1);
    if (!fork_id) return std::unexpected(std::move(fork_id.error()));
    auto key = statement.required_text(2);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto ok = check_retire_job_identity(*payload, *id, baseline.run_id, *fork_id, *key); !ok) return ok;
    // A payload can match its job and still name another checkout or repository, which the
    // identity check does not look at.
    if (payload->source_cwd != baseline.source_cwd || payload->git_common_dir != baseline.git_common_dir)
      return std::unexpected(flow_dependency_error("baseline retirement repository differs from worktree receipt"));
  }
}

}  // namespace

// Has three outcomes: the baseline, nullopt for a leased job of another kind, or an error, which
// includes a lease that is missing, expired or someone else's. It reads several tables one after
// another, so the callers here run it in a transaction to see one consistent state.
DbResult<std::optional<FlowBaselineRetirement>> load_retirement_job(sqlite3* db, std::string_view job_id,
                                                                    std::string_view lease_owner, std::int64_t now) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kLeasedJob, job_id, lease_owner, now); !ok)
    return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(no_row_error());
  auto kind = statement.required_text(0);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Comes before the other columns are read, because the rules below hold for baseline jobs only;
  // a worktree job does carry a fork_id.
  if (*kind != job_kind::kRetireFlowBaseline) return std::nullopt;
  Row row(statement);
  auto payload_json = row.expect<std::string>(1, "payload_json");
  auto run_id = row.expect<std::string>(2, "run_id");
  auto fork_id = row.expect<std::optional<std::string>>(3, "fork_id");
  auto key = row.expect<std::string>(4, "idempotency_key");
  // Errors from the expect calls are gathered in the row, so none of the four values may be used
  // before this test.
  if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  // Ends the read of the job row before further queries run on this connection. The values are
  // already copied out.
  statement.reset();

  auto payload = FlowBaselineRetirement::parse(payload_json);
  if (!payload) return std::unexpected(flow_json_error(payload.error()));
  const JobName name = retire_flow_baseline_job(run_id);
  // A baseline belongs to the whole run, so a fork_id is an error, and both id and key must be the
  // ones derived from the run.
  if (fork_id || job_id != name.id || key != name.key) return std::unexpected(baseline_changed());
  auto registered = load_flow_baseline_for_cleanup(db, run_id);
  if (!registered) return std::unexpected(std::move(registered.error()));
  // The payload was written when the job was queued; this makes sure the registration still says
  // the same.
  if (*payload != *registered) return std::unexpected(baseline_changed());
  auto ready = check_run_retirement_ready(db, run_id);
  if (!ready) return std::unexpected(std::move(ready.error()));
  if (!*ready) return std::unexpected(baseline_changed());
  if (auto ok = check_worktree_jobs_of_baseline(db, *registered); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*registered);
}

// Despite its name it writes nothing: lease_owner must already hold the lease, and the job row
// stays unchanged. A deferred transaction is enough, since it only has to keep the reads
// consistent.
DbResult<std::optional<FlowBaselineRetirement>> claim_flow_baseline_retirement(const SessionDb& session_db,
                                                                               std::string_view job_id,
                                                                               std::string_view lease_owner,
                                                                               std::optional<std::int64_t> now_ms) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  std::optional<FlowBaselineRetirement> claimed;
  auto done = run_in_transaction(db, TransactionKind::Deferred, [&]() -> DbResult<void> {
    // Without now_ms the clock is read here, after the lock was gained, so time spent waiting for
    // the lock counts against the lease.
    auto loaded = load_retirement_job(db, job_id, lease_owner, now_ms.value_or(unix_time_ms()));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    claimed = std::move(*loaded);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return claimed;
}

// Works in two stages. The status must first allow it: partial passes, complete passes if the
// winner's patch was applied or refused, and anything else gives false. Then kRunBlocked must find
// nothing left. An unknown run is an error, not false.
DbResult<bool> check_run_retirement_ready(sqlite3* db, std::string_view run_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kRunState, run_id); !ok) return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(no_row_error());
  Row row(statement);
  auto status = row.expect<std::string>(0, "status");
  auto applied = row.expect<bool>(1, "winner_patch_applied");
  if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  statement.reset();

  if (status == "complete" && !applied) {
    // A winner never applied lets go of its baseline only once the user
    // refused its patch.
    auto source = load_winner_patch_source(db, run_id);
    if (!source) return std::unexpected(std::move(source.error()));
    auto rejected = load_patch_review_state(db, run_id, source->fork_id);
    if (!rejected) return std::unexpected(std::move(rejected.error()));
    if (!*rejected) return false;
  } else if (status != "partial" && status != "complete") {
    // Runs that are still going, failed or were cancelled stop here, before the larger query.
    return false;
  }
  auto blocked = query_bool(db, kRunBlocked, run_id);
  if (!blocked) return std::unexpected(std::move(blocked.error()));
  return !*blocked;
}

// Only reads the row; load_flow_baseline_for_cleanup is the way in that verifies the graph first.
DbResult<FlowBaselineRetirement> load_registered_flow_baseline(sqlite3* db, std::string_view run_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kRegisteredBaseline, run_id); !ok) return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(no_row_error());
  Row row(statement);
  FlowBaselineRetirement baseline{1,
                                  std::string(run_id),
                                  row.expect<std::string>(0, "source_cwd"),
                                  row.expect<std::string>(1, "git_common_dir"),
                                  row.expect<std::string>(2, "base_oid"),
                                  row.expect<std::string>(3, "contract_sha256")};
  // The struct is filled even when a column could not be read, so it must not be returned before
  // this test.
  if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  return baseline;
}

// A graph that is not registered becomes an error here, so no caller can take it for an empty
// baseline.
DbResult<FlowBaselineRetirement> load_flow_baseline_for_cleanup(sqlite3* db, std::string_view run_id) {
  auto registered = verify_flow_graph_registration(db, run_id);
  if (!registered) return std::unexpected(std::move(registered.error()));
  if (!*registered) return std::unexpected(flow_dependency_error("baseline cleanup requires a registered graph"));
  return load_registered_flow_baseline(db, run_id);
}

// The first pin wins. If the first call passes no oid, version 2 is stored with the pin set and no
// oid; a later call that passes one gets the stored payload back unchanged. A worker that restarts
// can so repeat the call and must go by the returned payload, not by its own argument.
DbResult<RetireWorktreePayload> record_retirement_progress(const SessionDb& session_db, std::string_view job_id,
                                                           std::string_view lease_owner,
                                                           std::optional<std::string_view> branch_oid,
                                                           std::optional<std::int64_t> now_ms) {
  // One time serves the lease check and the update, so the lease cannot run out by the clock
  // between the two.
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  RetireWorktreePayload stored;
  // Immediate keeps another connection from pinning the payload between the read and the update.
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    Statement statement;
    if (auto ok = prepare_cached_bound(statement, db, kLeasedWorktreeJob, job_id, lease_owner, now); !ok) return ok;
    auto found = statement.step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(no_row_error());
    Row row(statement);
    auto text = row.expect<std::string>(0, "payload_json");
    auto run_id = row.expect<std::string>(1, "run_id");
    auto fork_id = row.expect<std::string>(2, "fork_id");
    auto key = row.expect<std::string>(3, "idempotency_key");
    if (auto error = row.take_error()) return std::unexpected(std::move(*error));
    statement.reset();

    auto payload = RetireWorktreePayload::parse(text);
    if (!payload) return std::unexpected(SessionDbError::integrity("invalid retirement payload"));
    if (auto ok = check_retirement_branch(*payload); !ok) return ok;
    if (auto ok = check_retire_job_identity(*payload, job_id, run_id, fork_id, key); !ok) return ok;
    if (payload->branch_oid_pinned) {
      stored = std::move(*payload);
      return {};
    }
    // Version and flag have to change together, as version_fits_pin refuses either one without the
    // other.
    payload->schema_version = 2;
    payload->branch_oid_pinned = true;
    payload->expected_branch_oid = branch_oid ? std::optional<std::string>(*branch_oid) : std::nullopt;
    // Checked again because the oid comes from the caller; a malformed one is refused before it
    // reaches the row.
    if (auto ok = check_retirement_branch(*payload); !ok) return ok;
    if (auto ok = run_statement(db, kPinPayload, job_id, lease_owner, now, payload->serialize()); !ok) return ok;
    // An UPDATE that matches no row is no error to SQLite, so the count is the only sign that the
    // lease condition failed.
    if (sqlite3_changes(db) != 1) return std::unexpected(lease_mismatch());
    stored = std::move(*payload);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return stored;
}

// Needs no explicit transaction, since the lease test and the change are one UPDATE. Repeating it
// after success gives the lease mismatch error, because the job is no longer leased.
DbResult<void> complete_retire_worktree_job(const SessionDb& session_db, std::string_view job_id,
                                            std::string_view lease_owner, std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  if (auto ok = run_statement(db, kCompleteWorktreeJob, job_id, lease_owner, now); !ok) return ok;
  if (sqlite3_changes(db) != 1) return std::unexpected(lease_mismatch());
  return {};
}

// True even while the run has no base_oid, unlike kRegisteredBaseline, which skips such a row.
DbResult<bool> flow_run_exists(sqlite3* db, std::string_view run_id) {
  return query_bool(db, "SELECT EXISTS(SELECT 1 FROM supervisor_flow_runs WHERE run_id=?1)", run_id);
}

// Returns one anchor per binding in the same order, or an error at the first bad one, so a partial
// list never gets out. An empty list gives an empty result. The bindings are taken by value so
// that their oids can be moved.
DbResult<std::vector<RetirementAnchor>> check_retiring_input_repository(std::vector<FlowInputBinding> bindings,
                                                                        std::string_view source_cwd,
                                                                        std::string_view git_common_dir) {
  std::vector<RetirementAnchor> anchors;
  anchors.reserve(bindings.size());
  for (auto& binding : bindings) {
    if (binding.git_common_dir != git_common_dir || binding.source_cwd != source_cwd)
      return std::unexpected(flow_dependency_error("retiring input belongs to another repository"));
    if (auto ok = check_snapshot_oid(binding.snapshot_oid); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_snapshot_oid(binding.base_oid); !ok) return std::unexpected(std::move(ok.error()));
    // Moved only after both oids were checked, as the binding's strings must not be read
    // afterwards.
    anchors.push_back({std::move(binding.base_oid), std::move(binding.snapshot_oid)});
  }
  return anchors;
}

// expected_base_oid is bound but has no effect when require_base is false.
DbResult<bool> worktree_on_flow_baseline(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                         bool require_base, std::string_view expected_base_oid) {
  return query_bool(db, kOnBaseline, run_id, fork_id, require_base, expected_base_oid);
}

}  // namespace vorlith_supervisor
