// The backend commands' rows, the worker-run bodies that live with the
// host, and the dispatcher's frame. Each command reads its arguments, calls
// its component and encodes the result.
#include "vorlith_build/seams.hpp"
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/capture_run_commands.hpp"
#include "backend/cloud_terminal_commands.hpp"
#include "backend/commands.hpp"
#include "backend/cloud_turn_commands.hpp"
#include "backend/delivery_history_commands.hpp"
#include "backend/ensemble_commands.hpp"
#include "backend/machine_commands.hpp"
#include "backend/params.hpp"
#include "backend/recovery_commands.hpp"
#include "backend/routing_commands.hpp"
#include "backend/supervisor_queue_commands.hpp"
#include "backend/supervisor_worker_commands.hpp"
#include "backend/voice_commands.hpp"
#include "backend/worker.hpp"
#include "vorlith_agent/backend/autonomous_step.hpp"
#include "vorlith_agent/backend/chat_commands.hpp"
#include "vorlith_agent/backend/project_approvals.hpp"
#include "vorlith_agent/personas.hpp"
#include "vorlith_providers/sse.hpp"
#include "vorlith_core/secret_text.hpp"
#include "vorlith_host/frame.hpp"
#include "vorlith_host/runtime.hpp"
#ifdef VORLITH_TEST_SEAMS
#include <stdexcept>

#include "host/router_state.hpp"
#endif

namespace vorlith_host::router {
namespace {

namespace backend = vorlith_agent::backend;
namespace cloud_chat = vorlith_cloud_sandbox::cloud_chat;
namespace cloud_pty = vorlith_cloud_sandbox::cloud_pty;
namespace in = inline_command;
namespace model_download = vorlith_voice::model_download;
namespace runs = vorlith_supervised_runs;
namespace shortcuts = vorlith_voice::shortcuts;
namespace voice = vorlith_voice::commands;
using boost::asio::awaitable;
using vorlith_core::record::EmptyParams;
using vorlith_core::types::TerminalActionReceipt;

// The sink holds its own share of the output, so it can be called from a task's thread without
// reaching back into the command's context.
backend::ChatEventSink chat_events(const SharedOutput& output) {
  return [output](std::string_view name, std::string_view run_id, std::string payload) {
    runtime::emit_chat_event(*output, name, run_id, std::move(payload));
  };
}

// A turn's reply is the text of one model answer, which its stream bounds;
// the success response that carries it, under the longest request id the
// envelope checks accept ("urn:uuid:" and 36 characters), fits one frame, so
// a turn stored as ended is always answered with its reply.
constexpr std::string_view kReplyEnvelope = R"({"v":3,"id":"","ok":true,"result":""})";
constexpr std::size_t kLongestRequestId = 45;
// The envelope is 37 bytes and the longest id 45, so the answer bound must leave at least 82 bytes
// of a frame free. Raising that bound or lengthening the envelope past this stops the build.
static_assert(vorlith_providers::kMaxAnswerBytes + kReplyEnvelope.size() + kLongestRequestId <= kMaxFrameLength);

// The chat turn runs as blocking work and is awaited, so the deadline can
// fire while it runs; the answer waits for the turn to end on its flag.
awaitable<BackendOutcome> invoke_chat_agent(BackendContext& ctx, backend::ChatArgs args) {
  // Preparing and running use the same context: the data root, the cancel flag and the event sink.
  // The turn below takes a copy of it.
  backend::ChatCommandContext chat{ctx.data_root, ctx.cancel, chat_events(ctx.events)};
  // Runs on the worker before a task exists, so a chat that cannot be prepared fails here without
  // starting a turn.
  auto prepared = backend::prepare_chat(std::move(args), chat);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Released (closing the run for steering) once the turn has ended.
  auto running = std::make_shared<backend::PreparedChat>(std::move(*prepared));
  // The task owns the chat through the shared pointer, which also makes the function copyable as
  // std::function requires.
  std::function<std::expected<std::string, std::string>()> turn = [running, chat] {
    return backend::run_prepared_chat(*running, chat);
  };
  // Drops this coroutine's share, leaving the task's function as the owner. Kept here, the share
  // would hold the run open for steering until the coroutine itself ended. It must follow the
  // capture above, or the task would be given a null pointer.
  running.reset();
  auto reply = co_await ctx.tasks->run(std::move(turn));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The reply goes out as one JSON string, even where its text looks like JSON.
  BackendOutcome outcome = nlohmann::json(std::move(*reply));
  co_return outcome;
}

// Each piece of a step's reply goes to the front end as it arrives, on the
// one stream all steps share.
vorlith_providers::TokenSink autonomous_tokens(const SharedOutput& output) {
  // The event carries the token text and nothing that names its step, so the tokens of two steps
  // running together cannot be told apart by the event.
  return [output](std::string token) { runtime::emit_host_event(*output, "autonomous-token", std::move(token)); };
}

awaitable<BackendOutcome> invoke_autonomous_step(BackendContext& ctx, backend::AutonomousArgs args) {
  // The record is shared and const, and the call context is held by value: the cancel flag reaches
  // the model call and the sink sends its tokens, both without touching this frame.
  std::function<std::expected<std::string, std::string>()> step =
      [args = std::make_shared<const backend::AutonomousArgs>(std::move(args)),
       call = backend::ModelCallContext{ctx.cancel, autonomous_tokens(ctx.events)}] {
        return backend::invoke_autonomous_step(*args, call);
      };
  auto action = co_await ctx.tasks->run(std::move(step));
  if (!action) co_return std::unexpected(std::move(action.error()));
  // The step's action is text and is passed on as a JSON string; taking it apart is left to the
  // receiver.
  BackendOutcome outcome = nlohmann::json(std::move(*action));
  co_return outcome;
}

awaitable<BackendOutcome> test_api_connection(BackendContext& ctx, backend::ConfigArgs args) {
  // The empty braces leave the token sink unset, so this call streams nothing to the front end.
  // The cancel flag is still passed on.
  std::function<std::expected<std::string, std::string>()> test =
      [args = std::make_shared<const backend::ConfigArgs>(std::move(args)),
       call = backend::ModelCallContext{ctx.cancel, {}}] { return backend::test_api_connection(*args, call); };
  auto answer = co_await ctx.tasks->run(std::move(test));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  BackendOutcome outcome = nlohmann::json(std::move(*answer));
  co_return outcome;
}

// Its row binds it without `reading`, so arguments sent with this command are ignored.
awaitable<BackendOutcome> list_personas(BackendContext&) {
  // The outcome holds an array from the start, which lets the loop append through `->` and makes
  // an empty list answer [].
  BackendOutcome outcome = nlohmann::json::array();
  for (const auto& persona : vorlith_agent::personas::list_personas()) {
    nlohmann::json summary = nlohmann::json::object();
    summary["avatar"] = persona.avatar ? nlohmann::json(*persona.avatar) : nlohmann::json(nullptr);
    summary["id"] = persona.id;
    // Worked out from the id; the persona record is not asked for it.
    summary["is_default_preset"] = vorlith_agent::personas::is_builtin_id(persona.id);
    summary["memory_namespace"] = persona.memory_namespace;
    summary["name"] = persona.name;
    summary["policy_preset"] = persona.policy_preset;
    summary["preferred_model"] =
        persona.preferred_model ? nlohmann::json(*persona.preferred_model) : nlohmann::json(nullptr);
    summary["role"] = persona.role;
    outcome->push_back(std::move(summary));
  }
  co_return outcome;
}

// Reaches the running chat through the component and not through this command's context, as the
// chat has a context of its own. The row does not take the chat slot: taking it would cancel the
// very chat to be steered.
awaitable<BackendOutcome> steer_chat(BackendContext&, backend::SteerChatArgs args) {
  auto receipt = backend::steer_running_chat(args);
  if (!receipt) co_return std::unexpected(std::move(receipt.error()));
  BackendOutcome outcome = nlohmann::json::object();
  // Refers to the object inside the outcome, so the fields are written straight into the answer.
  auto& value = *outcome;
  value["accepted"] = receipt->accepted;
  value["runId"] = receipt->run_id;
  value["seq"] = receipt->seq;
  value["sessionId"] = receipt->session_id;
  value["turnId"] = receipt->turn_id;
  co_return outcome;
}

#ifdef VORLITH_TEST_SEAMS
// Counts itself in at the router's test latch and waits there until the
// latch opens or the command is cancelled; whether the latch opened. The
// latch and flag are the task's own copies: it may outlive the command.
template <class Latch, class Flag>
bool wait_at_latch(const Latch& latch, const Flag& cancel) {
  // The mutex guards `entered` and `open`. The count goes up before the notify, so a test that
  // waits for a number of held workers sees this one.
  std::unique_lock lock(latch->mutex);
  ++latch->entered;
  latch->cv.notify_all();
  // A cancel sets an atomic flag and does not notify the condition variable, so the wait wakes
  // every 5 ms to look at it. A cancelled wait returns false, unless the latch was open as well.
  while (!latch->open && !cancel->load(std::memory_order_acquire))
    latch->cv.wait_for(lock, std::chrono::milliseconds(5));
  return latch->open;
}

// Waits at the test latch as blocking work, so tests can hold workers.
awaitable<BackendOutcome> test_hold(BackendContext& ctx) {
  // Latch and flag are captured as copies because the coroutine may be gone while the task still
  // waits.
  std::function<bool()> hold = [latch = ctx.test_latch, cancel = ctx.cancel] { return wait_at_latch(latch, cancel); };
  bool released = co_await ctx.tasks->run(std::move(hold));
  co_return BackendOutcome(nlohmann::json{{"released", released}});
}

// Holds the session database's lock at the test latch, so tests can see
// what a command answers while another worker has the store.
awaitable<BackendOutcome> test_hold_database(BackendContext& ctx) {
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  // The task owns the database handle, so the store outlives the lock taken from it. `locked` is a
  // local of the function and is released when the wait returns, before the captured handle goes.
  std::function<bool()> hold = [db = std::move(*db), latch = ctx.test_latch, cancel = ctx.cancel] {
    auto locked = db.lock_connection();
    return wait_at_latch(latch, cancel);
  };
  bool released = co_await ctx.tasks->run(std::move(hold));
  co_return BackendOutcome(nlohmann::json{{"released", released}});
}

awaitable<BackendOutcome> test_throw(BackendContext&) {
  throw std::runtime_error("test backend command failure");
  // Not reached, but it makes the function a coroutine: the exception then comes out of the
  // co_await and not out of the call that creates the awaitable.
  co_return nullptr;
}

// Calls the project-approval callback of a chat run `count` times at once
// (the chat slot holds this command as it holds a chat) and answers how many
// calls were approved. The front end sees the requests only once every call
// has either asked or been refused, so a caller that starts late cannot take
// a place the front end freed by answering the first ones.
awaitable<BackendOutcome> test_project_approval(BackendContext& ctx) {
  const auto& args = ctx.args;
  // One caller when no count is given, and between 1 and 32 otherwise: 0 becomes 1 and 100 becomes
  // 32.
  const unsigned count = std::clamp(args.value("count", 1u), 1u, 32u);
  // The gate shared by the callers, guarded by its mutex. While it is closed, texts collect in
  // `held` and `settled` counts the callers that have asked or been refused. It opens once and
  // stays open, with `held` emptied in the same step.
  struct Gate {
    std::mutex mutex;
    std::vector<std::string> held;
    unsigned settled = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto forward = backend::chat_action_emitter(chat_events(ctx.events), args.value("runId", ""));
  // One flag for each thread. The lambdas below name it without capturing it, so each use reads
  // the flag of the thread that runs the lambda, and callers do not disturb one another.
  static thread_local bool asked = false;
  // Takes a caller's action text, or none for a refusal, and whether this settles the caller. With
  // a count of 2, the first caller's text is held at settled 1; if the second is refused, settled
  // becomes 2, the gate opens and the one held text is sent.
  auto settle = [gate, forward, count](std::optional<std::string> text, bool counts) {
    std::vector<std::string> out;
    {
      std::lock_guard lock(gate->mutex);
      // Once the gate is open nothing is held back; the text goes straight to `out`.
      if (gate->open) {
        if (text) out.push_back(std::move(*text));
      } else {
        if (text) gate->held.push_back(std::move(*text));
        if (counts && ++gate->settled == count) {
          gate->open = true;
          // The held texts move out under the lock and are sent after it is released, so the mutex
          // is not held while the output is written.
          out.swap(gate->held);
        }
      }
    }
    for (auto& t : out) forward(std::move(t));
  };
  // The callback under test, tied to the run id, cancel flag and generation the test sends; a
  // generation left out is 0. The action text it emits goes through the gate and not directly to
  // the front end.
  auto approval = backend::make_project_approval(
      args.value("runId", ""), ctx.cancel,
      [settle](std::string text) {
        // A caller's first action settles it; its later ones only pass on.
        const bool first = !asked;
        asked = true;
        settle(std::optional<std::string>(std::move(text)), first);
      },
      args.value("generation", std::uint64_t{0}));
  const auto request = args.value("request", nlohmann::json::object());
  // The gate, callback and request are captured by value, so the callers do not depend on the
  // coroutine's frame.
  std::function<unsigned()> calls = [approval, request, count, gate, settle] {
    std::atomic<unsigned> yes{0};
    std::vector<vorlith_platform::ThreadHandle> callers;
    for (unsigned i = 0; i < count; ++i)
      if (auto t = vorlith_platform::spawn_named_thread("test-approval", [&] {
            asked = false;
            const bool approved = approval(request);
            // A caller refused before it emitted an action has not settled yet. Counting it here
            // lets the gate open; otherwise the texts of the others would stay held.
            if (!asked) settle(std::nullopt, true);
            yes += approved ? 1 : 0;
          }))
        callers.push_back(std::move(*t));
    // Joining comes before the count is read, so every started caller has added its answer.
    for (auto& t : callers) t.join();
    return yes.load();
  };
  unsigned approved = co_await ctx.tasks->run(std::move(calls));
  BackendOutcome outcome = nlohmann::json::object();
  (*outcome)["approved"] = approved;
  co_return outcome;
}
#endif

// These two helpers fill one body and leave the other null, which keeps the rule that a row has
// exactly one.
constexpr BackendCommand on_worker(std::string_view name, WorkerCommand run) { return {name, nullptr, run}; }
constexpr BackendCommand on_protocol_thread(std::string_view name, InlineCommand run) { return {name, run, nullptr}; }
// Takes the row by value and returns the changed copy, so it can wrap `on_worker` inside the
// constant table below.
constexpr BackendCommand in_chat_slot(BackendCommand row) {
  row.takes_chat_slot = true;
  return row;
}
// Sets the flag that has the pane's target resolved before the worker starts; the body itself is
// bound like that of other worker rows.
constexpr BackendCommand capturing_pane(BackendCommand row) {
  row.captures_pane = true;
  return row;
}

// The lookup returns the first match, so a second row with the same name would not be reached.
// Record and body are template arguments of the reader, and a pair that does not fit fails to
// compile. Rows bound straight to a body, such as `list_personas` or `machine_interaction`, skip
// that reading step. `machine_interaction` serves two names, so the row alone does not tell it
// which was sent.
constexpr BackendCommand kCommands[] = {
    on_protocol_thread("cancel_chat", &inline_command::cancel_chat),
    on_protocol_thread("complete_terminal_action",
                       &reading_inline<TerminalActionReceipt, &in::complete_terminal_action, &in::invalid_receipt>),
    on_protocol_thread(
        "complete_project_validation",
        &reading_inline<backend::ApprovalDecision, &in::complete_project_validation, &in::invalid_decision>),
    on_protocol_thread(
        "resolve_workspace_action",
        &reading_inline<ResolveWorkspaceActionArgs, &in::resolve_workspace_action, &in::invalid_action_id>),
    on_protocol_thread("workspace_file_aliases",
                       &reading_inline<FileAliasesArgs, &in::workspace_file_aliases, &in::invalid_file_aliases>),
    on_protocol_thread("supervisor_prepare_shutdown",
                       &reading_inline<EmptyParams, &in::supervisor_prepare_shutdown, &in::invalid_shutdown>),
    on_protocol_thread("supervisor_resume_after_shutdown",
                       &reading_inline<EmptyParams, &in::supervisor_resume_after_shutdown, &in::invalid_recovery>),
    on_protocol_thread("supervisor_confirm_cancel_job",
                       &reading_inline<in::JobIdentity, &in::supervisor_confirm_cancel_job, &in::invalid_job_identity>),
    on_protocol_thread(
        "supervisor_complete_launch_job",
        &reading_inline<in::JobIdentity, &in::supervisor_complete_launch_job, &in::invalid_job_identity>),
    on_protocol_thread("recovery_cleanup_orphan_sessions",
                       &reading_inline<in::ActiveTiles, &in::cleanup_orphan_sessions, &in::invalid_active_tiles>),
    on_worker("fork_session", &reading<backend::ForkSessionArgs, &fork_session>),
    on_worker("invoke_autonomous_step", &reading<backend::AutonomousArgs, &invoke_autonomous_step>),
    in_chat_slot(on_worker("invoke_chat_agent", &reading<backend::ChatArgs, &invoke_chat_agent>)),
    on_worker("invoke_routing_agent", &reading<backend::RoutingArgs, &invoke_routing_agent>),
    on_worker("invoke_routing_subturn", &reading<backend::RoutingSubturnArgs, &invoke_routing_subturn>),
    on_worker("record_routing_veto", &reading<backend::RoutingVetoArgs, &record_routing_veto>),
    on_worker("list_personas", &list_personas),
    on_worker("read_agent_last_response", &reading<backend::LastResponseArgs, &read_agent_last_response>),
    on_worker("read_log_file", &reading<backend::LogArgs, &read_log_file>),
    on_worker("recall_session_messages", &reading<backend::RecallArgs, &recall_session_messages>),
    on_worker("routing_begin_delivery_dispatch",
              &reading<runs::RoutingDeliveryIdArgs, &routing_begin_delivery_dispatch>),
    on_worker("routing_claim_deliveries", &reading<runs::RoutingDeliveryClaimArgs, &routing_claim_deliveries>),
    on_worker("routing_enqueue_delivery", &reading<runs::RoutingDeliveryEnqueueArgs, &routing_enqueue_delivery>),
    on_worker("routing_finish_delivery",
              &reading<runs::RoutingDeliveryFinishArgs, &routing_finish_delivery, &runs::read_routing_finish_args>),
    on_worker("routing_list_deliveries", &reading<runs::RoutingDeliveryListArgs, &routing_list_deliveries>),
    on_worker("steer_chat", &reading<backend::SteerChatArgs, &steer_chat>),
    on_worker("test_api_connection", &reading<backend::ConfigArgs, &test_api_connection>),
    on_worker("voice_cancel_recording", &voice_cancel_recording),
    on_worker("voice_download_model", &reading<model_download::VoiceModelArgs, &voice_download_model>),
    on_worker("voice_global_shortcut_is_registered",
              &reading<shortcuts::VoiceShortcutArgs, &voice_global_shortcut_is_registered>),
    on_worker("voice_model_status", &reading<model_download::VoiceModelArgs, &voice_model_status>),
    on_worker("voice_register_global_shortcut",
              &reading<shortcuts::VoiceRegisterShortcutArgs, &voice_register_global_shortcut>),
    on_worker("voice_start_recording", &voice_start_recording),
    on_worker("voice_stop_and_transcribe", &reading<voice::VoiceTranscribeArgs, &voice_stop_and_transcribe>),
    on_worker("voice_transcribe_last", &reading<voice::VoiceTranscribeArgs, &voice_transcribe_last>),
    on_worker("voice_unload_model", &voice_unload_model),
    on_worker("voice_unregister_global_shortcut",
              &reading<shortcuts::VoiceShortcutArgs, &voice_unregister_global_shortcut>),
    on_worker("cloud_sandbox_send_turn", &reading<cloud_chat::CloudSandboxSendTurnArgs, &cloud_sandbox_send_turn>),
    on_worker("cloud_sandbox_cancel_turn",
              &reading<cloud_chat::CloudSandboxCancelTurnArgs, &cloud_sandbox_cancel_turn>),
    on_worker("cloud_sandbox_revoke_session",
              &reading<cloud_chat::CloudSandboxRevokeSessionArgs, &cloud_sandbox_revoke_session>),
    capturing_pane(on_worker("capture_terminal_pane", &capture_terminal_pane)),
    on_worker("command_run", &reading<RunCommandArgs, &command_run>),
    on_worker("ensemble_set_winner", &reading<backend::WinnerArgs, &ensemble_set_winner>),
    on_worker("ensemble_cancel_run", &reading<backend::RunIdArgs, &ensemble_cancel_run>),
    on_worker("ensemble_finish_fork", &reading<backend::FinishForkArgs, &ensemble_finish_fork>),
    on_worker("ensemble_load_patch_review", &reading<backend::PatchArgs, &ensemble_load_patch_review>),
    on_worker("ensemble_open_patch_review", &reading<backend::PatchOpenArgs, &ensemble_open_patch_review>),
    on_worker("ensemble_reject_patch", &reading<backend::PatchDecisionArgs, &ensemble_reject_patch>),
    on_worker("ensemble_request_patch_fix", &reading<backend::PatchDecisionArgs, &ensemble_request_patch_fix>),
    on_worker("ensemble_apply_winner_patch", &reading<backend::ApplyArgs, &ensemble_apply_winner_patch>),
    on_worker("cloud_terminal_status", &reading<cloud_pty::CloudTerminalStatusArgs, &cloud_terminal_status>),
    on_worker("cloud_terminal_get_diff", &reading<cloud_pty::CloudTerminalWorkspaceArgs, &cloud_terminal_get_diff>),
    on_worker("cloud_terminal_sync_workspace",
              &reading<cloud_pty::CloudTerminalWorkspaceArgs, &cloud_terminal_sync_workspace>),
    on_worker("cloud_terminal_reset_sandbox",
              &reading<cloud_pty::CloudTerminalWorkspaceArgs, &cloud_terminal_reset_sandbox>),
    on_worker("cloud_terminal_set_auth_mode",
              &reading<cloud_pty::CloudTerminalSetAuthModeArgs, &cloud_terminal_set_auth_mode>),
    on_worker("cloud_terminal_deliver", &reading<cloud_pty::CloudTerminalDeliverArgs, &cloud_terminal_deliver>),
    on_worker("cloud_sandbox_deliver_patch",
              &taking<cloud_chat::CloudSandboxDeliverPatchArgs, &cloud_sandbox_deliver_patch>),
    on_worker("ensemble_run_critic", &reading<backend::CriticArgs, &ensemble_run_critic>),
    on_worker("recovery_claim_worker_continuation",
              &reading<backend::WorkerClaimArgs, &recovery_claim_worker_continuation>),
    on_worker("recovery_renew_worker_continuation",
              &reading<backend::WorkerLeaseArgs, &recovery_renew_worker_continuation>),
    on_worker("recovery_release_worker_continuation",
              &reading<backend::WorkerLeaseArgs, &recovery_release_worker_continuation>),
    on_worker("recovery_complete_worker_continuation",
              &reading<backend::WorkerLeaseArgs, &recovery_complete_worker_continuation>),
    on_worker("recovery_claim_companion_action",
              &reading<backend::CompanionActionClaimArgs, &recovery_claim_companion_action>),
    on_worker("recovery_complete_companion_action",
              &reading<backend::CompanionActionCompleteArgs, &recovery_complete_companion_action>),
    on_worker("recovery_abandon_companion_action",
              &reading<backend::CompanionActionClaimArgs, &recovery_abandon_companion_action>),
    on_worker("recovery_find_companion_flow_request",
              &reading<backend::CompanionFlowRequestArgs, &recovery_find_companion_flow_request>),
    on_worker("recovery_list_ensemble_runs", &recovery_list_ensemble_runs),
    on_worker("recovery_list_wake_reports", &recovery_list_wake_reports),
    on_worker("supervisor_claim_launch_jobs", &reading<backend::ClaimArgs, &supervisor_claim_launch_jobs>),
    on_worker("supervisor_claim_validation_jobs", &reading<backend::ClaimArgs, &supervisor_claim_validation_jobs>),
    on_worker("supervisor_claim_retirement_jobs", &reading<backend::ClaimArgs, &supervisor_claim_retirement_jobs>),
    on_worker("supervisor_claim_wake_jobs", &reading<backend::ClaimArgs, &supervisor_claim_wake_jobs>),
    on_worker("supervisor_claim_control_jobs", &reading<backend::ControlClaimArgs, &supervisor_claim_control_jobs>),
    on_worker("supervisor_renew_job_lease", &reading<backend::RenewArgs, &supervisor_renew_job_lease>),
    on_worker("supervisor_retry_launch_job", &reading<backend::RetryArgs, &supervisor_retry_launch_job>),
    on_worker("supervisor_retry_wake_job", &reading<backend::RetryArgs, &supervisor_retry_wake_job>),
    on_worker("supervisor_begin_launch_dispatch", &reading<backend::JobArgs, &supervisor_begin_launch_dispatch>),
    on_worker("supervisor_begin_control_dispatch", &reading<backend::JobArgs, &supervisor_begin_control_dispatch>),
    on_worker("supervisor_complete_control_job", &reading<backend::JobArgs, &supervisor_complete_control_job>),
    on_worker("supervisor_complete_wake_job", &reading<backend::JobArgs, &supervisor_complete_wake_job>),
    on_worker("supervisor_reconcile_launch_leases",
              &reading<backend::ReconcileArgs, &supervisor_reconcile_launch_leases>),
    on_worker("supervisor_scan_stale_branches", &supervisor_scan_stale_branches),
    on_worker("supervisor_scan_report_cadence", &supervisor_scan_report_cadence),
    on_worker("supervisor_materialize_launch_worktree",
              &reading<backend::JobArgs, &supervisor_materialize_launch_worktree>),
    on_worker("supervisor_retire_worktree", &reading<backend::JobArgs, &supervisor_retire_worktree>),
    on_worker("supervisor_validate_branch", &reading<backend::JobArgs, &supervisor_validate_branch>),
    on_worker("supervisor_start_e2b_launch", &reading<backend::StartE2BLaunchArgs, &supervisor_start_e2b_launch>),
    on_worker("supervisor_invoke_wake", &reading<backend::WakeArgs, &supervisor_invoke_wake>),
    on_worker("supervisor_start_machine_launch", &reading<backend::JobArgs, &supervisor_start_machine_launch>),
    on_worker("machine_list_interactions", &machine_interaction),
    on_worker("machine_answer_interaction", &machine_interaction),
};

#ifdef VORLITH_TEST_SEAMS
// Kept apart from the main table: the lookup finds these names in a test build, while
// `backend_commands()` still lists the main rows alone.
constexpr BackendCommand kTestSeamCommands[] = {
    on_worker("test_hold", &test_hold),
    on_worker("test_hold_database", &test_hold_database),
    on_worker("test_throw", &test_throw),
    in_chat_slot(on_worker("test_project_approval", &test_project_approval)),
};
#endif

// The keys a command's arguments carry: its model configuration's, and the
// cloud and local keys of the cloud commands.
std::vector<std::string> secrets_of(const nlohmann::json& args) {
  // Texts are copied, not viewed, because a command may later move the strings out of its
  // arguments.
  std::vector<std::string> out;
  const nlohmann::json* value = &args;
  // Arguments may come bare or wrapped in a lone "args" member.
  // {"args":{"config":{"api_key":"k"}}} is unwrapped and gives "k"; with a second member beside
  // "args" the outer object is searched instead.
  if (args.is_object() && args.size() == 1 && args.contains("args")) value = &args["args"];
  // Arguments that are not an object, such as null or an array, have no named keys to collect.
  if (!value->is_object()) return out;
  auto take = [&out](const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    // A key that is missing, not a string or empty is passed over; an empty text would leave
    // nothing to redact.
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      out.push_back(it->get<std::string>());
  };
  // The model key lies one level down, inside "config". The cloud and local keys below are looked
  // for beside it, in both spellings the commands use.
  if (auto config = value->find("config"); config != value->end() && config->is_object()) take(*config, "api_key");
  for (std::string_view key : {"cloud_api_key", "cloudAccessToken", "localApiKey", "cloudApiKey"}) take(*value, key);
  return out;
}

}  // namespace

// The span views a constant table with static storage, so it stays valid for the life of the
// program.
std::span<const BackendCommand> backend_commands() { return kCommands; }

// A plain scan with an exact comparison: a name that differs in case or has a trailing space is
// not found. The pointer refers to a static table, so callers may keep it; a name in no table
// gives null.
const BackendCommand* find_backend_command(std::string_view name) {
  auto named = [name](const BackendCommand& row) { return row.name == name; };
  if (auto row = std::find_if(std::begin(kCommands), std::end(kCommands), named); row != std::end(kCommands))
    return row;
#ifdef VORLITH_TEST_SEAMS
  if (auto row = std::find_if(std::begin(kTestSeamCommands), std::end(kTestSeamCommands), named);
      row != std::end(kTestSeamCommands))
    return row;
#endif
  return nullptr;
}

awaitable<BackendOutcome> dispatch_backend_command(BackendContext& ctx) {
  // A command cancelled while it waited for its worker ends here, before its body is looked up or
  // its arguments are read.
  if (ctx.cancelled()) co_return std::unexpected(std::string("backend operation cancelled"));
  const BackendCommand* row = find_backend_command(ctx.command);
  // A row that answers on the protocol thread has no worker body, so "cancel_chat" arriving here
  // gets the same text as an unknown name.
  if (!row || !row->run_on_worker) co_return std::unexpected(not_implemented_text(ctx.command));
  // No line logged while the command runs, and no failure it answers,
  // quotes a key it carries (or one the host holds).
  vorlith_core::secret_text::Hold held(secrets_of(ctx.args));
  // The keys were collected before this call because a body bound through `taking` moves strings
  // out of `ctx.args`; afterwards they could be gone. `held` lives in this frame and stays in
  // force while the body is suspended.
  auto outcome = co_await row->run_on_worker(ctx);
  // Must run while `held` is still alive, since the redaction works from the texts being held. It
  // covers a failure to read the arguments as well as one from the command itself, as both come
  // back through `outcome`.
  if (!outcome) outcome.error() = vorlith_core::secret_text::redact_held(outcome.error());
  co_return outcome;
}

}  // namespace vorlith_host::router
