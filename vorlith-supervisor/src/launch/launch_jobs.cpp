/*
 * Carries launch jobs from lease to outcome: a lease holder loads the payload and then completes
 * the launch or hands it back for retry, while a reconcile pass settles leases that ran out.
 * Functions taking a SessionDb lock the connection, and those that write do so in one immediate
 * transaction; helpers taking a raw sqlite3 handle open none and rely on their caller's. The
 * column dispatch_started_at is the dividing line: before it is set a job can return to pending,
 * afterwards the launch may have happened and the job is only completed or failed.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "run_statement.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"
#include "writes.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;
using vorlith_core::types::LaunchBranchPayload;

namespace {

#if defined(VORLITH_TEST_SEAMS)
std::atomic<void (*)()> g_retry_seam{nullptr};
#endif

// Counted in characters, not bytes, so the stored text can be longer than 2000 bytes.
constexpr std::size_t kMaxErrorChars = 2000;
constexpr std::int64_t kWakeDelayMs = 350;

// Matches only a job that is still open and not yet dispatched. A job whose dispatch has started
// is left alone by this statement and has to be settled with kSettleJob.
constexpr std::string_view kFailJob =
    "UPDATE supervisor_jobs SET status='failed',lease_until=NULL,lease_owner=NULL,updated_at=?2,error_text=?3 "
    "WHERE id=?1 AND kind='launch_branch' AND status IN ('pending','leased') AND dispatch_started_at IS NULL";
// Fails the branch only if this job is its current launch. For a branch with dispatch_id d7 the
// job must be job-d7 with key launch:d7, so a leftover job from an earlier dispatch cannot fail a
// branch that has since been relaunched. An ended_at that is already set is kept.
constexpr std::string_view kFailFork =
    "UPDATE ensemble_forks SET status='failed',ended_at=COALESCE(ended_at,?4),updated_at=?4,"
    "state_version=state_version+1 WHERE run_id=?1 AND id=?2 AND status='running' AND EXISTS(SELECT 1 FROM "
    "supervisor_jobs j WHERE j.id=?3 AND j.kind='launch_branch' AND j.id='job-'||ensemble_forks.dispatch_id AND "
    "j.idempotency_key='launch:'||ensemble_forks.dispatch_id AND j.run_id=ensemble_forks.run_id AND "
    "j.fork_id=ensemble_forks.id)";
// A job whose dispatch has started gives no row, so a retry of it is reported as not found.
constexpr std::string_view kRetryRow =
    "SELECT run_id,fork_id,status,lease_owner,lease_until,attempts FROM supervisor_jobs WHERE id=?1 AND "
    "kind='launch_branch' AND dispatch_started_at IS NULL";
// The attempts column is left as it is, so putting a job back does not reset its retry budget.
constexpr std::string_view kPutBack =
    "UPDATE supervisor_jobs SET status='pending',available_at=?2,lease_until=NULL,lease_owner=NULL,updated_at=?3,"
    "error_text=?4 WHERE id=?1";
// Takes the longest expired leases first, with the id as tie-breaker so that the order is stable
// under the limit. Jobs that have a machine attempt are excluded from this pass.
constexpr std::string_view kLapsed =
    "SELECT id,run_id,fork_id,dispatch_started_at,attempts FROM supervisor_jobs j WHERE kind='launch_branch' AND "
    "status='leased' AND lease_until<=?1 AND NOT EXISTS(SELECT 1 FROM machine_attempts a WHERE "
    "a.launch_job_id=j.id) ORDER BY lease_until,id LIMIT ?2";
// An observation counts only from the start of the dispatch onward; an older one could stem from
// an earlier launch of the same branch.
constexpr std::string_view kSeenAlive =
    "SELECT EXISTS(SELECT 1 FROM ensemble_forks WHERE run_id=?1 AND id=?2 AND last_observed_at>=?3 AND status IN "
    "('running','waiting','stuck','validating'))";
constexpr std::string_view kForkPresent = "SELECT EXISTS(SELECT 1 FROM ensemble_forks WHERE run_id=?1 AND id=?2)";
constexpr std::string_view kSettleJob =
    "UPDATE supervisor_jobs SET status=?2,lease_until=NULL,lease_owner=NULL,updated_at=?3,error_text=?4 WHERE id=?1";
// A branch that has already ended keeps its status, so a late lease expiry cannot turn a finished
// branch into a lost one.
constexpr std::string_view kLoseFork =
    "UPDATE ensemble_forks SET status='lost',ended_at=COALESCE(ended_at,?3),last_observed_at=?3,updated_at=?3,"
    "state_version=state_version+1 WHERE run_id=?1 AND id=?2 AND status NOT IN "
    "('done','failed','cancelled','timeout','lost')";
// A lease is valid while lease_until is strictly later than now. The lapsed query uses the exact
// opposite, so at the very moment of expiry the job belongs to the reconcile pass and no longer to
// the holder.
constexpr std::string_view kLeasedLaunch =
    "SELECT payload_json,status,lease_owner FROM supervisor_jobs WHERE id=?1 AND kind='launch_branch' AND "
    "lease_until>?2";
constexpr std::string_view kLaunchFork = "SELECT run_id,fork_id FROM supervisor_jobs WHERE id=?1";
// MAX keeps last_observed_at from moving backwards when a newer observation has already been
// recorded.
constexpr std::string_view kObserveLaunched =
    "UPDATE ensemble_forks SET last_observed_at=MAX(COALESCE(last_observed_at,?3),?3),updated_at=?3 WHERE run_id=?1 "
    "AND id=?2 AND status IN ('running','waiting','stuck')";
constexpr std::string_view kRequirements =
    "SELECT j.run_id,j.fork_id,q.through_seq FROM supervisor_launch_requirements q JOIN supervisor_jobs j ON "
    "j.id=q.launch_job_id WHERE j.id=?1";
// Pairs each steer inside the boundary with the follow-up jobs that would deliver it to this
// branch. If the event lists direct_deliveries, the job and branch must appear there. If it has no
// such list, the steer must name this branch and the job id is rebuilt: run r1 and request q5 give
// control-user-r1-q5-0.
constexpr std::string_view kIncludedSteers =
    "SELECT json_extract(e.payload_json,'$.request_id'),j.id FROM supervisor_events e JOIN supervisor_jobs j ON "
    "j.run_id=e.run_id AND j.fork_id=?3 AND j.kind='branch_followup' WHERE e.run_id=?1 AND e.seq<=?2 AND "
    "e.kind='user_command_accepted' AND json_valid(e.payload_json) AND "
    "json_extract(e.payload_json,'$.direction.operation')='steer' AND "
    "(json_extract(e.payload_json,'$.direction.fork_id') IS NULL OR "
    "json_extract(e.payload_json,'$.direction.fork_id')=?3) AND json_extract(e.payload_json,'$.request_id') IS NOT "
    "NULL AND (EXISTS(SELECT 1 FROM json_each(e.payload_json,'$.direct_deliveries') d WHERE "
    "json_extract(d.value,'$.job_id')=j.id AND json_extract(d.value,'$.fork_id')=?3) OR "
    "(json_extract(e.payload_json,'$.direct_deliveries') IS NULL AND "
    "json_extract(e.payload_json,'$.direction.fork_id')=?3 AND "
    "j.id='control-user-'||?1||'-'||json_extract(e.payload_json,'$.request_id')||'-0')) ORDER BY e.seq,j.id";
// Closes a follow-up only while it is undispatched and meant for the same dispatch_id as the
// launch job ?5. The CASE keeps json_extract away from a malformed launch payload; it then yields
// NULL, the comparison is not true and no row is changed.
constexpr std::string_view kCompleteFollowup =
    "UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,lease_until=NULL,updated_at=?2,error_text=NULL "
    "WHERE id=?1 AND run_id=?3 AND fork_id=?4 AND kind='branch_followup' AND status IN ('pending','leased') AND "
    "dispatch_started_at IS NULL AND json_valid(payload_json) AND json_extract(payload_json,'$.dispatch_id')=(SELECT "
    "CASE WHEN json_valid(payload_json) THEN json_extract(payload_json,'$.dispatch_id') END FROM supervisor_jobs "
    "WHERE id=?5)";

// Cuts by whole characters, so a multi-byte character is not split at the end.
std::string cut_error(std::string_view text) {
  return std::string(vorlith_core::utf8::first_chars(text, kMaxErrorChars));
}

SessionDbError owner_mismatch() { return SessionDbError::schema("launch job lease owner mismatch"); }
SessionDbError not_durably_started() { return SessionDbError::schema("launch dispatch was not durably started"); }

DbResult<bool> fork_present(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  return query_bool(db, kForkPresent, run_id, fork_id);
}

}  // namespace

SessionDbError invalid_launch_payload_error(std::string_view message) {
  return SessionDbError::schema("invalid launch payload: " + std::string(message));
}

// A job that does not exist is an error here, not an empty string.
DbResult<std::string> load_job_payload_json(sqlite3* db, std::string_view job_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, "SELECT payload_json FROM supervisor_jobs WHERE id=?1", job_id); !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  return Row(statement).get<std::string>(0);
}

// False covers both a branch without a materialized worktree and a branch that does not exist.
DbResult<bool> fork_worktree_materialized(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  return query_bool(db,
                    "SELECT EXISTS(SELECT 1 FROM ensemble_forks WHERE run_id=?1 AND id=?2 AND worktree_materialized_at "
                    "IS NOT NULL)",
                    run_id, fork_id);
}

// Returns pairs of request id and follow-up job id in the order the steers were accepted. A
// request id can appear more than once if several jobs deliver it to this branch.
DbResult<std::vector<std::pair<std::string, std::string>>> list_included_steer_jobs(sqlite3* db,
                                                                                    std::string_view run_id,
                                                                                    std::int64_t through_seq,
                                                                                    std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kIncludedSteers, run_id, through_seq, fork_id); !ok)
    return std::unexpected(ok.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    Row r(statement);
    out.emplace_back(r.get<std::string>(0), r.get<std::string>(1));
  }
  return out;
}

// Closes the follow-ups whose steers were already part of the launch prompt, so that the branch is
// not given the same direction twice. A launch without a recorded requirement, or without a
// branch, has nothing to close.
DbResult<void> complete_launch_requirements(sqlite3* db, std::string_view job_id, std::int64_t now) {
  std::string run_id;
  std::optional<std::string> fork_id;
  std::int64_t through_seq = 0;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kRequirements, job_id); !ok) return ok;
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    Row r(read);
    run_id = r.get<std::string>(0);
    fork_id = r.get<std::optional<std::string>>(1);
    through_seq = r.get<std::int64_t>(2);
  }
  if (!fork_id) return {};
  auto steers = list_included_steer_jobs(db, run_id, through_seq, *fork_id);
  if (!steers) return std::unexpected(steers.error());
  for (const auto& [request_id, followup] : *steers) {
    if (auto ok = run_statement(db, kCompleteFollowup, followup, now, run_id, *fork_id, job_id); !ok) return ok;
    // No change means the follow-up was already settled, already dispatched or belongs to another
    // dispatch. Skipping it keeps the event log to follow-ups that this launch really closed.
    if (sqlite3_changes(db) == 0) continue;
    nlohmann::json payload = {{"job_id", followup},
                              {"launch_job_id", std::string(job_id)},
                              {"request_id", request_id},
                              {"requirements_seq", through_seq}};
    if (auto seq = append_supervisor_event(db, run_id, *fork_id, event_kind::kBranchFollowupIncludedInLaunch,
                                           payload.dump(), now);
        !seq)
      return std::unexpected(seq.error());
  }
  return {};
}

// Marks a dispatched launch as complete for its lease holder. Returns true if it was complete
// before and false if this call completed it; the callers use this to record further details once.
// Every check comes before the first write.
DbResult<bool> acknowledge_launch_job(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                      std::int64_t now) {
  std::string run_id;
  std::optional<std::string> fork_id;
  std::string status;
  std::optional<std::string> owner;
  std::optional<std::int64_t> lease_until;
  std::optional<std::int64_t> dispatch_started_at;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, statements::kLaunchAckRow, job_id); !ok)
      return std::unexpected(ok.error());
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(SessionDbError::schema("launch job not found"));
    Row r(read);
    run_id = r.get<std::string>(0);
    fork_id = r.get<std::optional<std::string>>(1);
    status = r.get<std::string>(2);
    owner = r.get<std::optional<std::string>>(3);
    lease_until = r.get<std::optional<std::int64_t>>(4);
    dispatch_started_at = r.get<std::optional<std::int64_t>>(5);
  }
  // This has to precede the lease checks, because completing a job clears its lease owner. A
  // repeated acknowledgement would otherwise fail on ownership instead of reporting success.
  if (status == "complete") return true;
  if (status != "leased")
    return std::unexpected(SessionDbError::schema("launch job is " + status + ", expected leased"));
  // The empty owner is refused explicitly, since an empty stored owner would otherwise match an
  // empty argument. A lease that ends exactly now has expired.
  if (!owner || owner->empty() || *owner != lease_owner || !lease_until || *lease_until <= now)
    return std::unexpected(owner_mismatch());
  // Completion needs both a materialized worktree and a recorded dispatch start; either one
  // missing gives the same error.
  auto materialized = fork_worktree_materialized(db, run_id, fork_id.value_or(""));
  if (!materialized) return std::unexpected(materialized.error());
  if (!*materialized || !dispatch_started_at) return std::unexpected(not_durably_started());
  // The job's identity is checked again at this point, so a launch that has become stale cannot be
  // acknowledged even with a valid lease.
  auto current = load_launch_branch_job(db, job_id, false);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(not_durably_started());
  if (!fork_id) return std::unexpected(SessionDbError::integrity("launch job has no branch"));
  if (auto ok = run_statement(db, kSettleJob, job_id, "complete", now, std::optional<std::string>{}); !ok)
    return std::unexpected(ok.error());
  // Runs after the job is marked complete and in the same transaction, so follow-ups are closed
  // together with the launch that included them.
  if (auto ok = complete_launch_requirements(db, job_id, now); !ok) return std::unexpected(ok.error());
  if (auto ok = run_statement(db, statements::kTouchFork, *fork_id, now, run_id); !ok)
    return std::unexpected(ok.error());
  nlohmann::json payload = {{"job_id", std::string(job_id)}};
  if (auto seq =
          append_supervisor_event(db, run_id, *fork_id, event_kind::kBranchDispatchAcknowledged, payload.dump(), now);
      !seq)
    return std::unexpected(seq.error());
  return false;
}

// Refuses jobs that have a machine attempt, which keeps a machine launch from being completed
// through this path.
DbResult<void> ensure_terminal_launch_path(sqlite3* db, std::string_view job_id) {
  auto machine = query_bool(db, "SELECT EXISTS(SELECT 1 FROM machine_attempts WHERE launch_job_id=?1)", job_id);
  if (!machine) return std::unexpected(machine.error());
  if (*machine)
    return std::unexpected(
        SessionDbError::integrity("machine dispatch: machine launch cannot use the terminal dispatch path"));
  return {};
}

// Compares in lower case, so capitals in the reported message do not matter. The second phrase is
// the wording git itself uses outside a repository.
bool is_launch_precondition_failure(std::string_view error_text) {
  std::string lower(error_text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("source repository preflight failed") != std::string::npos ||
         lower.find("not a git repository") != std::string::npos;
}

// Fails the job and then, if it is still the branch's current launch, the branch as well. The
// worktree is queued for retirement, an event is logged, the parent is woken and the run is
// checked for completion. The caller supplies the transaction.
DbResult<void> fail_launch_job(sqlite3* db, std::string_view job_id, std::string_view run_id,
                               std::optional<std::string_view> fork_id, std::string_view error_text,
                               std::int64_t now) {
  const std::string cut = cut_error(error_text);
  if (auto ok = run_statement(db, kFailJob, job_id, now, cut); !ok) return ok;
  // A job without a branch ends here, since the remaining steps all concern the branch.
  if (!fork_id) return {};
  if (auto ok = run_statement(db, kFailFork, run_id, *fork_id, job_id, now); !ok) return ok;
  // No change means that the branch is not running or has moved on to another dispatch. Its
  // worktree may then be in use by that launch, so it must not be retired, and no failure is
  // announced.
  if (sqlite3_changes(db) == 0) return {};
  if (auto ok = enqueue_retire_worktree(db, run_id, *fork_id, now); !ok) return ok;
  nlohmann::json payload = {{"error", cut},
                            {"job_id", std::string(job_id)},
                            {"reason", is_launch_precondition_failure(error_text) ? "launch_precondition_failed"
                                                                                  : "infrastructure_retries_exhausted"}};
  auto seq = append_supervisor_event(db, run_id, *fork_id, event_kind::kBranchDispatchFailed, payload.dump(), now);
  if (!seq) return std::unexpected(seq.error());
  // The wake needs the sequence number of the failure event, so the event must be appended first.
  // It becomes due 350 ms after now.
  if (auto ok = enqueue_wake_parent(db, run_id, *seq, now + kWakeDelayMs, now); !ok) return ok;
  return settle_run_completion(db, run_id, now);
}

// Hands the payload to the current lease holder, and to nobody else. It only reads, and holds the
// connection lock from the ownership check to the parsed result.
DbResult<LaunchBranchPayload> load_launch_job(const SessionDb& session_db, std::string_view job_id,
                                              std::string_view lease_owner, std::optional<std::int64_t> now_ms) {
  if (lease_owner.empty()) return std::unexpected(owner_mismatch());
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  std::string payload_json;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kLeasedLaunch, job_id, now); !ok) return std::unexpected(ok.error());
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(SessionDbError::schema("launch job not found"));
    Row r(read);
    payload_json = r.get<std::string>(0);
    // A missing owner compares unequal to the given one, so a job without an owner is refused as
    // well.
    if (r.get<std::string>(1) != "leased" || r.get<std::optional<std::string>>(2) != std::string(lease_owner))
      return std::unexpected(owner_mismatch());
  }
  // The stored launch identity is validated before the payload is parsed for the caller, so a
  // stale job yields an error and not a payload that could still be launched.
  auto current = load_launch_branch_job(db, job_id, false);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(SessionDbError::schema("invalid launch payload"));
  auto payload = vorlith_core::record::from_text<LaunchBranchPayload>(payload_json);
  if (!payload) return std::unexpected(invalid_launch_payload_error(payload.error().message));
  return std::move(*payload);
}

// Puts a leased, undispatched job back to pending after a delay, or fails it for good. Returns
// true when the job was failed and false when a retry was scheduled.
DbResult<bool> retry_launch_job(const SessionDb& session_db, std::string_view job_id, std::string_view lease_owner,
                                std::uint64_t delay_ms, std::string_view error, std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  // Checked before the lock is taken and before the unsigned delay is cast to a signed value and
  // added to now.
  if (delay_ms > kMaxLaunchRetryDelayMs) return std::unexpected(SessionDbError::schema("retry delay out of range"));
  const std::string cut = cut_error(error);
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  bool failed = false;
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the lease between the check and the update.
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    std::string run_id;
    std::optional<std::string> fork_id;
    std::string status;
    std::optional<std::string> owner;
    std::optional<std::int64_t> lease_until;
    std::int64_t attempts = 0;
    {
      Statement read;
      if (auto ok = prepare_cached_bound(read, db, kRetryRow, job_id); !ok) return ok;
      auto row = read.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(SessionDbError::schema("launch job not found"));
      Row r(read);
      run_id = r.get<std::string>(0);
      fork_id = r.get<std::optional<std::string>>(1);
      status = r.get<std::string>(2);
      owner = r.get<std::optional<std::string>>(3);
      lease_until = r.get<std::optional<std::int64_t>>(4);
      attempts = r.get<std::int64_t>(5);
    }
    if (status != "leased")
      return std::unexpected(SessionDbError::schema("launch job is " + status + ", expected leased"));
    if (!owner || *owner != lease_owner || lease_owner.empty() || !lease_until || now >= *lease_until)
      return std::unexpected(owner_mismatch());
    // With attempts at 1 or 2 the job goes back to pending; at 3 it fails. A precondition failure
    // ends it at once, whatever the count.
    if (attempts > 2 || is_launch_precondition_failure(cut)) {
      failed = true;
      std::optional<std::string_view> fork;
      if (fork_id) fork = *fork_id;
      return fail_launch_job(db, job_id, run_id, fork, cut, now);
    }
    if (auto ok = run_statement(db, kPutBack, job_id, now + static_cast<std::int64_t>(delay_ms), now, cut); !ok)
      return ok;
#if defined(VORLITH_TEST_SEAMS)
    // Sits between the update and its event, so a test can step in while the transaction is half
    // done.
    if (auto* seam = g_retry_seam.load()) seam();
#endif
    nlohmann::json payload = {{"delay_ms", delay_ms}, {"error", cut}, {"job_id", std::string(job_id)}};
    std::optional<std::string_view> fork;
    if (fork_id) fork = *fork_id;
    auto seq = append_supervisor_event(db, run_id, fork, event_kind::kBranchDispatchRetryScheduled, payload.dump(),
                                       now);
    if (!seq) return std::unexpected(seq.error());
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return failed;
}

// Settles up to limit launch leases that have run out, and returns how many jobs it handled. A job
// goes back to pending or fails if its dispatch had not started, and otherwise completes or fails
// depending on signs of life from its branch. All of them share one transaction, so an error on
// one job fails the whole pass.
DbResult<std::uint64_t> reconcile_launch_leases(const SessionDb& session_db, std::uint64_t limit,
                                                std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  if (limit < 1 || limit > kMaxLaunchReconcileLimit)
    return std::unexpected(SessionDbError::schema("limit must be 1..=20"));
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  std::uint64_t settled = 0;
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    struct Lapsed {
      std::string id;
      std::string run_id;
      std::optional<std::string> fork_id;
      std::optional<std::int64_t> dispatch_started_at;
      std::int64_t attempts;
    };
    // The rows are read completely before any is changed, because the updates below alter the very
    // columns the query filters and sorts by.
    std::vector<Lapsed> lapsed;
    {
      Statement read;
      if (auto ok = prepare_cached_bound(read, db, kLapsed, now, static_cast<std::int64_t>(limit)); !ok) return ok;
      for (;;) {
        auto row = read.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        Row r(read);
        lapsed.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::optional<std::string>>(2),
                          r.get<std::optional<std::int64_t>>(3), r.get<std::int64_t>(4)});
      }
    }
    for (const auto& job : lapsed) {
      auto valid = load_launch_branch_job(db, job.id, false);
      if (!valid) return std::unexpected(valid.error());
      std::optional<std::string_view> fork;
      if (job.fork_id) fork = *job.fork_id;
      // The job no longer matches a valid launch. If it was dispatched, only the job is closed and
      // the branch keeps its state. If not, fail_launch_job is used, whose own guard decides
      // whether the branch still belongs to this job.
      if (!*valid) {
        if (job.dispatch_started_at) {
          if (auto ok = run_statement(db, kSettleJob, job.id, "failed", now,
                                      std::string("stale launch identity after lease expiry"));
              !ok)
            return ok;
        } else if (auto ok = fail_launch_job(db, job.id, job.run_id, fork,
                                             "stale or invalid launch identity after lease expiry", now);
                   !ok) {
          return ok;
        }
        continue;
      }
      // The dispatch had not started, so launching again cannot create a second worker. The job
      // becomes available immediately, or fails if attempts has reached 3.
      if (!job.dispatch_started_at) {
        if (job.attempts > 2) {
          if (auto ok = fail_launch_job(db, job.id, job.run_id, fork, "launch infrastructure retries exhausted", now);
              !ok)
            return ok;
        } else if (auto ok = run_statement(db, kPutBack, job.id, now, now,
                                           std::string("launch lease expired before dispatch"));
                   !ok) {
          return ok;
        }
        continue;
      }
      // From here on the dispatch had started, so the job is not put back: a second launch could
      // run beside the first. A job without a branch keeps both flags false and ends as failed.
      bool present = false;
      bool alive = false;
      if (job.fork_id) {
        auto has = fork_present(db, job.run_id, *job.fork_id);
        if (!has) return std::unexpected(has.error());
        present = *has;
        auto seen = query_bool(db, kSeenAlive, job.run_id, *job.fork_id, *job.dispatch_started_at);
        if (!seen) return std::unexpected(seen.error());
        alive = *seen;
      }
      // The branch was seen after the dispatch began, so the launch did work and only its
      // acknowledgement is absent. The event is marked to tell this recovery from a normal
      // acknowledgement.
      if (alive) {
        if (auto ok = run_statement(db, kSettleJob, job.id, "complete", now, std::optional<std::string>{}); !ok)
          return ok;
        nlohmann::json payload = {{"job_id", job.id}, {"recovered_from_watcher", true}};
        auto seq = append_supervisor_event(db, job.run_id, fork, event_kind::kBranchDispatchAcknowledged,
                                           payload.dump(), now);
        if (!seq) return std::unexpected(seq.error());
        continue;
      }
      if (auto ok = run_statement(db, kSettleJob, job.id, "failed",
                                  now, std::string("launch delivery uncertain after lease expiry"));
          !ok)
        return ok;
      // Also guards the access to fork_id below, since present can be true only if the job has a
      // branch.
      if (!present) continue;
      if (auto ok = run_statement(db, kLoseFork, job.run_id, *job.fork_id, now); !ok) return ok;
      // A branch that had already ended is left unchanged and needs neither an event nor a wake.
      // Run completion is still settled afterwards in either case.
      if (sqlite3_changes(db) > 0) {
        nlohmann::json payload = {{"job_id", job.id}, {"reason", "lease_expired"}};
        auto seq = append_supervisor_event(db, job.run_id, fork, event_kind::kBranchDispatchUncertain,
                                           payload.dump(), now);
        if (!seq) return std::unexpected(seq.error());
        if (auto ok = enqueue_wake_parent(db, job.run_id, *seq, now + kWakeDelayMs, now); !ok) return ok;
      }
      if (auto ok = settle_run_completion(db, job.run_id, now); !ok) return ok;
    }
    // Counts the lapsed jobs that were found, including those put back to pending.
    settled = lapsed.size();
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return settled;
}

namespace {

// The branch of the launch whose tile is the session: the launch's current
// fork. Written only by the call that completes the launch.
constexpr std::string_view kRecordTerminal =
    "UPDATE ensemble_forks SET tmux_incarnation=?2,pty_creation_started_at=?3 WHERE tile_id=?4 AND EXISTS("
    "SELECT 1 FROM supervisor_jobs j WHERE j.id=?1 AND j.kind='launch_branch' AND j.run_id=ensemble_forks.run_id "
    "AND j.fork_id=ensemble_forks.id AND j.id='job-'||ensemble_forks.dispatch_id)";

// Acknowledges a launch that did not go through a machine, in one
// transaction with what the caller's path records of it once it is newly
// acknowledged. True when it had been acknowledged before.
template <class Record>
DbResult<bool> complete_outside_machine(const SessionDb& session_db, std::string_view job_id,
                                        std::string_view lease_owner, std::optional<std::int64_t> now_ms,
                                        Record record) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  bool already = false;
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    // Checked inside the transaction, so a machine attempt cannot appear between this test and the
    // acknowledgement.
    if (auto ok = ensure_terminal_launch_path(db, job_id); !ok) return ok;
    auto acknowledged = acknowledge_launch_job(db, job_id, lease_owner, now);
    if (!acknowledged) return std::unexpected(acknowledged.error());
    already = *acknowledged;
    // A repeated call skips the record step, so what the first completion stored is not
    // overwritten by later arguments.
    if (already) return {};
    return record(db, now);
  });
  if (!done) return std::unexpected(done.error());
  return already;
}

// Completes a terminal launch and, if an identity is given, stores it on the branch. Both public
// overloads come through here.
DbResult<bool> complete_terminal_launch(const SessionDb& session_db, std::string_view job_id,
                                        std::string_view lease_owner, const TerminalLaunchIdentity* terminal,
                                        std::optional<std::int64_t> now_ms) {
  return complete_outside_machine(session_db, job_id, lease_owner, now_ms,
                                  [&](sqlite3* db, std::int64_t) -> DbResult<void> {
                                    if (terminal == nullptr) return {};
                                    if (auto ok = run_statement(db, kRecordTerminal, job_id, terminal->incarnation,
                                                                terminal->created_at_ms, terminal->session_name);
                                        !ok)
                                      return ok;
                                    // Exactly one branch must own the tile. None means the session
                                    // is not the tile of this launch's branch; the error then
                                    // fails the transaction that also holds the acknowledgement.
                                    if (sqlite3_changes(db) != 1)
                                      return std::unexpected(
                                          SessionDbError::integrity("launch terminal is not the branch's tile"));
                                    return {};
                                  });
}

}  // namespace

// For callers without a terminal identity: the launch is acknowledged and the branch's terminal
// columns stay untouched.
DbResult<bool> complete_terminal_launch_job(const SessionDb& session_db, std::string_view job_id,
                                            std::string_view lease_owner, std::optional<std::int64_t> now_ms) {
  return complete_terminal_launch(session_db, job_id, lease_owner, nullptr, now_ms);
}

// The identity is passed on by address and used before this call returns, so the caller's object
// need only live that long.
DbResult<bool> complete_terminal_launch_job(const SessionDb& session_db, std::string_view job_id,
                                            std::string_view lease_owner, const TerminalLaunchIdentity& terminal,
                                            std::optional<std::int64_t> now_ms) {
  return complete_terminal_launch(session_db, job_id, lease_owner, &terminal, now_ms);
}

// Completes a launch that has no local terminal. The completion itself is taken as the first sign
// of life, so last_observed_at is raised to now if the branch is running, waiting or stuck. A
// branch in another status is left as it is, without an error.
DbResult<bool> complete_cloud_launch_job(const SessionDb& session_db, std::string_view job_id,
                                         std::string_view lease_owner, std::optional<std::int64_t> now_ms) {
  return complete_outside_machine(
      session_db, job_id, lease_owner, now_ms, [&](sqlite3* db, std::int64_t now) -> DbResult<void> {
        std::string run_id;
        std::optional<std::string> fork_id;
        {
          Statement read;
          if (auto ok = prepare_cached_bound(read, db, kLaunchFork, job_id); !ok) return std::unexpected(ok.error());
          auto row = read.step();
          if (!row) return std::unexpected(row.error());
          if (!*row) return std::unexpected(SessionDbError::schema("launch job not found"));
          Row r(read);
          run_id = r.get<std::string>(0);
          fork_id = r.get<std::optional<std::string>>(1);
        }
        // Protects the dereference below; a newly acknowledged job has already passed the same
        // test in acknowledge_launch_job.
        if (!fork_id) return std::unexpected(SessionDbError::integrity("launch job has no branch"));
        return run_statement(db, kObserveLaunched, run_id, *fork_id, now);
      });
}

#if defined(VORLITH_TEST_SEAMS)
// Passing a null pointer switches the hook off again, because retry_launch_job tests it before
// calling.
void set_launch_retry_seam_for_tests(void (*seam)()) { g_retry_seam.store(seam); }
#endif

}  // namespace vorlith_supervisor
