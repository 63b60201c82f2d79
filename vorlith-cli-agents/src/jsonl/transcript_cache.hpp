#pragma once
// The incremental pass over a JSONL transcript that the reply readers and
// the state reader share, each resuming from its own offset in the one
// process-wide TranscriptCache.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vorlith_cli_agents/jsonl.hpp"

namespace vorlith_cli_agents::jsonl::detail {

// Which pair of byte counts of the entry a reader owns.
enum class ReaderPair { State, Reply };

struct PassResult {
  TranscriptScanState scan;
  bool hit = false;  // answered from the cache, nothing read
  std::uint64_t size = 0;  // the length stat gave before the pass
  std::uint64_t start_offset = 0;
  std::size_t lines = 0;  // non-empty lines read, parsed or not
};

struct PassFailure {
  enum class Step { Stat, Lock, Open, Seek } step = Step::Stat;
  std::string text;  // the system error, or the lock's poison text
};

struct PassHooks {
  // After apply_transcript_record, for each record read.
  std::function<void(std::string_view type, const nlohmann::json& record, TranscriptScanState& scan)> per_record;
  // Before the entry of a file found shorter than this reader's offset goes.
  std::function<void(std::uint64_t offset, std::uint64_t size)> on_shrunk;
};

std::expected<PassResult, PassFailure> incremental_pass(const std::filesystem::path& path, ReaderPair pair,
                                                        const PassHooks& hooks);

// read_transcript_state's answer, with the start of the turn the
// transcript's last Codex completion closed (TranscriptScanState).
struct StateReading {
  TranscriptState state;
  std::optional<std::int64_t> closed_turn_started_ms;
};
StateReading read_state(const std::filesystem::path& path, AgentKind kind);

void reset_transcript_map_for_tests();

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

}  // namespace vorlith_cli_agents::jsonl::detail
