/*
 * Answers the git requests of the front end: status, commit, push, pull, branch creation and the
 * start and stop of a watcher. The five operations share one path, where handle_operation runs the
 * checks and builds a GitOperationJob, and a worker then authorizes the path against a grant
 * snapshot and runs git. The watch start keeps one watcher in the router's slot and registers
 * leases on it from a worker, while the watch stop releases a lease without a worker. Jobs own
 * what they need, so they stay valid after the request's MethodContext is gone.
 */
#include "vorlith_build/seams.hpp"
#include "git/git_methods.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "git/params.hpp"
#include "host/router_state.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_git/git_watcher.hpp"
#include "vorlith_host/runtime.hpp"
#include "vorlith_persistence/profile/git_records.hpp"
#include "workspace/request_path.hpp"
#include "workspace/workspace_methods.hpp"

#ifdef VORLITH_TEST_SEAMS
#include "host/test_latch.hpp"
#endif

namespace vorlith_host::router {
namespace {

namespace hg = vorlith_git::host_git;
namespace profile = vorlith_persistence::profile;
using hg::SafeGitError;

constexpr std::string_view kTarget = "vorlith_host::git";

#ifdef VORLITH_TEST_SEAMS
// Set by test_git_operation_hold and cleared by the next operation that passes its checks. It is a
// flag and not a count: setting it twice before an operation still holds one worker.
std::atomic<bool> g_hold_next_operation{false};
#endif

// What an operation worker owns; it touches no router state.
struct GitOperationJob {
  // A copy taken when the request was accepted; the worker judges the path by it and not by the
  // live session.
  profile::WorkspaceAuthoritySnapshot grants;
  std::string path;
  std::optional<hg::GitMutation> mutation;  // none: the status
  // Shared ownership keeps the pinned git alive until the worker is done with it.
  std::shared_ptr<const vorlith_git::SafeGit> git;
#ifdef VORLITH_TEST_SEAMS
  std::shared_ptr<TestLatch> hold;
#endif
};

// Authorizes first, then either inspects the status or runs the mutation. The operation name in a
// failure tells the stage: "authorize" for a refused path, "status" for the inspection, and
// "mutation" for commit, push, pull and branch creation alike.
HostResponse run_git_operation_worker(const WorkerContext& worker, const GitOperationJob& job) {
#ifdef VORLITH_TEST_SEAMS
  if (job.hold) job.hold->enter_and_wait();
#endif
  // The git calls below take the granted workspace this returns, not the path string of the
  // request, so no git run starts for a path outside the snapshot.
  auto granted = profile::check_workspace_grant(job.grants, job.path);
  if (!granted) return git_error_response(worker.request_id, "authorize", false);
  // The router's git cancellation flag, raised when the host's input ends.
  const std::atomic<bool>& cancel = *worker.stop;
  // An empty mutation is the valid request for a status, not an error; rule failures were already
  // answered in handle_operation.
  if (!job.mutation) {
    auto snapshot = hg::inspect_status(*job.git, *granted, *worker.deadline, cancel);
    if (!snapshot) return git_failure_response(worker.request_id, "status", snapshot.error());
    return HostResponse::make_success(worker.request_id, snapshot->to_json());
  }
  auto outcome = hg::run_git_mutation(*job.git, *granted, *job.mutation, *worker.deadline, cancel);
  if (!outcome) return git_failure_response(worker.request_id, "mutation", outcome.error());
  // A success response here means that the run gave an outcome, not that git agreed: `ok` may be
  // false, with the reason in `message`, so the caller has to read both.
  return HostResponse::make_success(worker.request_id,
                                    nlohmann::json{{"message", outcome->message}, {"ok", outcome->ok}});
}

// The checks of an operation method before its worker starts, in their
// order: the family's room, the params and their rules, the authority, the
// pinned git.
template <class P, class ToMutation>
std::optional<HostResponse> handle_operation(MethodContext& ctx, const Deferred<P>& deferred, ToMutation to_mutation) {
  // Asked before decoding, so a request that finds no room costs no parsing and gets the busy
  // answer even when its params are bad.
  if (auto busy = ctx.refuse_if_busy()) return busy;
  auto params = deferred.decode();
  if (!params) return ctx.fail(std::move(params.error()));
  // Three results are possible: an error holding the name of the broken rule, an empty optional
  // for the status, or a mutation to run. For example, a commit with a refused message gives the
  // error "commit", which becomes invalid_params with {"operation": "commit"}; a refused path is
  // reported as "request" instead.
  std::expected<std::optional<hg::GitMutation>, std::string_view> mutation = to_mutation(*params);
  if (!mutation) return git_invalid_params(ctx.id(), mutation.error());
  if (!valid_request_path(params->path)) return git_invalid_params(ctx.id(), "request");
  const auto& session = ctx.profile();
  if (!session || !session->workspace) return ctx.fail(catalogue_unavailable(Catalogue::Git, "git"));
  // The snapshot is taken here because the worker must not reach into the session, which belongs
  // to the router's side.
  auto grants = session->workspace->copy_for_worker(session->runtime_lock);
  auto git = ctx.checks().safe_git;
  if (!git) return git_error_response(ctx.id(), "executable", false);

#ifdef VORLITH_TEST_SEAMS
  std::shared_ptr<TestLatch> hold;
  // The exchange reads and clears the flag in one step, so one setting holds one worker. It sits
  // after all the refusals above, so a request that fails a check leaves the hold for the next
  // one.
  if (g_hold_next_operation.exchange(false)) hold = ctx.test_latch();
  GitOperationJob job{std::move(grants), std::move(params->path), std::move(*mutation), std::move(git), std::move(hold)};
#else
  GitOperationJob job{std::move(grants), std::move(params->path), std::move(*mutation), std::move(git)};
#endif
  // The job moves into the closure, which makes the worker its owner. The last argument is the
  // flag that the worker sees as worker.stop; without it a stop of the host could not reach a
  // running git.
  return ctx.start_worker(
      [job = std::move(job)](const WorkerContext& worker) { return run_git_operation_worker(worker, job); }, nullptr,
      {}, ctx.router().git_cancel);
}

using MutationOrRule = std::expected<std::optional<hg::GitMutation>, std::string_view>;

std::optional<HostResponse> status(MethodContext& ctx, Deferred<WorkspacePathParams> p) {
  // std::nullopt becomes the expected's value, an empty optional, and so selects the status branch
  // in the worker.
  return handle_operation(ctx, p, [](const WorkspacePathParams&) -> MutationOrRule { return std::nullopt; });
}

std::optional<HostResponse> commit(MethodContext& ctx, Deferred<GitCommitParams> p) {
  return handle_operation(ctx, p, [](const GitCommitParams& params) -> MutationOrRule {
    // The rule names are string literals, so the string_view in the error stays valid after the
    // lambda returns.
    if (!hg::valid_commit_message(params.message)) return std::unexpected("commit");
    return hg::GitMutation(hg::GitCommit{params.message});
  });
}

std::optional<HostResponse> push(MethodContext& ctx, Deferred<WorkspacePathParams> p) {
  return handle_operation(ctx, p, [](const WorkspacePathParams&) -> MutationOrRule { return hg::GitMutation(hg::GitPush{}); });
}

std::optional<HostResponse> pull(MethodContext& ctx, Deferred<WorkspacePathParams> p) {
  return handle_operation(ctx, p, [](const WorkspacePathParams&) -> MutationOrRule { return hg::GitMutation(hg::GitPull{}); });
}

std::optional<HostResponse> create_branch(MethodContext& ctx, Deferred<GitBranchParams> p) {
  return handle_operation(ctx, p, [](const GitBranchParams& params) -> MutationOrRule {
    if (!hg::valid_branch_request(params.branch)) return std::unexpected("create_branch");
    return hg::GitMutation(hg::GitCreateBranch{params.branch});
  });
}

// ------------------------------------------------------------ the watcher

// Each status the watcher reports becomes a "git.status" frame on the
// workspace's stream.
vorlith_git::GitEventSink frame_sink(SharedOutput output) {
  // The closure holds its own share of the output, since the watcher goes on reporting long after
  // the request that started it. A failed write is handed back to the watcher as text and does not
  // throw.
  return [output = std::move(output)](std::string_view watcher_id,
                                      const vorlith_git::GitStatusEvent& event) -> std::expected<void, std::string> {
    auto written = runtime::write_event_frame(*output, vorlith_git::git_status_stream(watcher_id, event.workspace_id),
                                              "git.status", vorlith_git::git_status_payload(watcher_id, event));
    if (!written) return std::unexpected(written.error().display());
    return {};
  };
}

// Carries the watcher's client instead of the slot, so that the worker registers its lease without
// touching router state.
struct GitWatchRegistration {
  profile::WorkspaceAuthoritySnapshot grants;
  std::string path;
  vorlith_git::GitWatcherClient client;
};

HostResponse run_git_watch_register_worker(const WorkerContext& worker, const GitWatchRegistration& job) {
  auto granted = profile::check_workspace_grant(job.grants, job.path);
  if (!granted) return git_error_response(worker.request_id, "watch_start", false);
  // Checked right before registering, so that a request already out of time does not leave a lease
  // behind. It is retryable, unlike the refused grant above.
  if (worker.past_deadline()) return git_error_response(worker.request_id, "watch_start", true);
  auto lease = vorlith_git::GitWatcher::register_lease(job.client, granted->workspace_id, *granted);
  if (!lease) return git_error_response(worker.request_id, "watch_start", true);
  // The answer names the watcher and the workspace, the two ids from which frame_sink builds the
  // stream name, and the lease that git_watch_stop takes back.
  return HostResponse::make_success(
      worker.request_id,
      nlohmann::json{{"leaseId", *lease}, {"runId", job.client.watcher_id}, {"workspaceId", granted->workspace_id}});
}

// Unlike the operations, the watch start reads its params and starts the
// watcher before it looks at the family's room: a watcher once started
// keeps running whatever the answer.
std::optional<HostResponse> watch_start(MethodContext& ctx, Deferred<WorkspacePathParams> p) {
  auto params = p.decode();
  if (!params) return ctx.fail(std::move(params.error()));
  if (!valid_request_path(params->path)) return git_invalid_params(ctx.id(), "watch_start");
  auto& slot = ctx.router().git_watcher;
  // Only the first successful start creates a watcher; later calls add leases to the one held. The
  // pinned git is therefore needed just when the slot is empty.
  if (!slot.present()) {
    auto git = ctx.checks().safe_git;
    if (!git) return git_error_response(ctx.id(), "watch_start", false);
    auto started = vorlith_git::GitWatcher::start(std::move(git), frame_sink(ctx.output()));
    if (!started) {
      vorlith_core::log::error(kTarget, "{}", started.error());
      return git_error_response(ctx.id(), "watch_start", true);
    }
    // Must come before slot.get() is used below, which relies on the slot being filled on both
    // paths.
    slot.hold(std::move(*started));
  }
  if (auto busy = ctx.refuse_if_busy()) return busy;
  const auto& session = ctx.profile();
  if (!session || !session->workspace) return ctx.fail(catalogue_unavailable(Catalogue::Git, "git"));
  GitWatchRegistration job{session->workspace->copy_for_worker(session->runtime_lock), std::move(params->path),
                           slot.get()->client()};
  return ctx.start_worker(
      [job = std::move(job)](const WorkerContext& worker) { return run_git_watch_register_worker(worker, job); });
}

HostResponse watch_stop(MethodContext& ctx, GitWatchStopParams params) {
  // Only the form is checked here. A well-formed id is answered with success and null even when no
  // watcher was ever started, and the result of the release is not reported, so stopping twice
  // gives no error.
  if (!vorlith_core::uuid::parse(params.leaseId)) return git_invalid_params(ctx.id(), "watch_stop");
  if (auto* watcher = ctx.router().git_watcher.get()) watcher->release_lease(params.leaseId);
  return ctx.succeed(nullptr);
}

#ifdef VORLITH_TEST_SEAMS
std::optional<HostResponse> handle_test_git_hold(MethodContext& ctx) { return start_test_latch_hold(ctx); }

HostResponse handle_test_git_operation_hold(MethodContext& ctx) {
  g_hold_next_operation.store(true);
  return ctx.succeed(nullptr);
}
#endif

}  // namespace

HostResponse git_invalid_params(const std::string& id, std::string_view operation) {
  return HostResponse::make_error(id, "invalid_params", "Git parameters are invalid", false,
                                  nlohmann::json{{"operation", operation}});
}

// The catalogue supplies the error for the operation, and the caller's `retryable` then replaces
// whatever the catalogue set.
HostResponse git_error_response(const std::string& id, std::string_view operation, bool retryable) {
  auto error = catalogue_error(Catalogue::Git, operation);
  error.retryable = retryable;
  return HostResponse::from_error(id, std::move(error));
}

// A reached deadline is retryable, because another run may finish in time; an exceeded output
// limit is not. A status that runs out of time thus answers git_deadline with {"operation":
// "status"}.
HostResponse git_failure_response(const std::string& id, std::string_view operation, SafeGitError error) {
  switch (error) {
    case SafeGitError::DeadlineReached:
      return HostResponse::make_error(id, "git_deadline", "Git operation reached its deadline", true,
                                      nlohmann::json{{"operation", operation}});
    case SafeGitError::OutputLimit:
      return HostResponse::make_error(id, "git_output_limit", "Git result exceeded its safe limit", false,
                                      nlohmann::json{{"operation", operation}});
    default: return git_error_response(id, operation, false);
  }
}

std::span<const MethodRow> git_rows() {
  // The git methods take a grant snapshot from the profile, the pinned git
  // from the checks, and the cancellation flag and the watcher from the
  // router; test builds may hold their workers.
  constexpr std::uint16_t kServices = kRouter | kProfile | kChecks | kWorkers | kTestSeams;
  // Static storage is required, because the returned span points into this array.
  static const MethodRow rows[] = {
      family_row("git_status", Family::Git, "status", bind<&status>(), kServices),
      family_row("git_commit", Family::Git, "commit", bind<&commit>(), kServices),
      family_row("git_push", Family::Git, "push", bind<&push>(), kServices),
      family_row("git_pull", Family::Git, "pull", bind<&pull>(), kServices),
      family_row("git_create_branch", Family::Git, "create_branch", bind<&create_branch>(), kServices),
      family_row("git_watch_start", Family::Git, "watch_start", bind<&watch_start>(), kServices,
                 "vorlith-git-watch-register", BusyOverride::FailureTextOperationBusy),
      sync_row("git_watch_stop", Catalogue::Git, "watch_stop", bind<&watch_stop>(), kRouter),
#ifdef VORLITH_TEST_SEAMS
      // A git family worker held at the test latch.
      test_row(family_row("test_git_hold", Family::Git, "test_hold", bind<&handle_test_git_hold>(),
                          kWorkers | kTestSeams)),
      // The next git operation worker waits at the test latch before it
      // looks at the grants.
      test_row(sync_row("test_git_operation_hold", Catalogue::Test, "git_operation_hold",
                        bind<&handle_test_git_operation_hold>(), kNoServices)),
#endif
  };
  return rows;
}

}  // namespace vorlith_host::router
