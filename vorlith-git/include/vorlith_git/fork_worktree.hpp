#pragma once
// Whether a directory lies in the worktree an attempt of a supervised fork
// works in: the worktree of the expected repository, checked out on the
// attempt's branch.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

struct ForkWorktree {
  // Canonical top level of the worktree.
  std::string root;
  // The checked directory, canonical, inside `root`.
  std::string cwd;
  bool operator==(const ForkWorktree&) const = default;
};

// "vorlith/ensemble/{run}/{fork}/attempt-{n}".
std::string attempt_branch(std::string_view run_id, std::string_view fork_id, std::uint64_t attempt);

// None (and no message) for a directory in another repository or on
// another branch: what a foreign cwd means is the caller's to say. Messages:
// "invalid run id", "invalid fork id", "invalid validation cwd: {}",
// "invalid worktree root: {}", "invalid git common directory: {}" and the
// runner's. `expected_common_dir` is canonical.
std::expected<std::optional<ForkWorktree>, std::string> verify_fork_worktree(std::string_view cwd,
                                                                              std::string_view expected_common_dir,
                                                                              std::string_view run_id,
                                                                              std::string_view fork_id,
                                                                              std::uint64_t attempt,
                                                                              const GitSupervision& supervision);

}  // namespace vorlith_git
