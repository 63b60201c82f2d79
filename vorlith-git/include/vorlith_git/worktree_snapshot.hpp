#pragma once
// Freezing what a fork's worktree holds on disk into a git tree, without
// touching the worktree's index, HEAD, branch or files: every index
// operation goes through a private index in a private directory, and the
// only lasting changes are new objects and the validation anchor, the ref
// that keeps the tree from git's garbage collection until the validation
// is over. A second form freezes a validation checkout, without its
// dependency directories, so that checks which changed the sources show up
// as a different tree.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_core/types/validation_evidence.hpp"
#include "vorlith_git/changed_path_bounds.hpp"
#include "vorlith_git/frozen_tree.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

using vorlith_core::types::ValidationEvidence;

inline constexpr std::string_view kSnapshotCheckCommand =
    "private-index snapshot + git diff <base_oid> <snapshot_oid> --check";
inline constexpr std::string_view kRecipeGitIntegrity = "git_integrity";
inline constexpr std::string_view kRecipeNoEmptyDiff = "git_integrity_no_empty_diff";
inline constexpr std::string_view kRecipeProjectChecks = "project_checks_v1";
inline constexpr std::string_view kEmptyDiffFailure = "validator requires a non-empty diff";

inline constexpr std::size_t kSnapshotListingCap = 33'554'432;
inline constexpr std::size_t kSnapshotMaxPaths = 200'000;
inline constexpr std::size_t kChangedListingCap = 65'536;
inline constexpr std::size_t kMaxChangedFiles = 1'000;
inline constexpr std::size_t kSnapshotPatchCap = 4'194'304;
inline constexpr std::size_t kEvidenceOutputChars = 8'000;

struct CapturedSnapshot {
  ValidationEvidence evidence;
  // 0 to kSnapshotPatchCap bytes of "diff --binary" from base to snapshot.
  std::string patch;
  // The tree as git printed it.
  std::string snapshot_oid;
  bool operator==(const CapturedSnapshot&) const = default;
};

// "refs/vorlith/validation/{run}/{fork}/attempt-{n}/snapshot"; "invalid run
// id", "invalid fork id", "invalid validation attempt".
std::expected<std::string, std::string> validation_snapshot_ref(std::string_view run_id, std::string_view fork_id,
                                                                std::int64_t attempt);

// Checks `validation_cwd` is the fork attempt's worktree of the repository
// of `expected_common_dir` (canonical) and snapshots its root against
// `base_oid`, leaving the anchor at the tree.
std::expected<CapturedSnapshot, std::string> capture_validation_snapshot(
    std::string_view validation_cwd, std::string_view expected_common_dir, std::string_view run_id,
    std::string_view fork_id, std::int64_t attempt, std::string_view recipe, std::string_view base_oid,
    GitSupervision::CancelCheck cancelled, std::chrono::steady_clock::duration timeout);

// The snapshot of `worktree_root` (canonical) with the anchor `anchor_ref`
// written at its tree. A file is taken as "git add" takes it for git's own
// line endings: one whose bytes are not its base's blob and hold a CRLF is
// converted as its "text", "crlf" and "eol" attributes ask; no configured
// filter runs. A failure after the anchor was written deletes it again
// before it is returned.
std::expected<CapturedSnapshot, std::string> capture_snapshot(std::string_view worktree_root, std::string_view recipe,
                                                              std::string_view base_oid,
                                                              const GitSupervision& supervision,
                                                              std::string_view anchor_ref);

// Whether `path` is one of the exclusions or lies below one.
bool excluded_by(std::string_view path, const std::set<std::string>& exclusions);

// The tree of the checkout's directory as it now is, without the
// dependency directories in `exclusions` (each a "node_modules" directory,
// relative to the checkout or absolute inside it).
std::expected<std::string, std::string> capture_snapshot_excluding(const ValidationCheckout& checkout,
                                                                   std::span<const std::string> exclusions,
                                                                   GitSupervision::CancelCheck cancelled,
                                                                   std::chrono::steady_clock::duration timeout);

// The hardened command in `directory` with the private index and
// GIT_WORK_TREE set to `work_tree`, run under the supervision without
// input; only exit 0 is accepted ("git command failed: {}").
std::expected<GitRunOutput, std::string> run_with_work_tree(std::string_view directory, std::string_view work_tree,
                                                            std::string_view private_index,
                                                            std::span<const std::string_view> args,
                                                            std::size_t stdout_cap,
                                                            const GitSupervision& supervision);

// Sets the anchor of the fork attempt at `snapshot_oid` (a tree), whatever
// it held before.
std::expected<void, std::string> pin_validation_snapshot(std::string_view validation_cwd,
                                                         std::string_view expected_common_dir,
                                                         std::string_view run_id, std::string_view fork_id,
                                                         std::int64_t attempt, std::string_view snapshot_oid,
                                                         GitSupervision::CancelCheck cancelled,
                                                         std::chrono::steady_clock::duration timeout);

// Deletes the anchor when it still holds `snapshot_oid`; an anchor already
// gone counts as released, one moved elsewhere is kept and the release
// fails.
std::expected<void, std::string> release_validation_anchor(std::string_view git_common_dir, std::string_view run_id,
                                                           std::string_view fork_id, std::int64_t attempt,
                                                           std::string_view snapshot_oid);

// Success when `oid` (40 or 64 hexadecimal digits) names a tree.
std::expected<void, std::string> verify_snapshot_tree(std::string_view directory, std::string_view oid,
                                                      const GitSupervision& supervision);

// Deletes `ref` if it holds `expected_oid`; success also when it is gone.
std::expected<void, std::string> delete_ref_checked(std::string_view directory, std::string_view ref,
                                                    std::string_view expected_oid);

// The listings a snapshot reads, with their bounds: the path inventory
// ("ls-files --cached --others -z"), the skip-worktree paths of the tagged
// listing ("ls-files -t -z") and the changed paths ("diff --name-only -z").
std::expected<std::vector<std::string>, std::string> parse_path_inventory(std::string_view listing);
std::expected<std::set<std::string>, std::string> parse_skip_worktree(std::string_view listing);
std::expected<std::vector<std::string>, std::string> parse_changed_paths(std::string_view listing);

namespace test_seams {
// How many open files one hashing git takes (256 unless set). A test of
// what a capture does past one batch sets it low, so that it needs a few
// files where the real size needs hundreds, each of which it may then
// hash by a git of its own.
void set_snapshot_hash_batch(std::size_t files);
void reset_snapshot_hash_batch();
}  // namespace test_seams

}  // namespace vorlith_git
