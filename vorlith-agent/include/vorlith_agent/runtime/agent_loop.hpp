#pragma once
// One agent turn: call the model, run the tool calls it asks for, feed the
// results back, and repeat until a final answer, a limit, a cancel or an
// error ends it. The turn is one coroutine on an io_context its caller
// owns; the caller's cancel flag is watched through every long wait.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_agent/runtime/run_state.hpp"
#include "vorlith_providers/model_client.hpp"
#include "vorlith_agent/runtime/transcript.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_core/types/chat_payload.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"

namespace vorlith_agent::runtime::agent_loop {

// Ok: the final text ("(Cancelled)" included). Err: the message.
using TurnResult = std::expected<std::string, std::string>;

inline constexpr std::uint32_t kPollRoundLimit = 10;
inline constexpr std::uint32_t kCompactionLimit = 5;
inline constexpr std::uint32_t kWrapUpMaxTokens = 4096;
inline constexpr std::string_view kCancelledText = "(Cancelled)";

// What agent_loop::run_agent_loop takes: every collaborator but the
// sequence ranges and the chat run state. Absent collaborators are empty.
struct AgentLoopArgs {
  std::vector<vorlith_core::types::ChatMessage> messages;
  std::shared_ptr<vorlith_providers::ModelClient> model_client;
  vorlith_providers::AgentApiConfig config;
  std::string system_prompt;
  std::optional<vorlith_core::types::WorkspaceSnapshot> snapshot;
  // Absent and empty differ: an empty list advertises no tool at all.
  std::optional<std::vector<nlohmann::json>> tools;
  vorlith_providers::TokenSink token_sink;
  tools::ActionSink action_sink;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  session_persist::TurnState turn_binding;
  std::shared_ptr<const tools::ProjectApproval> project_approval;
  std::optional<nlohmann::json> companion_request;
  std::uint32_t max_tokens = 8192;
  std::uint32_t max_rounds = 20;
  bool project_checks_enabled = false;
  // Present while a relayed chat turn runs; every model call carries it.
  std::shared_ptr<vorlith_providers::regional::RegionalScope> regional_scope;
};

struct AgentTurnArgs : AgentLoopArgs {
  // Parallel to `messages`; a missing entry means no range.
  std::vector<SeqRange> sequence_ranges;
  runtime::ChatRunHandle chat_run;
};

boost::asio::awaitable<TurnResult> run_agent_turn(AgentTurnArgs args);

// run_agent_turn without sequence ranges and chat run state.
boost::asio::awaitable<TurnResult> run_agent_loop(AgentLoopArgs args);

// One last model call without tools once the round budget is spent: the
// answer when it is a usable final one (no calls, not truncated, not
// blank), else none. The transcript is not changed.
boost::asio::awaitable<std::optional<vorlith_providers::ModelResponse>> budget_wrap_up(
    vorlith_providers::ModelClient& client, const vorlith_providers::CallContext& ctx, const vorlith_providers::AgentApiConfig& config,
    std::string_view system_prompt, std::span<const nlohmann::json> transcript, std::string_view response_text,
    std::uint32_t max_rounds, const vorlith_providers::TokenSink& token_sink);

// The compact [{"cwd","tile_id"}] list of a worker continuation message.
std::string worker_continuation_list(std::span<const std::pair<std::string, std::string>> cwd_and_tile);

}  // namespace vorlith_agent::runtime::agent_loop

namespace vorlith_agent::tool_loop {

struct ToolLoopArgs {
  std::vector<vorlith_core::types::ChatMessage> messages;
  vorlith_providers::AgentApiConfig config;
  std::string system_prompt;
  std::optional<vorlith_core::types::WorkspaceSnapshot> snapshot;
  std::optional<std::vector<nlohmann::json>> tools;
  vorlith_providers::TokenSink token_sink;
  tools::ActionSink action_sink;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::uint32_t max_tokens = 8192;
  std::uint32_t max_rounds = 20;
  bool project_checks_enabled = false;
};

// run_agent_loop with the dispatching model client, and without turn
// binding, project approval and Companion request.
boost::asio::awaitable<runtime::agent_loop::TurnResult> run_tool_loop(ToolLoopArgs args);

}  // namespace vorlith_agent::tool_loop
