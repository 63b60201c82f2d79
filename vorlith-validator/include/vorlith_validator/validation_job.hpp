#pragma once
// The validate_branch job: the branch terminated, its worktree frozen,
// pinned, recorded and published, the project's approved checks run on a
// private checkout of the frozen tree (or taken from a cloud burst, or run
// remotely), the outcome stored and reported.
#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vorlith_git/worktree_snapshot.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/validation/validation_store.hpp"
#include "vorlith_validator/remote_validation.hpp"
#include "vorlith_validator/types.hpp"
#include "vorlith_validator/validation_lease.hpp"

namespace vorlith_validator {

inline constexpr std::string_view kValidationCheckoutsDir = "validation-checkouts";
inline constexpr std::string_view kValidationArtifactsDir = "validation-artifacts";

// The project-check step: a waiting burst report for the same attempt and
// plan, else the checks remotely (through `remote`) or on a fresh checkout
// of `snapshot_tree`, which is removed again.
std::expected<ProjectValidationReport, std::string> prepare_validation_checkout(
    const RemoteValidation& remote, std::string_view data_root, std::string_view git_common_dir,
    const vorlith_supervisor::ValidationJobRow& job, const ProjectValidationPlan& plan, std::string_view snapshot_tree,
    const ValidationLease& lease, std::chrono::steady_clock::time_point deadline);

// The validator's report for a plan whose stop is already requested: no
// check runs, the report says why.
std::expected<ProjectValidationReport, std::string> run_project_checks(const ProjectValidationPlan& plan,
                                                                       const vorlith_supervisor::ValidationJobRow& job,
                                                                       const CancelFlag& stop);

// The checkout's tree without `exclusions`; `expected_tree` when the
// capture is skipped (`skip`, or a cancellation requested) or fails for
// that reason.
std::expected<std::string, std::string> capture_checkout_snapshot(std::string_view expected_tree,
                                                                  const ValidationLease& lease,
                                                                  const vorlith_git::ValidationCheckout& checkout,
                                                                  std::span<const std::string> exclusions,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  bool skip = false);

struct ValidationJobTimes {
  std::chrono::milliseconds termination_wait{30'000};
  std::chrono::milliseconds termination_poll{100};
  std::chrono::seconds snapshot_time{600};
};

// The whole of one validate_branch job under the owner's lease; evidence of
// its outcome, or the first failure's text (the job then stays leased, and
// a rerun reuses what was already frozen). The evidence is the frozen
// snapshot's Git evidence, unless that passed and project checks ran and
// did not pass: then it is the deciding check's (the first not passed, else the last
// run) command line, exit code (null when it did not exit) and output (its
// standard output tail, then its standard error tail), success false, and
// the snapshot's changed files. Burst reports and remote checks come
// through `remote`.
std::expected<vorlith_git::ValidationEvidence, std::string> run_validation_job(
    const vorlith_persistence::session_db::SessionDb& db, const RemoteValidation& remote, std::string_view job_id,
    std::string_view lease_owner, std::string_view data_root, CancelFlag worker_cancel,
    const ValidationJobTimes& times = {});

}  // namespace vorlith_validator
