#pragma once
// One running chat: the record the backend's registry, the chat turn and
// its loop share, and every operation on it. Steering input the user types
// while the loop works is stored in the run's durable turn and queued for
// the loop's next round boundary; once the loop has looked at an empty
// queue for the last time the input is closed and further steering refused.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_agent/session_persist.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_core/types/chat_payload.hpp"

namespace vorlith_agent::chat {

inline constexpr std::string_view kPoisonedText = "chat run state poisoned";
inline constexpr std::size_t kRunIdLimit = 128;
inline constexpr std::size_t kObjectiveLimit = 32'768;
inline constexpr std::size_t kSteerContentLimit = 262'144;
inline constexpr std::size_t kImageDataLimit = 640'000;

struct SteerItem {
  std::string text;  // as sent, untrimmed
  std::int64_t seq = 0;
  bool operator==(const SteerItem&) const = default;
};

struct SteerReceipt {
  bool accepted = true;
  std::string run_id;
  std::string session_id;  // 32 lower-case hex digits
  std::string turn_id;     // 32 lower-case hex digits
  std::int64_t seq = 0;
  bool operator==(const SteerReceipt&) const = default;
};

class ChatRunState {
 public:
  // What the state's mutex guards.
  struct Input {
    std::deque<SteerItem> queue;
    session_persist::TurnState bound_turn;
    bool accepting = true;
  };
  using Guard = vorlith_core::PoisonMutex<Input>::Guard;

  ChatRunState(std::string run_id, std::string objective, std::int64_t generation)
      : run_id_(std::move(run_id)), objective_(std::move(objective)), generation_(generation), input_(std::in_place) {}

  const std::string& run_id() const { return run_id_; }
  const std::string& objective() const { return objective_; }
  std::int64_t generation() const { return generation_; }

  // The run's one image, read without the lock; null until one is set.
  std::shared_ptr<const vorlith_core::types::ChatImage> image() const {
    return image_.load(std::memory_order_acquire);
  }
  // False when an image is already set (the new one is dropped).
  bool set_image_once(vorlith_core::types::ChatImage image);

  // The lock; the guard tells whether an earlier holder unwound inside it.
  Guard lock() { return input_.lock(); }

  // The chat turn binds its durable turn once; a later call keeps the first
  // binding and returns it, so the caller can tell whether it matches.
  std::expected<session_persist::TurnState, std::string> bind_turn(session_persist::TurnState turn);

 private:
  const std::string run_id_;
  const std::string objective_;
  const std::int64_t generation_;
  std::atomic<std::shared_ptr<const vorlith_core::types::ChatImage>> image_;
  vorlith_core::PoisonMutex<Input> input_;
};

using ChatRunHandle = std::shared_ptr<ChatRunState>;

// The request checks that create a run, in order: run id, generation,
// objective (kept as its longest prefix of at most 32,768 bytes that ends
// on a character boundary).
std::expected<ChatRunHandle, std::string> validate_run_request(std::string_view run_id, std::uint64_t generation,
                                                               std::string_view objective);

// "unsupported or oversized chat image" unless exactly "image/jpeg" with
// 1 to 640,000 bytes of data; "chat image already set" for a second one.
std::expected<void, std::string> set_chat_image(ChatRunState& state, vorlith_core::types::ChatImage image);

// Stores the steering message in the bound turn (idempotent by client
// message id) and queues it when it was stored now.
std::expected<SteerReceipt, std::string> steer_chat(ChatRunState& state, std::string_view client_message_id,
                                                    std::string_view content);

// Both with the state's lock held by the caller.
void queue_steer(ChatRunState::Input& input, SteerItem item);
std::vector<SteerItem> take_pending_steers(ChatRunState::Input& input);

// Clears accepting input for good; a poisoned lock changes nothing.
void close_run_input(ChatRunState& state);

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
