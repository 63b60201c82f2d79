#pragma once
// One tool round of an agent turn: the calls of one model response are
// admitted or refused, the read-only ones run together on the background
// executor, the rest one after another on the turn's own task, each
// wrapped in the pre- and post-tool hooks, and every executed call is
// recorded with the turn. One result per call comes back, in the order the
// model issued them.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorlith_agent/runtime/transcript.hpp"
#include "vorlith_providers/types.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_agent/tools/executor.hpp"

namespace vorlith_agent::runtime::agent_loop {

inline constexpr std::string_view kLogTarget = "vorlith_agent::runtime::agent_loop";
// Stored arguments and inline results are cut to this many bytes.
inline constexpr std::size_t kMaxRecordedBytes = 4096;
inline constexpr std::size_t kMaxErrorKindChars = 120;

// What the loop hands every round. The round may replace `snapshot` when an
// action's receipt carries a fresher workspace.
struct TurnToolContext {
  tools::AgentSkill skill = tools::AgentSkill::full;
  tools::ActionSink action_sink;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  session_persist::TurnState turn_binding;
  std::shared_ptr<const tools::ProjectApproval> project_approval;
  bool project_checks_enabled = false;
  std::optional<nlohmann::json> companion_request;
  std::shared_ptr<const tools::WorkspaceSnapshot> snapshot;
  // The names of the tools the turn advertised; absent when the turn was
  // given no tool list at all (then every name passes).
  std::optional<std::unordered_set<std::string>> advertised_tools;
};

struct ToolRoundOutcome {
  // (result, call) in the model's order; the call is the model's own.
  std::vector<std::pair<tools::ToolResult, vorlith_providers::ToolCall>> results;
  // No call was refused and every admitted call was a poll tool.
  bool poll_only = true;
  // The turn's cancel flag was seen set before the read-only calls were
  // done: the round stopped waiting for them (they wind down on their own)
  // and ran nothing after them. `results` is then empty.
  bool cancelled = false;
};

// Each call's row, in the calls' order, found when the model's answer comes
// in: the poll check, the round, the evidence ledger and the result spill
// read a call's row, and none of them looks its name up again.
using CallRows = std::vector<CallRow>;
CallRows find_call_rows(std::span<const vorlith_providers::ToolCall> calls);

// `rows` holds the calls' rows (see find_call_rows): an admitted call is
// classed and run by its row. `calls`, `rows` and `turn` are borrowed while
// the round is awaited. Runs on the awaiting coroutine's executor, which it
// blocks for each sequential call and its hooks. The read-only calls are
// raced against the turn's cancel flag, so a cancelled turn never waits on
// a blocking tool.
boost::asio::awaitable<ToolRoundOutcome> execute_tool_round(std::span<const vorlith_providers::ToolCall> calls,
                                                            std::span<const CallRow> rows,
                                                            std::uint64_t round, TurnToolContext& turn);

// The record stored for one executed call (exposed for the tests of its
// cuts): arguments as compact JSON within 4,096 bytes, the result inline
// within 4,096 bytes plus "…", the first line of an error as its kind.
session_persist::ToolCallRecord make_tool_call_record(const vorlith_providers::ToolCall& call, const tools::ToolResult& result,
                                                      std::int64_t latency_ms, std::int64_t started_at);

}  // namespace vorlith_agent::runtime::agent_loop
