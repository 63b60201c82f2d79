/*
 * Keeps one delivery record per tile in a bounded map behind a single lock. Recording pairs each
 * transcript capture with the result generation its receipt gives for that tile, then evicts the
 * oldest records beyond the bound. Readers get a copy, and a record leaves early when its tile is
 * removed or its action is retired.
 */
#include "vorlith_agent/delivery/delivery_baselines.hpp"

#include <chrono>

namespace vorlith_agent::delivery {

namespace {

// A clock set before 1970 gives 0; a plain cast would wrap to a huge value and make the record
// look like the newest at eviction.
std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::optional<std::string> result_generation_for(const vorlith_core::types::TerminalActionReceipt& receipt,
                                                 std::string_view tile_id) {
  for (const auto& target : receipt.targets) {
    if (target.tile_id != tile_id) continue;
    // The tile's own target entry wins. If it has no generation the search stops there, and the
    // receipt's generation serves only when the receipt names the same tile.
    if (target.result_generation) return target.result_generation;
    break;
  }
  if (receipt.tile_id == tile_id) return receipt.result_generation;
  return std::nullopt;
}

void TaskDeliveryBaselines::record(const vorlith_core::types::TerminalActionReceipt& receipt,
                                   const std::vector<TargetTranscriptCapture>& captures, std::uint64_t now_ms) {
  auto guard = records_.lock();
  if (guard.poisoned()) return;
  for (const auto& capture : captures) {
    if (capture.action_id != receipt.action_id) continue;
    auto generation = result_generation_for(receipt, capture.tile_id);
    // Without a generation the tile's earlier record stays untouched.
    if (!generation) continue;
    (*guard)[capture.tile_id] = DeliveryRecord{capture, std::move(*generation), now_ms};
  }
  while (guard->size() > kMaxRecords) {
    auto oldest = guard->begin();
    for (auto it = guard->begin(); it != guard->end(); ++it) {
      // Strict comparison: among equal times, as within one call, the first in map order goes.
      if (it->second.recorded_at_ms < oldest->second.recorded_at_ms) oldest = it;
    }
    guard->erase(oldest);
  }
}

void TaskDeliveryBaselines::record(const vorlith_core::types::TerminalActionReceipt& receipt,
                                   const std::vector<TargetTranscriptCapture>& captures) {
  record(receipt, captures, wall_clock_ms());
}

std::optional<DeliveryRecord> TaskDeliveryBaselines::get(std::string_view tile_id) {
  auto guard = records_.lock();
  if (guard.poisoned()) return std::nullopt;
  auto it = guard->find(tile_id);
  if (it == guard->end()) return std::nullopt;
  return it->second;
}

void TaskDeliveryBaselines::remove(std::string_view tile_id) {
  auto guard = records_.lock();
  auto it = guard->find(tile_id);
  if (it != guard->end()) guard->erase(it);
}

void TaskDeliveryBaselines::retire(std::string_view tile_id, std::string_view action_id) {
  auto guard = records_.lock();
  auto it = guard->find(tile_id);
  // The action must match, so a late retire for an old action leaves a newer action's record in
  // place.
  if (it != guard->end() && it->second.baseline.action_id == action_id) guard->erase(it);
}

std::size_t TaskDeliveryBaselines::size() { return records_.lock()->size(); }

TaskDeliveryBaselines& task_delivery_baselines() {
  // Never destroyed: a detached task may still reach it while the process ends.
  static auto* instance = new TaskDeliveryBaselines();
  return *instance;
}

}  // namespace vorlith_agent::delivery
