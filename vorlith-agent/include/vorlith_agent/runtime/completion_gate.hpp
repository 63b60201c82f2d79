#pragma once
// The ending of a turn that delegated work. While delivered tasks still owe
// a terminal worker result the model may not finish (once it is sent back,
// the second time the turn ends saying completion is unverified); once
// every worker has answered, the completion verifier must accept the
// proposed answer, and after three rejections the turn ends "unverified".
// A turn that ends with headless workers still running re-arms their
// dormant continuations so their results are reviewed later.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorlith_agent/runtime/run_state.hpp"
#include "vorlith_providers/model_client.hpp"
#include "vorlith_agent/runtime/completion_verify.hpp"
#include "vorlith_agent/runtime/evidence_ledger.hpp"
#include "vorlith_agent/runtime/transcript.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/types/chat_payload.hpp"

namespace vorlith_agent::runtime::agent_loop {

inline constexpr std::uint32_t kGateRefusalLimit = 2;
inline constexpr std::uint32_t kVerifierAttemptLimit = 3;

// What the gate borrows from the turn while it runs.
struct GateContext {
  vorlith_providers::ModelClient& client;
  const vorlith_providers::CallContext& call_ctx;
  const vorlith_providers::AgentApiConfig& config;
  const std::atomic<bool>* cancel = nullptr;
  const session_persist::TurnState& binding;
  const runtime::ChatRunHandle& run;
  std::span<const vorlith_core::types::ChatMessage> input_messages;
  const vorlith_providers::TokenSink& token_sink;
  const tools::ActionSink& action_sink;
  vorlith_providers::ProviderWireStyle style;
  std::chrono::milliseconds verifier_limit = completion_verify::kVerifierTimeLimit;
};

struct GateStep {
  enum class Kind {
    Proceed,    // the answer stands as the final answer
    NextRound,  // a gate message was appended; the turn goes on
    End,        // `result` ends the turn
    Cancelled,  // the flag was seen during verification
  };
  Kind kind = Kind::Proceed;
  std::expected<std::string, std::string> result;
};

// The gate for an answer without tool calls.
boost::asio::awaitable<GateStep> run_completion_gate(EvidenceLedger& ledger, const vorlith_providers::ModelResponse& response,
                                                     const GateContext& gate, std::vector<nlohmann::json>& transcript,
                                                     std::vector<SeqRange>& ranges);

// The ending of a turn that hit its poll limit with deliveries still
// pending; none when it does not apply.
std::optional<std::expected<std::string, std::string>> still_working_ending(const EvidenceLedger& ledger,
                                                                            const session_persist::TurnState& binding,
                                                                            const vorlith_providers::TokenSink& token_sink);

// Moves this turn's dormant worker continuations to 'pending' when every
// delegation of the turn went to a headless worker of the turn. True when
// a row changed; the database's error text otherwise.
std::expected<bool, std::string> wake_dormant_continuations(const session_persist::TurnState& binding,
                                                            const EvidenceLedger& ledger);

// Registers one executed round with the ledger; `rows` holds each result's
// catalogue row, in the results' order.
void record_tool_round(EvidenceLedger& ledger, std::span<const ToolResultPair> results,
                       std::span<const CallRow> rows);

}  // namespace vorlith_agent::runtime::agent_loop
