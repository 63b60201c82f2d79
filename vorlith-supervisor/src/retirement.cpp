/*
 * Converts retirement payloads to and from JSON text and decides whether a worktree payload can be
 * acted on. A payload must pass two separate checks: check_retirement_branch looks at the payload
 * alone, and check_retire_job_identity compares it with the job row that carries it. Both rest on
 * names derived from run, fork and attempt, so a change to a naming rule makes payloads already
 * stored under the old one fail.
 */
#include "vorlith_supervisor/retirement.hpp"

#include "hex_rules.hpp"
#include "vorlith_supervisor/catalogue.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// Inclusive upper bound: attempts 1 to 1000000 pass, 0 and 1000001 do not.
constexpr std::int64_t kMaxAttempt = 1000000;

// Version 1 must have neither the pin nor an oid. Version 2 must be pinned but may lack the oid,
// which keeps "looked and found none" apart from "not looked yet".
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

// Absent oids pass; present ones must have the lower-case form. The ids and attempt are checked
// before the branch name is rebuilt from them.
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

// Run "r1", fork "f2" and attempt 3 give "vorlith/ensemble/r1/f2/attempt-3". The ids are not
// checked here.
std::string attempt_branch_name(std::string_view run_id, std::string_view fork_id, std::int64_t attempt) {
  return "vorlith/ensemble/" + std::string(run_id) + "/" + std::string(fork_id) + "/attempt-" +
         std::to_string(attempt);
}

DbResult<void> check_retirement_branch(const RetireWorktreePayload& payload) {
  if (holds(payload)) return {};
  return std::unexpected(SessionDbError::integrity("non-canonical retirement payload"));
}

// The expected id and key are derived from the payload, attempt included, then compared with the
// row. A canonical payload sitting in another run's or fork's job is therefore refused.
DbResult<void> check_retire_job_identity(const RetireWorktreePayload& payload, std::string_view job_id,
                                         std::string_view job_run_id, std::string_view job_fork_id,
                                         std::string_view job_idempotency_key) {
  auto expected = retire_worktree_job(payload.run_id, payload.fork_id, payload.attempt);
  if (payload.run_id == job_run_id && payload.fork_id == job_fork_id && job_id == expected.id &&
      job_idempotency_key == expected.key)
    return {};
  return std::unexpected(SessionDbError::integrity("retirement payload does not match its durable job identity"));
}

}  // namespace vorlith_supervisor
