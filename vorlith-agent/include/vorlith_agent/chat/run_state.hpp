#pragma once
// What the chat does with its running chat (the run record is the
// runtime's): the request checks that create a run, its image, steering
// stored in the run's durable turn, the "message_persisted" notice and the
// guard that finalises an abandoned turn.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_agent/runtime/run_state.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_core/types/chat_payload.hpp"

namespace vorlith_agent::chat {

inline constexpr std::size_t kRunIdLimit = 128;
inline constexpr std::size_t kObjectiveLimit = 32'768;
inline constexpr std::size_t kSteerContentLimit = 262'144;
inline constexpr std::size_t kImageDataLimit = 640'000;

struct SteerReceipt {
  bool accepted = true;
  std::string run_id;
  std::string session_id;  // 32 lower-case hex digits
  std::string turn_id;     // 32 lower-case hex digits
  std::int64_t seq = 0;
  bool operator==(const SteerReceipt&) const = default;
};

// The request checks that create a run, in order: run id, generation,
// objective (kept as its longest prefix of at most 32,768 bytes that ends
// on a character boundary).
std::expected<runtime::ChatRunHandle, std::string> validate_run_request(std::string_view run_id, std::uint64_t generation,
                                                               std::string_view objective);

// "unsupported or oversized chat image" unless exactly "image/jpeg" with
// 1 to 640,000 bytes of data; "chat image already set" for a second one.
std::expected<void, std::string> set_chat_image(runtime::ChatRunState& state, vorlith_core::types::ChatImage image);

// Stores the steering message in the bound turn (idempotent by client
// message id) and queues it when it was stored now.
std::expected<SteerReceipt, std::string> steer_chat(runtime::ChatRunState& state, std::string_view client_message_id,
                                                    std::string_view content);

// Sends the "message_persisted" notice of a stored message to the run's
// action sink.
void emit_message_persisted(const std::function<void(std::string)>& action_sink, std::string_view role,
                            const session_persist::PersistedMessage& message);

// Finalises a turn the chat turn abandoned: armed once the turn is bound,
// disarmed when finalize_bound_turn takes its hook and binding. Still armed
// when it goes, it stores the interrupted-turn answer and finalises the turn
// as "interrupted".
class ChatTurnGuard {
 public:
  ChatTurnGuard() = default;
  ChatTurnGuard(const ChatTurnGuard&) = delete;
  ChatTurnGuard& operator=(const ChatTurnGuard&) = delete;
  ~ChatTurnGuard();

  void arm(std::shared_ptr<session_persist::SessionPersistHook> hook, session_persist::TurnState binding);
  bool armed() const { return armed_; }
  // The pair, leaving the guard disarmed and empty.
  std::optional<std::pair<std::shared_ptr<session_persist::SessionPersistHook>, session_persist::TurnState>> take();

 private:
  bool armed_ = false;
  std::shared_ptr<session_persist::SessionPersistHook> hook_;
  session_persist::TurnState binding_;
};

inline constexpr std::string_view kInterruptedTurnContent =
    R"({"type":"Assistant","text":"Agent turn interrupted before completion.","is_error":true})";

void finalize_bound_turn(ChatTurnGuard& guard, const session_persist::TurnOutcome& outcome);

}  // namespace vorlith_agent::chat
