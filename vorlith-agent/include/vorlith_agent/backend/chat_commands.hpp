#pragma once
// The chat commands below the host: what invoke_chat_agent checks and sets
// up before its turn, the turn itself, and steering a running turn.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_agent/backend/chat_events.hpp"
#include "vorlith_agent/backend/chat_registry.hpp"
#include "vorlith_agent/chat/run_state.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/chat_payload.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"

namespace vorlith_agent::backend {

struct ChatArgs {
  // Read and checked, never used: the turn takes its history from the store.
  std::vector<vorlith_core::types::ChatMessage> messages;
  std::string message;
  std::optional<vorlith_core::types::ChatImage> image;
  vorlith_core::types::AgentApiConfig config;
  std::optional<vorlith_core::types::WorkspaceSnapshot> workspace;
  std::optional<nlohmann::json> expectedFlowContract;
  std::string runId;
  std::optional<std::string> requestedSessionId;
  std::optional<std::string> newSessionId;
  std::string clientMessageId;
  std::uint64_t generation = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ChatArgs;
    static const auto d = r::describe<R>(
        "ChatArgs", r::UnknownKeys::Skip, r::field("messages", &R::messages), r::field("message", &R::message),
        r::field("image", &R::image), r::field("config", &R::config), r::field("workspace", &R::workspace),
        r::field("expectedFlowContract", &R::expectedFlowContract), r::field("runId", &R::runId),
        r::field("requestedSessionId", &R::requestedSessionId), r::field("newSessionId", &R::newSessionId),
        r::field("clientMessageId", &R::clientMessageId), r::field("generation", &R::generation));
    return d;
  }
};

struct SteerChatArgs {
  std::string runId;
  std::string clientMessageId;
  std::string content;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = SteerChatArgs;
    static const auto d =
        r::describe<R>("SteerChatArgs", r::UnknownKeys::Skip, r::field("runId", &R::runId),
                       r::field("clientMessageId", &R::clientMessageId), r::field("content", &R::content));
    return d;
  }
};

// What a chat command runs with besides its arguments.
struct ChatCommandContext {
  // The profile's data root.
  std::string data_root;
  std::shared_ptr<std::atomic<bool>> cancel;
  ChatEventSink events;
};

// A chat that passed its checks and is registered: steerable until dropped.
struct PreparedChat {
  ChatArgs args;
  runtime::ChatRunHandle run;
  ActiveChatGuard guard;
  std::shared_ptr<const tools::ProjectApproval> approval;
};

// The run request checks, the image, the registration and the approval
// callback, in that order; the first failure's text.
std::expected<PreparedChat, std::string> prepare_chat(ChatArgs args, const ChatCommandContext& ctx);

// The turn of a prepared chat through the regional relay; blocks until it
// ends. Ok: the final reply ("(Cancelled)" for a cancelled turn).
std::expected<std::string, std::string> run_prepared_chat(PreparedChat& chat, const ChatCommandContext& ctx);

// Steers the running chat of the run id.
std::expected<chat::SteerReceipt, std::string> steer_running_chat(const SteerChatArgs& args);

}  // namespace vorlith_agent::backend
