#pragma once
// The worktree and branch each attempt of an ensemble fork works in. Both
// follow from the run id, the fork id and the attempt number alone, so any
// later step (validation, retirement, a restarted host) finds and checks
// them without a stored path. The commands here run git as the user does
// (hooks and configuration included): the attempt's agent works in a normal
// checkout. Only the checkout itself runs with the hardened settings but
// the hooks' place: no file system monitor or other configured program
// runs under it, and its line endings are those of the repository's own
// attributes. Branch and worktree changes are serialised by the worktree
// mutation lock of the repository.
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_git/repository.hpp"

namespace vorlith_git {

// The attempt's worktree cwd (text) and its branch name.
struct DeterministicWorktree {
  std::string cwd;
  std::string branch;
  bool operator==(const DeterministicWorktree&) const = default;
};

// Checks the ids ("invalid run id", "invalid fork id") and the attempt
// ("invalid attempt", 1 to 1,000,000) before touching anything, creates the
// owned root (0700, with its missing parents: "failed to create worktree
// root: {}") and canonicalises it ("invalid worktree root: {}"). The cwd is
// `<root>/{run}/{fork}/attempt-{n}` joined with `relative_cwd`.
std::expected<DeterministicWorktree, std::string> deterministic_worktree(std::string_view relative_cwd,
                                                                         std::string_view owned_root,
                                                                         std::string_view run_id,
                                                                         std::string_view fork_id,
                                                                         std::uint64_t attempt);

// The launch job the worktree is made for: records the worktree cwd on the
// job while the caller holds its lease, and returns the stored launch
// record, or the store's message.
class LaunchJobContext {
 public:
  virtual ~LaunchJobContext() = default;
  virtual std::expected<vorlith_core::types::LaunchBranchPayload, std::string> record_worktree(
      std::string_view worktree_cwd) = 0;
};

// Acknowledges the materialised worktree on the same launch, or answers the
// store's message.
class MaterializationContext {
 public:
  virtual ~MaterializationContext() = default;
  virtual std::expected<void, std::string> mark_materialized(std::string_view worktree_cwd) = 0;
};

struct CreatedWorktree {
  std::string cwd;
  std::string branch;
  // What the launch job context returned.
  vorlith_core::types::LaunchBranchPayload launch;
};

// Creates the attempt's worktree from `recorded` (the run's source identity,
// whose HEAD is the base commit), or reuses the one an earlier call left,
// under the worktree mutation lock: the cwd is reserved on the launch job
// before git adds anything and acknowledged after the checks, so a rerun
// after a crash at any step ends with one worktree and the same cwd. A
// refused attempt leaves the repository as it was. Once `cancel` is set
// (the command's deadline, a cancel, the host's stop), the wait for the
// lock ends and a running git is killed with everything it started (hooks
// included), so the call returns and releases the lock.
std::expected<CreatedWorktree, std::string> create_deterministic_worktree(const SourceRepository& recorded,
                                                                          std::string_view owned_root,
                                                                          std::string_view run_id,
                                                                          std::string_view fork_id,
                                                                          std::uint64_t attempt,
                                                                          LaunchJobContext& launch,
                                                                          MaterializationContext& materialization,
                                                                          const std::atomic<bool>* cancel = nullptr);

// Whether `attempt_dir` is the root of a worktree inside `canonical_owned_root`,
// checked out on `branch`, of the repository whose common directory is
// `expected_common_dir` (canonical). Changes nothing. `cancel` ends its git
// runs as it does create_deterministic_worktree's.
std::expected<void, std::string> check_deterministic_worktree(std::string_view attempt_dir,
                                                              std::string_view canonical_owned_root,
                                                              std::string_view branch,
                                                              std::string_view expected_common_dir,
                                                              const std::atomic<bool>* cancel = nullptr);

}  // namespace vorlith_git
