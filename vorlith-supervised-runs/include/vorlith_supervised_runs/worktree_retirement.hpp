#pragma once
// Retiring what a finished supervised attempt left in the user's
// repository: its worktree directory, its branch and every ref the host
// made for it (Flow input and handoff anchors, the validation anchor, the
// marker that pins the branch's commit while it goes), or, for a finished
// Flow run, its base anchor. A leased retirement job runs from the start
// each time it is claimed: steps already done find nothing to do, and the
// branch's commit is recorded in the job before anything is removed, so a
// crash at any point is finished by the next run. Runs on the calling
// thread; failures are the messages the dispatcher returns.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_git/hardened_git.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervised_runs {

// The leased job a retirement step acts for.
struct RetirementLease {
  const vorlith_persistence::session_db::SessionDb& db;
  std::string job_id;
  std::string lease_owner;
  // The command's cancel flag (its deadline, a cancel, the host's stop),
  // when it has one: it ends the wait for the worktree lock and every git
  // run of the retirement, the user's hooks included.
  const std::atomic<bool>* cancel = nullptr;
};

// Runs the owner's leased "retire_worktree" or "retire_flow_baseline" job
// `job_id` and completes it. `profile_dir` is the profile data directory,
// whose "supervised-worktrees" holds the attempt worktrees.
std::expected<void, std::string> retire_worktree_job(const vorlith_persistence::session_db::SessionDb& db,
                                                     std::string_view job_id, std::string_view lease_owner,
                                                     const std::filesystem::path& profile_dir,
                                                     std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

// Removes the attempt's worktree (or what a crash left of it) under the
// repository's worktree mutation lock, moving its branch onto the marker
// first when `pinned_oid` is given and deleting the marker last. A
// directory that is not provably the attempt's own is refused and kept.
std::expected<void, std::string> retire_ensemble_worktree(std::string_view source_cwd,
                                                          std::string_view recorded_common_dir,
                                                          std::string_view owned_root, std::string_view run_id,
                                                          std::string_view fork_id, std::int64_t attempt,
                                                          std::string_view materialized_cwd,
                                                          std::optional<std::string_view> pinned_oid,
                                                          const RetirementLease& lease);

// The cancellation check of a baseline retirement's git work: true once
// `cancel` is set, or once renewing the lease (for a minute, at most every
// two seconds counted from `last_renewal`) fails.
vorlith_git::GitSupervision::CancelCheck retirement_lease_keeper(
    std::shared_ptr<const std::atomic<bool>> cancel, std::chrono::steady_clock::time_point last_renewal,
    const RetirementLease& lease);

// Test builds only: called with the point's name at each durable step of a
// retirement ("flow-anchors", "validation-anchor", "pinned", "captured",
// "quarantined", "worktree-removed", "marker-deleted", "base-ref-deleted",
// "baseline-waiting"); the same names are the session database's crash
// points, prefixed with "retire:".
void set_retirement_seam_for_tests(void (*reached)(std::string_view point));

}  // namespace vorlith_supervised_runs
