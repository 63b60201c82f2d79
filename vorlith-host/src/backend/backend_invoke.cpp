// backend_invoke on the protocol thread: params, the command's row, the open
// profile, the inline commands' bodies, the worker capacity and the chat slot,
// then the worker that answers.
#include "vorlith_build/seams.hpp"
#include "backend/backend_invoke.hpp"

#include <algorithm>
#include <string_view>

#include "backend/commands.hpp"
#include "backend/params.hpp"
#include "backend/worker.hpp"
#include "host/router_state.hpp"
#include "vorlith_agent/backend/project_approvals.hpp"
#include "vorlith_agent/delivery/action_receipt.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record_take.hpp"
#include "vorlith_core/types/action_receipt.hpp"
#include "vorlith_persistence/profile/granted_files.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"
#include "vorlith_supervisor/claims/cancel_confirmation.hpp"
#include "vorlith_supervisor/recovery/recovery.hpp"
#include "vorlith_supervisor/recovery/shutdown.hpp"
#include "vorlith_terminal/authority.hpp"
#include "vorlith_terminal/supervision.hpp"
#include "workspace/workspace_methods.hpp"

namespace vorlith_host::router {
namespace {

namespace profile = vorlith_persistence::profile;
constexpr std::string_view kTarget = "vorlith_host::router";

HostResponse answer(const MethodContext& ctx, std::string code, std::string message, bool retryable,
                    std::optional<nlohmann::json> details = std::nullopt) {
  return HostResponse::make_error(ctx.id(), std::move(code), std::move(message), retryable, std::move(details));
}

HostResponse invalid(const MethodContext& ctx, std::string message) {
  return answer(ctx, "invalid_params", std::move(message), false);
}

// The generation a chat command names in its arguments themselves: a
// non-negative integer, else none.
std::optional<std::uint64_t> generation_of(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("generation");
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The terminal a capture reads: the tile's tmux identity as the host
// recorded it and the host's tmux runner; none when either is missing.
std::optional<PaneCaptureTarget> capture_target(MethodContext& ctx, const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto tile = args.find("tileId");
  if (tile == args.end() || !tile->is_string()) return std::nullopt;
  auto tmux = vorlith_terminal::terminal_tmux_identity(ctx.router().pty, tile->get_ref<const std::string&>());
  if (!tmux) return std::nullopt;
  const auto& authority = ctx.checks().team_authority;
  if (!authority || !*authority) return std::nullopt;
  return PaneCaptureTarget{*authority, std::move(tmux->session_name), std::move(tmux->incarnation)};
}

HostResponse no_session_database(const MethodContext& ctx) {
  return answer(ctx, "profile_unavailable", "Session database is unavailable", true);
}

}  // namespace

// ---------------------------------------------------------------- inline

namespace inline_command {

HostResponse cancel_chat(MethodContext& ctx, const nlohmann::json& args) {
  auto& state = ctx.router();
  auto& chat = state.current_chat;
  auto generation = generation_of(args);
  if (!generation || *generation != chat.generation) return ctx.succeed(nullptr);
  chat.cancel->store(true);
  const auto& db = state.session_db.handle();
  if (!db)
    return ctx.fail(supervision_answer(SupervisionAnswer::DatabaseUnavailable, "cancel_chat"));
  if (chat.run_id)
    if (auto cancelled = vorlith_persistence::session_db::cancel_worker_continuations(*db, *chat.run_id); !cancelled)
      return answer(ctx, "worker_cancel_error", cancelled.error().display(), true);
  return ctx.succeed(nullptr);
}

HostResponse complete_terminal_action(MethodContext& ctx, vorlith_core::types::TerminalActionReceipt receipt) {
  return ctx.succeed(vorlith_agent::delivery::action_receipt::deliver_receipt(std::move(receipt)));
}

HostResponse complete_project_validation(MethodContext& ctx, vorlith_agent::backend::ApprovalDecision decision) {
  return ctx.succeed(vorlith_agent::backend::resolve_project_approval(decision));
}

HostResponse resolve_workspace_action(MethodContext& ctx, ResolveWorkspaceActionArgs args) {
  auto pending = vorlith_agent::delivery::action_receipt::take_pending_workspace_path(args.action_id);
  if (!pending)
    return answer(ctx, "workspace_action_denied", "Workspace action is not pending or was already resolved", false);
  const auto& session = ctx.profile();
  if (!session || !session->workspace || !session->runtime_lock)
    return ctx.fail(workspace_error_response("resolve_workspace_action"));
  auto granted = profile::register_workspace_path(*session->workspace, *session->runtime_lock, pending->path,
                                                  pending->directory);
  if (!granted) {
    vorlith_core::log::warn(kTarget, "workspace action could not be registered: {}", granted.error().describe());
    return ctx.fail(workspace_error_response("resolve_workspace_action"));
  }
  return ctx.succeed(workspace_entry_to_json(granted->path, granted->is_dir));
}

HostResponse workspace_file_aliases(MethodContext& ctx, FileAliasesArgs args) {
  const auto& session = ctx.profile();
  if (!session || !session->workspace || !session->runtime_lock)
    return ctx.fail(workspace_error_response("file_aliases"));
  auto aliases = profile::resolve_granted_file(*session->workspace, *session->runtime_lock, args.path, args.candidates);
  if (!aliases) {
    vorlith_core::log::warn(kTarget, "file aliases could not be resolved: {}", aliases.error().describe());
    return ctx.fail(workspace_error_response("file_aliases"));
  }
  return ctx.succeed(std::move(*aliases));
}

// The job stays leased when the launch's terminal is not the host's with
// its tmux identity: the front end may complete it once the terminal is
// back, or reconciliation settles it.
HostResponse supervisor_complete_launch_job(MethodContext& ctx, JobIdentity identity) {
  const auto& db = ctx.router().session_db.handle();
  if (!db) return no_session_database(ctx);
  auto completed = vorlith_terminal::require_canonical_tmux_ownership(
      ctx.router().pty, *db, vorlith_terminal::supervisor_launch_store(), identity.job_id, identity.lease_owner);
  if (!completed) return answer(ctx, "backend_error", std::move(completed.error()), false);
  return ctx.succeed(nullptr);
}

HostResponse supervisor_confirm_cancel_job(MethodContext& ctx, JobIdentity identity) {
  const auto& db = ctx.router().session_db.handle();
  if (!db) return no_session_database(ctx);
  vorlith_terminal::PtyBranchTerminals terminals(ctx.router().pty.manager());
  auto confirmed = vorlith_supervisor::confirm_cancel_job(*db, terminals, identity.job_id, identity.lease_owner);
  if (!confirmed) return answer(ctx, "backend_error", std::move(confirmed.error()), false);
  return ctx.succeed(nullptr);
}

// Never waits for the store's lock: a store busy elsewhere answers false
// and the front end asks again.
HostResponse supervisor_prepare_shutdown(MethodContext& ctx, vorlith_core::record::EmptyParams) {
  // Native runs pause in their own service, which is asked to stop first.
  if (auto& native = ctx.router().native_execution) native->shutdown();
  const auto& db = ctx.router().session_db.handle();
  if (!db) return no_session_database(ctx);
  auto prepared = vorlith_supervisor::prepare_supervisor_shutdown(*db, true);
  if (prepared) return ctx.succeed(true);
  if (prepared.error().kind() == vorlith_persistence::session_db::SessionDbError::Kind::Busy)
    return ctx.succeed(false);
  vorlith_core::log::warn(kTarget, "shutdown preparation failed: {}", prepared.error().display());
  return answer(ctx, "pty_supervision_error", "Unable to persist shutdown preparation", true);
}

// Brings the native execution service back: a live one resumes, a dead one
// is started again.
HostResponse supervisor_resume_after_shutdown(MethodContext& ctx, vorlith_core::record::EmptyParams) {
  auto& native = ctx.router().native_execution;
  if (!native) return answer(ctx, "profile_unavailable", "Agent execution service is unavailable", true);
  auto ready = native->ensure_ready();
  if (!ready) {
    vorlith_core::log::error(kTarget, "Machine service recovery failed: {}", ready.error());
    return answer(ctx, "machine_recovery_failed", "Agent execution service could not recover", true);
  }
  return ctx.succeed(*ready);
}

// Runs on the protocol thread: the store bounds its tmux listing, and a
// failure keeps what was ended before it.
HostResponse cleanup_orphan_sessions(MethodContext& ctx, ActiveTiles tiles) {
  auto& state = ctx.router();
  const auto& db = state.session_db.handle();
  if (!db) return answer(ctx, "profile_unavailable", "Session database is unavailable", true);
  vorlith_terminal::PtyBranchTerminals terminals(state.pty.manager());
  auto ended = vorlith_supervisor::cleanup_orphan_tmux_sessions(*db, terminals, tiles.activeTileIds);
  if (!ended) return answer(ctx, "backend_error", std::move(ended.error()), false);
  return ctx.succeed(*ended);
}

HostResponse invalid_receipt(const MethodContext& ctx, const vorlith_core::json::Error& error) {
  return invalid(ctx, "Terminal action receipt is invalid: " + error.display());
}

HostResponse invalid_decision(const MethodContext& ctx, const vorlith_core::json::Error&) {
  return invalid(ctx, "Expected a project validation decision");
}

HostResponse invalid_action_id(const MethodContext& ctx, const vorlith_core::json::Error&) {
  return invalid(ctx, "Expected an action id");
}

HostResponse invalid_file_aliases(const MethodContext& ctx, const vorlith_core::json::Error&) {
  return workspace_invalid_params_response(ctx.id(), "file_aliases");
}

HostResponse invalid_shutdown(const MethodContext& ctx, const vorlith_core::json::Error&) {
  return invalid(ctx, "Expected empty shutdown parameters");
}

HostResponse invalid_recovery(const MethodContext& ctx, const vorlith_core::json::Error&) {
  return invalid(ctx, "Expected empty recovery parameters");
}

HostResponse invalid_job_identity(const MethodContext& ctx, const vorlith_core::json::Error&) {
  return invalid(ctx, "Supervisor job identity is invalid");
}

HostResponse invalid_active_tiles(const MethodContext& ctx, const vorlith_core::json::Error&) {
  return invalid(ctx, "Active terminal identities are invalid");
}

}  // namespace inline_command

namespace {

// ---------------------------------------------------------------- worker

// Read as Deferred<BackendInvokeParams>::decode_parsed reads it, but the
// arguments move out of the parsed value into the record instead of being
// copied: they may hold a patch of megabytes.
std::optional<HostResponse> handle_backend_invoke(MethodContext& ctx, Deferred<BackendInvokeParams>) {
  auto value = ctx.raw_params().parse();
  auto params = vorlith_core::record::take_from_value<BackendInvokeParams>(value);
  if (!params) return ctx.fail(invalid_params());
  const std::string& command = params->command;
  const BackendCommand* row = find_backend_command(command);
  if (!row)
    return answer(ctx, "backend_command_denied", "Application backend operation is not allowed", false);
  auto& state = ctx.router();
  if (!state.profile) return answer(ctx, "profile_unavailable", "Host profile is unavailable", false);
  if (row->run_inline) return row->run_inline(ctx, params->args);
  if (auto busy = ctx.refuse_if_busy(command)) return busy;

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (row->takes_chat_slot) {
    // Starting a chat cancels the one started before it, running or not.
    auto& chat = state.current_chat;
    chat.cancel->store(true);
    chat.generation = generation_of(params->args).value_or(0);
    chat.run_id.reset();
    if (params->args.is_object())
      if (auto it = params->args.find("runId"); it != params->args.end() && it->is_string())
        chat.run_id = it->get<std::string>();
    chat.cancel = cancel;
  }

  std::optional<PaneCaptureTarget> capture;
  if (row->captures_pane) {
    capture = capture_target(ctx, params->args);
    if (!capture) return answer(ctx, "terminal_capture_unavailable", "Terminal capture authority is unavailable", true);
  }

  BackendJob job;
  job.request_id = ctx.id();
  job.deadline_ms = ctx.deadline_ms();
  job.context.command = command;
  job.context.args = std::move(params->args);
  job.context.session_db = state.session_db.handle();
  if (state.native_execution) {
    job.context.native_execution = state.native_execution->access();
    // A service still starting is waited for within the request's own
    // time: a start is bounded by itself (its digest, then its confirmation
    // window), and answering "still starting" before the start has ended
    // only sends the caller back to ask again.
    job.context.native_ready_by =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(
                                               std::min<std::uint64_t>(ctx.deadline_ms(), 86'400'000)));
  }
  if (state.profile->profile_authority) {
    job.context.data_root = state.profile->profile_authority->data_root().string();
    job.context.profile_root = state.profile->profile_authority->profile_root();
  }
  job.context.events = state.output;
  job.context.cancel = cancel;
  job.context.voice_shortcuts = state.voice.shortcuts();
  job.context.voice = state.voice.runtime();
  job.context.capture_target = std::move(capture);
#ifdef VORLITH_TEST_SEAMS
  job.context.test_latch = ctx.test_latch();
#endif
  auto shared_job = std::make_shared<BackendJob>(std::move(job));
  auto started = ctx.start_worker(
      [shared_job](const WorkerContext&) { return run_backend_worker(std::move(*shared_job)); }, nullptr, command,
      cancel);
  // The capacity was checked above: an answer here means no thread started.
  if (started) return answer(ctx, "backend_worker_unavailable", "Application backend worker could not start", true);
  return std::nullopt;
}

}  // namespace

std::span<const MethodRow> backend_rows() {
  static const MethodRow rows[] = {
      family_row("backend_invoke", Family::Backend, "invoke", bind<&handle_backend_invoke>(),
                 kRouter | kProfile | kWorkers | kChecks | kTestSeams),
  };
  return rows;
}

}  // namespace vorlith_host::router
