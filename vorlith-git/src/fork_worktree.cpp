/*
 * Decides whether a directory lies in the git worktree that belongs to one attempt of a run's
 * fork, and names that attempt's branch. The facts are gathered from git first and compared last,
 * and the branch name built here, under refs/heads/, is what HEAD must hold for a match.
 */
#include "vorlith_git/fork_worktree.hpp"

#include <fmt/format.h>

#include "platform/path.hpp"
#include "vorlith_git/attempt_identity.hpp"
#include "vorlith_git/repository.hpp"

namespace vorlith_git {

// Run r1, fork f2 and attempt 3 give vorlith/ensemble/r1/f2/attempt-3.
std::string attempt_branch(std::string_view run_id, std::string_view fork_id, std::uint64_t attempt) {
  return fmt::format("vorlith/ensemble/{}/{}/attempt-{}", run_id, fork_id, attempt);
}

// Has three outcomes: an error when an id, a path or a git call fails, an empty optional when git
// answered but describes another place, and the resolved paths on a match. expected_common_dir is
// compared as text with a canonical path, so it has to be canonical itself.
std::expected<std::optional<ForkWorktree>, std::string> verify_fork_worktree(std::string_view cwd,
                                                                              std::string_view expected_common_dir,
                                                                              std::string_view run_id,
                                                                              std::string_view fork_id,
                                                                              std::uint64_t attempt,
                                                                              const GitSupervision& supervision) {
  if (auto ok = check_attempt_id(run_id, "run id"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_attempt_id(fork_id, "fork id"); !ok) return std::unexpected(std::move(ok.error()));
  auto canonical_cwd = vorlith_platform::canonical_path(cwd);
  if (!canonical_cwd) return std::unexpected(fmt::format("invalid validation cwd: {}", canonical_cwd.error().message()));
  auto toplevel = read_git_value(*canonical_cwd, {"rev-parse", "--show-toplevel"}, &supervision);
  if (!toplevel) return std::unexpected(std::move(toplevel.error()));
  auto root = vorlith_platform::canonical_path(*toplevel);
  if (!root) return std::unexpected(fmt::format("invalid worktree root: {}", root.error().message()));
  auto head = read_git_value(*canonical_cwd, {"symbolic-ref", "--quiet", "HEAD"}, &supervision);
  if (!head) return std::unexpected(std::move(head.error()));
  auto common = read_git_value(*canonical_cwd, {"rev-parse", "--git-common-dir"}, &supervision);
  if (!common) return std::unexpected(std::move(common.error()));
  // Git may answer relative to the directory it ran in: for /w and ".git" this resolves /w/.git.
  auto common_dir = vorlith_platform::canonical_path(
      common->starts_with('/') ? *common : fmt::format("{}/{}", *canonical_cwd, *common));
  if (!common_dir) return std::unexpected(fmt::format("invalid git common directory: {}", common_dir.error().message()));
  if (*common_dir != expected_common_dir || *head != "refs/heads/" + attempt_branch(run_id, fork_id, attempt) ||
      !path_below(*canonical_cwd, *root))
    return std::optional<ForkWorktree>();
  return std::optional<ForkWorktree>(ForkWorktree{std::move(*root), std::move(*canonical_cwd)});
}

}  // namespace vorlith_git
