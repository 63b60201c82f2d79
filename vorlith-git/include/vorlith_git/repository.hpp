#pragma once
// Which repository a source checkout belongs to. Supervised work on a
// repository happens in steps, on different threads and across restarts;
// each step records this identity and later resolves it again to prove it
// still acts on the same checkout. Every field is text made from the path's
// bytes (invalid UTF-8 replaced by U+FFFD).
#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

struct SourceRepository {
  // The given directory, canonical.
  std::string source_cwd;
  // Git's top level of the checkout, canonical.
  std::string repo_root;
  // The source cwd below the root, component by component; empty at the root.
  std::string relative_cwd;
  // What HEAD names (normally 40 or 64 hex digits, not checked here); empty
  // when only the repository was resolved.
  std::string head_oid;
  // Git's common directory, absolute and canonical: for a linked worktree
  // the main repository's git directory.
  std::string git_common_dir;

  bool operator==(const SourceRepository&) const = default;
};

// The identity without HEAD. Messages: "invalid source checkout: {}",
// "invalid git repository: {}", "invalid git common directory: {}" (each
// with the system's error), "source cwd is outside repository", and git's
// own failure text. With a supervision the queries are hardened and run
// under it; without one they are plain git.
std::expected<SourceRepository, std::string> resolve_repository(std::string_view source_dir,
                                                                const GitSupervision* supervision = nullptr);

// The identity with HEAD; a repository without a commit fails with git's text.
std::expected<SourceRepository, std::string> resolve_source_identity(std::string_view source_dir,
                                                                     const GitSupervision* supervision = nullptr);

// resolve_source_identity without supervision, asked of git in one run
// where git answers plainly; a failed run, or an answer that cannot be
// split into its three values (a path with a line break), is asked again
// value by value, so the result and every message are the same. Once
// `cancel` is set, the one run is ended and the read fails.
std::expected<SourceRepository, std::string> read_source_identity(std::string_view source_dir,
                                                                  const std::atomic<bool>* cancel = nullptr);

// The file in a git common directory whose exclusive lock orders the
// changes of the host's refs, branches and worktrees, between threads of
// one host and between host processes alike. It is never truncated,
// written or deleted.
inline constexpr std::string_view kRepositoryLockFile = "vorlith-supervisor.lock";

// A held repository lock; dropping it closes the file and so releases the
// lock. A holder must not take the same repository's lock again.
class RepositoryLock {
 public:
  explicit RepositoryLock(vorlith_platform::UniqueFd file) : file_(std::move(file)) {}

 private:
  vorlith_platform::UniqueFd file_;
};

// Takes the lock within the supervision, trying again every 5 ms while
// another holder has it. Cancellation and the deadline are looked at before
// every attempt ("supervised snapshot cancelled", "supervised snapshot
// timed out"); other failures are "Flow repository lock: {}".
std::expected<RepositoryLock, std::string> lock_repository(std::string_view git_common_dir,
                                                           const GitSupervision& supervision);

// Takes the same lock, waiting as long as it takes, or with `cancel` until
// it is set. Messages: "failed to open worktree mutation lock: {}",
// "failed to lock worktree mutation: {}".
std::expected<RepositoryLock, std::string> lock_worktree_mutation(std::string_view git_common_dir,
                                                                  const std::atomic<bool>* cancel = nullptr);

// True when the paths are equal or one lies inside the other, compared by
// whole components (/a/b is inside /a, /a/bc is not inside /a/b).
bool paths_overlap(std::string_view first, std::string_view second);

// `path` below `root` (both canonical), component by component: "" when they
// are equal, none when `path` is not inside `root`.
std::optional<std::string> path_below(std::string_view path, std::string_view root);

// The texts with which a caller refuses an identity it resolved again.
// "invalid source repository: {}": a recorded or reported top level that
// cannot be canonicalised.
std::string invalid_source_repository_error(std::string_view os_error);
// "invalid Git common directory: {}": the common directory git reports.
std::string invalid_common_dir_error(std::string_view os_error);
// "invalid expected Git common directory: {}": the recorded one.
std::string invalid_expected_common_dir_error(std::string_view os_error);

}  // namespace vorlith_git
