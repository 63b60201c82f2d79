#pragma once
// The events a chat run sends the front end while its turn runs: reply
// tokens and actions, each on the run's own chat stream.
#include <functional>
#include <string>
#include <string_view>

#include "vorlith_providers/types.hpp"
#include "vorlith_agent/tools/executor.hpp"

namespace vorlith_agent::backend {

// Where a run's events go: the event name ("chat-token" or "chat-action"),
// the run id, and the payload object's compact text with its keys sorted.
using ChatEventSink = std::function<void(std::string_view name, std::string_view run_id, std::string payload)>;

// {"runId": run id, "token": token}
std::string chat_token_payload(std::string_view run_id, std::string_view token);
// {"action": the action text as a JSON string, "runId": run id}; the text
// is not parsed.
std::string chat_action_payload(std::string_view run_id, std::string_view action);

vorlith_providers::TokenSink chat_token_emitter(ChatEventSink sink, std::string run_id);
tools::ActionSink chat_action_emitter(ChatEventSink sink, std::string run_id);

}  // namespace vorlith_agent::backend
