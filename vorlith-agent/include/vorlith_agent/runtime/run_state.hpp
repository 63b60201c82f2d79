#pragma once
// One running chat: the record the backend's registry, the chat turn and
// its loop share. Steering input the user types while the loop works is
// stored in the run's durable turn and queued for the loop's next round
// boundary; once the loop has looked at an empty queue for the last time the
// input is closed and further steering refused.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_agent/session_persist.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_core/types/chat_payload.hpp"

namespace vorlith_agent::runtime {

inline constexpr std::string_view kPoisonedText = "chat run state poisoned";

struct SteerItem {
  std::string text;  // as sent, untrimmed
  std::int64_t seq = 0;
  bool operator==(const SteerItem&) const = default;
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

// Both with the state's lock held by the caller.
void queue_steer(ChatRunState::Input& input, SteerItem item);
std::vector<SteerItem> take_pending_steers(ChatRunState::Input& input);
// Drops the queued steers whose stored seq is among `seqs` (ascending): the
// turn read them with its stored history, so the loop must not add them a
// second time.
void forget_steers_in_history(ChatRunState::Input& input, std::span<const std::int64_t> seqs);

// Clears accepting input for good; a poisoned lock changes nothing.
void close_run_input(ChatRunState& state);

}  // namespace vorlith_agent::runtime
