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

#include "vorlith_core/sync.hpp"
#include "vorlith_core/types/action_receipt.hpp"

namespace vorlith_agent::runtime {

// CLI STAND-IN: TranscriptBaseline and TargetTranscriptCapture are the
// records of the CLI integration's transcript capture (jsonl); when it lands
// these two give way to its own (the kind becomes its AgentKind).

// A transcript as observed: which agent writes it (the agent kind's byte),
// where it is, how far it had grown, and the fingerprint of its last reply
// (none when that reply was blank).
struct TranscriptBaseline {
  std::uint8_t kind = 0;
  std::string transcript_path;
  std::uint64_t revision = 0;
  std::optional<std::uint64_t> reply_hash;
  bool operator==(const TranscriptBaseline&) const = default;
};

// One target terminal of a delegation action, taken just before the action
// was sent. A headless worker is never observed; for other targets either
// the observation is kept or, for a reused terminal, why none was made.
struct TargetTranscriptCapture {
  std::string action_id;
  std::string tile_id;
  bool reused = false;
  bool headless_worker = false;
  std::optional<TranscriptBaseline> baseline;
  std::optional<std::string> error;
  bool operator==(const TargetTranscriptCapture&) const = default;
};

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

  std::optional<DeliveryRecord> get(std::string_view tile_id);
  // The task delivered to the tile is settled.
  void remove(std::string_view tile_id);
  std::size_t size();

 private:
  vorlith_core::PoisonMutex<std::map<std::string, DeliveryRecord, std::less<>>> records_;
};

// The process's records.
TaskDeliveryBaselines& task_delivery_baselines();

}  // namespace vorlith_agent::runtime
