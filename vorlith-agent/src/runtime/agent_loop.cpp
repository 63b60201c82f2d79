/*
 * Drives one agent turn as a coroutine: it builds a transcript from the workspace snapshot and the
 * caller's messages, then alternates model calls and tool rounds until an answer passes the
 * steering queue and the completion gate. The transcript and its sequence ranges grow side by side
 * and must stay in step, while the evidence ledger carries what the tools did from the rounds to
 * the gate. Counted tool rounds have a budget that ends in a wrap-up call without tools; rounds
 * that only poll have a limit of their own. Cancellation comes back as ordinary text, failures as
 * errors. The two outer entry points only repack their arguments for the turn.
 */
#include "vorlith_agent/runtime/agent_loop.hpp"

#include <fmt/format.h>

#include <chrono>
#include <unordered_set>

#include "vorlith_agent/runtime/compaction.hpp"
#include "vorlith_providers/cancel_watch.hpp"
#include "vorlith_agent/runtime/completion_gate.hpp"
#include "vorlith_agent/runtime/context_block.hpp"
#include "vorlith_agent/runtime/result_shaping.hpp"
#include "vorlith_agent/runtime/tool_round.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"
#include "tools/catalogue.hpp"

namespace vorlith_agent::runtime::agent_loop {

namespace asio = boost::asio;
namespace log = vorlith_core::log;
using nlohmann::json;
using vorlith_providers::ModelResponse;
using vorlith_providers::StopReason;
using Clock = std::chrono::steady_clock;

namespace {

// Formatted through fmt::runtime, so the placeholder is not checked at build time: a lost argument
// or a single literal brace added to the text would throw while a turn is running. The same holds
// for the continuation text.
constexpr std::string_view kWrapUpText =
    "[Vorlith tool budget reached]\nYou have used all {} tool rounds for this turn, so no further tool calls are "
    "available. Reply now with a short final answer for the user. State only what the tool results already in this "
    "conversation actually prove, and name anything still unfinished, unverified or pending as such. Do not claim the "
    "task succeeded if its requested result was not observed, do not describe planned or unrun work as done, and do "
    "not ask for another tool call.";
// The placeholder receives the JSON from worker_continuation_list. Braces inside an argument are
// not parsed again, so the JSON needs no escaping.
constexpr std::string_view kContinuationText =
    "[Vorlith durable worker continuation]\nContinue the original task. Collect these exact persisted workers and "
    "inspect the actual changes and tests in each recorded directory: {}. Do not redispatch completed work. A worker "
    "exit alone does not prove the user's postcondition; report failures and uncertainty accurately.";
// Used as the answer when the poll limit ends a turn and the model gave no text of its own.
constexpr std::string_view kStillWorkingText =
    "Agent is still working — I've been checking but it hasn't finished yet. Please check back in a moment.";

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Serves both budget failures: a wrap-up that produced no usable answer, and a model that asks for
// counted tools again after its wrap-up.
std::string budget_error(std::uint32_t max_rounds) {
  return fmt::format("Agent reached the maximum of {} tool rounds before completing", max_rounds);
}

// The conversation id providers are sent: the session's, the caller's, or
// a fresh one.
void set_conversation_id(vorlith_providers::AgentApiConfig& config, const session_persist::TurnState& binding) {
  // A bound session overrides an id already in the config, and a fresh id is made only when
  // neither exists. If that fails the id stays unset and the turn goes on.
  if (binding) {
    config.conversation_id = tools::hex_id(binding->session_id());
  } else if (!config.conversation_id) {
    if (auto id = vorlith_core::uuid::new_v4()) config.conversation_id = tools::hex_id(*id);
  }
}

// Returns a value, not an error, so a caller that tests only for success sees a cancelled turn as
// finished. The call sites differ just in the line they log.
TurnResult cancelled(std::string_view line = "[tool-loop] Cancelled by user") {
  log::info(kLogTarget, "{}", line);
  return std::string(kCancelledText);
}

}  // namespace

// One pair of "/w/a" and "t1" becomes [{"cwd":"/w/a","tile_id":"t1"}]. If the strict dump fails
// the result is empty text, and the continuation message is sent without its list.
std::string worker_continuation_list(std::span<const std::pair<std::string, std::string>> cwd_and_tile) {
  json list = json::array();
  for (const auto& [cwd, tile] : cwd_and_tile) list.push_back({{"cwd", cwd}, {"tile_id", tile}});
  return vorlith_core::json::dump_compact_strict(list).value_or("");
}

// Asks for a closing answer with no tool list. It works on a copy of the transcript, so the budget
// notice never enters the turn's own history. A failed call, another tool request, a truncated
// reply and blank text all give nullopt, which the turn reports as the budget error.
asio::awaitable<std::optional<ModelResponse>> budget_wrap_up(vorlith_providers::ModelClient& client,
                                                             const vorlith_providers::CallContext& ctx,
                                                             const vorlith_providers::AgentApiConfig& config,
                                                             std::string_view system_prompt,
                                                             std::span<const json> transcript,
                                                             std::string_view response_text, std::uint32_t max_rounds,
                                                             const vorlith_providers::TokenSink& token_sink) {
  std::vector<json> messages(transcript.begin(), transcript.end());
  // Keeps what the model said beside its last tool request, but not the calls: they were never
  // run, and calls without results would leave the conversation incomplete. Text of white space
  // alone is left out.
  if (!vorlith_core::utf8::trim_white_space(response_text).empty())
    messages.push_back({{"role", "assistant"}, {"content", response_text}});
  messages.push_back({{"role", "user"}, {"content", fmt::format(fmt::runtime(kWrapUpText), max_rounds)}});
  auto result = co_await client.chat(ctx, config, system_prompt, messages, std::nullopt, kWrapUpMaxTokens, token_sink);
  if (!result) co_return std::nullopt;
  const auto kind = result->stop_reason.kind;
  if (kind == StopReason::Kind::ToolUse || kind == StopReason::Kind::MaxTokens || !result->tool_calls.empty() ||
      vorlith_core::utf8::trim_white_space(result->text).empty())
    co_return std::nullopt;
  co_return std::move(*result);
}

// The arguments are held by value in the coroutine frame. The raw cancel pointer and the
// references to the binding and the run all point into them, so these members must not be moved
// away during the turn.
asio::awaitable<TurnResult> run_agent_turn(AgentTurnArgs args) {
  const std::atomic<bool>* cancel = args.cancel_flag.get();
  const auto& binding = args.turn_binding;
  const auto& run = args.chat_run;

  // Start of the turn.
  auto config = args.config;
  set_conversation_id(config, binding);
  const auto style = vorlith_providers::wire_style(config);

  // Unset and empty mean different things. Unset sends no tool list and lets every call pass as
  // advertised in the poll check below; an empty list, which the companion filter can leave
  // behind, advertises nothing.
  std::optional<std::vector<json>> tool_list;
  if (args.tools) {
    if (args.companion_request) {
      tool_list.emplace();
      for (const auto& definition : *args.tools) {
        if (auto narrowed = narrow_tool_for_companion(definition, *args.companion_request))
          tool_list->push_back(std::move(*narrowed));
      }
    } else {
      tool_list = std::move(args.tools);
    }
  }
  std::optional<std::unordered_set<std::string>> advertised;
  if (tool_list) {
    advertised.emplace();
    // Collected from the narrowed list, so a tool the companion filter dropped does not count as
    // advertised. Definitions without a name are passed over.
    for (const auto& definition : *tool_list) {
      if (auto name = tool_definition_name(definition)) advertised->insert(std::move(*name));
    }
  }

  std::vector<json> transcript;
  std::vector<SeqRange> ranges;
  std::size_t preamble = 0;
  const auto* snapshot = args.snapshot ? &*args.snapshot : nullptr;
  // The context goes in as a user message with a short assistant reply, so roles still alternate
  // when the history opens with the user. Neither message stems from the caller's history, hence
  // the two empty ranges; preamble tells compaction how many such messages stand in front.
  if (auto block = render_workspace_context(snapshot)) {
    transcript.push_back({{"role", "user"}, {"content", std::move(*block)}});
    transcript.push_back({{"role", "assistant"}, {"content", "Noted."}});
    ranges.resize(2);
    preamble = 2;
  }
  const auto image = run ? run->image() : nullptr;
  for (auto& message : render_history(args.messages, image.get(), style)) transcript.push_back(std::move(message));
  // Fills up missing ranges with empty ones: three messages with one range give that range and two
  // empty ones. Surplus ranges are ignored.
  for (std::size_t i = 0; i < args.messages.size(); ++i)
    ranges.push_back(i < args.sequence_ranges.size() ? args.sequence_ranges[i] : SeqRange{});

  const auto turn_start = Clock::now();
  log::info(kLogTarget, "[tool-loop] skill={}, {} tools available, max_rounds={}", tools::skill_log_name(config.skill),
            tool_list ? tool_list->size() : 0, args.max_rounds);

  std::uint32_t tool_rounds = 0;
  std::uint32_t poll_rounds = 0;
  std::uint32_t compactions = 0;
  bool wrap_up_done = false;
  bool poll_limit = false;
  bool tokens_withheld = false;
  EvidenceLedger ledger;

  // Worker continuation: a turn that resumes durable workers starts by
  // collecting them.
  auto db = vorlith_persistence::session_db::process_session_db();
  // Without a binding the database is dropped, so from here on a non-null db also means that
  // binding can be dereferenced. The lease check in the loop relies on it.
  if (db && !binding) db.reset();
  if (db) {
    auto tasks = vorlith_persistence::session_db::list_resume_worker_tasks(*db, binding->turn_id());
    if (!tasks) co_return std::unexpected(tasks.error().display());
    if (!tasks->empty()) {
      std::vector<std::pair<std::string, std::string>> workers;
      for (const auto& task : *tasks) workers.emplace_back(task.source_cwd, task.tile_id);
      transcript.push_back(
          {{"role", "user"},
           {"content", fmt::format(fmt::runtime(kContinuationText), worker_continuation_list(workers))}});
      ranges.emplace_back();
      // Workers taken over from an earlier turn enter the ledger too, so the completion gate gets
      // them along with whatever this turn records.
      for (const auto& task : *tasks)
        ledger.record_resumed_worker(task.tile_id, task.dispatch_action_id, task.source_cwd, task.spec_sha256,
                                     task.status);
    }
  }

  TurnToolContext tool_context;
  tool_context.skill = config.skill;
  tool_context.action_sink = args.action_sink;
  tool_context.cancel_flag = args.cancel_flag;
  tool_context.turn_binding = binding;
  tool_context.project_approval = args.project_approval;
  tool_context.project_checks_enabled = args.project_checks_enabled;
  tool_context.companion_request = args.companion_request;
  // Moves the snapshot out of args, which is why it happens only after the workspace context has
  // been rendered from it.
  if (args.snapshot)
    tool_context.snapshot = std::make_shared<const vorlith_core::types::WorkspaceSnapshot>(std::move(*args.snapshot));
  // A copy, because the loop below still tests names against its own set.
  tool_context.advertised_tools = advertised;
  snapshot = nullptr;  // the working snapshot lives in the tool context from here on

  // The turn races every call against its flag itself.
  const vorlith_providers::CallContext call_ctx{nullptr, args.regional_scope};
  const vorlith_providers::TokenSink no_sink;
  std::optional<std::span<const json>> tool_span;
  // Borrows the elements of tool_list, which must therefore stay unchanged for the rest of the
  // turn.
  if (tool_list) tool_span = std::span<const json>(*tool_list);

  for (;;) {
    // Checked at the top of every pass, before any model call or tool, so a turn that has lost its
    // lease to resume workers stops with an error instead of acting on them. Each `continue` below
    // comes back through this check.
    if (db) {
      auto lease = vorlith_persistence::session_db::check_worker_resume_lease(*db, binding->turn_id());
      if (!lease) co_return std::unexpected(lease.error().display());
      if (!*lease) co_return std::unexpected(std::string("Worker review stopped because its continuation lease is no longer current"));
    }
    if (vorlith_providers::is_cancelled(cancel)) co_return cancelled();

    if (transcript.size() >= kShortenKeepMessages + 1) shorten_old_tool_results(transcript);

    // Only an explicit false turns compaction off. A failed attempt is logged and the turn goes on
    // with the transcript it has; just the successful compactions count towards the limit.
    if (config.compaction_enabled != false && compactions < kCompactionLimit) {
      // The result has layers: an empty outer value means the cancel flag won the race, then comes
      // the compaction's own error, and innermost a flag telling whether anything was compacted.
      auto compacted = co_await vorlith_providers::race_cancel(
          compaction::compact_if_needed(preamble, binding, transcript, ranges, config, *args.model_client, call_ctx),
          cancel);
      if (!compacted) co_return cancelled();
      if (!*compacted) {
        log::warn(kLogTarget, "[tool-loop] LLM compaction skipped: {}", compacted->error().display());
      } else if (**compacted) {
        ++compactions;
      }
    }

    const auto round_start = Clock::now();
    // Rebuilt from the caller's prompt in each pass, so the capsule shows the current state and
    // old capsules do not pile up.
    std::string system_prompt = args.system_prompt;
    if (run) {
      system_prompt = fmt::format("{}\n\n[Vorlith Control Capsule v1]\n{}", args.system_prompt,
                                  render_control_capsule(*run, binding, tool_context.snapshot.get()));
    }
    // Text of a turn that delegated work is held back until the gate lets
    // it through.
    tokens_withheld = !ledger.delegations().empty();
    const vorlith_providers::TokenSink& sink = tokens_withheld ? no_sink : args.token_sink;

    auto called = co_await vorlith_providers::race_cancel(
        args.model_client->chat(call_ctx, config, system_prompt, transcript, tool_span, args.max_tokens, sink), cancel);
    if (!called) co_return cancelled();
    if (!*called) co_return std::unexpected(called->error().display());
    ModelResponse response = std::move(**called);
    log::info(kLogTarget, "[tool-loop] API call took {}ms", elapsed_ms(round_start));

    // Tested before the tool calls are looked at: a reply cut off at the limit may hold a call
    // with incomplete arguments, so neither its text nor its calls are used.
    if (response.stop_reason.kind == StopReason::Kind::MaxTokens) {
      log::warn(kLogTarget, "[tool-loop] Model stopped at the output token limit");
      co_return std::unexpected(std::string("Model response was truncated after reaching the output token limit"));
    }
    // The rows of the answer's calls, for this check and the round's whole way.
    CallRows rows = find_call_rows(response.tool_calls);
    // Stays true only if there is at least one call and every call is an advertised poll. One
    // other call, or a poll the model was not offered, makes the whole answer count as ordinary
    // tool use.
    bool poll_only_answer = !response.tool_calls.empty();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bool advertised_call = !advertised || advertised->contains(response.tool_calls[i].name);
      if (!advertised_call || !tools::catalogue::class_of(rows[i]).poll) poll_only_answer = false;
    }
    // With max_rounds at 2, two counted rounds run, and the next tool request finds tool_rounds at
    // 2 and leads to the wrap-up. An answer made only of polls still gets through, so the model
    // can go on waiting for work it started before the budget ran out.
    if (tool_rounds >= args.max_rounds && response.stop_reason.kind == StopReason::Kind::ToolUse &&
        !response.tool_calls.empty() && !poll_only_answer) {
      // Steering or the gate can send the turn on after a wrap-up. A second request for counted
      // tools then ends it, so there is at most one successful wrap-up in a turn.
      if (wrap_up_done) co_return std::unexpected(budget_error(args.max_rounds));
      log::warn(kLogTarget, "[tool-loop] Tool round budget exhausted at {} round(s); requesting a no-tools wrap-up",
                args.max_rounds);
      if (vorlith_providers::is_cancelled(cancel)) co_return cancelled("[tool-loop] Cancelled before the budget wrap-up");
      auto wrapped = co_await vorlith_providers::race_cancel(budget_wrap_up(*args.model_client, call_ctx, config, system_prompt,
                                                         transcript, response.text, args.max_rounds, sink),
                                          cancel);
      // The flag is read again because it may have been set just as the wrap-up finished.
      if (!wrapped || vorlith_providers::is_cancelled(cancel)) co_return cancelled("[tool-loop] Cancelled during the budget wrap-up");
      if (!*wrapped) co_return std::unexpected(budget_error(args.max_rounds));
      wrap_up_done = true;
      response = std::move(**wrapped);
      rows.clear();  // a wrap-up answer calls no tools
    }

    // Once the limit is reached no tool call in the answer is run, whether it polls or not, and
    // the turn heads for its ending. Steering and a further round asked for by the gate set the
    // count back to 0.
    poll_limit = poll_rounds >= kPollRoundLimit;
    if (response.stop_reason.kind == StopReason::Kind::ToolUse && !response.tool_calls.empty() && !poll_limit) {
      auto round = co_await execute_tool_round(response.tool_calls, rows, tool_rounds, tool_context);
      if (round.cancelled) co_return cancelled("[tool-loop] Cancelled by user during tool execution");
      // The ledger takes its evidence before large results are spilled, so it works from the
      // results as the tools returned them. The transcript gets them after the spill.
      record_tool_round(ledger, round.results, rows);
      spill_large_tool_results(round.results, rows);
      if (round.poll_only) {
        ++poll_rounds;
        log::info(kLogTarget, "[tool-loop] Poll-only round (not counted), {} poll rounds so far", poll_rounds);
      }
      // The answer and its results go in before any steering message, since providers expect tool
      // results directly after the calls they belong to.
      append_round_messages(response.text, response.reasoning_content, response.tool_calls, round.results, style,
                            transcript, ranges);
      if (run) {
        // The lock covers only taking the steers and appending them. A poisoned guard is skipped,
        // and the turn continues without steering.
        auto guard = run->lock();
        if (!guard.poisoned()) append_steering_messages(runtime::take_pending_steers(*guard), transcript, ranges);
      }
      if (vorlith_providers::is_cancelled(cancel)) co_return cancelled("[tool-loop] Cancelled by user after tool execution");
      // Poll-only rounds leave the budget untouched: two ordinary rounds and three polls give
      // tool_rounds 2 and poll_rounds 3.
      if (!round.poll_only) ++tool_rounds;
      continue;
    }

    // A final answer. Steering queued meanwhile continues the turn; an
    // empty queue closes the input under the same lock, so no steer can
    // arrive unseen.
    if (run) {
      // Filled under the lock but handled after its release, so rendering messages does not hold
      // up whoever queues the next steer.
      std::vector<runtime::SteerItem> steers;
      {
        auto guard = run->lock();
        if (!guard.poisoned()) {
          if (guard->queue.empty()) guard->accepting = false;
          else steers = runtime::take_pending_steers(*guard);
        }
      }
      if (!steers.empty()) {
        // The answer just given becomes part of the conversation, so the model sees what the user
        // is reacting to. An empty one is not added.
        if (!response.text.empty()) {
          transcript.push_back(render_assistant_message(response.text, response.reasoning_content, style));
          ranges.emplace_back();
        }
        append_steering_messages(steers, transcript, ranges);
        // The new input gets a fresh allowance of polls, while the tool budget keeps its count.
        poll_rounds = 0;
        continue;
      }
    }

    // An answer stopped by the poll limit may still carry calls; it skips the gate and is handled
    // by the poll ending below.
    if (response.tool_calls.empty()) {
      // Filled by position, so the order must follow the members of GateContext. The gate gets the
      // caller's real token sink, even when this round's text was withheld.
      const GateContext gate{*args.model_client, call_ctx,       config,           cancel, binding, run,
                             args.messages,      args.token_sink, args.action_sink, style};
      auto step = co_await run_completion_gate(ledger, response, gate, transcript, ranges);
      if (step.kind == GateStep::Kind::Cancelled) co_return cancelled();
      if (step.kind == GateStep::Kind::End) co_return std::move(step.result);
      // The gate wants more work from the model, so the loop starts another pass. A step of any
      // kind not handled here falls through to the final text.
      if (step.kind == GateStep::Kind::NextRound) {
        poll_rounds = 0;
        continue;
      }
    }
    if (poll_limit) {
      // When this yields an ending it replaces the model's own text; otherwise the usual choice
      // below applies.
      if (auto ending = still_working_ending(ledger, binding, args.token_sink)) co_return std::move(*ending);
    }

    std::string final_text;
    // The first match wins: the model's text, then the still-working notice, then a plain
    // completion note if counted tool rounds ran. A turn with no text that did none of this is an
    // error, so an empty answer is never returned as success.
    if (!response.text.empty()) final_text = std::move(response.text);
    else if (poll_limit) final_text = kStillWorkingText;
    else if (tool_rounds > 0) final_text = "(Actions completed)";
    else co_return std::unexpected(vorlith_providers::ProviderError{vorlith_providers::ProviderError::Kind::NoTextInResponse, 0, {}}.display());
    // Withheld text reaches the sink here in one piece. Otherwise the sink was already passed to
    // the model call, and sending the text again would show it twice.
    if (tokens_withheld && args.token_sink) args.token_sink(final_text);
    log::info(kLogTarget, "[tool-loop] Done after {} tool round(s) + {} poll round(s), {} chars, total {}ms",
              tool_rounds, poll_rounds, final_text.size(), elapsed_ms(turn_start));
    co_return final_text;
  }
}

// Assigns only the AgentLoopArgs part of the turn's arguments; the members AgentTurnArgs adds keep
// their defaults. The routing sub-turn and run_tool_loop both come in this way.
asio::awaitable<TurnResult> run_agent_loop(AgentLoopArgs args) {
  AgentTurnArgs turn;
  static_cast<AgentLoopArgs&>(turn) = std::move(args);
  co_return co_await run_agent_turn(std::move(turn));
}

}  // namespace vorlith_agent::runtime::agent_loop

namespace vorlith_agent::tool_loop {

// Copies the arguments member by member and supplies the dispatching model client itself. A member
// added to ToolLoopArgs has no effect until it is also passed on here.
boost::asio::awaitable<runtime::agent_loop::TurnResult> run_tool_loop(ToolLoopArgs args) {
  runtime::agent_loop::AgentLoopArgs loop;
  loop.messages = std::move(args.messages);
  loop.model_client = vorlith_providers::dispatch_model_client();
  loop.config = std::move(args.config);
  loop.system_prompt = std::move(args.system_prompt);
  loop.snapshot = std::move(args.snapshot);
  loop.tools = std::move(args.tools);
  loop.token_sink = std::move(args.token_sink);
  loop.action_sink = std::move(args.action_sink);
  loop.cancel_flag = std::move(args.cancel_flag);
  loop.max_tokens = args.max_tokens;
  loop.max_rounds = args.max_rounds;
  loop.project_checks_enabled = args.project_checks_enabled;
  co_return co_await runtime::agent_loop::run_agent_loop(std::move(loop));
}

}  // namespace vorlith_agent::tool_loop
