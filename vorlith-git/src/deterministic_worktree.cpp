/*
 * Gives each attempt of a fork a worktree whose directory and branch follow from its ids alone, so
 * a repeated call arrives at the same place. Creation works out the names, confirms the source
 * repository's identity, takes the mutation lock, records a reservation and only then lets git add
 * the worktree. A worktree already present skips the adding, but new and reused ones go through
 * the same check of place, branch and repository. Materialization is acknowledged last, once the
 * working directory is known to exist.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_git/deterministic_worktree.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/path.hpp"
#include "plain_git.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/agent_git.hpp"
#include "vorlith_git/attempt_identity.hpp"
#include "vorlith_git/fork_worktree.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"

namespace vorlith_git {

namespace {

// Whether the top level, the branch HEAD names and the common directory,
// read together, pass every check of check_deterministic_worktree.
// "--symbolic-full-name HEAD" names the branch as "symbolic-ref HEAD" does
// when HEAD is on a branch that has a commit; otherwise it differs or fails
// and the answer is no.
bool passes_in_one_run(std::string_view attempt_dir, std::string_view canonical_owned_root, std::string_view branch,
                       std::string_view expected_common_dir, const std::atomic<bool>* cancel) {
  // Git answers in the order of the arguments: the top level, the full name of HEAD's branch, then
  // the common directory.
  auto run = run_plain_git(attempt_dir,
                           {"rev-parse", "--show-toplevel", "--symbolic-full-name", "HEAD", "--git-common-dir"},
                           std::nullopt, cancel);
  // A failed or cancelled run is not reported here; the separate runs of
  // check_deterministic_worktree meet it again and give its message.
  if (!run || run->status != 0 || run->out_truncated) return false;
  auto lines = split_terminated_lines(run->out);
  // A path that contains a newline yields more than three lines and so falls back to the separate
  // runs, which ask for one value each.
  if (!lines || lines->size() != 3) return false;
  std::vector<std::string> values;
  for (auto line : *lines) values.emplace_back(vorlith_core::utf8::decode_lossy(line));
  auto top = vorlith_platform::canonical_path(values[0]);
  auto dir = vorlith_platform::canonical_path(attempt_dir);
  if (!top || !dir || !path_below(*dir, canonical_owned_root) || *dir != *top) return false;
  // On a detached HEAD git prints just "HEAD", which differs from every "refs/heads/" name.
  if (values[1] != fmt::format("refs/heads/{}", branch)) return false;
  // Git may print this path relative to the directory it ran in: ".git" asked from "/w/x" becomes
  // "/w/x/.git" before it is resolved.
  const std::string& common = values[2];
  auto common_dir =
      vorlith_platform::canonical_path(common.starts_with('/') ? common : fmt::format("{}/{}", attempt_dir, common));
  return common_dir && *common_dir == expected_common_dir;
}

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

// mkdir -p with 0700 for every directory made here: the owned root holds
// the user's code inside the private profile. An existing directory is left
// with its mode.
std::expected<void, std::string> make_private_directories(const std::string& path) {
  std::string at;
  std::size_t start = 0;
  if (path.starts_with('/')) at = "/";
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      if (!at.empty() && at.back() != '/') at += '/';
      at.append(path, start, end - start);
      if (::mkdir(at.c_str(), 0700) != 0) {
        // Saved at once, because the stat below may overwrite errno.
        const int error = errno;
        struct stat info {};
        // stat follows links, so a symlink to a directory is accepted; callers that need the path
        // to stay under a root have to resolve it afterwards. Something existing that is no
        // directory is reported as ENOTDIR, which says more than EEXIST.
        if (error != EEXIST || ::stat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
          return std::unexpected(os_text(error == EEXIST ? ENOTDIR : error));
      }
    }
    start = end + 1;
  }
  return {};
}

// Attempts count from 1, so 0 is refused along with anything above kMaxAttempt.
std::expected<void, std::string> check_attempt(std::uint64_t attempt) {
  if (attempt < 1 || attempt > kMaxAttempt) return std::unexpected(std::string("invalid attempt"));
  return {};
}

// Root "/w", run "r1", fork "f2" and attempt 3 give "/w/r1/f2/attempt-3". The root "/" is replaced
// by nothing, since it would otherwise produce a leading "//".
std::string attempt_directory(std::string_view canonical_root, std::string_view run_id, std::string_view fork_id,
                              std::uint64_t attempt) {
  return fmt::format("{}/{}/{}/attempt-{}", canonical_root == "/" ? "" : canonical_root, run_id, fork_id, attempt);
}

// An empty relative part leaves the base without a trailing separator.
std::string join_relative(std::string base, std::string_view relative) {
  if (!relative.empty()) {
    base += '/';
    base += relative;
  }
  return base;
}

// Follows symlinks, and answers false when the lookup itself fails, whatever the reason.
bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Does nothing unless VORLITH_TEST_SEAMS is defined, which lets callers mark their points without
// conditionals.
void crash_point(std::string_view point) {
#ifdef VORLITH_TEST_SEAMS
  vorlith_persistence::session_db::test_seams::crash_point(point);
#else
  (void)point;
#endif
}

}  // namespace

// Works out the names only: the owned root is created if needed, but neither the attempt directory
// nor the branch is. The ids and the attempt are checked before anything touches the disk, so a
// refused call leaves no directory behind.
std::expected<DeterministicWorktree, std::string> deterministic_worktree(std::string_view relative_cwd,
                                                                         std::string_view owned_root,
                                                                         std::string_view run_id,
                                                                         std::string_view fork_id,
                                                                         std::uint64_t attempt) {
  if (auto ok = check_attempt_id(run_id, "run id"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_attempt_id(fork_id, "fork id"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_attempt(attempt); !ok) return std::unexpected(std::move(ok.error()));
  // make_private_directories finds no component in an empty path and would report success, so the
  // case is refused here with the error mkdir gives for it.
  if (owned_root.empty()) return std::unexpected(fmt::format("failed to create worktree root: {}", os_text(ENOENT)));
  if (auto made = make_private_directories(std::string(owned_root)); !made)
    return std::unexpected(fmt::format("failed to create worktree root: {}", made.error()));
  // The root has to exist before it can be resolved, hence the creation first.
  auto root = vorlith_platform::canonical_path(owned_root);
  if (!root) return std::unexpected(fmt::format("invalid worktree root: {}", root.error().message()));
  auto cwd = join_relative(attempt_directory(*root, run_id, fork_id, attempt), relative_cwd);
  return DeterministicWorktree{vorlith_core::utf8::decode_lossy(cwd), attempt_branch(run_id, fork_id, attempt)};
}

// canonical_owned_root and expected_common_dir are compared as given with resolved paths, so the
// caller has to pass them already resolved.
std::expected<void, std::string> check_deterministic_worktree(std::string_view attempt_dir,
                                                              std::string_view canonical_owned_root,
                                                              std::string_view branch,
                                                              std::string_view expected_common_dir,
                                                              const std::atomic<bool>* cancel) {
  // The usual answer, a worktree that passes, comes from one git run; any
  // other is found again step by step below, so each failure keeps its
  // order and message.
  if (passes_in_one_run(attempt_dir, canonical_owned_root, branch, expected_common_dir, cancel)) return {};
  auto toplevel = run_plain(attempt_dir, {"rev-parse", "--show-toplevel"}, cancel);
  if (!toplevel) return std::unexpected(std::move(toplevel.error()));
  auto top = vorlith_platform::canonical_path(*toplevel);
  if (!top) return std::unexpected(fmt::format("invalid existing worktree: {}", top.error().message()));
  auto dir = vorlith_platform::canonical_path(attempt_dir);
  if (!dir) return std::unexpected(fmt::format("invalid existing worktree: {}", dir.error().message()));
  // Judged on the resolved path, so a symlink on the way to the attempt directory cannot hide that
  // it lies elsewhere.
  if (!path_below(*dir, canonical_owned_root))
    return std::unexpected(std::string("deterministic worktree escapes owned root"));
  // Git also answers from any subdirectory of a checkout, naming the outer top level, so a plain
  // directory inside another worktree is caught only by this comparison.
  if (*dir != *top) return std::unexpected(std::string("deterministic worktree path is not a git worktree root"));
  // With HEAD detached this command fails, so such a worktree is refused here and not by the
  // branch comparison.
  auto head = run_plain(attempt_dir, {"symbolic-ref", "--quiet", "HEAD"}, cancel);
  if (!head) return std::unexpected(std::move(head.error()));
  if (*head != fmt::format("refs/heads/{}", branch))
    return std::unexpected(std::string("deterministic worktree uses an unexpected branch"));
  auto common = run_plain(attempt_dir, {"rev-parse", "--git-common-dir"}, cancel);
  if (!common) return std::unexpected(std::move(common.error()));
  auto common_dir = vorlith_platform::canonical_path(common->starts_with('/') ? *common
                                                                               : fmt::format("{}/{}", attempt_dir, *common));
  if (!common_dir)
    return std::unexpected(fmt::format("invalid existing git common directory: {}", common_dir.error().message()));
  if (*common_dir != expected_common_dir)
    return std::unexpected(std::string("deterministic worktree belongs to another repository"));
  return {};
}

// Can be called again after an interruption: a finished worktree is checked and reused, and a
// branch left without its worktree is taken up if it is still at the recorded commit.
std::expected<CreatedWorktree, std::string> create_deterministic_worktree(const SourceRepository& recorded,
                                                                          std::string_view owned_root,
                                                                          std::string_view run_id,
                                                                          std::string_view fork_id,
                                                                          std::uint64_t attempt,
                                                                          LaunchJobContext& launch,
                                                                          MaterializationContext& materialization,
                                                                          const std::atomic<bool>* cancel) {
  auto named = deterministic_worktree(recorded.relative_cwd, owned_root, run_id, fork_id, attempt);
  if (!named) return std::unexpected(std::move(named.error()));
  auto root = vorlith_platform::canonical_path(owned_root);
  if (!root) return std::unexpected(fmt::format("invalid worktree root: {}", root.error().message()));
  // The worktree's top, without relative_cwd; named->cwd may lie deeper. Git is given this one,
  // the caller gets the other.
  const std::string attempt_dir = attempt_directory(*root, run_id, fork_id, attempt);

  // One git run in the usual case; any other answer is asked again value
  // by value, with the same result and messages.
  auto identity = read_source_identity(recorded.source_cwd, cancel);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // source_cwd may by now belong to a different repository than the one recorded, and the branch
  // must not be made there.
  if (identity->git_common_dir != recorded.git_common_dir)
    return std::unexpected(std::string("source repository identity changed"));
  // Held until this function returns, so the look at the branch, the adding and the final check
  // form one step for everyone who takes the same lock.
  auto lock = lock_worktree_mutation(identity->git_common_dir, cancel);
  if (!lock) return std::unexpected(std::move(lock.error()));

  // Comes before git makes anything: a crash in between can leave a reservation without a
  // worktree, but this call never adds a worktree whose reservation was refused.
  auto reserved = launch.record_worktree(named->cwd);
  if (!reserved) return std::unexpected(fmt::format("worktree reservation failed: {}", reserved.error()));
  crash_point("git.deterministic_worktree.after_reservation");

  const std::string& repo = recorded.repo_root;
  struct stat existing {};
  // Anything already at the path skips the creation, even a plain file or an empty directory; the
  // check further down decides whether it is acceptable.
  if (::stat(attempt_dir.c_str(), &existing) != 0) {
    if (paths_overlap(*root, repo))
      return std::unexpected(std::string("worktree root must be outside the source checkout"));
    const std::string branch_ref = fmt::format("refs/heads/{}", named->branch);
    auto shown = run_plain_git_status(repo, {"show-ref", "--verify", "--quiet", branch_ref}, cancel);
    if (!shown) return std::unexpected(fmt::format("failed to inspect worktree branch: {}", shown.error().message()));
    // Any other status counts as absent. Should the branch exist after all, "worktree add -b"
    // refuses to create it again.
    const bool branch_exists = *shown == 0;

    // For "/w/r1/f2/attempt-3" this is "/w/r1/f2". Making it here gives the run and fork
    // directories mode 0700, which git would not do by itself.
    const std::string parent = attempt_dir.substr(0, attempt_dir.rfind('/'));
    if (auto made = make_private_directories(parent); !made)
      return std::unexpected(fmt::format("failed to create worktree directory: {}", made.error()));
    // Resolved only after the directories exist: an existing run or fork component may be a
    // symlink out of the root, which make_private_directories accepts.
    auto canonical_parent = vorlith_platform::canonical_path(parent);
    if (!canonical_parent)
      return std::unexpected(fmt::format("invalid worktree parent: {}", canonical_parent.error().message()));
    if (!path_below(*canonical_parent, *root))
      return std::unexpected(std::string("deterministic worktree escapes owned root"));

    if (branch_exists) {
      // Checking out an existing branch takes whatever commit it holds, so one that has moved from
      // the recorded commit is refused instead of becoming the fork's base.
      auto tip = run_plain(repo, {"rev-parse", branch_ref}, cancel);
      if (!tip) return std::unexpected(std::move(tip.error()));
      if (*tip != recorded.head_oid)
        return std::unexpected(std::string("existing deterministic branch has unexpected base OID"));
    }
    // The checkout runs with the hardened settings but the hooks' place:
    // no file system monitor or other program the configuration names (an
    // included file's too) runs under it, and the conversions it makes are
    // those of the repository's own attributes, as the hardened git that
    // later snapshots the worktree reads them.
    std::vector<std::string> add;
    // Git takes "-c" settings only ahead of the subcommand, so these pairs have to precede
    // "worktree add".
    for (auto setting : kHardenedSettings) {
      if (setting.starts_with("core.hooksPath=")) continue;
      add.emplace_back("-c");
      add.emplace_back(setting);
    }
    add.insert(add.end(), {"worktree", "add"});
    if (branch_exists) {
      add.insert(add.end(), {attempt_dir, named->branch});
    } else {
      // Names the commit explicitly, so the new branch starts at the recorded one even if the
      // source's HEAD has moved since.
      add.insert(add.end(), {"-b", named->branch, attempt_dir, recorded.head_oid});
    }
    // The user's hooks run (post-checkout, reference-transaction), bounded
    // by the command: its deadline or cancel ends git and everything it
    // started, and the lock goes with this call.
    auto added = run_plain_git(repo, add, std::nullopt, cancel);
    if (!added) return std::unexpected(fmt::format("failed to create git worktree: {}", added.error().message()));
    if (added->status != 0)
      return std::unexpected(fmt::format("failed to create git worktree: {}", failure_text(added->out, added->err)));
    crash_point("git.deterministic_worktree.after_add");
  }
  // A worktree an earlier call left is reused as it is: only its place,
  // branch and repository are checked, not its commit.
  if (auto checked =
          check_deterministic_worktree(attempt_dir, *root, named->branch, identity->git_common_dir, cancel);
      !checked)
    return std::unexpected(std::move(checked.error()));

  // The directory can be missing although the checkout succeeded, for instance when relative_cwd
  // holds only untracked files in the source.
  if (!is_directory(named->cwd)) return std::unexpected(std::string("source subdirectory is missing from worktree"));
  if (auto acknowledged = materialization.mark_materialized(named->cwd); !acknowledged)
    return std::unexpected(fmt::format("worktree materialization acknowledgement failed: {}", acknowledged.error()));
  // The names are moved out only here, after their last use above; the reservation travels with
  // them to the caller.
  return CreatedWorktree{std::move(named->cwd), std::move(named->branch), std::move(*reserved)};
}

}  // namespace vorlith_git
