/*
 * Retires what one supervised attempt, or one Flow baseline, left behind in a git repository, on
 * behalf of a leased job. retire_worktree_job first tries to claim a baseline, whose reference is
 * then deleted; otherwise retire_attempt releases the attempt's anchors, pins the branch's commit
 * in the database and calls retire_ensemble_worktree. That function removes the directory under
 * the worktree lock, prunes git's records and deletes the retirement marker. The job is completed
 * last, and a run that stopped midway can be taken up again from the quarantine directory, the
 * pinned commit or a reference already gone.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_supervised_runs/worktree_retirement.hpp"

#include <stdio.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "platform/io.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"
#include "vorlith_git/agent_git.hpp"
#include "vorlith_git/attempt_identity.hpp"
#include "vorlith_git/branch_retirement.hpp"
#include "vorlith_git/deterministic_worktree.hpp"
#include "vorlith_git/flow_inputs.hpp"
#include "vorlith_git/fork_worktree.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_git/worktree_snapshot.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_supervisor/queue/job_leases.hpp"
#include "vorlith_supervisor/retirement/retirement_jobs.hpp"
#include "vorlith_supervisor/retirement/retirement_reads.hpp"
#include "vorlith_validator/dependencies.hpp"

namespace vorlith_supervised_runs {

namespace {

namespace sup = vorlith_supervisor;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<void, std::string>;

constexpr auto kBaselineTimeout = std::chrono::seconds(30);
constexpr auto kFlowAnchorTimeout = std::chrono::seconds(20);
// The keeper renews at most this often, each time for kKeeperLeaseMs. With 60 s against 2 s, a
// renewal can come many seconds late before the lease runs out.
constexpr auto kRenewalInterval = std::chrono::seconds(2);
constexpr std::uint64_t kKeeperLeaseMs = 60'000;
constexpr std::uint64_t kRemovalLeaseMs = 30'000;
// A leftover tree is removed whole however large: the bound is only there
// so the walk cannot run forever on a tree that keeps growing.
constexpr auto kLeftoverRemovalBudget = std::chrono::hours(24);
// The largest value, so in practice only the time budget can end the walk early.
constexpr std::uint64_t kLeftoverRemovalSteps = std::numeric_limits<std::uint64_t>::max();

#if defined(VORLITH_TEST_SEAMS)
std::atomic<void (*)(std::string_view)> g_seam{nullptr};
#endif

// Names a point in the retirement for tests, which can act there or simulate a crash at it. Most
// calls follow a finished step, so a crash there shows whether the next run can carry on; other
// builds do nothing here.
void reached(std::string_view point) {
#if defined(VORLITH_TEST_SEAMS)
  if (auto seam = g_seam.load()) seam(point);
  vorlith_persistence::session_db::test_seams::crash_point(fmt::format("retire:{}", point));
#else
  (void)point;
#endif
}

std::string os_error(int code) { return vorlith_platform::describe_os_error(std::error_code(code, std::generic_category())); }
std::string os_error(std::error_code code) { return vorlith_platform::describe_os_error(code); }

// Turns a database result into one with a plain text error, so that it can be returned from
// functions here as it is. The void case has no value to move out.
template <class T>
std::expected<T, std::string> db_text(vorlith_persistence::session_db::DbResult<T> result) {
  if (!result) return std::unexpected(result.error().display());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The components of a path, without empty ones and ".".
std::vector<std::string_view> components(std::string_view path) {
  // The names are views into `path`, so the text must outlive them. Both /a//b/./ and /a/b give a
  // and b; a ".." is kept as a name and not resolved.
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  return names;
}

bool same_path(std::string_view a, std::string_view b) {
  // Compares text without asking the file system: /a/b/ equals /a//b, but a/b does not equal /a/b,
  // and a link is not seen through.
  return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

bool is_lower_object_id(std::string_view text) {
  // 40 digits are a SHA-1 object id and 64 a SHA-256 one. Abbreviated ids and upper-case digits
  // are refused, so the text can be compared directly with what git prints.
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Existence as the file system answers through links.
bool exists(const std::string& path) {
  struct stat info {};
  // A symbolic link whose target is gone therefore counts as absent.
  return ::stat(path.c_str(), &info) == 0;
}

// `path` equal to `root` or below it.
bool inside(std::string_view path, std::string_view root) { return vorlith_git::path_below(path, root).has_value(); }

// Git exactly as the user runs it, judged only by its exit. Its process
// group, hooks included, ends once `cancel` is set and with the host.
Outcome plain_git(std::string_view directory, std::vector<std::string> args, std::string_view failure,
                  const std::atomic<bool>* cancel) {
  auto run = vorlith_git::run_plain_command(directory, args, cancel);
  // Separates a git that could not be run to its end from one that ran and failed; for the latter
  // git's own output goes into the message.
  if (!run) return std::unexpected(fmt::format("{}: {}", failure, os_error(run.error())));
  if (run->status != 0)
    return std::unexpected(fmt::format("{}: {}", failure, vorlith_git::failure_text(run->out, run->err)));
  return {};
}

// What removing one attempt works with once its identity is proved.
struct AttemptPaths {
  std::string repo_root;
  std::string root;
  // This directory and the quarantine are siblings, so moving one to the other stays a plain
  // rename.
  std::string attempt_dir;
  std::string quarantine_dir;
  std::string branch_ref;
  std::string marker_ref;
  // The commit the branch is expected to hold, or empty when none was recorded. It is a view, and
  // `cancel` a borrowed pointer; the caller keeps both alive during the removal.
  std::optional<std::string_view> pinned;
  const std::atomic<bool>* cancel = nullptr;
};

// Called before any directory is moved or removed. Callers that still have a directory to remove
// pass true for the flag; clean_gone_worktree passes false, since an earlier run may already have
// dealt with the branch.
Outcome capture(const AttemptPaths& paths, bool missing_pinned_branch_is_error) {
  auto captured = vorlith_git::capture_retirement_branch(paths.repo_root, paths.branch_ref, paths.marker_ref,
                                                         paths.pinned, missing_pinned_branch_is_error, paths.cancel);
  if (!captured) return captured;
  reached("captured");
  return {};
}

std::expected<bool, std::string> either_registered(const AttemptPaths& paths) {
  // Git may know the worktree under either name, so both are asked before a directory is called
  // unregistered.
  auto attempt = vorlith_git::is_worktree_registered(paths.repo_root, paths.attempt_dir, paths.cancel);
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  if (*attempt) return true;
  return vorlith_git::is_worktree_registered(paths.repo_root, paths.quarantine_dir, paths.cancel);
}

Outcome remove_tree(const std::string& path, std::string_view failure) {
  auto removed = vorlith_validator::remove_tree_bounded(path, kLeftoverRemovalBudget, kLeftoverRemovalSteps);
  if (!removed) return std::unexpected(fmt::format("{}: {}", failure, removed.error()));
  return {};
}

// A directory at the attempt's path that is no git worktree: what a crash
// during `worktree add` leaves. It is moved aside before it is removed, so
// a worktree registered there meanwhile is noticed and kept.
Outcome clean_partial_worktree(const AttemptPaths& paths, const std::string& mismatch) {
  struct stat info {};
  const std::string metadata = paths.attempt_dir + "/.git";
  // A missing .git is normal for a worktree whose creation broke off. A link in its place is
  // refused, and so is an lstat that fails for another reason.
  if (::lstat(metadata.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(fmt::format("invalid partial git metadata: {}", os_error(errno)));
  } else if (S_ISLNK(info.st_mode)) {
    return std::unexpected(fmt::format("refusing to remove unsafe git metadata: {}", mismatch));
  }
  if (::lstat(paths.attempt_dir.c_str(), &info) != 0)
    return std::unexpected(fmt::format("invalid partial worktree: {}", os_error(errno)));
  // lstat does not follow links, so a symbolic link at the attempt's path is refused here as well.
  if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("refusing to remove invalid worktree: {}", mismatch));
  auto canonical = vorlith_platform::canonical_path(paths.attempt_dir);
  if (!canonical) return std::unexpected(fmt::format("invalid partial worktree: {}", os_error(canonical.error())));
  // Must lie strictly below the root: the root itself is refused too, since removing it would take
  // the other attempts along. Resolving first also catches a parent directory that is a link.
  if (*canonical == paths.root || !inside(*canonical, paths.root))
    return std::unexpected(std::string("partial worktree escapes owned root"));
  // The name must be proved free. Success means something is there, and an error other than ENOENT
  // leaves the question open, so both refuse.
  if (::lstat(paths.quarantine_dir.c_str(), &info) == 0 || errno != ENOENT)
    return std::unexpected(std::string("partial worktree quarantine already exists"));
  // A failure here leaves the directory at its old place, where the next run finds it.
  if (auto captured = capture(paths, true); !captured) return captured;
  // Never onto something that appeared at the quarantine name meanwhile.
  if (::renameat2(AT_FDCWD, paths.attempt_dir.c_str(), AT_FDCWD, paths.quarantine_dir.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(fmt::format("failed to quarantine partial worktree: {}", os_error(errno)));
  reached("quarantined");
  // Asked again after the move, because a worktree add may have registered the path since
  // remove_attempt looked.
  auto registered = either_registered(paths);
  if (!registered) return std::unexpected(std::move(registered.error()));
  if (*registered) {
    // The directory goes back only if its old name is still free. The result is ignored because
    // the retirement is refused either way.
    if (::lstat(paths.attempt_dir.c_str(), &info) != 0 && errno == ENOENT)
      (void)::renameat2(AT_FDCWD, paths.quarantine_dir.c_str(), AT_FDCWD, paths.attempt_dir.c_str(),
                        RENAME_NOREPLACE);
    return std::unexpected(fmt::format("refusing to remove concurrently registered worktree: {}", mismatch));
  }
  return remove_tree(paths.quarantine_dir, "failed to remove partial worktree");
}

// The quarantine a crash left after the move and before the removal.
Outcome clean_quarantine(const AttemptPaths& paths) {
  // Reached only when nothing exists at the attempt's own path. The checks made before the move
  // are repeated, since another run made that move and things may have changed since.
  auto registered = either_registered(paths);
  if (!registered) return std::unexpected(std::move(registered.error()));
  if (*registered) return std::unexpected(std::string("refusing to remove registered quarantined worktree"));
  struct stat info {};
  if (::lstat(paths.quarantine_dir.c_str(), &info) != 0)
    return std::unexpected(fmt::format("invalid partial worktree quarantine: {}", os_error(errno)));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string("refusing to remove invalid partial worktree quarantine"));
  auto canonical = vorlith_platform::canonical_path(paths.quarantine_dir);
  if (!canonical)
    return std::unexpected(fmt::format("invalid partial worktree quarantine: {}", os_error(canonical.error())));
  // The same strict rule as for the attempt directory: below the root, never the root itself.
  if (*canonical == paths.root || !inside(*canonical, paths.root))
    return std::unexpected(std::string("partial worktree quarantine escapes owned root"));
  if (auto captured = capture(paths, true); !captured) return captured;
  return remove_tree(paths.quarantine_dir, "failed to remove partial worktree quarantine");
}

// Neither directory exists: the worktree is gone already, so only the
// branch is left to capture, once the path is proved to be the root's.
Outcome clean_gone_worktree(const AttemptPaths& paths) {
  // Climbs to the nearest directory that still exists, as only that can be resolved. For
  // /w/r1/f1/attempt-2 with r1 gone, it passes f1 and r1 and stops at /w.
  std::filesystem::path ancestor(paths.attempt_dir);
  for (;;) {
    // Ends the climb at the file system's root, which is its own parent, and at a relative path
    // that has run out of parents.
    if (!ancestor.has_parent_path() || ancestor.parent_path() == ancestor)
      return std::unexpected(std::string("invalid retirement path"));
    ancestor = ancestor.parent_path();
    if (exists(ancestor.string())) break;
  }
  auto canonical = vorlith_platform::canonical_path(ancestor.string());
  if (!canonical) return std::unexpected(fmt::format("invalid retirement ancestor: {}", os_error(canonical.error())));
  // Here the ancestor may be the root itself, as it is when the whole run directory is gone.
  // Nothing is deleted, so this is enough.
  if (!inside(*canonical, paths.root)) return std::unexpected(std::string("retirement path escapes owned root"));
  return capture(paths, false);
}

Outcome remove_attempt(const AttemptPaths& paths, std::string_view branch, std::string_view common_dir) {
  // The order matters: the attempt's own path is judged first, a quarantine only when that is
  // absent, and the worktree counts as gone only when neither exists.
  if (exists(paths.attempt_dir)) {
    auto checked =
        vorlith_git::check_deterministic_worktree(paths.attempt_dir, paths.root, branch, common_dir, paths.cancel);
    if (checked) {
      // Capturing first lets a branch that has moved off its pinned commit stop the job while its
      // files still exist.
      if (auto captured = capture(paths, true); !captured) return captured;
      // Without --force git refuses a worktree with modified or untracked files, which an agent's
      // worktree commonly has.
      if (auto removed = plain_git(paths.repo_root, {"worktree", "remove", "--force", paths.attempt_dir},
                                   "failed to retire git worktree", paths.cancel);
          !removed)
        return removed;
      reached("worktree-removed");
      return {};
    }
    const std::string& mismatch = checked.error();
    // If git finds a work tree from here, its own or one around it, this is not taken for the
    // remains of a broken creation, and it stays.
    if (vorlith_git::run_plain(paths.attempt_dir, {"rev-parse", "--show-toplevel"}, paths.cancel))
      return std::unexpected(fmt::format("refusing to remove mismatched worktree: {}", mismatch));
    // Git may still list a worktree that it cannot open. Such a directory is left alone too; only
    // an unregistered one goes on to be quarantined.
    auto registered = vorlith_git::is_worktree_registered(paths.repo_root, paths.attempt_dir, paths.cancel);
    if (!registered) return std::unexpected(std::move(registered.error()));
    if (*registered) return std::unexpected(fmt::format("refusing to remove registered worktree: {}", mismatch));
    return clean_partial_worktree(paths, mismatch);
  }
  if (exists(paths.quarantine_dir)) return clean_quarantine(paths);
  return clean_gone_worktree(paths);
}

// The ids become parts of directory and reference names, so they are checked before any such name
// is built.
Outcome check_attempt_identity(std::string_view run_id, std::string_view fork_id, std::int64_t attempt) {
  if (auto ok = vorlith_git::check_attempt_id(run_id, "run id"); !ok) return ok;
  if (auto ok = vorlith_git::check_attempt_id(fork_id, "fork id"); !ok) return ok;
  // The lower bound is tested before the cast, so a negative number is refused by its sign and not
  // through its wrapped value. Attempts count from 1, so 0 is refused.
  if (attempt < 1 || static_cast<std::uint64_t>(attempt) > vorlith_git::kMaxAttempt)
    return std::unexpected(std::string("invalid attempt"));
  return {};
}

Outcome retire_flow_baseline(const RetirementLease& lease, const sup::FlowBaselineRetirement& entry,
                             std::shared_ptr<const std::atomic<bool>> cancel) {
  // Git runs and lock waits under this supervision keep renewing the lease. Counting now as the
  // last renewal puts the first one about two seconds in.
  auto supervision = vorlith_git::GitSupervision::start(retirement_lease_keeper(cancel, Clock::now(), lease),
                                                        kBaselineTimeout);
  if (!supervision) return std::unexpected(std::move(supervision.error()));
  auto ref = vorlith_git::flow_run_base_ref(entry.run_id, entry.base_oid);
  if (!ref) return std::unexpected(std::move(ref.error()));

  auto canonical = vorlith_platform::canonical_path(entry.git_common_dir);
  if (!canonical) return std::unexpected(fmt::format("invalid Flow baseline repository: {}", os_error(canonical.error())));
  // The recorded path must already be the resolved one. A link that now leads elsewhere shows up
  // as a difference, and nothing is deleted.
  if (!same_path(*canonical, entry.git_common_dir))
    return std::unexpected(std::string("Flow baseline repository path changed"));
  auto reported = vorlith_git::read_git_value(*canonical, {"rev-parse", "--git-common-dir"}, &*supervision);
  if (!reported) return std::unexpected(std::move(reported.error()));
  // Git may answer with a path relative to where it ran; a plain dot, for one, means the directory
  // itself and resolves back to it.
  auto reported_dir = vorlith_platform::canonical_path(
      reported->starts_with('/') ? *reported : fmt::format("{}/{}", *canonical, *reported));
  if (!reported_dir) return std::unexpected(os_error(reported_dir.error()));
  if (!same_path(*reported_dir, entry.git_common_dir))
    return std::unexpected(std::string("Flow baseline repository changed"));

  reached("baseline-waiting");
  auto lock = vorlith_git::lock_repository(*canonical, *supervision);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // The wait for the lock can be long, so the claim is repeated under it and must return the same
  // entry, field for field as far as its comparison goes.
  auto again = db_text(sup::claim_flow_baseline_retirement(lease.db, lease.job_id, lease.lease_owner));
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again || **again != entry)
    return std::unexpected(std::string("Flow baseline retirement changed while waiting for Git"));
  // Last look at cancellation and the deadline before the reference is read and deleted.
  if (auto ok = supervision->check(); !ok) return ok;

  auto held = vorlith_git::read_direct_ref(*canonical, *ref, *supervision);
  if (!held) return std::unexpected(std::move(held.error()));
  // A missing reference is no error: an earlier run may have deleted it and stopped before
  // recording that, so only the record is left to write.
  if (*held) {
    if (**held != entry.base_oid) return std::unexpected(std::string("Flow baseline retirement reference changed"));
    // The delete names the expected old value, so git refuses it if the reference moved after the
    // read above.
    if (auto deleted = vorlith_git::update_refs(*canonical, fmt::format("delete {} {}\n", *ref, entry.base_oid),
                                                *supervision);
        !deleted)
      return deleted;
    reached("base-ref-deleted");
  }
  // Written while the repository lock is still held, and only once the reference is known to be
  // gone.
  return db_text(sup::complete_flow_baseline_retirement(lease.db, lease.job_id, lease.lease_owner, entry));
}

Outcome retire_attempt(const RetirementLease& lease, const std::filesystem::path& profile_dir) {
  // Both loads name the job and its lease owner, and the second also takes the payload, so the
  // inputs are read for this very retirement.
  auto payload = db_text(sup::load_leased_worktree_retirement(lease.db, lease.job_id, lease.lease_owner));
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto inputs = db_text(sup::load_worktree_retirement_inputs(lease.db, lease.job_id, lease.lease_owner, *payload));
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // Nothing is touched for an attempt whose worktree could never be
  // removed under these names.
  if (auto ok = check_attempt_identity(payload->run_id, payload->fork_id, payload->attempt); !ok) return ok;
  // The identity check above has ruled out negative numbers, so the cast keeps the value.
  const auto attempt = static_cast<std::uint64_t>(payload->attempt);

  // Skipped when the attempt took no Flow input and left no handoff, so git is not run for
  // nothing.
  if (!inputs->inputs.empty() || inputs->handoff) {
    std::vector<vorlith_git::RetiringFlowInput> retiring;
    retiring.reserve(inputs->inputs.size());
    for (const auto& input : inputs->inputs) retiring.push_back({input.base_oid, input.snapshot_oid});
    std::optional<std::string_view> handoff;
    // A view into `inputs`, which lives until the function returns.
    if (inputs->handoff) handoff = inputs->handoff->record;
    if (auto retired = vorlith_git::retire_flow_inputs(payload->git_common_dir, payload->run_id, payload->fork_id,
                                                       attempt, retiring, handoff,
                                                       [cancel = lease.cancel] {
                                                         return cancel && cancel->load(std::memory_order_acquire);
                                                       },
                                                       kFlowAnchorTimeout);
        !retired)
      return retired;
    reached("flow-anchors");
  }
  // Released before the branch is pinned and the worktree removed; a failure stops the job with
  // both still in place.
  if (payload->validation_snapshot_oid) {
    if (auto released = vorlith_git::release_validation_anchor(payload->git_common_dir, payload->run_id,
                                                               payload->fork_id, payload->attempt,
                                                               *payload->validation_snapshot_oid);
        !released)
      return released;
    reached("validation-anchor");
  }
  if (!payload->branch_oid_pinned) {
    // The commit the branch holds now is what may be removed; anything
    // committed to it later makes the removal stop.
    auto branch = vorlith_git::inspect_ensemble_branch(payload->source_cwd, payload->git_common_dir, payload->run_id,
                                                       payload->fork_id, attempt, lease.cancel);
    if (!branch) return std::unexpected(std::move(branch.error()));
    // Stays empty when the branch does not exist. That is recorded as well, so a later run need
    // not ask again.
    std::optional<std::string_view> oid;
    if (*branch) oid = **branch;
    // The commit is stored before anything is removed. A run that resumes after a crash then works
    // with the same commit, not with whatever the branch holds by that time.
    auto stored = db_text(sup::record_retirement_progress(lease.db, lease.job_id, lease.lease_owner, oid));
    if (!stored) return std::unexpected(std::move(stored.error()));
    *payload = std::move(*stored);
    reached("pinned");
  }
  std::optional<std::string_view> pinned;
  // Views into `payload`, which must not be replaced after this point.
  if (payload->expected_branch_oid) pinned = *payload->expected_branch_oid;
  if (auto removed = retire_ensemble_worktree(payload->source_cwd, payload->git_common_dir,
                                              (profile_dir / "supervised-worktrees").string(), payload->run_id,
                                              payload->fork_id, payload->attempt, payload->materialized_cwd, pinned,
                                              lease);
      !removed)
    return removed;
  // Reached only after the removal succeeded; every earlier return leaves the job uncompleted.
  return db_text(sup::complete_retire_worktree_job(lease.db, lease.job_id, lease.lease_owner));
}

}  // namespace

vorlith_git::GitSupervision::CancelCheck retirement_lease_keeper(std::shared_ptr<const std::atomic<bool>> cancel,
                                                                 Clock::time_point last_renewal,
                                                                 const RetirementLease& lease) {
  // Shared, so that copies of the returned check agree on when the lease was last renewed.
  auto last = std::make_shared<Clock::time_point>(last_renewal);
  return [cancel = std::move(cancel), last, lease]() -> bool {
    // True means stop. Cancellation is looked at on each call, the database only once per
    // interval.
    if (cancel && cancel->load(std::memory_order_acquire)) return true;
    const auto now = Clock::now();
    if (now - *last < kRenewalInterval) return false;
    *last = now;
    // A renewal that fails stops the work as well, since another worker may by then hold the job.
    return !sup::renew_job_lease(lease.db, lease.job_id, "retire_worktree", lease.lease_owner, kKeeperLeaseMs);
  };
}

std::expected<void, std::string> retire_ensemble_worktree(std::string_view source_cwd,
                                                          std::string_view recorded_common_dir,
                                                          std::string_view owned_root, std::string_view run_id,
                                                          std::string_view fork_id, std::int64_t attempt,
                                                          std::string_view materialized_cwd,
                                                          std::optional<std::string_view> pinned_oid,
                                                          const RetirementLease& lease) {
  if (auto ok = check_attempt_identity(run_id, fork_id, attempt); !ok) return ok;
  // An empty pin is allowed and means that no branch commit was recorded; a given one must be a
  // full id.
  if (pinned_oid && !is_lower_object_id(*pinned_oid))
    return std::unexpected(std::string("invalid expected retirement branch OID"));
  auto identity = vorlith_git::read_source_identity(source_cwd, lease.cancel);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto common_dir = vorlith_platform::canonical_path(recorded_common_dir);
  if (!common_dir) return std::unexpected(fmt::format("invalid git common directory: {}", os_error(common_dir.error())));
  // The source checkout must still belong to the recorded repository; otherwise the names below
  // would be looked up in a different one.
  if (*common_dir != identity->git_common_dir)
    return std::unexpected(std::string("retirement repository identity mismatch"));

  // Held until the function returns, so the removal, the prune and the marker's deletion run as
  // one unit towards others that take this lock.
  auto lock = vorlith_git::lock_worktree_mutation(*common_dir, lease.cancel);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Waiting for the lock may have used up much of the lease. A renewal that fails means the job is
  // no longer this owner's, and nothing is removed.
  if (auto renewed = db_text(sup::renew_job_lease(lease.db, lease.job_id, "retire_worktree", lease.lease_owner,
                                                  kRemovalLeaseMs));
      !renewed)
    return renewed;

  AttemptPaths paths;
  paths.repo_root = identity->repo_root;
  auto root = vorlith_platform::canonical_path(owned_root);
  if (!root) return std::unexpected(fmt::format("invalid supervised worktree root: {}", os_error(root.error())));
  paths.root = *root;
  // For run r1, fork f1 and attempt 2 this leads to r1/f1/attempt-2 under the root, with
  // .vorlith-retiring-attempt-2 beside it.
  const std::string fork_dir = fmt::format("{}/{}/{}", paths.root, run_id, fork_id);
  paths.attempt_dir = fmt::format("{}/attempt-{}", fork_dir, attempt);
  paths.quarantine_dir = fmt::format("{}/.vorlith-retiring-attempt-{}", fork_dir, attempt);
  if (auto ok = vorlith_git::check_retirement_path(paths.root, paths.attempt_dir); !ok) return ok;
  // If the source directory was the folder app inside its checkout, the attempt worked in app
  // inside its own worktree.
  const std::string expected_cwd = identity->relative_cwd.empty()
                                       ? paths.attempt_dir
                                       : fmt::format("{}/{}", paths.attempt_dir, identity->relative_cwd);
  // The path to remove is built from the ids, and the recorded one must agree with it. A wrong
  // record can thus stop the retirement but not steer it to another directory.
  if (!same_path(expected_cwd, materialized_cwd))
    return std::unexpected(std::string("retirement cwd is not the deterministic owned path"));
  const std::string branch = vorlith_git::attempt_branch(run_id, fork_id, static_cast<std::uint64_t>(attempt));
  paths.branch_ref = fmt::format("refs/heads/{}", branch);
  paths.marker_ref = fmt::format("refs/vorlith/retired/{}/{}/attempt-{}", run_id, fork_id, attempt);
  paths.pinned = pinned_oid;
  paths.cancel = lease.cancel;

  if (auto removed = remove_attempt(paths, branch, *common_dir); !removed) return removed;
  // Drops git's records of worktrees whose directories no longer exist, such as one that was
  // deleted without git.
  if (auto pruned = plain_git(paths.repo_root, {"worktree", "prune"}, "failed to prune worktrees", paths.cancel);
      !pruned)
    return pruned;
  // The marker goes last, after the steps that a repeated run might still need it for, and only if
  // it names the pinned commit.
  if (pinned_oid) {
    if (auto deleted =
            vorlith_git::delete_retirement_marker(paths.repo_root, paths.marker_ref, *pinned_oid, paths.cancel);
        !deleted)
      return deleted;
    reached("marker-deleted");
  }
  return {};
}

std::expected<void, std::string> retire_worktree_job(const vorlith_persistence::session_db::SessionDb& db,
                                                     std::string_view job_id, std::string_view lease_owner,
                                                     const std::filesystem::path& profile_dir,
                                                     std::shared_ptr<const std::atomic<bool>> cancel) {
  // Checked before the first claim, so a job cancelled early changes nothing in the database.
  if (cancel && cancel->load(std::memory_order_acquire)) return std::unexpected(std::string("retirement cancelled"));
  // The lease borrows the flag by raw pointer; the shared pointer, kept here or moved into the
  // baseline path, keeps the flag alive for the whole call.
  const RetirementLease lease{db, std::string(job_id), std::string(lease_owner), cancel.get()};
  auto baseline = db_text(sup::claim_flow_baseline_retirement(db, job_id, lease_owner));
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  // A job that has a baseline to retire does just that in this call and does not go on to an
  // attempt.
  if (*baseline) return retire_flow_baseline(lease, **baseline, std::move(cancel));
  return retire_attempt(lease, profile_dir);
}

#if defined(VORLITH_TEST_SEAMS)
void set_retirement_seam_for_tests(void (*seam)(std::string_view point)) { g_seam.store(seam); }
#endif

}  // namespace vorlith_supervised_runs
