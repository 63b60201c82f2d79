#pragma once
// Handing due supervisor jobs of one kind to the worker that asks for them,
// each under a lease: a named owner holds the job until a deadline, after
// which the store may hand it out again. One claim is one write
// transaction: the kind's housekeeping pass, a bounded read of the head of
// the queue, the kind's admission of each candidate, the leases, and the
// leased rows read back.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// Bounds of a claim's arguments.
inline constexpr std::uint64_t kMinClaimLimit = 1;
inline constexpr std::uint64_t kMaxClaimLimit = 20;
inline constexpr std::uint64_t kMinClaimLeaseMs = 5000;
inline constexpr std::uint64_t kMaxClaimLeaseMs = 300000;
inline constexpr std::size_t kMaxLeaseOwnerBytes = 200;
// The most candidates one claim reads, whatever its limit.
inline constexpr std::uint64_t kMaxClaimCandidates = 100;
// A run policy's launch concurrency when it states none, and its bounds.
inline constexpr std::int64_t kDefaultMaxConcurrency = 3;
inline constexpr std::int64_t kMinMaxConcurrency = 1;
inline constexpr std::int64_t kMaxMaxConcurrency = 5;

// A claimed supervisor_jobs row as its lease owner receives it.
struct SupervisorJob {
  std::string id;
  std::string run_id;
  std::optional<std::string> fork_id;
  std::string kind;
  std::string idempotency_key;
  std::string payload_json;
  std::string status;
  std::int64_t attempts = 0;
  std::int64_t available_at = 0;
  std::optional<std::int64_t> lease_until;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> error_text;

  bool operator==(const SupervisorJob&) const = default;

  // Written with every member in this order, null for an absent one.
  static const auto& record_description() {
    using R = SupervisorJob;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "SupervisorJob", rec::UnknownKeys::Reject, rec::field("id", &R::id), rec::field("run_id", &R::run_id),
        rec::field("fork_id", &R::fork_id), rec::field("kind", &R::kind),
        rec::field("idempotency_key", &R::idempotency_key), rec::field("payload_json", &R::payload_json),
        rec::field("status", &R::status), rec::field("attempts", &R::attempts),
        rec::field("available_at", &R::available_at), rec::field("lease_until", &R::lease_until),
        rec::field("created_at", &R::created_at), rec::field("updated_at", &R::updated_at),
        rec::field("error_text", &R::error_text));
    return d;
  }
};

// Leases up to `limit` (1..=20) due jobs of `kind` to `lease_owner` (not
// blank, at most 200 bytes) for `lease_ms` (5000..=300000) and returns them
// in claim order. The kind is matched as given; "retire_worktree" also
// takes retire_flow_baseline jobs. Arguments out of bounds are refused
// before the lock is taken. `now_ms` stands in for the wall clock.
vorlith_persistence::session_db::DbResult<std::vector<SupervisorJob>> claim_supervisor_jobs(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view kind, std::string_view lease_owner,
    std::uint64_t limit, std::uint64_t lease_ms, std::optional<std::int64_t> now_ms = std::nullopt);

// The readers a claim runs inside its transaction.

// Each row by id, in the given order; a missing one is the no-row error.
vorlith_persistence::session_db::DbResult<std::vector<SupervisorJob>> load_claimed_jobs(
    sqlite3* db, const std::vector<std::string>& ids);
// run_id and fork_id of the job while it is a pending launch_branch.
vorlith_persistence::session_db::DbResult<std::pair<std::string, std::optional<std::string>>>
load_pending_launch_target(sqlite3* db, std::string_view job_id);
// run_id and the run's policy_json while the job is a pending launch_branch.
vorlith_persistence::session_db::DbResult<std::pair<std::string, std::string>> load_launch_run_policy(
    sqlite3* db, std::string_view job_id);
// The policy's max_concurrency: its integer member, 3 when it states none
// that fits 64 bits; Schema "invalid policy_json: ..." for a text that is
// not JSON and "supervisor max concurrency out of range" outside 1..=5.
vorlith_persistence::session_db::DbResult<std::int64_t> policy_max_concurrency(std::string_view policy_json);
// Forks of the run still running on a launch of their current attempt that
// was leased or completed.
vorlith_persistence::session_db::DbResult<std::int64_t> count_active_launches(sqlite3* db, std::string_view run_id);
// parent_session_id (16 bytes) of the wake job's run; none when the run
// has none.
vorlith_persistence::session_db::DbResult<std::optional<std::vector<std::uint8_t>>> wake_job_parent_session(
    sqlite3* db, std::string_view job_id);
// Leased wake_parent jobs of runs of that parent session.
vorlith_persistence::session_db::DbResult<std::int64_t> count_leased_parent_wakes(
    sqlite3* db, std::span<const std::uint8_t> parent_session_id);
// The job's fork_id.
vorlith_persistence::session_db::DbResult<std::optional<std::string>> load_job_fork_id(sqlite3* db,
                                                                                       std::string_view job_id);

// Called inside claim_supervisor_jobs after each lease is written (test
// builds only).
void set_claim_lease_seam_for_tests(void (*seam)());

}  // namespace vorlith_supervisor
