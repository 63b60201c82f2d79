#pragma once
// One turn of a chat with the workspace agent: the persona and its tools,
// the system prompt, the durable turn the exchange is stored in, the
// session's own transcript as history with recalled memory, the agent loop,
// the stored and announced reply, and the memory work that follows.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_agent/chat/run_state.hpp"
#include "vorlith_providers/model_client.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_core/types/chat_payload.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"

namespace vorlith_agent::chat {

// What the backend hands a chat turn. A turn with a run id is durable: its
// history is the session's stored transcript and its user message is
// stored idempotently under the client message id.
struct ChatTurnRequest {
  std::vector<vorlith_core::types::ChatMessage> messages;
  vorlith_providers::TokenSink token_sink;
  tools::ActionSink action_sink;
  std::optional<std::string> run_id;
  std::string client_message_id;
  std::optional<std::string> requested_session_id;
  std::optional<std::string> new_session_id;
  runtime::ChatRunHandle run_state;
  std::int64_t generation = 0;
  vorlith_core::types::AgentApiConfig config;
  std::optional<vorlith_core::types::WorkspaceSnapshot> workspace;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::shared_ptr<const tools::ProjectApproval> project_approval;
  std::optional<nlohmann::json> expected_flow_contract;
  bool project_checks_enabled = true;
  // Present while a relayed turn runs; every model call of the turn
  // carries it.
  std::shared_ptr<vorlith_providers::regional::RegionalScope> regional_scope;
  // The dispatching client unless a caller supplies another.
  std::shared_ptr<vorlith_providers::ModelClient> model_client;
};

// Ok: the final answer ("(Cancelled)" included). Err: the text the user sees.
using ChatResult = std::expected<std::string, std::string>;

// The turn as a coroutine on the caller's io_context. Abandoning it (the
// context destroyed mid-turn) finalises its durable turn as interrupted.
boost::asio::awaitable<ChatResult> run_chat(ChatTurnRequest request);

// The same on an io_context of its own, run on the calling thread until the
// turn ends: what a synchronous caller (the regional wrapper's turn) uses.
ChatResult run_chat_blocking(ChatTurnRequest request);

}  // namespace vorlith_agent::chat
