#pragma once
// What each delegated agent's transcript looked like just before a task was
// handed to it, kept per target terminal once the front end confirmed the
// delivery of a dispatch-only task. The delegation code compares a later
// look at the transcript with it to tell whether the agent answered after
// the task arrived, and drops a tile's record once that task is settled.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_core/types/action_receipt.hpp"

namespace vorlith_agent::delivery {

// The observations of the target terminals, as the transcript capture
// takes them just before the action is sent.
using vorlith_cli_agents::jsonl::TargetTranscriptCapture;
using vorlith_cli_agents::jsonl::TranscriptBaseline;

struct DeliveryRecord {
  TargetTranscriptCapture baseline;
  // The terminal generation the receipt reported for this target.
  std::string result_generation;
  // Unix milliseconds when stored; 0 when the clock read before 1970.
  std::uint64_t recorded_at_ms = 0;
  bool operator==(const DeliveryRecord&) const = default;
};

// The terminal generation a receipt reports for `tile_id`: that of the
// first receipt target of the tile when it has one, else the receipt's own
// when the receipt's tile is that tile.
std::optional<std::string> result_generation_for(const vorlith_core::types::TerminalActionReceipt& receipt,
                                                 std::string_view tile_id);

// Records by target tile id, at most kMaxRecords: past that the oldest go.
class TaskDeliveryBaselines {
 public:
  static constexpr std::size_t kMaxRecords = 256;

  // Stores a record for each capture of the receipt's action whose target
  // the receipt gave a result generation: the first receipt target of that
  // tile names it, else the receipt's own one when the receipt's tile is
  // that tile. A tile's earlier record is replaced. Captures of other
  // actions and targets without a generation are dropped. Skipped whole
  // when the lock is poisoned.
  void record(const vorlith_core::types::TerminalActionReceipt& receipt,
              const std::vector<TargetTranscriptCapture>& captures, std::uint64_t now_ms);
  // The same at the wall clock's now.
  void record(const vorlith_core::types::TerminalActionReceipt& receipt,
              const std::vector<TargetTranscriptCapture>& captures);

  // Nothing also when the lock is poisoned: a half-updated record is no
  // evidence.
  std::optional<DeliveryRecord> get(std::string_view tile_id);
  // The task delivered to the tile is settled.
  void remove(std::string_view tile_id);
  // The task of the action `action_id` is settled: its record goes only if
  // no newer delivery to the tile replaced it.
  void retire(std::string_view tile_id, std::string_view action_id);
  std::size_t size();

 private:
  vorlith_core::PoisonMutex<std::map<std::string, DeliveryRecord, std::less<>>> records_;
};

// The process's records.
TaskDeliveryBaselines& task_delivery_baselines();

}  // namespace vorlith_agent::delivery
