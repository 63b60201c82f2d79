#include "vorlith_supervisor/dispatch/flow_checkout.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vorlith_git/flow_checkout.hpp"
#include "vorlith_git/flow_inputs.hpp"
#include "vorlith_git/fork_worktree.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/dispatch/machine_launch.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/queue/job_leases.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;
using vorlith_core::types::LaunchBranchPayload;
using vorlith_git::GitSupervision;

namespace {

using Outcome = std::expected<LaunchBranchPayload, std::string>;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }
std::unexpected<std::string> fail(const SessionDbError& error) { return std::unexpected(error.display()); }

constexpr std::string_view kReadJob =
    "SELECT run_id,dispatch_started_at IS NOT NULL FROM supervisor_jobs WHERE id=?1 AND kind='launch_branch'";
constexpr int kZero[] = {0};

// What phase 1 found: no receipt means the plain dispatch.
struct DispatchPlan {
  std::optional<FlowInputCheckout> receipt;
};

std::expected<DispatchPlan, std::string> read_plan(const SessionDb& session_db, std::string_view job_id,
                                                   std::string_view lease_owner) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  std::string run_id;
  bool started = false;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kReadJob, job_id); !ok) return fail(ok.error());
    auto row = read.step();
    if (!row) return fail(row.error());
    if (!*row) return fail(no_row_error());
    run_id = read.column_text(0);
    started = read.column_int64(1) != 0;
  }
  if (started) return DispatchPlan{};
  auto registered = verify_flow_graph_registration(db, run_id);
  if (!registered) return fail(registered.error());
  if (!*registered) return DispatchPlan{};
  if (auto leased = check_input_access_lease(db, job_id, lease_owner); !leased) return fail(leased.error());
  auto receipt = load_flow_input_checkout(db, job_id);
  if (!receipt) return fail(receipt.error());
  return DispatchPlan{std::move(*receipt)};
}

// Phase 3: the dispatch, in one immediate transaction. With a receipt, the
// checkout recorded now must still be the one the git checks were made for.
Outcome dispatch(const SessionDb& session_db, std::string_view job_id, std::string_view lease_owner,
                 const std::optional<FlowInputCheckout>& receipt) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  std::optional<LaunchBranchPayload> launched;
  auto outcome = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    if (auto ok = ensure_terminal_launch_path(db, job_id); !ok) return ok;
    if (receipt)
      if (auto ok = verify_flow_checkout_before_dispatch(db, job_id, receipt); !ok) return ok;
    auto launch = begin_machine_launch(db, job_id, lease_owner);
    if (!launch) return std::unexpected(launch.error());
    launched = std::move(*launch);
#ifdef VORLITH_TEST_SEAMS
    test_seams::crash_point("supervisor.flow_checkout.before_commit");
#endif
    return {};
  });
  if (!outcome) return fail(outcome.error());
  return std::move(*launched);
}

// The caller's cancellation, then the lease: renewed when two whole seconds
// have passed since the last renewal; a renewal that fails cancels.
class LeaseRenewingCheck {
 public:
  LeaseRenewingCheck(const SessionDb& db, std::string job_id, std::string lease_owner,
                     std::function<bool()> cancelled)
      : db_(db),
        job_id_(std::move(job_id)),
        lease_owner_(std::move(lease_owner)),
        cancelled_(std::move(cancelled)),
        last_(std::chrono::steady_clock::now()) {}

  bool operator()() {
    if (cancelled_ && cancelled_()) return true;
    std::lock_guard guard(mutex_);
    if (failed_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kDispatchRenewEvery) return false;
    if (!renew_job_lease(db_, job_id_, "launch_branch", lease_owner_, kDispatchLeaseMs)) {
      failed_ = true;
      return true;
    }
    last_ = now;
    return false;
  }

 private:
  const SessionDb& db_;
  std::string job_id_;
  std::string lease_owner_;
  std::function<bool()> cancelled_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_;
  bool failed_ = false;
};

std::expected<void, std::string> object_type_is(std::string_view repository, std::string_view oid,
                                                std::string_view expected, std::string_view message,
                                                const GitSupervision& supervision) {
  const std::string_view args[] = {"cat-file", "-t", oid};
  auto run = vorlith_git::run_checked(repository, std::nullopt, args, kZero, 16, &supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->out != fmt::format("{}\n", expected)) return fail(message);
  return {};
}

// Steps 9 to 24: every git check of a flow stage's checkout. Leaves the
// repository lock in `lock` for the caller to hold through the dispatch.
std::expected<void, std::string> verify_flow_checkout(const FlowInputCheckout& receipt,
                                                      const GitSupervision& supervision,
                                                      std::optional<vorlith_git::RepositoryLock>& lock) {
  const auto& manifest = receipt.input.manifest;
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
  lock.emplace(std::move(*locked));

  auto worktree = vorlith_git::verify_fork_worktree(receipt.cwd, receipt.git_common_dir, manifest.run_id,
                                                    manifest.fork_id, attempt, supervision);
  if (!worktree) return std::unexpected(std::move(worktree.error()));
  if (!*worktree) return fail("Flow checkout identity changed before dispatch");
  const auto& fork = **worktree;

  if (fork.cwd != receipt.cwd || fork.cwd == receipt.source_cwd || fork.root == source->repo_root)
    return fail("Flow checkout path changed before dispatch");
  auto relative = vorlith_git::path_below(fork.cwd, fork.root);
  if (!relative) return fail("prefix not found");
  if (*relative != source->relative_cwd) return fail("Flow checkout path changed before dispatch");

  const std::string& repo = source->repo_root;
  std::string expected_head = receipt.base_oid;
  if (code) {
    auto commit = vorlith_git::write_flow_input_commit(repo, receipt.base_oid, code->snapshot_oid, false, supervision);
    if (!commit) return std::unexpected(std::move(commit.error()));
    expected_head = std::move(*commit);
  }
  if (!receipt.input.materialized_commit_oid || *receipt.input.materialized_commit_oid != expected_head)
    return fail("Flow input commit no longer matches its recorded version");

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
  std::optional<std::string_view> record;
  if (*handoff) record = (*handoff)->record;
  if (auto ok = vorlith_git::verify_flow_input_anchors(repo, manifest.run_id, manifest.fork_id, attempt,
                                                       input_commits, record, supervision);
      !ok)
    return ok;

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
  return supervision.check();
}

}  // namespace

Outcome checkout_flow_inputs(const SessionDb& db, std::string_view job_id, std::string_view lease_owner,
                             std::function<bool()> cancelled, std::chrono::steady_clock::duration timeout) {
  auto plan = read_plan(db, job_id, lease_owner);
  if (!plan) return std::unexpected(std::move(plan.error()));

  if (!plan->receipt) {
    if (cancelled && cancelled()) return fail("launch cancelled before dispatch");
    return dispatch(db, job_id, lease_owner, std::nullopt);
  }

  auto check = std::make_shared<LeaseRenewingCheck>(db, std::string(job_id), std::string(lease_owner),
                                                    std::move(cancelled));
  auto supervision = GitSupervision::start([check] { return (*check)(); }, timeout);
  if (!supervision) return std::unexpected(std::move(supervision.error()));
  std::optional<vorlith_git::RepositoryLock> lock;
  if (auto verified = verify_flow_checkout(*plan->receipt, *supervision, lock); !verified)
    return std::unexpected(std::move(verified.error()));
  return dispatch(db, job_id, lease_owner, plan->receipt);
}

}  // namespace vorlith_supervisor
