/*
 * Decides whether a turn that delegated work may end with the model's proposed answer. While the
 * ledger still has pending tiles, run_completion_gate sends the model back for another round, and
 * once the refusals are used up it ends the turn with an unverified notice. With nothing pending
 * but delegations and terminal evidence on record, the answer goes to the verifier, whose
 * rejection again means another round or an honest ending. Each message added to the transcript
 * also adds an entry to ranges, so the two grow in step. record_tool_round feeds the ledger, so it
 * has to run on a round's results before the gate judges the next answer.
 */
#include "vorlith_agent/runtime/completion_gate.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlith_providers/cancel_watch.hpp"
#include "vorlith_agent/runtime/tool_round.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"
#include "tools/catalogue.hpp"

namespace vorlith_agent::runtime::agent_loop {
namespace {

namespace asio = boost::asio;
namespace log = vorlith_core::log;
namespace verify = completion_verify;
using nlohmann::json;

// Used through fmt::runtime, so the compiler does not check the placeholders. The single {}
// receives the pending tiles as a JSON array, and a literal brace added to this text would have to
// be doubled.
constexpr std::string_view kGateText =
    "[Vorlith completion gate]\nYour completion claim was not shown to the user. Task delivery is confirmed, but no "
    "fresh terminal worker-turn evidence has been observed for these exact tiles: {}. Do not claim the user's task "
    "is finished. Continue this same turn: use await_agents/wait_for_agent for interactive Agents or collect_worker "
    "for a headless Codex worker, inspect the fresh result, then verify the user's actual postcondition before "
    "answering.";
// The three placeholders are filled in order with the outcome name, the reason and the next step.
constexpr std::string_view kPostconditionGateText =
    "[Vorlith postcondition gate]\nYour proposed final response was not shown to the user because the delegated "
    "task's real postcondition is not yet supported.\nVerifier outcome: {}\nReason: {}\nRequired next step: "
    "{}\nContinue this same turn. Inspect the actual artifact or state with an independent tool after the worker "
    "result, fix any gap, and answer only from the resulting evidence. A worker's own completion statement is not "
    "proof.";
// The first placeholder takes the tile list; the second takes one of the two sentences below,
// chosen by whether continuations were armed.
constexpr std::string_view kUnverifiedText = "Task delivery was confirmed, but completion has not been verified for: {}. {}";
constexpr std::string_view kResumesText =
    "Result review will resume automatically when the workers finish and this conversation is idle.";
constexpr std::string_view kMayStillWorkText =
    "The Agent may still be working; check its terminal or continue this conversation to resume supervision.";
constexpr std::string_view kStillWorkingText =
    "The delegated Agent is still working; delivery was confirmed, but fresh completion evidence is not available "
    "yet for: {}.";
constexpr std::string_view kDefaultObjective = "Complete the user's delegated task";
// Stands in for the verifier's own advice when the verifier call fails, so the gate message still
// names an action.
constexpr std::string_view kFailureNextStep = "Gather independent post-worker evidence and report only what it proves";

// Streams the text before moving it into the step, so what the user sees and what the turn returns
// are the same string. An empty sink is skipped.
GateStep end_with(std::string text, const vorlith_providers::TokenSink& token_sink) {
  if (token_sink) token_sink(text);
  return {GateStep::Kind::End, std::move(text)};
}

// A response without text adds nothing, and the gate's user message then follows the earlier
// transcript directly. The default range keeps ranges aligned with transcript.
void append_answer(const vorlith_providers::ModelResponse& response, const GateContext& gate, std::vector<json>& transcript,
                   std::vector<SeqRange>& ranges) {
  if (response.text.empty()) return;
  transcript.push_back(render_assistant_message(response.text, response.reasoning_content, gate.style));
  ranges.emplace_back();
}

void append_user(std::string text, std::vector<json>& transcript, std::vector<SeqRange>& ranges) {
  transcript.push_back({{"role", "user"}, {"content", std::move(text)}});
  ranges.emplace_back();
}

// Prefers the run's objective, then the newest user message, then a fixed sentence. The backward
// walk stops at the first user entry even if its content is empty.
std::string user_objective(const GateContext& gate) {
  if (gate.run && !gate.run->objective().empty()) return gate.run->objective();
  for (auto it = gate.input_messages.rbegin(); it != gate.input_messages.rend(); ++it) {
    if (it->role == "user") return it->content;
  }
  return std::string(kDefaultObjective);
}

asio::awaitable<GateStep> verify_answer(EvidenceLedger& ledger, const vorlith_providers::ModelResponse& response,
                                        const GateContext& gate, std::vector<json>& transcript,
                                        std::vector<SeqRange>& ranges) {
  // Read once, so the progress summaries of this attempt report the same number.
  const std::size_t evidence = ledger.postcondition_evidence().size();
  verify::verification_summary(gate.action_sink, "verifying", std::nullopt, evidence);
  auto raced = co_await vorlith_providers::race_cancel(
      verify::verify_delegated_completion(ledger, gate.client, gate.call_ctx, gate.config, user_objective(gate),
                                          response.text, gate.verifier_limit),
      gate.cancel);
  // Two layers come back: an empty outer value means cancellation won, while the inner one holds a
  // verdict or an error text. Leaving here, before the attempt counter is touched, means a
  // cancelled check does not use up an attempt.
  if (!raced) co_return GateStep{GateStep::Kind::Cancelled, {}};

  verify::CompletionVerdict verdict;
  if (*raced) {
    verdict = std::move(**raced);
    if (verdict.accept) {
      log::info(kLogTarget, "[tool-loop] Delegated task completion accepted: outcome={}, evidence={}, reason={}",
                verify::outcome_name(verdict.outcome), evidence, verdict.reason);
      verify::verification_summary(gate.action_sink, "accepted", verdict.outcome, evidence);
      // The same default step is returned when there is nothing to gate, so an accepted answer and
      // an ungated one look alike to the caller.
      co_return GateStep{};
    }
  } else {
    // A verifier that timed out, failed or wrote an unreadable reply is handled as an inconclusive
    // rejection. It therefore costs an attempt, and a broken verifier cannot keep the turn going
    // without end.
    verdict = {false, verify::VerificationOutcome::Inconclusive, std::move(raced->error()),
               std::string(kFailureNextStep)};
  }
  // The count lives in the ledger rather than in this call, so it carries over from one round to
  // the next.
  const std::uint32_t attempt = ledger.bump_verifier_attempts();
  log::warn(kLogTarget, "[tool-loop] Delegated task completion rejected: attempt={}, evidence={}, reason={}", attempt,
            evidence, verdict.reason);
  // Below the limit, both the refused answer and the reason for refusing it enter the transcript,
  // so the model can see what it claimed and what is missing. At the limit the turn ends with a
  // text that states the doubt instead of the proposed answer.
  if (attempt < kVerifierAttemptLimit) {
    append_answer(response, gate, transcript, ranges);
    append_user(fmt::format(fmt::runtime(kPostconditionGateText), verify::outcome_name(verdict.outcome),
                            verdict.reason, verdict.next_step),
                transcript, ranges);
    verify::verification_summary(gate.action_sink, "continuing", verdict.outcome, evidence);
    co_return GateStep{GateStep::Kind::NextRound, {}};
  }
  verify::verification_summary(gate.action_sink, "unverified", verdict.outcome, evidence);
  std::string text =
      fmt::format("The delegated Agent returned, but I could not verify that the requested result is complete. "
                  "Reason: {}",
                  verdict.reason);
  if (!verdict.next_step.empty()) text += fmt::format(" Next step: {}", verdict.next_step);
  co_return end_with(std::move(text), gate.token_sink);
}

}  // namespace

// Pending tiles are dealt with first because the verifier refuses to judge a ledger that still
// waits for workers.
asio::awaitable<GateStep> run_completion_gate(EvidenceLedger& ledger, const vorlith_providers::ModelResponse& response,
                                              const GateContext& gate, std::vector<json>& transcript,
                                              std::vector<SeqRange>& ranges) {
  if (!ledger.pending().empty()) {
    const auto tiles = ledger.pending_tiles();
    // EvidenceLedger::record_round resets this counter once no tile is pending, so the limit
    // applies to one stretch of waiting and a later delegation starts afresh.
    if (ledger.bump_gate_counter() < kGateRefusalLimit) {
      append_answer(response, gate, transcript, ranges);
      // If the list cannot be dumped, the message still goes out with an empty array.
      const std::string list = vorlith_core::json::dump_compact_strict(json(tiles)).value_or("[]");
      append_user(fmt::format(fmt::runtime(kGateText), list), transcript, ranges);
      co_return GateStep{GateStep::Kind::NextRound, {}};
    }
    // Arming comes before the text is built, because the closing sentence may promise automatic
    // resumption only if it succeeded. On an error nothing is streamed, and the error becomes the
    // result of the ended turn.
    auto armed = wake_dormant_continuations(gate.binding, ledger);
    if (!armed) co_return GateStep{GateStep::Kind::End, std::unexpected(std::move(armed.error()))};
    co_return end_with(fmt::format(fmt::runtime(kUnverifiedText), fmt::join(tiles, ", "),
                                   *armed ? kResumesText : kMayStillWorkText),
                       gate.token_sink);
  }
  // Both lists must hold something: verify_delegated_completion returns an error if either is
  // empty, and that would count as a rejection. A turn that delegated nothing passes through
  // without a verifier call.
  if (!ledger.delegations().empty() && !ledger.terminal_evidence().empty()) {
    co_return co_await verify_answer(ledger, response, gate, transcript, ranges);
  }
  co_return GateStep{};
}

// The result has three forms: nullopt when no tile is pending, an error when arming failed, or the
// text that ends the turn. The wording is the same whether arming returned true or false, since it
// promises no automatic resumption.
std::optional<std::expected<std::string, std::string>> still_working_ending(const EvidenceLedger& ledger,
                                                                            const session_persist::TurnState& binding,
                                                                            const vorlith_providers::TokenSink& token_sink) {
  if (ledger.pending().empty()) return std::nullopt;
  auto armed = wake_dormant_continuations(binding, ledger);
  if (!armed) return std::unexpected(std::move(armed.error()));
  std::string text = fmt::format(fmt::runtime(kStillWorkingText), fmt::join(ledger.pending_tiles(), ", "));
  if (token_sink) token_sink(text);
  return text;
}

// Works on an all-or-nothing basis: with two kDispatchCodex delegations and one made by another
// tool, the result is false and nothing is armed. False means that no automatic resumption can be
// promised, while an error means that a database call failed.
std::expected<bool, std::string> wake_dormant_continuations(const session_persist::TurnState& binding,
                                                            const EvidenceLedger& ledger) {
  const auto& delegations = ledger.delegations();
  if (delegations.empty() || std::any_of(delegations.begin(), delegations.end(), [](const DelegationRecord& d) {
        return d.tool != tools::catalogue::kDispatchCodex;
      }))
    return false;
  auto db = vorlith_persistence::session_db::process_session_db();
  if (!db || !binding) return false;
  // Arming takes only the turn id, not a list of tiles, so each pending tile must first be shown
  // to belong to a task of this turn. A single tile without a task, or with one from another turn,
  // stops the whole step before anything is armed.
  for (const auto& tile : ledger.pending_tiles()) {
    auto task = vorlith_persistence::session_db::get_worker_task(*db, tile);
    if (!task) return std::unexpected(task.error().display());
    if (!*task || (*task)->turn_id != binding->turn_id()) return false;
  }
  auto armed = vorlith_persistence::session_db::arm_worker_continuations(*db, binding->turn_id());
  if (!armed) return std::unexpected(armed.error().display());
  return *armed;
}

// results and rows are matched by index, so rows must be in the same order and at least as long as
// results.
void record_tool_round(EvidenceLedger& ledger, std::span<const ToolResultPair> results,
                       std::span<const CallRow> rows) {
  std::vector<RoundCall> calls;
  calls.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& [result, call] = results[i];
    const CallRow row = rows[i];
    // A null row leaves both flags false. The call then counts as neither a delegation nor a
    // check, but the ledger still tests its name for a wait result.
    calls.push_back({call.id, call.name, call.input, result.content, result.is_error,
                     row != nullptr && row->has(tools::catalogue::kDelegates),
                     row != nullptr && row->has(tools::catalogue::kChecks)});
  }
  ledger.record_round(calls);
}

}  // namespace vorlith_agent::runtime::agent_loop
