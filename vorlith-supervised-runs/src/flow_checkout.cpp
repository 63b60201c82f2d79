/*
 * Checks, before a flow stage is dispatched, that the repository and the checkout still match the
 * recorded receipt. The checks go from the receipt itself to the source repository, then under the
 * repository lock to the worktree, the commits, the refs and the files. The first mismatch ends
 * them with its message and gives the lock up; on success the lock goes to the caller inside a
 * Hold, so what was checked stays covered by it until the Hold is destroyed.
 */
#include "vorlith_supervised_runs/flow_checkout.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "vorlith_git/flow_checkout.hpp"
#include "vorlith_git/flow_inputs.hpp"
#include "vorlith_git/fork_worktree.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"

namespace vorlith_supervised_runs {

using namespace vorlith_supervisor;
using vorlith_git::GitSupervision;

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

constexpr int kZero[] = {0};

// Owns the lock for as long as the caller keeps the object; destroying it is what releases the
// repository.
class RepositoryHold final : public FlowCheckoutVerifier::Hold {
 public:
  explicit RepositoryHold(vorlith_git::RepositoryLock lock) : lock_(std::move(lock)) {}

 private:
  vorlith_git::RepositoryLock lock_;
};

// git prints the type with a newline, such as "tree\n", so the comparison includes it. `message`
// is for an object of another type; a missing object makes git exit non-zero and comes back as the
// run's own error.
std::expected<void, std::string> object_type_is(std::string_view repository, std::string_view oid,
                                                std::string_view expected, std::string_view message,
                                                const GitSupervision& supervision) {
  const std::string_view args[] = {"cat-file", "-t", oid};
  auto run = vorlith_git::run_checked(repository, std::nullopt, args, kZero, 16, &supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->out != fmt::format("{}\n", expected)) return fail(message);
  return {};
}

// Every git check of a flow stage's checkout. Leaves the repository lock
// in `lock` for the caller to hold through the dispatch.
std::expected<void, std::string> verify_flow_checkout(const FlowInputCheckout& receipt,
                                                      const GitSupervision& supervision,
                                                      std::optional<vorlith_git::RepositoryLock>& lock) {
  const auto& manifest = receipt.input.manifest;
  // A manifest with inputs needs exactly one code input, and every input has to share the
  // receipt's base, common directory and source directory. A manifest without inputs is valid: its
  // checkout sits on the base commit itself.
  const FlowInputBinding* code = nullptr;
  for (const auto& input : manifest.inputs) {
    if (input.is_code_input) {
      if (code) return fail("Flow input checkout lost its source identity");
      code = &input;
    }
    if (input.base_oid != receipt.base_oid || input.git_common_dir != receipt.git_common_dir ||
        input.source_cwd != receipt.source_cwd)
      return fail("Flow input checkout lost its source identity");
  }
  if (!manifest.inputs.empty() && !code) return fail("Flow input checkout lost its source identity");
  // Tested before the cast, since a negative attempt would turn into a huge unsigned number and
  // name some other attempt.
  if (manifest.attempt < 1) return fail("Flow checkout identity changed before dispatch");
  const auto attempt = static_cast<std::uint64_t>(manifest.attempt);

  auto handoff = build_flow_handoff(manifest, receipt.input.manifest_sha256);
  if (!handoff) return fail(handoff.error().display());

  auto source = vorlith_git::resolve_repository(receipt.source_cwd, &supervision);
  if (!source) return std::unexpected(std::move(source.error()));
  if (source->source_cwd != receipt.source_cwd || source->git_common_dir != receipt.git_common_dir)
    return fail("Flow source changed before dispatch");

  auto locked = vorlith_git::lock_repository(receipt.git_common_dir, supervision);
  if (!locked) return std::unexpected(std::move(locked.error()));
  // Handed to the caller's variable at once, so each return below leaves the lock there: a failure
  // releases it when verify returns, a success passes it on.
  lock.emplace(std::move(*locked));

  auto worktree = vorlith_git::verify_fork_worktree(receipt.cwd, receipt.git_common_dir, manifest.run_id,
                                                    manifest.fork_id, attempt, supervision);
  if (!worktree) return std::unexpected(std::move(worktree.error()));
  if (!*worktree) return fail("Flow checkout identity changed before dispatch");
  const auto& fork = **worktree;

  // The checkout has to be where the receipt says, apart from the source, and at the same depth
  // below its root. With a source directory "app" below the repository root, the fork's directory
  // has to be "app" below the worktree root.
  if (fork.cwd != receipt.cwd || fork.cwd == receipt.source_cwd || fork.root == source->repo_root)
    return fail("Flow checkout path changed before dispatch");
  auto relative = vorlith_git::path_below(fork.cwd, fork.root);
  if (!relative) return fail("prefix not found");
  if (*relative != source->relative_cwd) return fail("Flow checkout path changed before dispatch");

  const std::string& repo = source->repo_root;
  // With a code input the expected commit is derived again from the base and the snapshot.
  // Comparing it with the recorded id relies on equal inputs giving an equal commit id.
  std::string expected_head = receipt.base_oid;
  if (code) {
    auto commit = vorlith_git::write_flow_input_commit(repo, receipt.base_oid, code->snapshot_oid, false, supervision);
    if (!commit) return std::unexpected(std::move(commit.error()));
    expected_head = std::move(*commit);
  }
  if (!receipt.input.materialized_commit_oid || *receipt.input.materialized_commit_oid != expected_head)
    return fail("Flow input commit no longer matches its recorded version");

  // Context versions 1 and 2 keep a commit for each input. For other versions, or none,
  // `input_commits` stays empty and the anchors are checked against that empty list.
  const bool retained = manifest.context_version && (*manifest.context_version == 1 || *manifest.context_version == 2);
  std::vector<std::string> input_commits;
  if (retained) {
    for (const auto& input : manifest.inputs) {
      auto commit =
          vorlith_git::write_flow_input_commit(repo, receipt.base_oid, input.snapshot_oid, false, supervision);
      if (!commit) return std::unexpected(std::move(commit.error()));
      input_commits.push_back(std::move(*commit));
    }
    for (const auto& input : manifest.inputs)
      if (auto ok = object_type_is(repo, input.snapshot_oid, "tree", "retained Flow input tree is unavailable",
                                   supervision);
          !ok)
        return ok;
  }
  if (auto ok = object_type_is(repo, receipt.base_oid, "commit", "Flow comparison baseline is unavailable",
                               supervision);
      !ok)
    return ok;
  if (auto ok = vorlith_git::verify_flow_run_base(repo, manifest.run_id, receipt.base_oid, supervision); !ok)
    return ok;
  // A view into `handoff`, which therefore has to stay alive through the anchor check.
  std::optional<std::string_view> record;
  if (*handoff) record = (*handoff)->record;
  if (auto ok = vorlith_git::verify_flow_input_anchors(repo, manifest.run_id, manifest.fork_id, attempt,
                                                       input_commits, record, supervision);
      !ok)
    return ok;

  // The doubled braces are fmt escapes: commit abc gives "abc^{tree}", which git resolves to the
  // commit's tree.
  const std::string tree_spec = fmt::format("{}^{{tree}}", expected_head);
  const std::string_view tree_args[] = {"rev-parse", tree_spec};
  auto tree_run = vorlith_git::run_checked(repo, std::nullopt, tree_args, kZero, 128, &supervision);
  if (!tree_run) return std::unexpected(std::move(tree_run.error()));
  auto tree = vorlith_git::parse_object_id(tree_run->out);
  if (!tree) return std::unexpected(std::move(tree.error()));

  if (auto ok = vorlith_git::confirm_flow_input_checkout(repo, fork.root, *tree, expected_head, fork.root, false,
                                                         supervision);
      !ok)
    return ok;
  // A cancel or timeout that arrived during the last steps must not come out as success.
  return supervision.check();
}

}  // namespace

std::expected<std::unique_ptr<FlowCheckoutVerifier::Hold>, std::string> GitFlowCheckoutVerifier::verify(
    const FlowInputCheckout& receipt, std::function<bool()> cancelled,
    std::chrono::steady_clock::duration timeout) const {
  // One supervision serves the git runs and the wait for the lock, so cancellation reaches both.
  auto supervision = GitSupervision::start(std::move(cancelled), timeout);
  if (!supervision) return std::unexpected(std::move(supervision.error()));
  std::optional<vorlith_git::RepositoryLock> lock;
  if (auto verified = verify_flow_checkout(receipt, *supervision, lock); !verified)
    return std::unexpected(std::move(verified.error()));
  // `lock` is set here, because verify_flow_checkout has no successful return before it fills it.
  return std::make_unique<RepositoryHold>(std::move(*lock));
}

}  // namespace vorlith_supervised_runs
