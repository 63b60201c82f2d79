/*
 * Retires an attempt's branch by moving its commit from the branch ref to a marker ref, and
 * answers the questions around that step: which commit a ref holds, whether a path stays under its
 * owned root, and whether git still lists a worktree. The refs are read first, through one shared
 * helper, and each change then hands git the expected old commit, so a ref that moved in between
 * makes the command fail. An empty optional means an absent ref, not a failure. Nothing is
 * remembered between calls except in the repository, so a repeated capture or deletion is
 * recognised by the refs it finds.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_git/branch_retirement.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <span>
#include <system_error>
#include <vector>

#include "platform/path.hpp"
#include "plain_git.hpp"
#include "ref_listing.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/agent_git.hpp"
#include "vorlith_git/attempt_identity.hpp"
#include "vorlith_git/fork_worktree.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"

namespace vorlith_git {

namespace {

// Takes exactly 40 or 64 characters, the hex lengths of SHA-1 and SHA-256 ids. Abbreviated ids and
// uppercase digits are refused, so ids can be compared as plain strings afterwards.
bool is_lower_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The components of a path with repeated separators and "." left out.
struct Components {
  // Kept beside the names because "/a" and "a" both yield the single name "a".
  bool absolute = false;
  // Views into the string given to components_of, which must outlive them. A ".." stays in as a
  // name of its own.
  std::vector<std::string_view> names;
};

// For example, "/w//a/./b/" gives an absolute path with the names w, a and b; an empty path gives
// a relative one with no names.
Components components_of(std::string_view path) {
  Components parts;
  parts.absolute = path.starts_with('/');
  std::size_t start = 0;
  // start may equal the size, for an empty path or after a trailing separator; substr then yields
  // an empty name, which is dropped.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto name = path.substr(start, end - start);
    if (!name.empty() && name != ".") parts.names.push_back(name);
    start = end + 1;
  }
  return parts;
}

// The refs' commits from one listing when it answers plainly, else each
// from inspect_retirement_ref, in the order given, so its refusals and
// messages come first as they would.
std::expected<std::vector<std::optional<std::string>>, std::string> inspect_retirement_refs(
    std::string_view repository_dir, std::span<const std::string_view> refs, const std::atomic<bool>* cancel) {
  auto listed = run_plain_git(repository_dir, ref_listing_args(refs), std::nullopt, cancel);
  // A cut listing could have lost a ref and make it look absent, so it is passed over in favour of
  // the single reads.
  if (listed && !listed->out_truncated) {
    if (auto held = parse_ref_listing(listed->status, listed->out, listed->err, refs)) return std::move(*held);
  }
  std::vector<std::optional<std::string>> held;
  for (auto ref : refs) {
    auto one = inspect_retirement_ref(repository_dir, ref, cancel);
    // The first ref that fails decides the answer; later ones are not read.
    if (!one) return std::unexpected(std::move(one.error()));
    held.push_back(std::move(*one));
  }
  return held;
}

}  // namespace

// Takes two git runs: the first rules out a symbolic ref, the second resolves the name to a
// commit. An absent ref passes the first, since it is not symbolic either, and comes back from the
// second as an empty optional.
std::expected<std::optional<std::string>, std::string> inspect_retirement_ref(std::string_view repository_dir,
                                                                              std::string_view ref,
                                                                              const std::atomic<bool>* cancel) {
  auto symbolic = run_plain_git(repository_dir, {"symbolic-ref", "--quiet", std::string(ref)}, std::nullopt, cancel);
  if (!symbolic) return std::unexpected(fmt::format("failed to inspect retirement ref: {}", symbolic.error().message()));
  // Resolving a symbolic ref would report the commit of whichever ref it points at.
  if (symbolic->status == 0) return std::unexpected(std::string("retirement ref must not be symbolic"));
  // With "--quiet", git exits with 1 for a name that is not a symbolic ref; any other nonzero
  // status is a real failure.
  if (symbolic->status != 1)
    return std::unexpected(
        fmt::format("failed to inspect retirement ref: {}", failure_text(symbolic->out, symbolic->err)));

  auto parsed =
      run_plain_git(repository_dir, {"rev-parse", "--verify", "--quiet", std::string(ref)}, std::nullopt, cancel);
  if (!parsed) return std::unexpected(fmt::format("failed to inspect retirement branch: {}", parsed.error().message()));
  // "--verify --quiet" exits with 1 when the name does not resolve, which here means the ref is
  // absent.
  if (parsed->status == 1) return std::optional<std::string>();
  if (parsed->status != 0)
    return std::unexpected(
        fmt::format("failed to inspect retirement branch: {}", failure_text(parsed->out, parsed->err)));
  auto text = vorlith_core::utf8::decode_lossy(parsed->out);
  auto oid = vorlith_core::utf8::trim_white_space(text);
  if (!is_lower_object_id(oid)) return std::unexpected(std::string("Git returned an invalid retirement branch OID"));
  return std::optional<std::string>(std::string(oid));
}

// Rebuilds the branch name from the ids and the attempt number and reads that one ref, after
// making sure source_dir still belongs to the recorded repository.
std::expected<std::optional<std::string>, std::string> inspect_ensemble_branch(std::string_view source_dir,
                                                                               std::string_view recorded_common_dir,
                                                                               std::string_view run_id,
                                                                               std::string_view fork_id,
                                                                               std::uint64_t attempt,
                                                                               const std::atomic<bool>* cancel) {
  if (auto ok = check_attempt_id(run_id, "run id"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_attempt_id(fork_id, "fork id"); !ok) return std::unexpected(std::move(ok.error()));
  if (attempt < 1 || attempt > kMaxAttempt) return std::unexpected(std::string("invalid attempt"));
  auto identity = read_source_identity(source_dir, cancel);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // Resolved before the comparison, so a recorded path that goes through a symlink still matches
  // the same directory.
  auto recorded = vorlith_platform::canonical_path(recorded_common_dir);
  if (!recorded) return std::unexpected(fmt::format("invalid git common directory: {}", recorded.error().message()));
  if (identity->git_common_dir != *recorded)
    return std::unexpected(std::string("retirement repository identity mismatch"));
  // Held until this function returns, so the read does not overlap a worktree creation that holds
  // the same lock.
  auto lock = lock_worktree_mutation(identity->git_common_dir, cancel);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const std::string branch_ref = fmt::format("refs/heads/{}", attempt_branch(run_id, fork_id, attempt));
  const std::string_view refs[] = {branch_ref};
  auto held = inspect_retirement_refs(identity->repo_root, refs, cancel);
  if (!held) return std::unexpected(std::move(held.error()));
  return std::move(held->front());
}

// Success means the branch is gone: either captured now or earlier, or absent where that is
// tolerated. The marker is compared before the branch, because a marker at the pinned commit is
// the proof of an earlier capture.
std::expected<void, std::string> capture_retirement_branch(std::string_view repository_dir,
                                                           std::string_view branch_ref, std::string_view marker_ref,
                                                           std::optional<std::string_view> pinned_oid,
                                                           bool missing_pinned_branch_is_error,
                                                           const std::atomic<bool>* cancel) {
  // The order fixes the indexes below, and also which ref's failure is reported first when both
  // have one.
  const std::string_view refs[] = {marker_ref, branch_ref};
  auto held = inspect_retirement_refs(repository_dir, refs, cancel);
  if (!held) return std::unexpected(std::move(held.error()));
  const std::optional<std::string>* marker = &(*held)[0];
  const std::optional<std::string>* branch = &(*held)[1];

  // Without a pinned commit there is nothing to capture, so both refs have to be absent.
  if (!pinned_oid) {
    if (*branch) return std::unexpected(std::string("retirement branch does not match its pinned OID"));
    if (*marker) return std::unexpected(std::string("unexpected marker for absent retirement branch"));
    return {};
  }
  const std::string_view pinned = *pinned_oid;
  if (*marker) {
    if (**marker != pinned) return std::unexpected(std::string("retirement marker does not match its pinned OID"));
    if (*branch)
      return std::unexpected(std::string("retirement branch was recreated after its original ref was captured"));
    return {};  // captured by an earlier call
  }
  // With neither ref present the commit cannot be shown to have been captured; the caller chooses
  // whether that is a failure.
  if (!*branch) {
    if (missing_pinned_branch_is_error)
      return std::unexpected(std::string("pinned retirement branch disappeared before it could be captured"));
    return {};
  }
  if (**branch != pinned) return std::unexpected(std::string("retirement branch does not match its pinned OID"));

  // Git checks both old values under its ref locks: a branch moved or a
  // marker made since the reads above fails the whole transaction.
  auto transaction = fmt::format("option no-deref\nstart\ncreate {} {}\ndelete {} {}\nprepare\ncommit\n", marker_ref,
                                 pinned, branch_ref, pinned);
  // The user's reference-transaction hook runs, bounded by the command.
  auto run = run_plain_git(repository_dir, {"update-ref", "--stdin"}, std::move(transaction), cancel);
  if (!run) return std::unexpected(fmt::format("failed to capture retirement branch: {}", run.error().message()));
  // Besides a changed ref, this covers a hook that refuses the transaction.
  if (run->status != 0)
    return std::unexpected(fmt::format("retirement branch changed before capture: {}", failure_text(run->out, run->err)));
#ifdef VORLITH_TEST_SEAMS
  // The transaction is committed by now: a call repeated after stopping here finds the marker at
  // the pinned commit and no branch, and succeeds.
  vorlith_persistence::session_db::test_seams::crash_point("git.retirement.after_capture");
#endif
  return {};
}

// An absent marker counts as deleted, so the call can be repeated. A marker at another commit is
// left alone.
std::expected<void, std::string> delete_retirement_marker(std::string_view repository_dir,
                                                          std::string_view marker_ref, std::string_view pinned_oid,
                                                          const std::atomic<bool>* cancel) {
  const std::string_view refs[] = {marker_ref};
  auto held = inspect_retirement_refs(repository_dir, refs, cancel);
  if (!held) return std::unexpected(std::move(held.error()));
  const std::optional<std::string>* marker = &held->front();
  if (!*marker) return {};
  if (**marker != pinned_oid) return std::unexpected(std::string("retirement marker does not match its pinned OID"));
  // The trailing commit is the old value git compares while deleting, so a marker moved since the
  // read above survives and the command fails.
  auto run = run_plain_git(repository_dir,
                           {"update-ref", "--no-deref", "-d", std::string(marker_ref), std::string(pinned_oid)},
                           std::nullopt, cancel);
  if (!run) return std::unexpected(fmt::format("failed to delete retirement marker: {}", run.error().message()));
  if (run->status != 0)
    return std::unexpected(
        fmt::format("retirement marker changed before deletion: {}", failure_text(run->out, run->err)));
  return {};
}

// Judges the path first by its names alone, then on disk for symlinks. Comparing whole names keeps
// "/wx/a" out of the root "/w", which a plain string prefix would let in.
std::expected<void, std::string> check_retirement_path(std::string_view owned_root, std::string_view path) {
  const auto root = components_of(owned_root);
  const auto target = components_of(path);
  bool inside = root.absolute == target.absolute && target.names.size() >= root.names.size();
  for (std::size_t i = 0; inside && i < root.names.size(); ++i) inside = root.names[i] == target.names[i];
  // ".." below the root would walk back out of it.
  for (std::size_t i = root.names.size(); inside && i < target.names.size(); ++i)
    inside = target.names[i] != "..";
  if (!inside) return std::unexpected(std::string("retirement path escapes owned root"));

  // Starts at the root without inspecting it: for "/w" and "/w/r/f", only "/w/r" and "/w/r/f" are
  // looked at. A path equal to the root passes with no lookup.
  std::string prefix(owned_root);
  for (std::size_t i = root.names.size(); i < target.names.size(); ++i) {
    if (!prefix.ends_with('/')) prefix += '/';
    prefix += target.names[i];
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) {
      // Below a missing component nothing can exist, so the walk ends there with success.
      if (errno == ENOENT) return {};
      return std::unexpected(
          fmt::format("invalid retirement path: {}", std::error_code(errno, std::system_category()).message()));
    }
    // lstat reports the link itself; stat would follow it and hide that the path leads elsewhere.
    if (S_ISLNK(info.st_mode)) return std::unexpected(std::string("retirement path contains a symlink"));
  }
  return {};
}

std::expected<bool, std::string> is_worktree_registered(std::string_view repository_dir, std::string_view path,
                                                        const std::atomic<bool>* cancel) {
  auto run = run_plain_git(repository_dir, {"worktree", "list", "--porcelain", "-z"}, std::nullopt, cancel);
  if (!run) return std::unexpected(fmt::format("failed to inspect registered worktrees: {}", run.error().message()));
  if (run->status != 0)
    return std::unexpected(fmt::format("failed to inspect registered worktrees: {}", failure_text(run->out, run->err)));
  // A cut listing could leave the path out and so answer wrongly.
  if (run->out_truncated)
    return std::unexpected(std::string("failed to inspect registered worktrees: git output exceeded 16 MiB"));
  // Compared byte for byte with git's own field, so the path has to be spelled as git prints it.
  const std::string wanted = fmt::format("worktree {}", path);
  std::string_view rest(run->out);
  // With "-z" each field ends in a NUL, so a newline in a path cannot split it. The empty fields
  // between records match nothing.
  while (!rest.empty()) {
    auto end = rest.find('\0');
    auto field = rest.substr(0, end);
    if (field == wanted) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace vorlith_git
