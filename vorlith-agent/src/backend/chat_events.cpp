/*
 * Wraps a running chat's tokens and actions in small JSON payloads and passes them to the event
 * sink under the run's ID.
 */
#include "vorlith_agent/backend/chat_events.hpp"

#include "vorlith_core/json.hpp"

namespace vorlith_agent::backend {

// Run "r1" and token "hi" give {"runId":"r1","token":"hi"}. The 24 spare bytes cover the 23 of
// keys, punctuation and quotes; escapes can still make the string grow.
std::string chat_token_payload(std::string_view run_id, std::string_view token) {
  std::string out;
  out.reserve(run_id.size() + token.size() + 24);
  out += R"({"runId":)";
  vorlith_core::json::append_string(out, run_id);
  out += R"(,"token":)";
  vorlith_core::json::append_string(out, token);
  out += '}';
  return out;
}

std::string chat_action_payload(std::string_view run_id, std::string_view action) {
  std::string out;
  out.reserve(run_id.size() + action.size() + 32);
  out += R"({"action":)";
  vorlith_core::json::append_string(out, action);
  out += R"(,"runId":)";
  vorlith_core::json::append_string(out, run_id);
  out += '}';
  return out;
}

// The returned callable owns its sink and run ID, so it stays usable after the caller's arguments
// are gone.
vorlith_providers::TokenSink chat_token_emitter(ChatEventSink sink, std::string run_id) {
  return [sink = std::move(sink), run_id = std::move(run_id)](std::string token) {
    sink("chat-token", run_id, chat_token_payload(run_id, token));
  };
}

tools::ActionSink chat_action_emitter(ChatEventSink sink, std::string run_id) {
  return [sink = std::move(sink), run_id = std::move(run_id)](std::string action) {
    sink("chat-action", run_id, chat_action_payload(run_id, action));
  };
}

}  // namespace vorlith_agent::backend
