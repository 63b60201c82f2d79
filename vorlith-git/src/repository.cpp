/*
 * Works out which repository a directory belongs to, and takes the file lock that serializes work
 * on that repository. An identity starts from the canonical source directory; git names the
 * worktree root and the common directory, both are made canonical too, and the source's place
 * below the root is computed from them. It can be read with one git run per value or with a single
 * run that falls back to the separate ones. The two lock functions share one lock file in the
 * common directory, so a holder of either keeps out callers of both.
 */
#include "vorlith_git/repository.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/io.hpp"
#include "plain_git.hpp"
#include "platform/path.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

// The comparison is purely textual, so both paths must already be in the same canonical form.
// "/r/src" below "/r" gives "src", equal paths give an empty string, and "/rx" below "/r" gives
// none because the byte after the root is not a slash.
std::optional<std::string> path_below(std::string_view path, std::string_view root) {
  if (path == root) return std::string();
  // The root directory already ends in its slash, so the general test below would look for a
  // second one and miss "/a".
  if (root == "/") {
    if (path.starts_with('/')) return std::string(path.substr(1));
    return std::nullopt;
  }
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
    return std::string(path.substr(root.size() + 1));
  return std::nullopt;
}

namespace {

// The identity of the canonical directory `cwd` (its bytes), without HEAD.
std::expected<SourceRepository, std::string> resolve_canonical(const std::string& cwd,
                                                               const GitSupervision* supervision) {
  using vorlith_core::utf8::decode_lossy;
  auto toplevel = read_git_value(cwd, {"rev-parse", "--show-toplevel"}, supervision);
  if (!toplevel) return std::unexpected(std::move(toplevel.error()));
  auto root = vorlith_platform::canonical_path(*toplevel);
  if (!root) return std::unexpected(fmt::format("invalid git repository: {}", root.error().message()));
  auto common = read_git_value(cwd, {"rev-parse", "--git-common-dir"}, supervision);
  if (!common) return std::unexpected(std::move(common.error()));
  // Git may answer relative to the directory it ran in, such as ".git" or "../.git", so the value
  // is joined to `cwd` and not to the root.
  std::string common_path = common->starts_with('/') ? *common : fmt::format("{}/{}", cwd, *common);
  auto common_dir = vorlith_platform::canonical_path(common_path);
  if (!common_dir)
    return std::unexpected(fmt::format("invalid git common directory: {}", common_dir.error().message()));
  auto relative = path_below(cwd, *root);
  if (!relative) return std::unexpected(std::string("source cwd is outside repository"));
  SourceRepository identity;
  // Decoding may replace bytes that are not UTF-8, so it comes only after the paths have been
  // resolved and compared as bytes.
  identity.source_cwd = decode_lossy(cwd);
  identity.repo_root = decode_lossy(*root);
  identity.relative_cwd = decode_lossy(*relative);
  identity.git_common_dir = decode_lossy(*common_dir);
  return identity;
}

}  // namespace

std::expected<SourceRepository, std::string> resolve_repository(std::string_view source_dir,
                                                                const GitSupervision* supervision) {
  auto cwd = vorlith_platform::canonical_path(source_dir);
  if (!cwd) return std::unexpected(fmt::format("invalid source checkout: {}", cwd.error().message()));
  return resolve_canonical(*cwd, supervision);
}

std::expected<SourceRepository, std::string> resolve_source_identity(std::string_view source_dir,
                                                                     const GitSupervision* supervision) {
  auto cwd = vorlith_platform::canonical_path(source_dir);
  if (!cwd) return std::unexpected(fmt::format("invalid source checkout: {}", cwd.error().message()));
  auto identity = resolve_canonical(*cwd, supervision);
  if (!identity) return identity;
  // HEAD is asked for last, once the directory is known to lie in a repository; resolve_repository
  // leaves `head_oid` unset.
  auto head = read_git_value(*cwd, {"rev-parse", "HEAD"}, supervision);
  if (!head) return std::unexpected(std::move(head.error()));
  identity->head_oid = std::move(*head);
  return identity;
}

namespace {

// The lines of a plain run's output when it succeeded and every line ends
// with its own line break; none otherwise.
std::optional<std::vector<std::string>> read_git_lines(const std::string& directory, std::vector<std::string> args,
                                                      const std::atomic<bool>* cancel) {
  auto run = run_plain_git(directory, args, std::nullopt, cancel);
  if (!run || run->status != 0 || run->out_truncated) return std::nullopt;
  auto split = split_terminated_lines(run->out);
  if (!split) return std::nullopt;
  // The split lines point into `run->out`, which ends with this function, so they are copied.
  return std::vector<std::string>(split->begin(), split->end());
}

}  // namespace

std::expected<SourceRepository, std::string> read_source_identity(std::string_view source_dir,
                                                                  const std::atomic<bool>* cancel) {
  using vorlith_core::utf8::decode_lossy;
  auto cwd = vorlith_platform::canonical_path(source_dir);
  if (!cwd) return std::unexpected(fmt::format("invalid source checkout: {}", cwd.error().message()));
  auto all = read_git_lines(*cwd, {"rev-parse", "--show-toplevel", "--git-common-dir", "HEAD"}, cancel);
  // Three values must make exactly three lines. A directory name with a line break in it yields
  // more, and the separate runs then decide.
  if (!all || all->size() != 3) {
    // Tested before the fallback, which is not given the flag: a cancelled command would otherwise
    // start fresh git runs that the flag could not end.
    if (cancel && cancel->load(std::memory_order_acquire))
      return std::unexpected(
          fmt::format("failed to run git: {}", std::make_error_code(std::errc::operation_canceled).message()));
    return resolve_source_identity(source_dir);
  }
  // Each value as the run that asks for it alone would give it.
  auto value = [&](std::size_t i) { return decode_lossy((*all)[i]); };
  const std::string toplevel = value(0);
  const std::string common = value(1);
  auto root = vorlith_platform::canonical_path(toplevel);
  if (!root) return std::unexpected(fmt::format("invalid git repository: {}", root.error().message()));
  std::string common_path = common.starts_with('/') ? common : fmt::format("{}/{}", *cwd, common);
  auto common_dir = vorlith_platform::canonical_path(common_path);
  if (!common_dir)
    return std::unexpected(fmt::format("invalid git common directory: {}", common_dir.error().message()));
  auto relative = path_below(*cwd, *root);
  if (!relative) return std::unexpected(std::string("source cwd is outside repository"));
  SourceRepository identity;
  identity.source_cwd = decode_lossy(*cwd);
  identity.repo_root = decode_lossy(*root);
  identity.relative_cwd = decode_lossy(*relative);
  identity.git_common_dir = decode_lossy(*common_dir);
  identity.head_oid = value(2);
  return identity;
}

namespace {

// The pause between two attempts at a held lock, and so about how long a cancel can go unnoticed
// while waiting.
constexpr std::chrono::milliseconds kLockRetry{5};

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Opened for writing so that the lock never depends on the file's mode bits
// for reading; created 0666 before the umask, as any other file git's users
// share.
std::expected<vorlith_platform::UniqueFd, int> open_lock_file(std::string_view git_common_dir) {
  auto path = fmt::format("{}/{}", git_common_dir, kRepositoryLockFile);
  // Close-on-exec keeps the descriptor out of programs started later; an inherited copy would hold
  // the flock after this process closed its own.
  vorlith_platform::UniqueFd file(
      vorlith_platform::retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); }));
  if (!file) return std::unexpected(errno);
  return file;
}

}  // namespace

// Waits until the lock is free or `supervision` reports an error. The check comes before each
// attempt, so a command already ended does not take even a free lock.
std::expected<RepositoryLock, std::string> lock_repository(std::string_view git_common_dir,
                                                           const GitSupervision& supervision) {
  auto file = open_lock_file(git_common_dir);
  if (!file) return std::unexpected(fmt::format("Flow repository lock: {}", os_text(file.error())));
  for (;;) {
    if (auto checked = supervision.check(); !checked) return std::unexpected(std::move(checked.error()));
    if (vorlith_platform::retry_eintr([&] { return ::flock(file->get(), LOCK_EX | LOCK_NB); }) == 0)
      return RepositoryLock(std::move(*file));
    // EWOULDBLOCK only says that another holder has the lock; any other error would not pass by
    // waiting.
    if (errno != EWOULDBLOCK) return std::unexpected(fmt::format("Flow repository lock: {}", os_text(errno)));
    std::this_thread::sleep_for(kLockRetry);
  }
}

// Each call opens the file anew, and flock treats separate opens as rivals even within one
// process. A caller that already holds either lock and asks again without `cancel` would therefore
// wait for itself.
std::expected<RepositoryLock, std::string> lock_worktree_mutation(std::string_view git_common_dir,
                                                                  const std::atomic<bool>* cancel) {
  auto file = open_lock_file(git_common_dir);
  if (!file) return std::unexpected(fmt::format("failed to open worktree mutation lock: {}", os_text(file.error())));
  if (!cancel) {
    // With no flag to watch, the kernel does the waiting; a signal merely restarts the call.
    if (vorlith_platform::retry_eintr([&] { return ::flock(file->get(), LOCK_EX); }) != 0)
      return std::unexpected(fmt::format("failed to lock worktree mutation: {}", os_text(errno)));
    return RepositoryLock(std::move(*file));
  }
  // A blocking flock cannot be told to stop: the wait asks again instead,
  // so a command whose deadline passes while another holds the lock answers.
  for (;;) {
    if (cancel->load(std::memory_order_acquire))
      return std::unexpected(fmt::format("failed to lock worktree mutation: {}", os_text(ECANCELED)));
    if (vorlith_platform::retry_eintr([&] { return ::flock(file->get(), LOCK_EX | LOCK_NB); }) == 0)
      return RepositoryLock(std::move(*file));
    if (errno != EWOULDBLOCK)
      return std::unexpected(fmt::format("failed to lock worktree mutation: {}", os_text(errno)));
    std::this_thread::sleep_for(kLockRetry);
  }
}

// Equal paths overlap, since path_below then gives an empty string, which is still a value. "/a"
// and "/a/b" overlap in either order; "/a/b" and "/a/c" do not.
bool paths_overlap(std::string_view first, std::string_view second) {
  return path_below(first, second).has_value() || path_below(second, first).has_value();
}

std::string invalid_source_repository_error(std::string_view os_error) {
  return fmt::format("invalid source repository: {}", os_error);
}

std::string invalid_common_dir_error(std::string_view os_error) {
  return fmt::format("invalid Git common directory: {}", os_error);
}

std::string invalid_expected_common_dir_error(std::string_view os_error) {
  return fmt::format("invalid expected Git common directory: {}", os_error);
}

}  // namespace vorlith_git
