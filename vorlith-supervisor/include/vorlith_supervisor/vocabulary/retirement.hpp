#pragma once
// What retirement jobs carry: the worktree and attempt branch of one fork
// attempt to take out of the user's repository, or the registered source
// baseline of a finished flow run to let go of. Payloads are read leniently
// (unknown keys skipped, the array form accepted) but judged strictly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

struct RetireWorktreePayload {
  // 1 as enqueued; 2 once the branch commit is pinned.
  std::int64_t schema_version = 0;
  std::string run_id;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string materialized_cwd;
  std::string source_cwd;
  std::string git_common_dir;
  std::string branch;
  bool branch_oid_pinned = false;
  // Under schema 2, absent means the branch did not exist at capture.
  std::optional<std::string> expected_branch_oid;
  std::optional<std::string> validation_snapshot_oid;

  bool operator==(const RetireWorktreePayload&) const = default;

  static const auto& record_description() {
    using R = RetireWorktreePayload;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "RetireWorktreePayload", rec::UnknownKeys::Skip, rec::field("schema_version", &R::schema_version),
        rec::field("run_id", &R::run_id), rec::field("fork_id", &R::fork_id), rec::field("attempt", &R::attempt),
        rec::field("materialized_cwd", &R::materialized_cwd), rec::field("source_cwd", &R::source_cwd),
        rec::field("git_common_dir", &R::git_common_dir), rec::field("branch", &R::branch),
        rec::defaulted("branch_oid_pinned", &R::branch_oid_pinned),
        rec::defaulted("expected_branch_oid", &R::expected_branch_oid),
        rec::omit_if_absent(rec::defaulted("validation_snapshot_oid", &R::validation_snapshot_oid)));
    return d;
  }

  static vorlith_core::json::Result<RetireWorktreePayload> parse(std::string_view text);
  // Compact, keys in declared order, the expected OID written as null when
  // absent, the snapshot OID left out when absent.
  std::string serialize() const;
};

struct FlowBaselineRetirement {
  std::uint32_t schema_version = 0;
  std::string run_id;
  std::string source_cwd;
  std::string git_common_dir;
  std::string base_oid;
  std::string contract_sha256;

  bool operator==(const FlowBaselineRetirement&) const = default;

  static const auto& record_description() {
    using R = FlowBaselineRetirement;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "FlowBaselineRetirement", rec::UnknownKeys::Skip, rec::field("schema_version", &R::schema_version),
        rec::field("run_id", &R::run_id), rec::field("source_cwd", &R::source_cwd),
        rec::field("git_common_dir", &R::git_common_dir), rec::field("base_oid", &R::base_oid),
        rec::field("contract_sha256", &R::contract_sha256));
    return d;
  }

  static vorlith_core::json::Result<FlowBaselineRetirement> parse(std::string_view text);
  std::string serialize() const;
};

// "vorlith/ensemble/{run}/{fork}/attempt-{attempt}".
std::string attempt_branch_name(std::string_view run_id, std::string_view fork_id, std::int64_t attempt);

// Integrity "non-canonical retirement payload" unless the payload's OIDs,
// version and pin state, ids, attempt, paths and branch name all hold.
vorlith_persistence::session_db::DbResult<void> check_retirement_branch(const RetireWorktreePayload& payload);

// Integrity "retirement payload does not match its durable job identity"
// unless the job row's run, fork, id and key are the payload's.
vorlith_persistence::session_db::DbResult<void> check_retire_job_identity(const RetireWorktreePayload& payload,
                                                                          std::string_view job_id,
                                                                          std::string_view job_run_id,
                                                                          std::string_view job_fork_id,
                                                                          std::string_view job_idempotency_key);

struct RetirementSnapshot {
  // The smallest snapshot OID of the attempt, if it has any.
  std::optional<std::string> oid;
  std::int64_t count = 0;
};

// The frozen validation snapshots of one fork attempt.
vorlith_persistence::session_db::DbResult<RetirementSnapshot> load_retirement_snapshot(sqlite3* db,
                                                                                       std::string_view run_id,
                                                                                       std::string_view fork_id,
                                                                                       std::int64_t attempt);

// Queues the retirement of the fork's current attempt's worktree
// ("retire-{run}-{fork}-{attempt}"), once; call it before the fork moves to
// another attempt. No job for a cancelled run (its worktrees stay for the
// user), a gone fork, a quarantined attempt, an attempt that worked in its
// source checkout, or one whose repository was never bound.
vorlith_persistence::session_db::DbResult<void> enqueue_retire_worktree(sqlite3* db, std::string_view run_id,
                                                                        std::string_view fork_id, std::int64_t now);

}  // namespace vorlith_supervisor
