/*
 * Settles which git repository and commit a leased launch job starts from, then makes its worktree
 * and returns a text result. An identity already stored with the job is checked against the source
 * again; a missing one is found by a preflight, which may bootstrap a repository in an empty
 * folder, and is then bound to the job. The launch plan then picks the flow worktree or the
 * deterministic one. Store calls carry the job id and lease owner, git runs of the identity step
 * share one supervision with a cancel flag, and failures travel back as strings.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_supervised_runs/launch_worktree.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/path.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/bootstrap.hpp"
#include "vorlith_git/deterministic_worktree.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_supervised_runs/flow_materialization/flow_worktree.hpp"
#include "vorlith_supervisor/dispatch/launch_materialization.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"

namespace vorlith_supervised_runs {

namespace {

using vorlith_git::GitSupervision;
using vorlith_git::SourceRepository;
using vorlith_persistence::session_db::SessionDb;

using Identity = std::expected<SourceRepository, std::string>;

// Given once to the supervision that an identity pass shares among its git runs, not once for each
// command.
constexpr auto kIdentityTimeout = std::chrono::seconds(30);
constexpr std::size_t kPreflightCap = 8'192;
// Enough for what `cat-file -t` prints: the longest type name with its line end, "commit\n", takes
// 7 bytes.
constexpr std::size_t kObjectTypeCap = 16;
constexpr std::string_view kPreflightFailed = "source repository preflight failed";

#if defined(VORLITH_TEST_SEAMS)
void (*g_identity_seam)(std::string_view) = nullptr;
#endif

// Returns the bare unexpected so one helper serves differing result types. It matters most in
// materialize_launch_worktree, where value and error are both strings and a message returned
// plainly would count as success.
std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Blank text has to leave here, because substr would throw with npos as its start.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  // Both positions are inclusive, hence the + 1: for " ab\n" first is 1 and last is 2, which gives
  // length 2.
  return std::string(text.substr(first, last - first + 1));
}

// Accepts full object ids only, 40 digits for SHA-1 or 64 for SHA-256, in either case. Abbreviated
// ids and names such as HEAD are refused.
bool is_hex_object_id(std::string_view oid) {
  if (oid.size() != 40 && oid.size() != 64) return false;
  for (char c : oid)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::expected<GitSupervision, std::string> identity_supervision(
    const std::shared_ptr<const std::atomic<bool>>& cancel) {
  // The callback owns a copy of the shared pointer, so the flag lives as long as the supervision
  // may poll it. A null flag reads as not cancelled.
  return GitSupervision::start(
      [cancel] { return cancel && cancel->load(std::memory_order_acquire); }, kIdentityTimeout);
}

// The stored identity, proved to still be the source's repository and a
// commit in it.
Identity verify_persisted_identity(std::string_view source_dir, std::string_view base_oid,
                                   std::string_view git_common_dir,
                                   const std::shared_ptr<const std::atomic<bool>>& cancel) {
  auto supervision = identity_supervision(cancel);
  if (!supervision) return fail(std::move(supervision.error()));
  // Checked before the text becomes a git argument, where a leading dash would be taken for an
  // option.
  if (!is_hex_object_id(base_oid)) return fail("invalid frozen snapshot object id");
  auto resolved = vorlith_git::resolve_repository(source_dir, &*supervision);
  if (!resolved) return fail(std::move(resolved.error()));
  // An exact text comparison: if the source path now leads to another repository, the job fails
  // instead of being bound anew.
  if (resolved->git_common_dir != git_common_dir) return fail("persisted git identity does not match source repository");
  const std::string_view args[] = {"cat-file", "-t", base_oid};
  const int allowed[] = {0};
  auto type = vorlith_git::run_checked(resolved->repo_root, std::nullopt, args, allowed, kObjectTypeCap, &*supervision);
  if (!type) return fail(std::move(type.error()));
  // The whole output is compared, line end included. The id of an annotated tag prints "tag\n" and
  // is refused, even when the tag points at a commit.
  if (type->out != "commit\n") return fail("persisted source baseline is not a commit");
  // The frozen commit becomes the head, so commits made in the source since then do not move the
  // base of the worktree.
  resolved->head_oid = std::string(base_oid);
  return std::move(*resolved);
}

// Returns at once when HEAD resolves. Otherwise it must show that the repository merely has no
// commit yet: HEAD names a branch, that branch has no ref, the root holds nothing but git data and
// the index is empty. Bootstrapping writes to the repository, so it comes after all of these
// checks.
Identity repository_case(std::string_view source_dir, const std::string& shown,
                         const GitSupervision& supervision) {
  const auto refused = [&](std::string_view tail) {
    return fail(fmt::format("{}: {} {}", kPreflightFailed, shown, tail));
  };
  auto resolved = vorlith_git::resolve_repository(source_dir, &supervision);
  if (!resolved) return fail(std::move(resolved.error()));
  const std::string& dir = resolved->source_cwd;

  auto head = vorlith_git::run_bootstrap_git(dir, {"rev-parse", "--verify", "--quiet", "HEAD"}, supervision);
  if (!head) return fail(std::move(head.error()));
  if (head->status == 0) {
    resolved->head_oid = trim(head->out);
    return std::move(*resolved);
  }
  // With --verify and --quiet, status 1 means that the name did not resolve, which a repository
  // without commits also gives. Other statuses are treated as damage.
  if (head->status != 1) return refused("has an unreadable HEAD; repair or re-clone the repository before starting");

  auto symbolic = vorlith_git::run_bootstrap_git(dir, {"symbolic-ref", "--quiet", "HEAD"}, supervision);
  if (!symbolic) return fail(std::move(symbolic.error()));
  // A detached HEAD is not symbolic and fails here; having failed to resolve as well, it cannot be
  // a branch awaiting its first commit.
  if (symbolic->status != 0) return refused("has no resolvable HEAD; repair or re-clone the repository before starting");
  // Holds the full ref name, such as refs/heads/main, which `show-ref --verify` needs. Just the
  // line ending is removed.
  const std::string branch(vorlith_git::without_line_ending(symbolic->out));

  auto shown_ref = vorlith_git::run_bootstrap_git(dir, {"show-ref", "--verify", "--quiet", branch}, supervision);
  if (!shown_ref) return fail(std::move(shown_ref.error()));
  // The branch exists although HEAD, which points at it, did not resolve. Status 1, a missing ref,
  // is the one answer that lets the bootstrap go on.
  if (shown_ref->status == 0) return refused("HEAD is inconsistent; repair the repository before starting");
  if (shown_ref->status != 1) return refused("cannot read its refs; repair or re-clone the repository before starting");

  // Looks at the repository root instead of the source folder, so files elsewhere in the work tree
  // also stop the bootstrap.
  auto only_git = vorlith_git::source_dir_holds_only_git(resolved->repo_root);
  if (!only_git) return fail(std::move(only_git.error()));
  if (!*only_git)
    return refused(
        "is a Git repository without commits and is not empty; create an initial commit there or start from an "
        "empty folder");
  // An empty folder does not prove an empty index: a file can be staged and then deleted from
  // disk.
  auto empty_index = vorlith_git::source_index_is_empty(dir, supervision);
  if (!empty_index) return fail(std::move(empty_index.error()));
  if (!*empty_index) return refused("has staged changes but no commits; commit or unstage them first");

  if (auto made = vorlith_git::bootstrap_source_repository(resolved->repo_root, supervision); !made)
    return fail(std::move(made.error()));
  // Resolved afresh, since the earlier answer was taken before the bootstrap and has no head
  // commit.
  return vorlith_git::resolve_source_identity(source_dir, &supervision);
}

// Handles a folder that git did not report as a work tree. An empty one is bootstrapped and
// resolved; one with any entry is refused and left unchanged.
Identity directory_case(std::string_view source_dir, const std::string& canonical, const std::string& shown,
                        const GitSupervision& supervision) {
  auto names = vorlith_git::inspect_source_directory(canonical);
  if (!names) return fail(std::move(names.error()));
  if (names->empty()) {
    if (auto made = vorlith_git::bootstrap_source_repository(canonical, supervision); !made)
      return fail(std::move(made.error()));
    return vorlith_git::resolve_source_identity(source_dir, &supervision);
  }
  // Tested before the general refusal, so a folder with an unusable .git entry gets advice to
  // repair it, not to initialize a repository.
  if (vorlith_git::names_include_git_dir(*names))
    return fail(fmt::format("{}: {} has a .git entry that Git cannot use; repair or remove it before starting",
                            kPreflightFailed, shown));
  return fail(fmt::format(
      "{}: {} is not a Git repository and is not empty; initialize a repository there or start from an empty folder",
      kPreflightFailed, shown));
}

// The usual source, a work tree whose HEAD names a commit, from one git
// run: what repository_case finds for it asking step by step. Any other
// answer (not a work tree, no commit yet, a path with a line break, a run
// cut short) is none, and the caller asks step by step, so every other
// outcome and message stays that of the steps.
std::optional<SourceRepository> usual_repository(const std::string& canonical, const GitSupervision& supervision) {
  using vorlith_core::utf8::decode_lossy;
  // rev-parse prints its answers in argument order, and the indexes 0 to 3 used below depend on
  // that order.
  auto run = vorlith_git::run_supervised(vorlith_git::hardened_command(canonical)
                                             .arg("rev-parse")
                                             .arg("--is-inside-work-tree")
                                             .arg("--show-toplevel")
                                             .arg("--git-common-dir")
                                             .arg("HEAD"),
                                         kPreflightCap, std::nullopt, &supervision);
  if (!run || run->status != 0) return std::nullopt;
  std::vector<std::string> values;
  std::string_view rest(run->out);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Each value must end in a line break, so "true\n/r\n.git\n" followed by an id without one
    // gives none, not a possibly shortened id.
    if (end == std::string_view::npos) return std::nullopt;
    values.emplace_back(decode_lossy(rest.substr(0, end)));
    rest.remove_prefix(end + 1);
  }
  if (values.size() != 4 || values[0] != "true" || !is_hex_object_id(values[3])) return std::nullopt;
  auto root = vorlith_platform::canonical_path(values[1]);
  if (!root) return std::nullopt;
  const std::string& common = values[2];
  // Git may print this directory relative to where it ran: for /srv/app, ".git" becomes
  // /srv/app/.git before it is made canonical.
  auto common_dir = vorlith_platform::canonical_path(common.starts_with('/') ? common : canonical + "/" + common);
  if (!common_dir) return std::nullopt;
  auto relative = vorlith_git::path_below(canonical, *root);
  if (!relative) return std::nullopt;
  SourceRepository identity;
  identity.source_cwd = decode_lossy(canonical);
  identity.repo_root = decode_lossy(*root);
  identity.relative_cwd = decode_lossy(*relative);
  identity.git_common_dir = decode_lossy(*common_dir);
  identity.head_oid = values[3];
  return identity;
}

// The lease owner's store calls around the deterministic worktree.
class LaunchContexts final : public vorlith_git::LaunchJobContext, public vorlith_git::MaterializationContext {
 public:
  // Keeps a reference and two views without copying, so the database and both strings must outlive
  // the object.
  LaunchContexts(const SessionDb& db, std::string_view job_id, std::string_view lease_owner)
      : db_(db), job_id_(job_id), lease_owner_(lease_owner) {}

  // Store errors become display text here because the git layer's interface carries plain strings.
  std::expected<vorlith_core::types::LaunchBranchPayload, std::string> record_worktree(
      std::string_view worktree_cwd) override {
    auto stored = vorlith_supervisor::record_launch_worktree(db_, job_id_, lease_owner_, worktree_cwd);
    if (!stored) return std::unexpected(stored.error().display());
    return std::move(*stored);
  }

  std::expected<void, std::string> mark_materialized(std::string_view worktree_cwd) override {
    auto marked = vorlith_supervisor::mark_worktree_materialized(db_, job_id_, lease_owner_, worktree_cwd);
    if (!marked) return std::unexpected(marked.error().display());
    return {};
  }

 private:
  const SessionDb& db_;
  std::string_view job_id_;
  std::string_view lease_owner_;
};

}  // namespace

// Makes the path canonical, requires a directory, and tries the single-run lookup before the step
// by step cases. May create a repository as a side effect when the folder is empty.
Identity preflight_source_repository(std::string_view source_dir, const GitSupervision& supervision) {
  auto canonical = vorlith_platform::canonical_path(source_dir);
  if (!canonical) return fail(fmt::format("invalid source checkout: {}", canonical.error().message()));
  struct stat info {};
  if (::stat(canonical->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail(fmt::format("{}: source cwd is not a directory", kPreflightFailed));

  if (auto usual = usual_repository(*canonical, supervision)) return std::move(*usual);
  auto inside = vorlith_git::run_supervised(
      vorlith_git::hardened_command(*canonical).arg("rev-parse").arg("--is-inside-work-tree"), kPreflightCap,
      std::nullopt, &supervision);
  if (!inside) return fail(std::move(inside.error()));
  const std::string shown = vorlith_core::utf8::decode_lossy(*canonical);
  // Status alone is not enough: inside a .git directory or a bare repository git succeeds but
  // prints "false", and such a folder goes to directory_case.
  if (inside->status == 0 && trim(inside->out) == "true") return repository_case(source_dir, shown, supervision);
  return directory_case(source_dir, *canonical, shown, supervision);
}

std::expected<std::string, std::string> materialize_launch_worktree(const SessionDb& db, std::string_view job_id,
                                                                    std::string_view lease_owner,
                                                                    const std::filesystem::path& profile_dir,
                                                                    std::shared_ptr<const std::atomic<bool>> cancel) {
  if (cancel && cancel->load(std::memory_order_acquire)) return fail("worktree materialization cancelled");

  // Loaded before the plan is known, so a job that cannot be read under this lease owner stops
  // before any git work. The fields are used just by the deterministic path.
  auto launch = vorlith_supervisor::load_launch_job(db, job_id, lease_owner);
  if (!launch) return fail(fmt::format("invalid launch lease: {}", launch.error().display()));

  auto source = vorlith_supervisor::load_launch_source(db, job_id, lease_owner);
  if (!source) return fail(fmt::format("invalid launch source: {}", source.error().display()));

  Identity identity;
  // True when exactly one of the two fields is stored. Past this test both are present or both
  // absent, so checking base_oid alone is enough below.
  if (source->base_oid.has_value() != source->git_common_dir.has_value()) {
    return fail("incomplete persisted git identity");
  } else if (source->base_oid) {
    identity = verify_persisted_identity(source->source_cwd, *source->base_oid, *source->git_common_dir, cancel);
    if (!identity) return fail(std::move(identity.error()));
  } else {
    auto supervision = identity_supervision(cancel);
    if (!supervision) return fail(std::move(supervision.error()));
    identity = preflight_source_repository(source->source_cwd, *supervision);
    if (!identity) return fail(std::move(identity.error()));
    // Bound before any worktree is made, and a failure ends the launch. A job loaded with both
    // fields takes the branch above and keeps its commit even if HEAD has moved.
    if (auto bound = vorlith_supervisor::bind_launch_source_identity(db, job_id, lease_owner, identity->source_cwd,
                                                                     identity->head_oid, identity->git_common_dir);
        !bound)
      return fail(fmt::format("git identity acknowledgement failed: {}", bound.error().display()));
  }
#if defined(VORLITH_TEST_SEAMS)
  // Runs between the identity work and the second cancellation check, so a flag set by the hook
  // takes effect before the plan is loaded.
  if (g_identity_seam != nullptr) g_identity_seam(job_id);
#endif
  // A cancellation during the identity work stops here, before the
  // worktree; one while it is made ends its git runs and its lock wait.
  if (cancel && cancel->load(std::memory_order_acquire)) return fail("worktree materialization cancelled");

  auto plan = vorlith_supervisor::load_launch_plan(db, job_id, lease_owner);
  if (!plan) return fail(plan.error().display());

  if (plan->flow)
    return flow_materialization::materialize_flow_worktree(db, job_id, lease_owner, profile_dir, *identity,
                                                           *plan->flow, std::move(cancel));

  const std::string root = (profile_dir / "supervised-worktrees").string();
  LaunchContexts contexts(db, job_id, lease_owner);
  // The one contexts object fills both interface parameters. The cancel pointer is borrowed, and
  // this function's own shared pointer keeps the flag alive during the call.
  auto created = vorlith_git::create_deterministic_worktree(*identity, root, launch->run_id, launch->fork_id,
                                                            static_cast<std::uint64_t>(launch->attempt), contexts,
                                                            contexts, cancel.get());
  if (!created) return fail(std::move(created.error()));
  // The returned text describes created->launch, so its cwd has to be the directory that was
  // really made.
  if (created->cwd != created->launch.cwd) return fail("materialized worktree does not match durable reservation");
  return vorlith_core::record::to_text(created->launch);
}

#if defined(VORLITH_TEST_SEAMS)
// Passing null turns the hook off again. The pointer is a plain global without locking, so it must
// not be changed while a launch runs on another thread.
void set_launch_identity_seam_for_tests(void (*seam)(std::string_view job_id)) { g_identity_seam = seam; }
#endif

}  // namespace vorlith_supervised_runs
