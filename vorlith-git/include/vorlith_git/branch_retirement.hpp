#pragma once
// The git steps with which a finished attempt is retired: its branch is
// moved onto a marker ref that pins its commit (one ref transaction, so a
// concurrent change fails it instead of losing a commit), the worktree is
// removed after its path is checked, and the marker is deleted last. Each
// step can be repeated after an interruption. Git runs as the user runs it;
// only inspect_ensemble_branch takes the worktree mutation lock, the rest
// expect the caller to hold it. Each takes the cancel flag of the command
// it serves: once set, a running git is killed with everything it started
// (the user's hooks included) and the step fails.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_git {

// The commit of "refs/heads/vorlith/ensemble/{run}/{fork}/attempt-{n}" in
// the repository of `source_dir`, none when the branch does not exist.
// The repository must still be the one recorded ("retirement repository
// identity mismatch").
std::expected<std::optional<std::string>, std::string> inspect_ensemble_branch(
    std::string_view source_dir, std::string_view recorded_common_dir, std::string_view run_id,
    std::string_view fork_id, std::uint64_t attempt, const std::atomic<bool>* cancel = nullptr);

// The commit a ref holds (40 or 64 lower-case hex digits), none when it
// does not exist; a symbolic ref is refused ("retirement ref must not be
// symbolic").
std::expected<std::optional<std::string>, std::string> inspect_retirement_ref(
    std::string_view repository_dir, std::string_view ref, const std::atomic<bool>* cancel = nullptr);

// Creates `marker_ref` at `pinned_oid` and deletes `branch_ref` in one ref
// transaction, when the branch still holds the pinned commit and the marker
// does not exist yet; a marker already holding the pinned commit with the
// branch gone is success without git writing anything. Every other state is
// refused and left as it is.
std::expected<void, std::string> capture_retirement_branch(std::string_view repository_dir,
                                                           std::string_view branch_ref, std::string_view marker_ref,
                                                           std::optional<std::string_view> pinned_oid,
                                                           bool missing_pinned_branch_is_error,
                                                           const std::atomic<bool>* cancel = nullptr);

// Deletes the marker only while it holds `pinned_oid`; a missing marker is
// success.
std::expected<void, std::string> delete_retirement_marker(std::string_view repository_dir,
                                                          std::string_view marker_ref, std::string_view pinned_oid,
                                                          const std::atomic<bool>* cancel = nullptr);

// Whether `path` lies inside `owned_root` (by components, no ".." below the
// root) without a symbolic link between the root and the path's first
// missing component.
std::expected<void, std::string> check_retirement_path(std::string_view owned_root, std::string_view path);

// True when git lists `path` (byte for byte) as a worktree of the repository.
std::expected<bool, std::string> is_worktree_registered(std::string_view repository_dir, std::string_view path,
                                                        const std::atomic<bool>* cancel = nullptr);

}  // namespace vorlith_git
