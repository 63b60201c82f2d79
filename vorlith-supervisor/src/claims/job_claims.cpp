#include "vorlith_build/seams.hpp"
#include "vorlith_supervisor/claims/job_claims.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "run_statement.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/claims/claim_passes.hpp"
#include "vorlith_supervisor/claims/control_jobs.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/launch/flow_reservation.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

#if defined(VORLITH_TEST_SEAMS)
std::atomic<void (*)()> g_lease_seam{nullptr};
#endif

constexpr std::string_view kJobStatus = "SELECT status FROM supervisor_jobs WHERE id=?1";
constexpr std::string_view kValidationBack =
    "UPDATE supervisor_jobs SET status='pending',lease_until=NULL,lease_owner=NULL,error_text='validation lease "
    "expired',updated_at=?2 WHERE id=?1 AND status='leased'";
constexpr std::string_view kFailWake =
    "UPDATE supervisor_jobs SET status='failed',error_text='invalid wake payload',updated_at=?2 WHERE id=?1 AND "
    "status='pending'";
constexpr std::string_view kClaimedJob =
    "SELECT id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,available_at,lease_until,created_at,"
    "updated_at,error_text FROM supervisor_jobs WHERE id=?1";
constexpr std::string_view kPendingLaunchTarget =
    "SELECT run_id,fork_id FROM supervisor_jobs WHERE id=?1 AND kind='launch_branch' AND status='pending'";
constexpr std::string_view kLaunchRunPolicy =
    "SELECT j.run_id,r.policy_json FROM supervisor_jobs j JOIN ensemble_runs r ON r.id=j.run_id WHERE j.id=?1 AND "
    "j.kind='launch_branch' AND j.status='pending'";
// Runs once per launch a claim admits. SQLite answers an IN list of more
// than two constants, or one it walks an index with, from a temporary
// b-tree built and torn down on every execution, which cost more than the
// rest of the claim together; the branch states are spelled out and the
// job's status is tested on the run's index entries instead of walked as
// a key, so neither is built.
constexpr std::string_view kActiveLaunches =
    "SELECT COUNT(*) FROM ensemble_forks f WHERE f.run_id=?1 AND (f.status='running' OR f.status='waiting' OR "
    "f.status='stuck' OR f.status='retrying') AND EXISTS(SELECT 1 FROM supervisor_jobs j WHERE j.run_id=f.run_id AND "
    "+j.status IN ('leased','complete') AND j.fork_id=f.id AND j.kind='launch_branch' AND json_valid(j.payload_json) "
    "AND json_type(j.payload_json,'$.attempt')='integer' AND json_extract(j.payload_json,'$.attempt')=f.attempt AND "
    "json_type(j.payload_json,'$.dispatch_id')='text' AND json_extract(j.payload_json,'$.dispatch_id')=f.dispatch_id)";
constexpr std::string_view kWakeParentSession =
    "SELECT r.parent_session_id FROM supervisor_jobs j JOIN ensemble_runs r ON r.id=j.run_id WHERE j.id=?1";
constexpr std::string_view kLeasedParentWakes =
    "SELECT COUNT(*) FROM supervisor_jobs j JOIN ensemble_runs r ON r.id=j.run_id WHERE j.kind='wake_parent' AND "
    "j.status='leased' AND r.parent_session_id=?1";
constexpr std::string_view kJobForkId = "SELECT fork_id FROM supervisor_jobs WHERE id=?1";

SessionDbError bounds_error() { return SessionDbError::schema("invalid job kind, limit, or lease duration"); }

bool blank(std::string_view text) { return vorlith_core::utf8::trim_white_space(text).empty(); }

// Steps a query that must return one row.
DbResult<void> one_row(Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  return {};
}

DbResult<std::int64_t> count_of(sqlite3* db, std::string_view sql, const auto& value) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, value); !ok) return std::unexpected(ok.error());
  if (auto ok = one_row(statement); !ok) return std::unexpected(ok.error());
  return statement.required_int64(0);
}

// What a claim learnt about the runs of the launches it admitted, for the
// next launch of the same run. The graph check's answers hold while the
// claim writes nothing it reads (leases and reservations do not; a failed
// launch may settle its run, so they are emptied). A policy's concurrency
// is a function of its text alone, so it is kept by text: a flow policy
// carries its whole graph and parsing it again for each launch of the run
// cost more than reading it.
struct LaunchAdmissionMemo {
  FlowRegistrationMemo registrations;
  std::map<std::string, std::int64_t, std::less<>> max_concurrency;
};

DbResult<std::int64_t> memo_max_concurrency(LaunchAdmissionMemo& memo, std::string_view policy_json) {
  if (auto known = memo.max_concurrency.find(policy_json); known != memo.max_concurrency.end()) return known->second;
  auto value = policy_max_concurrency(policy_json);
  if (value) memo.max_concurrency.emplace(std::string(policy_json), *value);
  return value;
}

// Whether the candidate of a launch claim may be leased; it may also have
// been failed here.
DbResult<bool> admit_launch(sqlite3* db, std::string_view job_id, std::int64_t now, LaunchAdmissionMemo& admission) {
  FlowRegistrationMemo& memo = admission.registrations;
  // The run's policy is read first: a policy that does not read ends the
  // claim with its own error, where the identity check (which rebuilds the
  // prompt from that policy) would otherwise fail the launch and then
  // trip over the same policy while settling the run.
  auto policy = load_launch_run_policy(db, job_id);
  if (!policy) return std::unexpected(policy.error());
  auto max_concurrency = memo_max_concurrency(admission, policy->second);
  if (!max_concurrency) return std::unexpected(max_concurrency.error());
  auto identity = load_launch_branch_job(db, job_id, false, &memo);
  if (!identity) return std::unexpected(identity.error());
  if (!*identity) {
    memo.clear();
    auto target = load_pending_launch_target(db, job_id);
    if (!target) return std::unexpected(target.error());
    std::optional<std::string_view> fork_id;
    if (target->second) fork_id = *target->second;
    if (auto ok = fail_launch_job(db, job_id, target->first, fork_id, "invalid launch payload", now); !ok)
      return std::unexpected(ok.error());
    return false;
  }
  auto active = count_active_launches(db, policy->first);
  if (!active) return std::unexpected(active.error());
  if (*active >= *max_concurrency) return false;
  auto reserved = reserve_flow_inputs(db, job_id, now, &memo);
  if (reserved) return *reserved;
  if (reserved.error().kind() != SessionDbError::Kind::Integrity) return std::unexpected(reserved.error());
  memo.clear();
  auto fork_id = load_job_fork_id(db, job_id);
  if (!fork_id) return std::unexpected(fork_id.error());
  std::optional<std::string_view> fork;
  if (*fork_id) fork = **fork_id;
  if (auto ok = fail_launch_job(db, job_id, policy->first, fork, reserved.error().message(), now); !ok)
    return std::unexpected(ok.error());
  return false;
}

// Whether the candidate of a wake claim may be leased: a wake that cannot
// be delivered as it stands is failed; one whose parent session is already
// being woken waits.
DbResult<bool> admit_wake(sqlite3* db, std::string_view job_id, std::int64_t now) {
  auto deliverable = load_wake_events(db, job_id);
  if (!deliverable) return std::unexpected(deliverable.error());
  if (!*deliverable) {
    if (auto ok = run_statement(db, kFailWake, job_id, now); !ok) return std::unexpected(ok.error());
    return false;
  }
  auto parent = wake_job_parent_session(db, job_id);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) return true;
  auto leased = count_leased_parent_wakes(db, **parent);
  if (!leased) return std::unexpected(leased.error());
  return *leased == 0;
}

DbResult<bool> admit(sqlite3* db, std::string_view kind, std::string_view job_id, std::int64_t now,
                     LaunchAdmissionMemo& memo) {
  if (kind == job_kind::kValidateBranch) {
    // A lapsed validation lease goes back to the queue before it is leased
    // anew, so the row never shows two owners' leases at once.
    Statement status;
    if (auto ok = prepare_cached_bound(status, db, kJobStatus, job_id); !ok) return std::unexpected(ok.error());
    if (auto ok = one_row(status); !ok) return std::unexpected(ok.error());
    auto current = status.required_text(0);
    if (!current) return std::unexpected(current.error());
    if (*current == "leased")
      if (auto ok = run_statement(db, kValidationBack, job_id, now); !ok) return std::unexpected(ok.error());
    return true;
  }
  if (kind == job_kind::kBranchFollowup) return has_control_for_launch(db, job_id);
  if (kind == job_kind::kRetireWorktree || kind == job_kind::kRetireFlowBaseline)
    return admit_retirement_job(db, job_id, now);
  if (kind == job_kind::kLaunchBranch) return admit_launch(db, job_id, now, memo);
  if (kind == job_kind::kWakeParent) return admit_wake(db, job_id, now);
  return true;
}

DbResult<void> run_pass(sqlite3* db, std::string_view kind, std::int64_t now) {
  if (kind == job_kind::kLaunchBranch) return resume_pending_rebuilds(db, now);
  if (kind == job_kind::kValidateBranch) return expire_exhausted_validations(db, now);
  if (kind == job_kind::kRetireWorktree || kind == job_kind::kRetireFlowBaseline)
    return prepare_retirement_claims(db, now);
  return {};
}

}  // namespace

DbResult<std::vector<SupervisorJob>> claim_supervisor_jobs(const SessionDb& session_db, std::string_view kind,
                                                           std::string_view lease_owner, std::uint64_t limit,
                                                           std::uint64_t lease_ms,
                                                           std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  if (blank(kind) || blank(lease_owner) || lease_owner.size() > kMaxLeaseOwnerBytes || limit < kMinClaimLimit ||
      limit > kMaxClaimLimit || lease_ms < kMinClaimLeaseMs || lease_ms > kMaxClaimLeaseMs)
    return std::unexpected(bounds_error());
  const std::int64_t candidates = static_cast<std::int64_t>(std::min<std::uint64_t>(8 * limit, kMaxClaimCandidates));
  const std::int64_t lease_until = now + static_cast<std::int64_t>(lease_ms);

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  std::vector<SupervisorJob> out;
  auto outcome = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    if (auto ok = run_pass(db, kind, now); !ok) return ok;
    std::vector<std::string> ids;
    {
      Statement select;
      if (auto ok = select.prepare_cached(locked.connection(), statements::kClaimCandidates); !ok) return ok;
      if (auto ok = select.bind(kind, now, candidates); !ok) return ok;
      auto read = collect_text_rows(select);
      if (!read) return std::unexpected(read.error());
      ids = std::move(*read);
    }
    std::vector<std::string> claimed;
    LaunchAdmissionMemo memo;
    for (const auto& id : ids) {
      if (claimed.size() >= limit) break;
      auto admitted = admit(db, kind, id, now, memo);
      if (!admitted) return std::unexpected(admitted.error());
      if (!*admitted) continue;
      Statement lease;
      if (auto ok = lease.prepare_cached(locked.connection(), statements::kLeasePendingJob); !ok) return ok;
      if (auto ok = lease.bind(id, lease_until, lease_owner, now); !ok) return ok;
      if (auto done = lease.step(); !done) return std::unexpected(done.error());
      if (sqlite3_changes(db) != 1) continue;
      claimed.push_back(id);
#if defined(VORLITH_TEST_SEAMS)
      if (auto* seam = g_lease_seam.load()) seam();
#endif
    }
    auto records = load_claimed_jobs(db, claimed);
    if (!records) return std::unexpected(records.error());
    out = std::move(*records);
    return {};
  });
  if (!outcome) return std::unexpected(outcome.error());
  return out;
}

DbResult<std::vector<SupervisorJob>> load_claimed_jobs(sqlite3* db, const std::vector<std::string>& ids) {
  std::vector<SupervisorJob> out;
  out.reserve(ids.size());
  Statement read;
  if (auto ok = read.prepare_cached(db, kClaimedJob); !ok) return std::unexpected(ok.error());
  for (const auto& id : ids) {
    read.reset();
    if (auto ok = read.bind(id); !ok) return std::unexpected(ok.error());
    if (auto ok = one_row(read); !ok) return std::unexpected(ok.error());
    Row row(read);
    SupervisorJob job;
    job.id = row.expect<std::string>(0, "id");
    job.run_id = row.expect<std::string>(1, "run_id");
    job.fork_id = row.expect<std::optional<std::string>>(2, "fork_id");
    job.kind = row.expect<std::string>(3, "kind");
    job.idempotency_key = row.expect<std::string>(4, "idempotency_key");
    job.payload_json = row.expect<std::string>(5, "payload_json");
    job.status = row.expect<std::string>(6, "status");
    job.attempts = row.expect<std::int64_t>(7, "attempts");
    job.available_at = row.expect<std::int64_t>(8, "available_at");
    job.lease_until = row.expect<std::optional<std::int64_t>>(9, "lease_until");
    job.created_at = row.expect<std::int64_t>(10, "created_at");
    job.updated_at = row.expect<std::int64_t>(11, "updated_at");
    job.error_text = row.expect<std::optional<std::string>>(12, "error_text");
    if (auto error = row.take_error()) return std::unexpected(std::move(*error));
    out.push_back(std::move(job));
  }
  return out;
}

DbResult<std::pair<std::string, std::optional<std::string>>> load_pending_launch_target(sqlite3* db,
                                                                                        std::string_view job_id) {
  Statement read;
  if (auto ok = prepare_cached_bound(read, db, kPendingLaunchTarget, job_id); !ok) return std::unexpected(ok.error());
  if (auto ok = one_row(read); !ok) return std::unexpected(ok.error());
  Row row(read);
  auto run_id = row.expect<std::string>(0, "run_id");
  auto fork_id = row.expect<std::optional<std::string>>(1, "fork_id");
  if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  return std::pair{std::move(run_id), std::move(fork_id)};
}

DbResult<std::pair<std::string, std::string>> load_launch_run_policy(sqlite3* db, std::string_view job_id) {
  Statement read;
  if (auto ok = prepare_cached_bound(read, db, kLaunchRunPolicy, job_id); !ok) return std::unexpected(ok.error());
  if (auto ok = one_row(read); !ok) return std::unexpected(ok.error());
  Row row(read);
  auto run_id = row.expect<std::string>(0, "run_id");
  auto policy = row.expect<std::string>(1, "policy_json");
  if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  return std::pair{std::move(run_id), std::move(policy)};
}

DbResult<std::int64_t> policy_max_concurrency(std::string_view policy_json) {
  auto policy = vorlith_core::record::from_text<nlohmann::json>(policy_json);
  if (!policy) return std::unexpected(SessionDbError::schema("invalid policy_json: " + policy.error().display()));
  std::int64_t value = kDefaultMaxConcurrency;
  if (policy->is_object()) {
    auto member = policy->find("max_concurrency");
    if (member != policy->end()) {
      if (member->is_number_integer() && !member->is_number_unsigned())
        value = member->get<std::int64_t>();
      else if (member->is_number_unsigned() &&
               member->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        value = static_cast<std::int64_t>(member->get<std::uint64_t>());
    }
  }
  if (value < kMinMaxConcurrency || value > kMaxMaxConcurrency)
    return std::unexpected(SessionDbError::schema("supervisor max concurrency out of range"));
  return value;
}

DbResult<std::int64_t> count_active_launches(sqlite3* db, std::string_view run_id) {
  return count_of(db, kActiveLaunches, run_id);
}

DbResult<std::optional<std::vector<std::uint8_t>>> wake_job_parent_session(sqlite3* db, std::string_view job_id) {
  Statement read;
  if (auto ok = prepare_cached_bound(read, db, kWakeParentSession, job_id); !ok) return std::unexpected(ok.error());
  if (auto ok = one_row(read); !ok) return std::unexpected(ok.error());
  if (read.column_is_null(0)) return std::nullopt;
  if (read.column_type(0) != SQLITE_BLOB) return std::unexpected(column_type_error(read.column_type(0), 0));
  const std::string bytes = read.column_blob(0);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

DbResult<std::int64_t> count_leased_parent_wakes(sqlite3* db, std::span<const std::uint8_t> parent_session_id) {
  return count_of(db, kLeasedParentWakes, parent_session_id);
}

DbResult<std::optional<std::string>> load_job_fork_id(sqlite3* db, std::string_view job_id) {
  Statement read;
  if (auto ok = prepare_cached_bound(read, db, kJobForkId, job_id); !ok) return std::unexpected(ok.error());
  if (auto ok = one_row(read); !ok) return std::unexpected(ok.error());
  return read.optional_text(0);
}

#if defined(VORLITH_TEST_SEAMS)
void set_claim_lease_seam_for_tests(void (*seam)()) { g_lease_seam.store(seam); }
#endif

}  // namespace vorlith_supervisor
