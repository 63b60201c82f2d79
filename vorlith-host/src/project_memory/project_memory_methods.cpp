/*
 * Each request is first admitted and checked on the protocol thread, then turned into a Job that a
 * worker runs. Most methods go through handle_store, which decodes the params, lets a small lambda
 * build a store request and calls start; workspace_namespace and list_namespaces do these steps
 * themselves. On the worker, run_worker picks the store operation or the workspace lookup and
 * turns its Outcome into a response. Workers share no live session state with the protocol thread
 * through the Job: they get a copied database handle or an authority snapshot. The row tables at
 * the end bind the methods to their names.
 */
#include "vorlith_build/seams.hpp"
#include "project_memory/project_memory_methods.hpp"

#include <chrono>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "host/router_state.hpp"
#include "project_memory/errors.hpp"
#include "project_memory/params.hpp"
#include "workspace/request_path.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/git_records.hpp"
#include "vorlith_persistence/session_db/bounded_store.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace vorlith_host::router {
namespace {

namespace profile = vorlith_persistence::profile;
namespace store = vorlith_persistence::session_db;
namespace ml = vorlith_persistence::session_db::memory_lifecycle;

constexpr std::string_view kTarget = "vorlith_host::router";
using ml::kCandidateLimitMax;
using ml::kCandidateOffsetMax;
using ml::kEntryLimitMax;
using ml::valid_content;
using ml::valid_id;
using ml::valid_importance;
using ml::valid_kind;
using ml::valid_reason;
using ml::valid_status;
using ml::valid_workspace_namespace;

// ------------------------------------------------------------ the worker

// What a worker of the family does: a store request, or the namespace of
// a granted workspace, read from the snapshot taken on the protocol thread.
struct WorkspaceNamespaceJob {
  // Used twice by the worker: to check the grant, and as input to the workspace's identity key.
  std::string path;
  // Taken through copy_for_worker with the session's runtime_lock, so the worker checks the grant
  // without reaching back into the session.
  profile::WorkspaceAuthoritySnapshot snapshot;
};

// Kept apart from std::monostate because the two get different answers: NotGranted becomes
// workspace_not_granted with retryable false, monostate becomes project_memory_error with
// retryable true.
struct NotGranted {};
using Outcome = std::variant<std::string, NotGranted, std::monostate>;  // result text, refusal, failure

// The origin URL of the repository's configuration, read through its
// common git directory; none without one. A read error other than
// absence fails the operation.
std::optional<std::optional<std::string>> configured_origin(const profile::GitRepositoryInspection& repository) {
  // The two optionals mean different things: an empty outer one is a failed read, an empty inner
  // one is a successful answer of "no origin". Merging them would turn a read error into a
  // different namespace for the same repository.
  if (!repository.common_dir) return std::optional<std::string>{};
  auto config = profile::read_git_metadata_file(repository.common_dir.get(), "config");
  if (!config) return std::nullopt;
  // A missing config file, or one whose bytes are not valid UTF-8, counts as having no origin and
  // does not fail the request.
  if (!*config || !vorlith_core::utf8::is_valid((*config)->bytes)) return std::optional<std::string>{};
  return store::git_config_origin_url((*config)->bytes);
}

// Checks the grant before touching the repository, then builds the namespace from the path and,
// where available, the git identity. Its result is JSON text, as run_worker expects from both
// kinds of job.
Outcome namespace_of_workspace(const WorkerContext& worker, const WorkspaceNamespaceJob& job) {
  auto granted = profile::check_workspace_grant(job.snapshot, job.path);
  if (!granted) return NotGranted{};
  // Asked again between the grant check and the repository work, so a stopped or late request does
  // not begin reading git metadata.
  if (worker.stop_requested() || worker.past_deadline()) return std::monostate{};
  auto repository = profile::recheck_git_repository(*granted);
  if (!repository) return std::monostate{};
  std::optional<store::WorkspaceGitIdentity> identity;
  // The identity needs both the git directory and the path relative to the repository. If either
  // is missing, identity stays empty and the key is formed without it.
  if (repository->git_dir && repository->relative_path) {
    auto origin = configured_origin(*repository);
    if (!origin) return std::monostate{};
    // Credentials are stripped from the URL before it enters the identity, so a user name or token
    // in it does not become part of the key. Without an origin the identity also stays empty.
    if (*origin)
      identity = store::WorkspaceGitIdentity{store::strip_url_credentials(**origin), *repository->relative_path};
  }
  // The result is written into the response as raw JSON, so the namespace must be quoted and
  // escaped here. A key of abc gives "workspace:abc", quotes included.
  std::string out;
  vorlith_core::json::append_string(out, "workspace:" + store::workspace_identity_key(job.path, identity));
  return out;
}

// Runs one request on the connection that run_bounded_store_operation passes in as own, under the
// worker's stop signal and deadline. The caller's db is used to start the operation, not to
// execute the request.
Outcome store_operation(const WorkerContext& worker, const store::SessionDb& db, const ml::Request& request) {
  // Filled by the callback below. It stays empty if the callback does not run, which the check
  // after the call treats as a failure.
  std::optional<std::expected<std::string, std::string>> answer;
  auto done = store::run_bounded_store_operation(db, worker.stop, *worker.deadline,
                                                 [&](const store::SessionDb& own) -> store::DbResult<void> {
                                                   // The request's own error is kept in answer while
                                                   // the callback reports success, so done covers the
                                                   // bounded run and answer covers the request. Both
                                                   // have to be checked.
                                                   answer = ml::execute_request(request, own);
                                                   return {};
                                                 });
  // Three failures fold into one: the bounded run failed, the callback left no answer, or the
  // request returned an error. The error text is dropped here and so reaches neither the log nor
  // the caller.
  if (!done || !answer || !*answer) return std::monostate{};
  return std::move(**answer);
}

using Job = std::variant<ml::Request, WorkspaceNamespaceJob>;

// The failure's own text may quote the user's memory or paths: only the
// operation is logged, and the answer is the family's generic one.
HostResponse run_worker(const WorkerContext& worker, const Job& job, const std::optional<store::SessionDb>& db,
                        std::string_view operation) {
  // One exit for failures, so the log line and the answer stay in step. The last argument marks
  // the error as retryable.
  auto failure = [&] {
    vorlith_core::log::warn(kTarget, "Bounded Project Memory operation failed: {}", operation);
    return project_memory_error_frame(worker.request_id, "project_memory_error", operation, true);
  };
  // A request that waited past its deadline, or was stopped before its worker began, fails here
  // without opening any work.
  if (worker.stop_requested() || worker.past_deadline()) return failure();
  Outcome outcome;
  if (const auto* workspace = std::get_if<WorkspaceNamespaceJob>(&job))
    outcome = namespace_of_workspace(worker, *workspace);
  else if (db) outcome = store_operation(worker, *db, std::get<ml::Request>(job));
  else outcome = std::monostate{};
  // Tested before the time check below, so a refused grant is reported as a refusal even if the
  // deadline passed meanwhile, and the caller is not told to retry.
  if (std::holds_alternative<NotGranted>(outcome))
    return project_memory_error_frame(worker.request_id, "workspace_not_granted", operation, false);
  auto* text = std::get_if<std::string>(&outcome);
  // A result that arrives after the deadline or the stop is not an answer.
  if (!text || worker.stop_requested() || worker.past_deadline()) return failure();
  // bound_result takes over the text and may give none; that case is answered as a failure, not as
  // a shortened result.
  auto bounded = ml::bound_result(std::move(*text));
  if (!bounded) return failure();
  auto response = HostResponse::make_empty_success(worker.request_id);
  // The closure owns the text, because it is written after this function has returned. It is
  // appended unchanged, so it must already be a valid JSON value.
  response.write_result = [result = std::move(*bounded)](std::string& out) { out += result; };
  return response;
}

// ------------------------------------------------------------ the handler

HostResponse refuse(MethodContext& ctx, std::string_view code, bool retryable) {
  // For refusals on the protocol thread, where the context still supplies the id and the
  // operation; run_worker builds its frames from the WorkerContext instead.
  return project_memory_error_frame(ctx.id(), code, ctx.operation(), retryable);
}

// The checks every method makes before its params are read: the profile's
// workspace authority, then (for all but the workspace namespace) its
// session database. A refusal, or the database when it is needed.
std::expected<const store::SessionDb*, HostResponse> admit(MethodContext& ctx, bool needs_database) {
  const auto& session = ctx.profile();
  // Not retryable, in contrast to the missing database below, although both carry the same code:
  // the retry flag is what tells them apart.
  if (!session || !session->workspace) return std::unexpected(refuse(ctx, "project_memory_unavailable", false));
  // A null pointer here is a success value, not an error. Callers that pass false must not
  // dereference it.
  if (!needs_database) return nullptr;
  const store::SessionDb* db = ctx.session_db();
  if (!db) return std::unexpected(refuse(ctx, "project_memory_unavailable", true));
  return db;
}

// Hands the job to a worker. The result is what start_worker returns, which the handlers pass
// straight on.
std::optional<HostResponse> start(MethodContext& ctx, Job job, const store::SessionDb* db) {
  std::optional<store::SessionDb> handle;
  // Copies the handle into the closure, so the worker does not depend on the pointer that admit
  // returned. With a null db the handle stays empty, which suits the workspace job alone:
  // run_worker fails a store request without one.
  if (db) handle = *db;
  // The operation name is copied into a string and ctx is not captured, since the worker may run
  // after this call has ended.
  return ctx.start_worker([job = std::move(job), handle = std::move(handle),
                           operation = std::string(ctx.operation())](const WorkerContext& worker) {
    return run_worker(worker, job, handle, operation);
  });
}

// Reads the params as P once the admission checks pass, applies the value
// rules (`to_request` gives none when one fails), and starts the worker.
template <class P, class ToRequest>
std::optional<HostResponse> handle_store(MethodContext& ctx, const Deferred<P>& deferred, ToRequest to_request) {
  auto db = admit(ctx, true);
  // Admission comes before decoding, so a call with both a missing profile and malformed params is
  // answered with project_memory_unavailable.
  if (!db) return std::move(db.error());
  auto params = deferred.decode();
  // Two kinds of bad input take two routes: params that do not decode go through ctx.fail, while
  // decoded values that break a rule get the family's invalid_params.
  if (!params) return ctx.fail(std::move(params.error()));
  std::optional<ml::Request> request = to_request(std::move(*params));
  if (!request) return refuse(ctx, "invalid_params", false);
  return start(ctx, Job(std::move(*request)), *db);
}

std::optional<HostResponse> list_observations(MethodContext& ctx, Deferred<ProjectMemoryOptionalNamespaceParams> p) {
  return handle_store(ctx, p, [](ProjectMemoryOptionalNamespaceParams params) -> std::optional<ml::Request> {
    // An absent namespace passes through as absent. A given one must satisfy
    // valid_workspace_namespace, a different check from the store::is_valid_namespace used for
    // candidates and entries.
    if (params.memoryNamespace && !valid_workspace_namespace(*params.memoryNamespace)) return std::nullopt;
    return ml::ListObservations{std::move(params.memoryNamespace)};
  });
}

std::optional<HostResponse> observation_source(MethodContext& ctx, Deferred<ProjectMemoryIdParams> p) {
  return handle_store(ctx, p, [](ProjectMemoryIdParams params) -> std::optional<ml::Request> {
    if (!valid_id(params.id)) return std::nullopt;
    return ml::ObservationSource{std::move(params.id)};
  });
}

std::optional<HostResponse> delete_observation(MethodContext& ctx, Deferred<ProjectMemoryIdParams> p) {
  return handle_store(ctx, p, [](ProjectMemoryIdParams params) -> std::optional<ml::Request> {
    // The id is checked for validity alone; whether it exists is left to the store operation on
    // the worker.
    if (!valid_id(params.id)) return std::nullopt;
    return ml::DeleteObservation{std::move(params.id)};
  });
}

std::optional<HostResponse> clear_observations(MethodContext& ctx, Deferred<ProjectMemoryOptionalNamespaceParams> p) {
  return handle_store(ctx, p, [](ProjectMemoryOptionalNamespaceParams params) -> std::optional<ml::Request> {
    // The params type allows an absent namespace, but clearing requires one. Without this test a
    // forgotten key would reach the dereference below with nothing in it.
    if (!params.memoryNamespace || !valid_workspace_namespace(*params.memoryNamespace)) return std::nullopt;
    return ml::ClearObservations{std::move(*params.memoryNamespace)};
  });
}

// Does by hand what handle_store does for the others, because it needs no database and its job is
// not a store request.
std::optional<HostResponse> workspace_namespace(MethodContext& ctx, Deferred<ProjectMemoryNamespaceParams> p) {
  if (auto admitted = admit(ctx, false); !admitted) return std::move(admitted.error());
  auto params = p.decode();
  if (!params) return ctx.fail(std::move(params.error()));
  if (!valid_request_path(params->path)) return refuse(ctx, "invalid_params", false);
  const auto& session = ctx.profile();
  // The snapshot is taken last, once the path is accepted, so an invalid request costs no copy.
  // admit has already established that session and its workspace are present.
  auto snapshot = session->workspace->copy_for_worker(session->runtime_lock);
  // The null database is deliberate: the workspace job is chosen in run_worker before the handle
  // is looked at.
  return start(ctx, Job(WorkspaceNamespaceJob{std::move(params->path), std::move(snapshot)}), nullptr);
}

// No params: an empty object or array, read only after the admission checks.
std::optional<HostResponse> list_namespaces(MethodContext& ctx) {
  auto db = admit(ctx, true);
  if (!db) return std::move(db.error());
  // Gives an error when the raw params are not the empty form, and nothing when they are, so a
  // value here means failure.
  if (auto err = invalid_params_error(ctx.raw_params())) return ctx.fail(std::move(*err));
  return start(ctx, Job(ml::Request(ml::ListNamespaces{})), *db);
}

std::optional<HostResponse> candidate_counts(MethodContext& ctx, Deferred<ProjectMemoryOptionalNamespaceParams> p) {
  return handle_store(ctx, p, [](ProjectMemoryOptionalNamespaceParams params) -> std::optional<ml::Request> {
    // Checked only when present; an absent namespace is passed to the store as absent.
    if (params.memoryNamespace && !store::is_valid_namespace(*params.memoryNamespace)) return std::nullopt;
    return ml::CandidateCounts{std::move(params.memoryNamespace)};
  });
}

std::optional<HostResponse> list_candidates(MethodContext& ctx, Deferred<ProjectMemoryListCandidatesParams> p) {
  return handle_store(ctx, p, [](ProjectMemoryListCandidatesParams params) -> std::optional<ml::Request> {
    // Both ends are inclusive: a limit of 1 or kCandidateLimitMax passes, 0 does not. The offset
    // has no lower test because it is unsigned.
    if (!valid_status(params.status) || params.limit < 1 || params.limit > kCandidateLimitMax ||
        params.offset > kCandidateOffsetMax)
      return std::nullopt;
    if (params.memoryNamespace && !store::is_valid_namespace(*params.memoryNamespace)) return std::nullopt;
    return ml::ListCandidates{std::move(params.status), std::move(params.memoryNamespace), params.limit,
                              params.offset};
  });
}

std::optional<HostResponse> approve_candidate(MethodContext& ctx, Deferred<ProjectMemoryApproveParams> p) {
  return handle_store(ctx, p, [](ProjectMemoryApproveParams params) -> std::optional<ml::Request> {
    // The id is required, while the edits are tested only if given, so an approval without edits
    // needs nothing more than a valid id.
    if (!valid_id(params.id)) return std::nullopt;
    if (params.editedContent && !valid_content(*params.editedContent)) return std::nullopt;
    if (params.editedImportance && !valid_importance(*params.editedImportance)) return std::nullopt;
    std::optional<std::string> kind;
    // The assignment inside the condition is intended: valid_kind returns the kind to store, and
    // none if it is refused. The request carries that returned value, not the caller's text, and
    // kind stays empty when no edit was sent.
    if (params.editedKind && !(kind = valid_kind(*params.editedKind))) return std::nullopt;
    return ml::ApproveCandidate{std::move(params.id), std::move(params.editedContent), std::move(kind),
                                params.editedImportance};
  });
}

std::optional<HostResponse> reject_candidate(MethodContext& ctx, Deferred<ProjectMemoryRejectParams> p) {
  return handle_store(ctx, p, [](ProjectMemoryRejectParams params) -> std::optional<ml::Request> {
    // A missing reason is fine; a given one must be valid, or the whole request is refused.
    if (!valid_id(params.id) || (params.reason && !valid_reason(*params.reason))) return std::nullopt;
    return ml::RejectCandidate{std::move(params.id), std::move(params.reason)};
  });
}

std::optional<HostResponse> fetch_candidate_source(MethodContext& ctx, Deferred<ProjectMemoryIdParams> p) {
  return handle_store(ctx, p, [](ProjectMemoryIdParams params) -> std::optional<ml::Request> {
    if (!valid_id(params.id)) return std::nullopt;
    return ml::FetchCandidateSource{std::move(params.id)};
  });
}

std::optional<HostResponse> list_entries(MethodContext& ctx, Deferred<ProjectMemoryListEntriesParams> p) {
  return handle_store(ctx, p, [](ProjectMemoryListEntriesParams params) -> std::optional<ml::Request> {
    // The namespace is required here, unlike in list_candidates, and the limit runs from 1 to
    // kEntryLimitMax inclusive.
    if (!store::is_valid_namespace(params.memoryNamespace) || params.limit < 1 || params.limit > kEntryLimitMax)
      return std::nullopt;
    return ml::ListEntries{std::move(params.memoryNamespace), params.limit};
  });
}

std::optional<HostResponse> delete_entry(MethodContext& ctx, Deferred<ProjectMemoryIdParams> p) {
  return handle_store(ctx, p, [](ProjectMemoryIdParams params) -> std::optional<ml::Request> {
    if (!valid_id(params.id)) return std::nullopt;
    return ml::DeleteEntry{std::move(params.id)};
  });
}

std::optional<HostResponse> update_entry(MethodContext& ctx, Deferred<ProjectMemoryUpdateParams> p) {
  return handle_store(ctx, p, [](ProjectMemoryUpdateParams params) -> std::optional<ml::Request> {
    if (!valid_id(params.id)) return std::nullopt;
    // An update must change something. {"id": "x"} stops here, while {"id": "x", "importance":
    // 0.5} goes on to the value checks.
    if (!params.content && !params.kind && !params.importance) return std::nullopt;
    if (params.content && !valid_content(*params.content)) return std::nullopt;
    if (params.importance && !valid_importance(*params.importance)) return std::nullopt;
    std::optional<std::string> kind;
    // As in approve_candidate, the value returned by valid_kind is stored, and an absent kind
    // leaves it empty.
    if (params.kind && !(kind = valid_kind(*params.kind))) return std::nullopt;
    return ml::UpdateEntry{std::move(params.id), std::move(params.content), std::move(kind), params.importance};
  });
}

std::optional<HostResponse> create_manual(MethodContext& ctx, Deferred<ProjectMemoryCreateParams> p) {
  return handle_store(ctx, p, [](ProjectMemoryCreateParams params) -> std::optional<ml::Request> {
    // Kind is mandatory here, so valid_kind runs at once and its result, not params.kind, goes
    // into the request.
    auto kind = valid_kind(params.kind);
    if (!kind || !store::is_valid_namespace(params.memoryNamespace) || !valid_content(params.content))
      return std::nullopt;
    if (params.importance && !valid_importance(*params.importance)) return std::nullopt;
    return ml::CreateManual{std::move(params.memoryNamespace), std::move(*kind), std::move(params.content),
                            params.importance};
  });
}

#ifdef VORLITH_TEST_SEAMS
// With {"stuck": true} the worker never ends once counted.
std::optional<HostResponse> handle_test_project_memory_hold(MethodContext& ctx) {
  auto params = ctx.raw_params().parse();
  // The object test comes first because value() throws on JSON that is not an object; other params
  // simply mean not stuck.
  return start_test_latch_hold(ctx, params.is_object() && params.value("stuck", false));
}
#endif

}  // namespace

// The workers take the profile's session database (or, for a workspace's
// memory namespace, its grants).
constexpr std::uint16_t kProjectMemoryServices = kProfile | kSessionDb | kWorkers;

// The table is static, so the returned span stays valid after the call. It is separate from
// project_memory_rows because other rows stand between the two.
std::span<const MethodRow> project_memory_namespace_rows() {
  static const MethodRow rows[] = {
      family_row("project_memory_workspace_namespace", Family::ProjectMemory, "workspace_namespace",
                 bind<&workspace_namespace>(), kProjectMemoryServices),
      family_row("project_memory_list_namespaces", Family::ProjectMemory, "list_namespaces",
                 bind<&list_namespaces>(), kProjectMemoryServices),
      family_row("project_memory_candidate_counts", Family::ProjectMemory, "candidate_counts",
                 bind<&candidate_counts>(), kProjectMemoryServices),
  };
  return rows;
}

// Row order is part of the contract, so a new method belongs at its place in the digest order, not
// simply at the end. The test row asks for workers and test seams alone, so it needs no profile or
// database.
std::span<const MethodRow> project_memory_rows() {
  static const MethodRow rows[] = {
      family_row("project_memory_list_candidates", Family::ProjectMemory, "list_candidates",
                 bind<&list_candidates>(), kProjectMemoryServices),
      family_row("project_memory_approve_candidate", Family::ProjectMemory, "approve_candidate",
                 bind<&approve_candidate>(), kProjectMemoryServices),
      family_row("project_memory_reject_candidate", Family::ProjectMemory, "reject_candidate",
                 bind<&reject_candidate>(), kProjectMemoryServices),
      family_row("project_memory_fetch_candidate_source", Family::ProjectMemory, "fetch_candidate_source",
                 bind<&fetch_candidate_source>(), kProjectMemoryServices),
      family_row("project_memory_list_entries", Family::ProjectMemory, "list_entries",
                 bind<&list_entries>(), kProjectMemoryServices),
      family_row("project_memory_list_observations", Family::ProjectMemory, "list_observations",
                 bind<&list_observations>(), kProjectMemoryServices),
      family_row("project_memory_observation_source", Family::ProjectMemory, "observation_source",
                 bind<&observation_source>(), kProjectMemoryServices),
      family_row("project_memory_delete_observation", Family::ProjectMemory, "delete_observation",
                 bind<&delete_observation>(), kProjectMemoryServices),
      family_row("project_memory_clear_observations", Family::ProjectMemory, "clear_observations",
                 bind<&clear_observations>(), kProjectMemoryServices),
      family_row("project_memory_delete_entry", Family::ProjectMemory, "delete_entry",
                 bind<&delete_entry>(), kProjectMemoryServices),
      family_row("project_memory_update_entry", Family::ProjectMemory, "update_entry",
                 bind<&update_entry>(), kProjectMemoryServices),
      family_row("project_memory_create_manual", Family::ProjectMemory, "create_manual",
                 bind<&create_manual>(), kProjectMemoryServices),
#ifdef VORLITH_TEST_SEAMS
      test_row(family_row("test_project_memory_hold", Family::ProjectMemory, "test_hold",
                          bind<&handle_test_project_memory_hold>(), kWorkers | kTestSeams)),
#endif
  };
  return rows;
}

}  // namespace vorlith_host::router
