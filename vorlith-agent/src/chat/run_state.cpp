/*
 * Guards the edges of a chat run: it checks what starts the run, takes images and further user
 * messages while it goes on, and sees that a bound turn gets an ending in the session log.
 * validate_run_request builds the shared state that set_chat_image and steer_chat later change.
 * steer_chat stores a message first and queues it second, under one hold of the state's lock.
 * ChatTurnGuard writes an interrupted ending when it is destroyed, unless finalize_bound_turn has
 * already taken its hook and binding.
 */
#include "vorlith_agent/chat/run_state.hpp"

#include <nlohmann/json.hpp>

#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/messages.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"

namespace vorlith_agent::chat {

using vorlith_core::utf8::prefix_within_bytes;
using vorlith_core::utf8::trim_white_space;
namespace session_db = vorlith_persistence::session_db;

std::expected<runtime::ChatRunHandle, std::string> validate_run_request(std::string_view run_id, std::uint64_t generation,
                                                               std::string_view objective) {
  // Blankness is judged on the trimmed id, but the limit counts the raw bytes, and the id is kept
  // with its surrounding white space.
  if (trim_white_space(run_id).empty() || run_id.size() > kRunIdLimit)
    return std::unexpected(std::string("runId must be 1..=128 bytes"));
  // Checked before the cast below, where 9223372036854775808 would otherwise become a negative
  // generation.
  if (generation > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(std::string("generation exceeds the durable i64 range"));
  if (trim_white_space(objective).empty()) return std::unexpected(std::string("chat objective must not be empty"));
  // A long objective is shortened, not refused, so only a blank one fails the request.
  return std::make_shared<runtime::ChatRunState>(std::string(run_id),
                                                 std::string(prefix_within_bytes(objective, kObjectiveLimit)),
                                                 static_cast<std::int64_t>(generation));
}

std::expected<void, std::string> set_chat_image(runtime::ChatRunState& state, vorlith_core::types::ChatImage image) {
  if (image.mediaType != "image/jpeg" || image.data.empty() || image.data.size() > kImageDataLimit)
    return std::unexpected(std::string("unsupported or oversized chat image"));
  // Tried only after the checks above, so a refused image does not use up the single slot.
  if (!state.set_image_once(std::move(image))) return std::unexpected(std::string("chat image already set"));
  return {};
}

std::expected<SteerReceipt, std::string> steer_chat(runtime::ChatRunState& state, std::string_view client_message_id,
                                                    std::string_view content) {
  if (trim_white_space(client_message_id).empty() || client_message_id.size() > session_db::kClientMessageIdLimit)
    return std::unexpected(std::string("clientMessageId must be 1..=128 bytes"));
  if (trim_white_space(content).empty()) return std::unexpected(std::string("steer content must not be empty"));
  if (content.size() > kSteerContentLimit) return std::unexpected(std::string("steer content exceeds 256 KiB"));

  // One hold from here on: the steer lands in the queue before the loop's
  // last look, or finds the input closed.
  auto guard = state.lock();
  if (guard.poisoned()) return std::unexpected(std::string(runtime::kPoisonedText));
  if (!guard->accepting) return std::unexpected(std::string("chat run is no longer accepting input"));
  // The stored row needs the session and turn ids, and both come from the bound turn.
  if (!guard->bound_turn) return std::unexpected(std::string("chat run has not bound its durable turn yet"));
  auto db = session_db::process_session_db();
  if (!db) return std::unexpected(std::string("session db not available"));

  const auto& turn = guard->bound_turn;
  session_db::NewMessage message;
  message.session_id = turn->session_id();
  message.turn_id = turn->turn_id();
  message.role = "user";
  message.content_json = vorlith_core::json::dump_compact(nlohmann::json{{"text", content}, {"type", "User"}});
  // Stored before it is queued, so each queued item already carries its durable seq.
  auto stored = session_db::validate_client_message_id(*db, message, client_message_id);
  if (!stored) return std::unexpected(stored.error().display());

  turn->note_persisted_seq(stored->seq);
  // A repeated client message id comes back with inserted false: the caller still gets a receipt
  // with the stored seq, but the loop does not see the text twice.
  if (stored->inserted) runtime::queue_steer(*guard, runtime::SteerItem{std::string(content), stored->seq});
  return SteerReceipt{true, state.run_id(), tools::hex_id(turn->session_id()), tools::hex_id(turn->turn_id()),
                      stored->seq};
}

void emit_message_persisted(const std::function<void(std::string)>& action_sink, std::string_view role,
                            const session_persist::PersistedMessage& message) {
  if (!action_sink) return;
  nlohmann::json notice{{"__action", "message_persisted"},
                        {"client_message_id", message.client_message_id ? nlohmann::json(*message.client_message_id)
                                                                        : nlohmann::json(nullptr)},
                        {"inserted", message.inserted},
                        {"role", role},
                        {"seq", message.seq},
                        {"session_id", message.session_id}};
  action_sink(vorlith_core::json::dump_compact(notice));
}

ChatTurnGuard::~ChatTurnGuard() {
  if (!armed_ || !hook_) return;
  try {
    // The message goes in before the turn is finalized, so the interrupted turn ends with
    // assistant text.
    hook_->append_assistant_message(binding_, kInterruptedTurnContent);
    hook_->finalize_turn(binding_, session_persist::TurnOutcome{"interrupted", std::nullopt, std::nullopt, std::nullopt});
  } catch (...) {
    // A guard runs while its turn unwinds: nothing may escape it.
  }
}

void ChatTurnGuard::arm(std::shared_ptr<session_persist::SessionPersistHook> hook,
                        session_persist::TurnState binding) {
  hook_ = std::move(hook);
  binding_ = std::move(binding);
  armed_ = true;
}

// Disarms and empties the guard in one step, so the destructor then does nothing. Returns nullopt
// if the guard was never armed or was taken before.
std::optional<std::pair<std::shared_ptr<session_persist::SessionPersistHook>, session_persist::TurnState>>
ChatTurnGuard::take() {
  armed_ = false;
  if (!hook_) return std::nullopt;
  return std::pair{std::exchange(hook_, nullptr), std::exchange(binding_, nullptr)};
}

// The guard is already disarmed when finalize_turn runs, so a throw from it is not followed by an
// interrupted ending. A second call finds no pair and returns quietly.
void finalize_bound_turn(ChatTurnGuard& guard, const session_persist::TurnOutcome& outcome) {
  auto pair = guard.take();
  if (!pair) return;
  pair->first->finalize_turn(pair->second, outcome);
}

}  // namespace vorlith_agent::chat
