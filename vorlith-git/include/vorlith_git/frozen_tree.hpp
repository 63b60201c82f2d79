#pragma once
// A git tree written out as plain files in a fresh directory, without any
// of git's checkout machinery: no attributes, filters, hooks, submodules or
// line-ending conversion touch the content. The tree is listed, the listing
// checked against its bounds and for unsafe paths, then each entry written:
// regular files streamed from git straight into a file made exclusively,
// symbolic links from their captured target.
//
// A `ValidationCheckout` owns one such directory below the profile's
// validation checkouts and removes it again: renamed aside into a hidden
// quarantine name first, then deleted within a time and entry budget.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

inline constexpr std::size_t kFrozenListingCap = 67'108'864;
inline constexpr std::size_t kFrozenMaxEntries = 200'000;
inline constexpr std::uint64_t kFrozenMaxBlobBytes = 4'294'967'296ULL;
inline constexpr std::size_t kFrozenMaxPathBytes = 33'554'432;
inline constexpr std::uint64_t kFrozenMaxSymlink = 65'536;

inline constexpr std::string_view kModeRegular = "100644";
inline constexpr std::string_view kModeExecutable = "100755";
inline constexpr std::string_view kModeSymlink = "120000";
inline constexpr std::string_view kModeGitlink = "160000";

struct FrozenTreeEntry {
  // Blob size as listed; none for a gitlink.
  std::optional<std::uint64_t> size;
  std::string mode;
  // As listed, either case.
  std::string object_id;
  // Relative to the tree's root, UTF-8, as listed.
  std::string path;
  bool operator==(const FrozenTreeEntry&) const = default;
};

// The entries of "ls-tree -r -z -l --full-tree" output, in listing order.
std::expected<std::vector<FrozenTreeEntry>, std::string> parse_frozen_tree(std::string_view listing);

// Writes the entries below `destination_root` (existing, canonical, empty).
// Files get exactly 0644 or 0755 whatever the umask. A gitlink stops the
// write after the entries before it.
std::expected<void, std::string> write_frozen_checkout(std::string_view repository_dir,
                                                       std::string_view destination_root,
                                                       std::span<const FrozenTreeEntry> inventory,
                                                       const GitSupervision& supervision);

// write_frozen_checkout with every blob read through one "cat-file --batch"
// for the whole write rather than one git per blob; the results and failure
// texts are the same. File contents pass through a small buffer on their way
// into the file, never held whole.
std::expected<void, std::string> write_frozen_checkout_batched(std::string_view repository_dir,
                                                               std::string_view destination_root,
                                                               std::span<const FrozenTreeEntry> inventory,
                                                               const GitSupervision& supervision);

// Lists, checks and writes the tree `tree_oid` of the repository, its blobs
// read as write_frozen_checkout_batched reads them.
std::expected<void, std::string> materialize_frozen_tree(std::string_view repository_dir,
                                                         std::string_view destination_root, std::string_view tree_oid,
                                                         const GitSupervision& supervision);

// "invalid validation checkout root: {}" and the other texts of a checkout's
// creation, each with the failing file system error.
std::string checkout_root_error(std::string_view error);
std::string create_checkout_error(std::string_view error);
std::string invalid_checkout_error(std::string_view error);
std::string create_frozen_cwd_error(std::string_view error);
std::string invalid_frozen_cwd_error(std::string_view error);

// The prefix of a checkout directory's name; six random characters follow.
inline constexpr std::string_view kValidationCheckoutPrefix = "vorlith-frozen-";

class ValidationCheckout {
 public:
  static constexpr std::chrono::seconds kCleanupTime{1};
  static constexpr std::size_t kCleanupSteps = 250'000;

  // Checks that `worktree_cwd` lies in the fork's attempt worktree of the
  // repository of `git_common_dir`, makes a fresh directory below
  // `checkouts_root` (which must not overlap the repository), writes the
  // snapshot tree into it and makes the worktree cwd's counterpart there.
  static std::expected<ValidationCheckout, std::string> create(std::string_view checkouts_root,
                                                               std::string_view worktree_cwd,
                                                               std::string_view git_common_dir,
                                                               std::string_view run_id, std::string_view fork_id,
                                                               std::uint64_t attempt, std::string_view snapshot_oid,
                                                               const GitSupervision& supervision);

  // Takes over a directory the caller made (a staging directory of files
  // published elsewhere by hard link), so it is removed the same way.
  static ValidationCheckout adopt(std::string root, std::string snapshot_oid) {
    return ValidationCheckout(std::move(root), std::string(), std::move(snapshot_oid));
  }

  // A checkout of a directory a test wrote itself, from a tree no checkout
  // can be written from (one with a gitlink) (test builds only).
  static ValidationCheckout assume_for_tests(std::string root, std::string worktree, std::string snapshot_oid);

  ValidationCheckout(ValidationCheckout&& other) noexcept;
  ValidationCheckout& operator=(ValidationCheckout&& other) noexcept;
  ValidationCheckout(const ValidationCheckout&) = delete;
  ValidationCheckout& operator=(const ValidationCheckout&) = delete;
  // Cleans up, ignoring the outcome.
  ~ValidationCheckout();

  // Renames the directory into quarantine (disarming the checkout), then
  // removes the quarantine within `budget` and kCleanupSteps; a quarantine
  // not removed in time stays. Nothing happens once disarmed. The budget is
  // kCleanupTime except where a test needs another.
  std::expected<void, std::string> cleanup(std::chrono::steady_clock::duration budget = kCleanupTime);

  // cleanup, then the checkout is gone.
  static std::expected<void, std::string> remove(ValidationCheckout checkout);

  const std::string& root() const { return root_; }
  const std::string& cwd() const { return cwd_; }
  const std::string& worktree() const { return worktree_; }
  const std::string& snapshot_oid() const { return snapshot_oid_; }
  bool armed() const { return armed_; }

 private:
  ValidationCheckout(std::string root, std::string worktree, std::string snapshot_oid)
      : root_(root), cwd_(std::move(root)), worktree_(std::move(worktree)), snapshot_oid_(std::move(snapshot_oid)) {}

  std::string root_;
  std::string cwd_;
  std::string worktree_;
  std::string snapshot_oid_;
  bool armed_ = true;
};

namespace test_seams {
// The number of entries a frozen tree may list (kFrozenMaxEntries unless
// set) and of steps a checkout's cleanup may take
// (ValidationCheckout::kCleanupSteps unless set). A test of what happens at
// a bound sets it low, so that it needs a thousand entries where the real
// bounds need 200,000 and 250,000; zero restores the constant.
void set_frozen_max_entries(std::size_t entries);
void set_cleanup_steps(std::size_t steps);
}  // namespace test_seams

}  // namespace vorlith_git
