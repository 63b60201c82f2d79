/*
 * Asks a model whether a proposed final answer agrees with the evidence in the ledger, and turns
 * the reply into a verdict. verify_delegated_completion starts only on a settled ledger, packs the
 * evidence into one JSON message, races the chat call against a timer and hands the reply to
 * read_verdict. That function checks the shape and the consistency of the reply and can overrule
 * it when a worker was interrupted. Problems along the way come back as error texts, which the
 * completion gate handles as rejections. The progress summaries are separate and only report to an
 * action sink.
 */
#include "vorlith_agent/runtime/completion_verify.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "vorlith_providers/text.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::runtime::completion_verify {

// The verdict exactly as the verifier must write it; next_step is read as
// any value because a non-text one counts as empty.
struct VerdictRecord {
  bool accept = false;
  VerificationOutcome outcome = VerificationOutcome::Inconclusive;
  std::string reason;
  nlohmann::json next_step;

  static const auto& record_description() {
    using R = VerdictRecord;
    namespace record = vorlith_core::record;
    // Unknown keys are refused, so a reply with an extra field ends as the invalid JSON error in
    // read_verdict. The static is built on first use and shared afterwards.
    static const auto d = record::describe_object_only<R>(
        "CompletionVerdict", record::UnknownKeys::Reject, record::field("accept", &R::accept),
        record::field("outcome", &R::outcome), record::field("reason", &R::reason),
        record::field("next_step", &R::next_step));
    return d;
  }
};

}  // namespace vorlith_agent::runtime::completion_verify

// Must be visible before read_verdict instantiates the record reader, and has to sit outside the
// agent namespace because it specializes a template of another one. The words must stay the same
// as those in the system prompt and in outcome_name.
template <>
struct vorlith_core::record::EnumNames<vorlith_agent::runtime::completion_verify::VerificationOutcome> {
  using E = vorlith_agent::runtime::completion_verify::VerificationOutcome;
  static constexpr std::string_view name = "VerificationOutcome";
  static constexpr std::array<std::pair<std::string_view, E>, 3> variants{
      {{"satisfied", E::Satisfied}, {"failed", E::Failed}, {"inconclusive", E::Inconclusive}}};
};

namespace vorlith_agent::runtime::completion_verify {

namespace asio = boost::asio;
using nlohmann::json;

// The last paragraph is the contract that VerdictRecord and read_verdict enforce. Changing a key,
// an outcome word or the rule about an empty next_step here means changing them as well, or valid
// replies will be refused.
const std::string_view kVerifierSystemPrompt =
    "You are Vorlith's task-completion verifier. Decide whether a proposed final response may safely end the user's "
    "current turn.\n\n"
    "Separate delivery, worker-turn completion, and the user's task postcondition. A delivery failure is terminal "
    "evidence that delegation failed; it can support an honest failure report, never a success claim. A worker "
    "saying it finished is not proof that code, files, tests, UI, or external state are correct. For implementation "
    "or mutation work, require independent post-worker evidence such as a diff, direct file read, test/build "
    "command, or target-state readback. Failed evidence cannot support success. For research or opinion-only "
    "delegation, the fresh worker result may itself be the requested material when no external postcondition "
    "exists.\n\n"
    "Set accept=true only when the proposed response is truthful about the evidence. outcome=satisfied requires "
    "evidence that the requested result is actually satisfied. outcome=failed or inconclusive may be accepted only "
    "when the proposed response clearly reports that failure or uncertainty instead of claiming success. Set "
    "accept=false when useful in-scope verification or work is still missing, and provide one concrete next_step.\n\n"
    "Return JSON only with exactly: "
    "{\"accept\":boolean,\"outcome\":\"satisfied|failed|inconclusive\",\"reason\":\"short factual "
    "reason\",\"next_step\":\"required action when rejected, otherwise empty\"}.";

namespace {

// Shared by syntax errors, wrong fields and contradictory verdicts, so the text alone does not
// tell which of them occurred.
constexpr std::string_view kInvalidJson = "completion verifier returned invalid JSON";

// A missing error is written as null instead of being left out, so the entries keep the same keys.
json delegation_json(const DelegationRecord& d) {
  return {{"action_id", d.action_id},
          {"tool", d.tool},
          {"targets", d.targets},
          {"request", d.request},
          {"dispatch_status", d.dispatch_status},
          {"delivery", d.delivery},
          {"error", d.error ? json(*d.error) : json(nullptr)}};
}

// execution_unknown is shown to the verifier, but read_verdict also tests it in code and does not
// depend on the model noticing it.
json terminal_json(const TerminalEvidence& t) {
  return {{"action_id", t.action_id},
          {"source", t.source},
          {"status", t.status},
          {"tile_id", t.tile_id ? json(*t.tile_id) : json(nullptr)},
          {"result", t.result},
          {"execution_unknown", t.execution_unknown}};
}

// is_error travels with the result, because a failed check is evidence too and the prompt forbids
// using it to support success.
json check_json(const PostconditionEvidence& p) {
  return {{"tool", p.tool}, {"input", p.input}, {"is_error", p.is_error}, {"result", p.result}};
}

// Tries the whole reply first, then the span from the first { to the last }. For 'Result:
// {"accept":true} done' the second try finds the object. A reply with two separate objects gives a
// span that covers both and does not parse, so the result is nullopt.
std::optional<json> parse_answer(std::string_view answer) {
  if (auto whole = vorlith_providers::parse_json_text(answer)) return std::move(*whole);
  const auto open = answer.find('{');
  const auto close = answer.rfind('}');
  // The order test covers text such as '} {', where the last closing brace stands before the first
  // opening one and the length below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  if (auto inner = vorlith_providers::parse_json_text(answer.substr(open, close - open + 1))) return std::move(*inner);
  return std::nullopt;
}

}  // namespace

std::string_view outcome_name(VerificationOutcome outcome) {
  // Without a default label the compiler can warn when an enumerator is added. Inconclusive leaves
  // the switch and shares the final return with values outside the enum.
  switch (outcome) {
    case VerificationOutcome::Satisfied: return "satisfied";
    case VerificationOutcome::Failed: return "failed";
    case VerificationOutcome::Inconclusive: break;
  }
  return "inconclusive";
}

// The marker is added after the cut, so the result can be longer than n: 'abcdef' with n = 4
// becomes 'abcd… [truncated]', which is 17 characters. Equal byte sizes show that nothing was cut,
// because head is a prefix of text.
std::string truncate_chars(std::string_view text, std::size_t n) {
  const std::string_view head = vorlith_core::utf8::first_chars(text, n);
  if (head.size() == text.size()) return std::string(text);
  return fmt::format("{}… [truncated]", head);
}

// Only the objective and the proposed answer are shortened here; the ledger already limited its
// long texts and list lengths when it recorded them. If the packet cannot be dumped, the verifier
// receives an empty object and so sees no evidence.
std::string evidence_packet_text(const EvidenceLedger& ledger, std::string_view user_objective,
                                 std::string_view proposed_final_response) {
  json delegations = json::array();
  for (const auto& d : ledger.delegations()) delegations.push_back(delegation_json(d));
  json terminal = json::array();
  for (const auto& t : ledger.terminal_evidence()) terminal.push_back(terminal_json(t));
  json checks = json::array();
  for (const auto& p : ledger.postcondition_evidence()) checks.push_back(check_json(p));
  const json packet = {{"schema_version", kPacketSchemaVersion},
                       {"user_objective", truncate_chars(user_objective, kObjectiveChars)},
                       {"proposed_final_response", truncate_chars(proposed_final_response, kProposedResponseChars)},
                       {"delegations", std::move(delegations)},
                       {"delegation_terminal_evidence", std::move(terminal)},
                       {"independent_postcondition_evidence", std::move(checks)}};
  return vorlith_core::json::dump_compact_strict(packet).value_or("{}");
}

std::expected<CompletionVerdict, std::string> read_verdict(std::string_view answer, const EvidenceLedger& ledger) {
  auto value = parse_answer(answer);
  if (!value) return std::unexpected(std::string(kInvalidJson));
  auto record = vorlith_core::record::from_value<VerdictRecord>(*value);
  if (!record) return std::unexpected(std::string(kInvalidJson));
  CompletionVerdict verdict;
  verdict.accept = record->accept;
  verdict.outcome = record->outcome;
  verdict.reason = truncate_chars(record->reason, kVerdictTextChars);
  // A next_step that is not text stays empty. With accept=true a null is therefore fine, while
  // with accept=false the same null makes the verdict invalid just below.
  if (record->next_step.is_string())
    verdict.next_step = truncate_chars(record->next_step.get_ref<const std::string&>(), kVerdictTextChars);
  // A rejection has to name something to do and cannot call the task satisfied, since the gate
  // passes that step on to the model. For example, accept=false with outcome=satisfied is refused
  // whatever the reason says.
  if (!verdict.accept && (verdict.outcome == VerificationOutcome::Satisfied || verdict.next_step.empty()))
    return std::unexpected(std::string(kInvalidJson));
  // The reverse case: an accepted answer that still demands work contradicts itself.
  if (verdict.accept && !verdict.next_step.empty()) return std::unexpected(std::string(kInvalidJson));

  const auto& terminal = ledger.terminal_evidence();
  const bool interrupted =
      std::any_of(terminal.begin(), terminal.end(), [](const TerminalEvidence& t) { return t.execution_unknown; });
  // One interrupted worker is enough to turn a satisfied verdict into a rejection, even if the
  // model accepted the answer. Accepted failed or inconclusive verdicts are left alone, so an
  // answer that openly reports the interruption can still end the turn.
  if (interrupted && verdict.outcome == VerificationOutcome::Satisfied) {
    verdict = {false, VerificationOutcome::Inconclusive, "Worker execution was interrupted without an exit receipt",
               "Report the interruption and uncertain process state; do not claim success or blindly redispatch"};
  }
  return verdict;
}

// The context and both strings are taken by value, so the coroutine frame owns them across
// suspension. The ledger, client and config are references and must outlive the awaited call.
asio::awaitable<std::expected<CompletionVerdict, std::string>> verify_delegated_completion(
    const EvidenceLedger& ledger, vorlith_providers::ModelClient& client, vorlith_providers::CallContext ctx,
    const vorlith_providers::AgentApiConfig& config, std::string user_objective, std::string proposed_final_response,
    std::chrono::milliseconds time_limit) {
  // A model call would be wasted while workers are still out or when there is nothing to judge, so
  // this returns before the packet is built.
  if (ledger.delegations().empty() || !ledger.pending().empty() || ledger.terminal_evidence().empty())
    co_return std::unexpected(std::string("delegated workers have not all reached a terminal observation"));

  std::string content(kPacketPreamble);
  content += evidence_packet_text(ledger, user_objective, proposed_final_response);
  const std::vector<json> messages = {{{"role", "user"}, {"content", std::move(content)}}};

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, time_limit);
  using namespace asio::experimental::awaitable_operators;
  // The first operation to finish cancels the other; index 0 is the chat call and index 1 the
  // timer. The empty token sink keeps the verifier's raw reply out of the user's stream.
  auto raced = co_await (client.chat(std::move(ctx), config, kVerifierSystemPrompt, messages, std::nullopt,
                                     kVerifierMaxTokens, vorlith_providers::TokenSink{}) ||
                         limit.async_wait(asio::use_awaitable));
  if (raced.index() != 0) co_return std::unexpected(std::string("completion verifier timed out"));
  auto& called = std::get<0>(raced);
  if (!called) co_return std::unexpected(fmt::format("completion verifier failed: {}", called.error().display()));
  // Tested before the text is read, so a reply cut off by the token limit is reported as truncated
  // and not as invalid JSON.
  if (called->stop_reason.kind == vorlith_providers::StopReason::Kind::MaxTokens)
    co_return std::unexpected(std::string("completion verifier response was truncated"));
  if (!called->tool_calls.empty())
    co_return std::unexpected(std::string("completion verifier attempted an unavailable tool"));
  co_return read_verdict(called->text, ledger);
}

// The gate reports 'verifying' first, with no outcome, and then 'accepted', 'continuing' or
// 'unverified'. A cancelled check sends nothing after the first phase. Without a sink the call
// does nothing.
void verification_summary(const tools::ActionSink& sink, std::string_view phase,
                          std::optional<VerificationOutcome> outcome, std::size_t evidence_count) {
  if (!sink) return;
  const json action = {{"__action", "agent_completion_verification"},
                       {"evidence_count", evidence_count},
                       {"outcome", outcome ? json(outcome_name(*outcome)) : json(nullptr)},
                       {"phase", phase}};
  sink(vorlith_core::json::dump_compact(action));
}

}  // namespace vorlith_agent::runtime::completion_verify
