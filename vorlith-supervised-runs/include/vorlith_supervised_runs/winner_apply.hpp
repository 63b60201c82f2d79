#pragma once
// Bringing the winning patch of an ensemble run to the user: the frozen
// validation artifact is shown for review, then applied to the source
// checkout exactly once. Every artifact read stays inside the profile's
// "validation-artifacts" directory and is checked against its recorded
// SHA-256. The apply is fenced by a durable reservation of the reviewed
// snapshot and, per repository, by a file lock shared with other host
// processes. Both run on the calling thread; failures are the messages the
// dispatcher returns.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_git/winner_patch.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervised_runs {

inline constexpr std::size_t kPatchDisplayBound = 4 * 1024 * 1024;

// The canonical absolute path of a stored artifact path (relative to the
// profile data directory, below "validation-artifacts"), refused before
// any file access when it is not such a plain relative path.
std::expected<std::string, std::string> resolve_validation_artifact(const std::filesystem::path& profile_dir,
                                                                    std::string_view stored_path);

struct PatchReview {
  std::string artifact_sha256;
  bool display_lossy = false;
  // The symbolic links the patch makes or changes that lead outside the
  // checkout, for the reviewer to see before applying.
  std::vector<vorlith_git::OutsideLink> outside_symlinks;
  std::string patch;

  bool operator==(const PatchReview&) const = default;
};

// [{"path":…,"target":…},…]
std::string outside_symlinks_json(const std::vector<vorlith_git::OutsideLink>& links);

// {"artifact_sha256":…,"display_lossy":…,"outside_symlinks":[…],"patch":…},
// members in that order.
std::string patch_review_json(const PatchReview& review);

// The fork's validated patch, at most 4 MiB, as text (invalid UTF-8
// replaced by U+FFFD and flagged).
std::expected<PatchReview, std::string> load_patch_review(const vorlith_persistence::session_db::SessionDb& db,
                                                          std::string_view run_id, std::string_view fork_id,
                                                          const std::filesystem::path& profile_dir);

std::expected<vorlith_git::ApplyOutcome, std::string> apply_winner_patch(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id,
    const std::filesystem::path& profile_dir, std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

// Test builds only: called at fixed points of apply_winner_patch with the
// run id; `fail_release` makes releasing a reservation fail with its text.
struct WinnerApplySeams {
  void (*inside_lock)(std::string_view run_id) = nullptr;
  void (*after_reservation)(std::string_view run_id) = nullptr;
  void (*after_apply)(std::string_view run_id) = nullptr;
  const char* fail_release = nullptr;
};
void set_winner_apply_seams_for_tests(const WinnerApplySeams& seams);

}  // namespace vorlith_supervised_runs
