#include "vorlith_agent/runtime/run_state.hpp"

#include <algorithm>

namespace vorlith_agent::runtime {

bool ChatRunState::set_image_once(vorlith_core::types::ChatImage image) {
  std::shared_ptr<const vorlith_core::types::ChatImage> expected;
  auto desired = std::make_shared<const vorlith_core::types::ChatImage>(std::move(image));
  return image_.compare_exchange_strong(expected, std::move(desired), std::memory_order_acq_rel);
}

std::expected<session_persist::TurnState, std::string> ChatRunState::bind_turn(session_persist::TurnState turn) {
  auto guard = lock();
  if (guard.poisoned()) return std::unexpected(std::string(kPoisonedText));
  if (!guard->bound_turn) guard->bound_turn = std::move(turn);
  return guard->bound_turn;
}

void queue_steer(ChatRunState::Input& input, SteerItem item) { input.queue.push_back(std::move(item)); }

std::vector<SteerItem> take_pending_steers(ChatRunState::Input& input) {
  std::vector<SteerItem> items(std::make_move_iterator(input.queue.begin()),
                               std::make_move_iterator(input.queue.end()));
  input.queue.clear();
  return items;
}

void forget_steers_in_history(ChatRunState::Input& input, std::span<const std::int64_t> seqs) {
  std::erase_if(input.queue, [&](const SteerItem& item) { return std::ranges::binary_search(seqs, item.seq); });
}

void close_run_input(ChatRunState& state) {
  auto guard = state.lock();
  if (guard.poisoned()) return;
  guard->accepting = false;
}

}  // namespace vorlith_agent::runtime
