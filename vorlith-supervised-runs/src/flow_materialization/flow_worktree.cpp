/*
 * Creates the git worktree a leased launch job will run in, or confirms the one an earlier run of
 * the job left. materialize_flow_worktree checks the manifest and loads the patches, then under
 * the repository lock records the path, builds and anchors the commits, adds and fills the
 * worktree, and records its commit last. Heartbeat, the supervision's cancellation check, renews
 * the job's lease while git works. A repeated run accepts a branch or worktree that matches and
 * fails on one that differs.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_supervised_runs/flow_materialization/flow_worktree.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/path.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/deterministic_worktree.hpp"
#include "vorlith_git/flow_checkout.hpp"
#include "vorlith_git/fork_worktree.hpp"
#include "vorlith_supervisor/dispatch/launch_materialization.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/queue/job_leases.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_supervised_runs::flow_materialization {

namespace {

using vorlith_git::FlowInputPatch;
using vorlith_git::GitSupervision;
using vorlith_persistence::session_db::SessionDb;
using Clock = std::chrono::steady_clock;

// Enough for one object id and its newline, which is 41 bytes with SHA-1 and 65 with SHA-256.
constexpr std::size_t kObjectIdCap = 128;
constexpr std::size_t kWorktreeAddCap = 8'192;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Paths compared by whole components, so "/a//b/" equals "/a/b".
bool same_path(std::string_view a, std::string_view b) {
  // "/a/b/c" against "/a/b" leaves "c", so the paths differ; an empty rest means the same path,
  // and no result means `a` is not below `b`.
  auto below = vorlith_git::path_below(a, b);
  return below && below->empty();
}

// The lease-renewing cancellation check handed to the supervision; the
// runner may call it from more than one thread.
class Heartbeat {
 public:
  // Counting starts at construction, so the first renewal comes one interval later. The database
  // is held by reference and has to outlive the supervision that calls this.
  Heartbeat(const SessionDb& db, std::string job_id, std::string lease_owner,
            std::shared_ptr<const std::atomic<bool>> cancel)
      : db_(db),
        job_id_(std::move(job_id)),
        lease_owner_(std::move(lease_owner)),
        cancel_(std::move(cancel)),
        last_(Clock::now()) {}

  bool operator()() {
    // Guards `last_` and `stopped_`, and keeps two threads from renewing at the same time.
    std::lock_guard guard(mutex_);
    // A stop is final. A failed renewal has already moved `last_` forward, so without this flag
    // the next call within the interval would report that work may go on.
    if (stopped_) return true;
    stopped_ = launch_lease_heartbeat(cancel_.get(), last_, db_, job_id_, lease_owner_);
    return stopped_;
  }

 private:
  const SessionDb& db_;
  std::string job_id_;
  std::string lease_owner_;
  std::shared_ptr<const std::atomic<bool>> cancel_;
  std::mutex mutex_;
  Clock::time_point last_;
  bool stopped_ = false;
};

// Adds the attempt's worktree at `destination` when nothing is there yet;
// confirms that what is there is a directory.
std::expected<void, std::string> prepare_destination(const std::string& repo_root, const std::string& canonical_root,
                                                     const std::filesystem::path& destination,
                                                     const std::string& branch, const std::string& input_commit,
                                                     bool materialized, const GitSupervision& supervision) {
  // The parent of "/" is "/" itself, so the second test refuses a destination that is a file
  // system root.
  if (!destination.has_parent_path() || destination.parent_path() == destination) return fail("invalid Flow destination");
  if (auto walked = vorlith_git::flow_checkout_path(canonical_root, destination.parent_path().string(), true); !walked)
    return walked;
  struct stat info {};
  // lstat does not follow links, so a symbolic link at the destination is refused even when it
  // points to a directory.
  if (::lstat(destination.c_str(), &info) == 0) {
    // Being a directory is enough at this point; the caller then verifies that it is this
    // attempt's worktree.
    if (S_ISDIR(info.st_mode)) return {};
    return fail("Flow destination is not an owned directory");
  }
  // Just ENOENT means that nothing is there. Another error, such as a denied search, leaves the
  // question open and ends the job.
  if (errno != ENOENT) return fail(os_text(errno));
  // A commit on record means that the worktree was once complete, so its absence is reported and
  // no new one is put in its place.
  if (materialized) return fail("confirmed Flow worktree is missing");

  const std::string branch_ref = "refs/heads/" + branch;
  const std::string_view lookup[] = {"rev-parse", "--verify", "--quiet", branch_ref};
  // With --verify --quiet, git exits with 1 and no message when the branch does not exist, so 1 is
  // an answer here and not a failure.
  const int zero_or_one[] = {0, 1};
  auto existing = vorlith_git::run_checked(repo_root, std::nullopt, lookup, zero_or_one, kObjectIdCap, &supervision);
  if (!existing) return fail(std::move(existing.error()));
  const std::string dest = destination.string();
  if (!vorlith_core::utf8::is_valid(dest)) return fail("invalid Flow destination");
  const int zero[] = {0};
  if (existing->status == 0) {
    auto tip = vorlith_git::parse_object_id(existing->out);
    if (!tip) return fail(std::move(tip.error()));
    // A branch can remain from a run that stopped before its worktree was in place. It is reused
    // just when it still points at the input commit.
    if (*tip != input_commit) return fail("existing Flow branch has a different input commit");
    // No -b here, because git refuses to create a branch that exists. --no-checkout leaves the
    // directory without files; the caller's confirm step deals with the contents.
    const std::string_view add[] = {"worktree", "add", "--no-checkout", dest, branch};
    auto added = vorlith_git::run_checked(repo_root, std::nullopt, add, zero, kWorktreeAddCap, &supervision);
    if (!added) return fail(std::move(added.error()));
    return {};
  }
  const std::string_view add[] = {"worktree", "add", "--no-checkout", "-b", branch, dest, input_commit};
  auto added = vorlith_git::run_checked(repo_root, std::nullopt, add, zero, kWorktreeAddCap, &supervision);
  if (!added) return fail(std::move(added.error()));
  return {};
}

}  // namespace

bool launch_lease_heartbeat(const std::atomic<bool>* cancel, Clock::time_point& last_renewal, const SessionDb& db,
                            std::string_view job_id, std::string_view lease_owner) {
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return true;
  const auto now = Clock::now();
  // A last renewal later than `now` counts as recent, so no renewal is tried until the clock has
  // passed it by an interval.
  if (now < last_renewal || now - last_renewal < kLeaseRenewalInterval) return false;
  // Set before the attempt, so a failed renewal also counts as the last one.
  last_renewal = now;
  // Negated because true means stop: a job that cannot renew its lease must not go on working in
  // the repository.
  return !vorlith_supervisor::renew_job_lease(db, job_id, "launch_branch", lease_owner, kLaunchLeaseMs);
}

std::expected<std::vector<std::string>, std::string> apply_retained_flow_inputs(
    std::string_view repository_root, std::string_view base_oid, std::span<const FlowInputPatch> inputs,
    const GitSupervision& supervision) {
  // The ids keep the order of `inputs`. The first failure ends the loop and returns no ids, though
  // commits already written stay in the repository.
  std::vector<std::string> commits;
  commits.reserve(inputs.size());
  for (const auto& input : inputs) {
    auto commit = vorlith_git::apply_flow_input_patch(repository_root, base_oid, input, supervision);
    if (!commit) return fail(std::move(commit.error()));
    commits.push_back(std::move(*commit));
  }
  return commits;
}

std::expected<std::string, std::string> materialize_flow_worktree(
    const SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    const std::filesystem::path& profile_dir, const vorlith_git::SourceRepository& source,
    const vorlith_supervisor::StoredFlowInputManifest& reserved, std::shared_ptr<const std::atomic<bool>> cancel) {
  const auto& manifest = reserved.manifest;

  // One code input is required when there are inputs, and none when there are not. Three inputs
  // with one flagged pass as 1 == 1; three with none flagged fail as 0 against 1.
  std::size_t code_inputs = 0;
  for (const auto& binding : manifest.inputs) code_inputs += binding.is_code_input ? 1 : 0;
  if (code_inputs != (manifest.inputs.empty() ? 0u : 1u)) return fail("Flow input selection is incomplete or ambiguous");

  auto handoff = vorlith_supervisor::build_flow_handoff(manifest, reserved.manifest_sha256);
  if (!handoff) return fail(handoff.error().display());

  // An unset version equals neither number, so it selects the code input alone, as other versions
  // do.
  const bool retained_mode = manifest.context_version == 1u || manifest.context_version == 2u;
  std::vector<const vorlith_supervisor::FlowInputBinding*> selected;
  for (const auto& binding : manifest.inputs)
    if (retained_mode || binding.is_code_input) selected.push_back(&binding);

  std::vector<FlowInputPatch> checked;
  std::optional<FlowInputPatch> code_patch;
  for (const auto* binding : selected) {
    auto snapshot = vorlith_supervisor::check_reserved_flow_inputs(db, job_id, lease_owner, *binding);
    if (!snapshot) return fail(snapshot.error().display());
    FlowInputPatch patch{snapshot->snapshot_oid, std::move(snapshot->patch), snapshot->artifact_sha256};
    // Copied before the move below empties `patch`. The code patch is kept apart because the
    // worktree's own commit is built from it in either mode.
    if (binding->is_code_input && !code_patch) code_patch = patch;
    checked.push_back(std::move(patch));
  }

  // Shared because the supervision takes a copyable callable while a Heartbeat holds a mutex and
  // cannot be copied; copies of the lambda then use the same renewal time and stop flag.
  auto beat = std::make_shared<Heartbeat>(db, std::string(job_id), std::string(lease_owner), std::move(cancel));
  auto supervision = GitSupervision::start([beat] { return (*beat)(); }, kFlowMaterializationTimeout);
  if (!supervision) return fail(std::move(supervision.error()));

  const std::size_t retained = retained_mode ? checked.size() : 0;
  // A handoff record has to exist exactly when inputs are retained; one without the other is
  // refused before git is touched.
  if (handoff->has_value() != (retained > 0)) return fail("Flow input retention requires its handoff record");
  if (retained > vorlith_git::kMaxFlowInputs) return fail("invalid retained Flow input set");
  // The code input has to be among the retained ones, matched by both its tree and its patch
  // digest.
  if (retained > 0) {
    bool code_retained = false;
    for (const auto& input : checked)
      code_retained |= code_patch && input.tree_oid == code_patch->tree_oid &&
                       input.patch_sha256 == code_patch->patch_sha256;
    if (!code_retained) return fail("invalid retained Flow input set");
  }

  const vorlith_git::FlowSource flow_source{source.source_cwd, source.repo_root, source.relative_cwd,
                                            source.head_oid, source.git_common_dir};
  auto repo_root = vorlith_git::resolve_flow_source(flow_source, *supervision);
  if (!repo_root) return fail(std::move(repo_root.error()));

  const std::string root = (profile_dir / "supervised-worktrees").string();
  const auto attempt = static_cast<std::uint64_t>(manifest.attempt);
  auto named = vorlith_git::deterministic_worktree(source.relative_cwd, root, manifest.run_id, manifest.fork_id,
                                                   attempt);
  if (!named) return fail(std::move(named.error()));

  // Links are resolved before the overlap test, since a linked root could otherwise look separate
  // while lying inside the source repository.
  auto canonical_root = vorlith_platform::canonical_path(root);
  if (!canonical_root) return fail(canonical_root.error().message());
  if (vorlith_git::paths_overlap(*canonical_root, *repo_root) ||
      vorlith_git::paths_overlap(*canonical_root, source.git_common_dir))
    return fail("Flow worktree root overlaps the source repository");
  // For run r, fork f and attempt 2 this is r/f/attempt-2 below the root. `named->cwd` may lie
  // deeper, at the source's subdirectory, and is held against this path further down.
  const std::filesystem::path destination = std::filesystem::path(*canonical_root) / manifest.run_id /
                                            manifest.fork_id / fmt::format("attempt-{}", attempt);

  std::optional<vorlith_core::types::LaunchBranchPayload> stored;
  {
    // Held until the commit is recorded at the end of the block, so other holders of this lock do
    // not see or change a half-made worktree.
    auto lock = vorlith_git::lock_repository(source.git_common_dir, *supervision);
    if (!lock) return fail(std::move(lock.error()));

    // The path goes into the job before anything is created there, so a crash from here on leaves
    // a record of where the worktree may be.
    auto recorded = vorlith_supervisor::record_launch_worktree(db, job_id, lease_owner, named->cwd);
    if (!recorded) return fail(recorded.error().display());
    stored = std::move(*recorded);
#ifdef VORLITH_TEST_SEAMS
    vorlith_persistence::session_db::test_seams::crash_point("agent.flow_materialization.after_reservation");
#endif

    if (auto based = vorlith_git::reserve_flow_run_base(*repo_root, manifest.run_id, source.head_oid, *supervision);
        !based)
      return fail(std::move(based.error()));

    // Without a code input the worktree starts at the source's own head commit.
    std::string input_commit = source.head_oid;
    if (code_patch) {
      auto commit = vorlith_git::apply_flow_input_patch(*repo_root, source.head_oid, *code_patch, *supervision);
      if (!commit) return fail(std::move(commit.error()));
      input_commit = std::move(*commit);
    }
    // A repeated run has to arrive at the commit an earlier one recorded; a different id means
    // that the inputs no longer give the same result.
    if (reserved.materialized_commit_oid && *reserved.materialized_commit_oid != input_commit)
      return fail("Flow input commit changed after materialization");

    std::vector<std::string> retained_commits;
    if (retained > 0) {
      // `checked` includes the code input, so its patch is applied here once more to give the full
      // list of retained commits.
      auto made = apply_retained_flow_inputs(*repo_root, source.head_oid, checked, *supervision);
      if (!made) return fail(std::move(made.error()));
      retained_commits = std::move(*made);
    }
    std::optional<std::string_view> handoff_record;
    if (*handoff) handoff_record = (*handoff)->record;
    // The worktree's branch reaches just the code input's commit. The refs made here keep the
    // other retained commits reachable, which git's garbage collection requires.
    if (auto anchored = vorlith_git::reserve_flow_input_anchors(*repo_root, manifest.run_id, manifest.fork_id, attempt,
                                                                retained_commits, handoff_record, *supervision);
        !anchored)
      return fail(std::move(anchored.error()));

    const std::string tree_arg = input_commit + "^{tree}";
    const std::string_view tree_args[] = {"rev-parse", tree_arg};
    const int zero[] = {0};
    auto tree_out = vorlith_git::run_checked(*repo_root, std::nullopt, tree_args, zero, kObjectIdCap, &*supervision);
    if (!tree_out) return fail(std::move(tree_out.error()));
    auto tree = vorlith_git::parse_object_id(tree_out->out);
    if (!tree) return fail(std::move(tree.error()));

    // True until a commit has been recorded for this manifest. It decides whether a missing
    // worktree may be added, and is passed on to the confirm step.
    const bool first = !reserved.materialized_commit_oid.has_value();
    if (auto prepared = prepare_destination(*repo_root, *canonical_root, destination, named->branch, input_commit,
                                            !first, *supervision);
        !prepared)
      return fail(std::move(prepared.error()));
#ifdef VORLITH_TEST_SEAMS
    vorlith_persistence::session_db::test_seams::crash_point("agent.flow_materialization.after_worktree_add");
#endif

    // The directory may have been there before this run, so its identity is established before the
    // confirm step is given its path.
    auto worktree = vorlith_git::verify_fork_worktree(destination.string(), source.git_common_dir, manifest.run_id,
                                                      manifest.fork_id, attempt, *supervision);
    if (!worktree) return fail(std::move(worktree.error()));
    if (!*worktree) return fail("Flow worktree identity changed");
    if (!same_path((*worktree)->root, destination.string())) return fail("Flow destination is not its worktree root");

    // Files are staged in the worktree root, beside the attempt directories
    // and never inside a checkout, so a staging directory a crash leaves
    // behind cannot become an untracked file of the worktree.
    if (auto confirmed = vorlith_git::confirm_flow_input_checkout(*repo_root, destination.string(), *tree,
                                                                  input_commit, *canonical_root, first, *supervision);
        !confirmed)
      return fail(std::move(confirmed.error()));

    // This can be resolved just now, because the subdirectory exists only once the files are in
    // place; one that the input commit lacks fails here. Comparing the resolved path with the
    // planned one then catches a link inside the checkout that leads elsewhere.
    auto canonical_cwd = vorlith_platform::canonical_path(named->cwd);
    if (!canonical_cwd) return fail(fmt::format("Flow source subdirectory is missing: {}", canonical_cwd.error().message()));
    if (!vorlith_git::path_below(*canonical_cwd, destination.string()) || !same_path(*canonical_cwd, named->cwd))
      return fail("Flow input cwd escapes its checkout");

    // The last point at which a cancel or a lost lease can stop the job before its result becomes
    // durable.
    if (auto live = supervision->check(); !live) return fail(std::move(live.error()));

    // Recorded last, because the next run takes a recorded commit to mean that the worktree was
    // completed.
    if (auto recorded_commit = vorlith_supervisor::record_flow_materialization(
            db, job_id, lease_owner, reserved.manifest_sha256, named->cwd, input_commit);
        !recorded_commit)
      return fail(recorded_commit.error().display());
  }

  // The payload returned is the one from the reservation, so its directory has to be the one that
  // was just prepared.
  if (stored->cwd != named->cwd) return fail("Flow worktree differs from its durable reservation");
  return vorlith_core::record::to_text(*stored);
}

}  // namespace vorlith_supervised_runs::flow_materialization
