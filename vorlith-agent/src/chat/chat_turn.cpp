/*
 * Runs one chat turn from request to stored answer. It resolves persona, tools and system prompt,
 * binds the turn to a session when a persistence hook exists, stores the user's message, gathers
 * the history, runs the agent loop, then stores the answer and finalises the turn. A request with
 * a run id is durable: its history comes from the database and failures to bind or store the
 * user's message end the turn, while other turns use the messages they were given and go on
 * without storage. The binding and its guard link these steps, and memory work starts only after
 * finalising.
 */
#include "vorlith_agent/chat/chat_turn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "vorlith_agent/agent_globals.hpp"
#include "vorlith_agent/background.hpp"
#include "vorlith_agent/personas.hpp"
#include "vorlith_agent/chat/system_prompt.hpp"
#include "vorlith_agent/chat/turn_history.hpp"
#include "vorlith_agent/runtime/compaction.hpp"
#include "vorlith_agent/memory_hook.hpp"
#include "vorlith_agent/memory_policy.hpp"
#include "vorlith_agent/observational_memory.hpp"
#include "vorlith_providers/dispatch.hpp"
#include "vorlith_agent/runtime/agent_loop.hpp"
#include "vorlith_agent/tools/registry.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/secret_text.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace vorlith_agent::chat {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using vorlith_core::types::AgentSkill;
using tools::ToolCapability;

constexpr std::string_view kChatTarget = "vorlith_agent::chat";
constexpr std::uint32_t kChatMaxTokens = 8192;

std::vector<ToolCapability> capabilities_of(AgentSkill skill) {
  // Orchestrating differs from the other skills only in lacking Write, so no tool that needs that
  // capability should be offered to it.
  if (skill == AgentSkill::orchestrate) return {ToolCapability::Read, ToolCapability::Action, ToolCapability::Workflow};
  return {ToolCapability::Read, ToolCapability::Write, ToolCapability::Action, ToolCapability::Workflow};
}

std::optional<std::string> last_user_text(const std::vector<vorlith_core::types::ChatMessage>& messages) {
  // Searched from the end, so the newest user message wins; user, assistant, user gives the third
  // message's text.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") return it->content;
  }
  return std::nullopt;
}

std::string assistant_content(const ChatResult& result) {
  // This JSON is the stored form of the answer. A reply of "Hi" is kept as text "Hi" with type
  // "Assistant"; an error keeps the same shape with its message as text and is_error set to true.
  if (result) return vorlith_core::json::dump_compact(json{{"text", *result}, {"type", "Assistant"}});
  return vorlith_core::json::dump_compact(json{{"is_error", true}, {"text", result.error()}, {"type", "Assistant"}});
}

// Starts the memory work a finished turn hands on; neither task is awaited.
void start_memory_work(const vorlith_core::types::AgentApiConfig& config, const session_persist::TurnState& binding,
                       const std::optional<std::string>& user_text, const std::string& reply) {
  // This setting and the database are conditions for both tasks below, the backfill included.
  if (!memory_policy::sync_turn_enabled()) return;
  auto db = vorlith_persistence::session_db::process_session_db();
  if (!db) return;
  std::optional<std::string> workspace;
  // An empty id means no workspace and is passed on as an absent value, not as an empty name.
  if (!binding->workspace_id().empty()) workspace = binding->workspace_id();
  if (user_text) {
    const auto policy = memory_policy::auto_approve_policy();
    // One extraction at a time per session: if an earlier one still holds the guard, this turn's
    // extraction is skipped, not queued, and the backfill below starts all the same.
    if (auto guard = compaction::SyncTurnGuard::try_acquire(binding->session_id())) {
      // std::function needs a copyable callable, so the guard sits behind a shared pointer and the
      // lambda never has to copy it. The task moves it on to the extraction, which keeps the
      // session claimed from here until that work lets it go.
      auto held = std::make_shared<compaction::SyncTurnGuard>(std::move(*guard));
      compaction::SyncTurnExtraction task{.user_text = *user_text,
                                          .reply_text = reply,
                                          .config = config,
                                          .workspace_id = workspace,
                                          .session_id = binding->session_id(),
                                          .turn_id = binding->turn_id(),
                                          .auto_approve = policy};
      background::spawn_blocking("sync_turn", [db = *db, task = std::move(task), held]() mutable {
        compaction::extract_memory_candidates(db, std::move(task), std::move(*held));
      });
    } else {
      vorlith_core::log::debug(kChatTarget, "[sync_turn] extraction already in flight for this session");
    }
  }
  observational_memory::start_claim_and_backfill(config, workspace, binding->session_id());
}

}  // namespace

asio::awaitable<ChatResult> run_chat(ChatTurnRequest request) {
  const bool durable = request.run_id.has_value();
  const auto& config = request.config;

  const personas::Persona persona = personas::resolve_persona(config);
  vorlith_core::log::info(kChatTarget, "[chat] Starting chat: provider={}, skill={}, persona={}, {} messages",
                          config.provider, personas::skill_log_name(config.skill), persona.id, request.messages.size());
  const auto capabilities = capabilities_of(config.skill);
  std::vector<json> tool_definitions = tools::registry::tool_definitions_for(config, capabilities);
  auto system_prompt = build_system_prompt(persona, config);
  // Nothing is bound yet, so a failure here leaves no turn behind in the store.
  if (!system_prompt) co_return std::unexpected(std::move(system_prompt.error()));
  const std::optional<std::string> user_text = last_user_text(request.messages);
  const vorlith_core::types::WorkspaceSnapshot* snapshot = request.workspace ? &*request.workspace : nullptr;

  // From the moment a turn is bound, leaving this frame by any way but the
  // finalising below (an error return, the coroutine destroyed with its
  // io_context) stores the interrupted answer.
  ChatTurnGuard guard;
  session_persist::TurnState binding;
  auto hook = agent_globals::session_persist_hook();
  if (hook) {
    const TurnWorkspace workspace = turn_workspace(snapshot);
    session_persist::TurnBeginRequest start;
    start.workspace_id = workspace.key;
    start.workspace_path = workspace.path;
    start.workspace_name = workspace.name;
    start.agent_type = "rozozozez";
    start.provider = config.provider;
    start.model = config.model;
    // Only a durable turn names the session to resume or create and ties itself to a run and
    // generation; otherwise these stay at their defaults.
    if (durable) {
      start.resume_session_id = request.requested_session_id;
      start.new_session_id = request.new_session_id;
      start.runtime_run_id = request.run_id;
      start.generation_id = request.generation;
    }
    // The binding can come back empty. A turn that is not durable then runs without being stored;
    // a durable one is refused further down.
    binding = hook->begin_turn(start);
  }
  if (binding) {
    // Arming comes straight after binding, so each early return below is covered by the guard.
    guard.arm(hook, binding);
    if (durable && request.run_state) {
      // Accepting input and binding are tested and set under one lock, so the run cannot close or
      // gain another turn in between. Binding again to the same session and turn is allowed; any
      // other pair is refused.
      auto locked = request.run_state->lock();
      if (locked.poisoned()) co_return std::unexpected(std::string(runtime::kPoisonedText));
      if (!locked->accepting) co_return std::unexpected(std::string("chat run is no longer accepting input"));
      if (!locked->bound_turn) {
        locked->bound_turn = binding;
      } else if (locked->bound_turn->session_id() != binding->session_id() ||
                 locked->bound_turn->turn_id() != binding->turn_id()) {
        co_return std::unexpected(std::string("chat run is already bound to another durable turn"));
      }
    }
    if (user_text) {
      std::string text = *user_text;
      // The marker goes only into the stored text, so the transcript shows there was an image.
      // user_text stays as it was, and the memory work later sees it without the marker.
      if (request.run_state && request.run_state->image()) text += "\n[Image attached in this turn]";
      const std::string content = vorlith_core::json::dump_compact(json{{"text", text}, {"type", "User"}});
      // A durable message is stored with the client's message id, so that sending it again can be
      // recognised as the same message.
      auto stored = durable ? hook->append_user_message_idempotent(binding, content, request.client_message_id)
                            : hook->append_user_message(binding, content);
      if (stored) {
        emit_message_persisted(request.action_sink, "user", *stored);
      } else if (durable) {
        // A durable turn reads its history back from the store, so without this message the model
        // would answer a transcript that lacks the question. Other turns already have the text in
        // memory and go on.
        co_return std::unexpected(std::string("failed to persist the authoritative user message"));
      }
    }
  }

  TurnHistory history;
  if (!durable) {
    history.messages = request.messages;
  } else {
    if (!user_text) co_return std::unexpected(std::string("chat invocation has no user message"));
    if (!binding) co_return std::unexpected(std::string("failed to bind the requested durable chat session"));
    auto db = vorlith_persistence::session_db::process_session_db();
    if (!db) co_return std::unexpected(std::string("session db not available"));
    const std::string session_hex = vorlith_core::hex_lower(binding->session_id());
    // The read must follow the append above, since the message just stored is expected among these
    // rows.
    auto rows = vorlith_persistence::session_db::list_recent_messages(*db, session_hex);
    if (!rows) co_return std::unexpected("failed to recall authoritative chat transcript: " + rows.error().display());
    auto compactions = vorlith_persistence::session_db::list_compactions(*db, session_hex);
    if (!compactions) co_return std::unexpected("failed to recall chat compaction ledger: " + compactions.error().display());
    // A steer accepted once the run was bound and before this read is both
    // in the stored transcript and in the run's queue: the history already
    // carries it, so the queue lets it go.
    if (request.run_state) {
      std::vector<std::int64_t> seqs;
      seqs.reserve(rows->size());
      for (const auto& row : *rows)
        if (!row.is_compaction_summary) seqs.push_back(row.seq);
      auto locked = request.run_state->lock();
      if (!locked.poisoned()) runtime::forget_steers_in_history(*locked, seqs);
    }
    history = history_from_transcript(*rows, *compactions);
  }

  // Recall is on unless the configuration turns it off; an unset value counts as true.
  if (config.memory_auto_inject.value_or(true)) {
    if (auto memory = agent_globals::memory_hook()) {
      // The query comes from the assembled history, not from the request, so in a durable turn it
      // is the last user message in the transcript, which may be a steer stored meanwhile.
      if (auto query = last_user_text(history.messages)) {
        // Without an active project the scope stays empty; otherwise it is the workspace id
        // derived from the project's directory.
        std::optional<std::string> scope;
        if (snapshot && snapshot->active_project) {
          scope = vorlith_persistence::session_db::WorkspaceIdentity::from_directory(*snapshot->active_project);
        }
        insert_recall(history, memory->search_memory(*query, scope, persona.memory_namespace));
      }
    }
  }

  runtime::agent_loop::AgentTurnArgs args;
  // Messages and ranges are moved together and only now, after the recall has been inserted, so
  // the ranges still describe the messages they came with.
  args.messages = std::move(history.messages);
  args.sequence_ranges = std::move(history.ranges);
  args.model_client = request.model_client ? request.model_client : vorlith_providers::dispatch_model_client();
  args.config = config;
  args.system_prompt = std::move(*system_prompt);
  args.snapshot = request.workspace;
  args.tools = std::move(tool_definitions);
  args.token_sink = request.token_sink;
  args.action_sink = request.action_sink;
  args.cancel_flag = request.cancel_flag;
  args.turn_binding = binding;
  args.project_approval = request.project_approval;
  args.companion_request = request.expected_flow_contract;
  // Only a durable turn gives the loop its run state, through which steers arrive while it works.
  if (durable) args.chat_run = request.run_state;
  args.max_tokens = kChatMaxTokens;
  args.max_rounds = config.max_rounds;
  args.project_checks_enabled = request.project_checks_enabled;
  args.regional_scope = request.regional_scope;
  ChatResult result = co_await runtime::agent_loop::run_agent_turn(std::move(args));
  // The error is stored with the turn and answered: whatever step it came
  // from, it carries no quote of the key.
  if (!result) vorlith_core::secret_text::redact_in_place(result.error(), std::span(&config.api_key, 1));

  // The loop has ended, so nothing would read another steer. Closing before the answer is stored
  // means a late one is refused instead of being accepted and left unanswered.
  if (durable && request.run_state) runtime::close_run_input(*request.run_state);
  if (binding) {
    // Read once, so the stop reason and the choice to start memory work cannot disagree if the
    // flag changes in between.
    const bool cancelled = request.cancel_flag && request.cancel_flag->load(std::memory_order_acquire);
    // A failed store only drops the notification; the turn is still finalised and the result still
    // returned.
    if (auto stored = hook->append_assistant_message(binding, assistant_content(result))) {
      emit_message_persisted(request.action_sink, "assistant", *stored);
    }
    // An error outranks cancellation: a cancelled turn whose loop returned an error is recorded as
    // "error", and "cancelled" means the loop still gave a reply.
    const char* stop_reason = !result ? "error" : cancelled ? "cancelled" : "end_turn";
    // Finalising comes after the answer is stored and before memory work, so the turn is closed
    // with its answer in place and the guard has no interrupted one to store.
    finalize_bound_turn(guard, session_persist::TurnOutcome{stop_reason, std::nullopt, std::nullopt, std::nullopt});
    // Failed or cancelled replies are kept out of memory, as they may be partial or no answer at
    // all.
    if (result && !cancelled) start_memory_work(config, binding, user_text, *result);
  }
  co_return result;
}

ChatResult run_chat_blocking(ChatTurnRequest request) {
  // For callers without an event loop: the turn runs on this thread and the call returns when it
  // ends. If an exception leaves run(), destroying the context destroys the suspended coroutine,
  // and its guard then stores the interrupted answer.
  asio::io_context io;
  auto done = asio::co_spawn(io, run_chat(std::move(request)), asio::use_future);
  io.run();
  return done.get();
}

}  // namespace vorlith_agent::chat
