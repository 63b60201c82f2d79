#pragma once
// A bounded, public history of an outside agent's session file (Claude Code
// or Codex JSONL): the user and assistant turns with a count of tool calls,
// read from at most kHistoryScanBytes of the file and never from a line
// still being written, with every omission reported. A read can be pinned
// to the very file and byte where an awaited answer begins.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_cli_agents::history {

inline constexpr std::size_t kMaxHistoryMessages = 50;
inline constexpr std::uint64_t kHistoryScanBytes = 4'194'304;
inline constexpr std::size_t kMaxTurnTextBytes = 16'384;
inline constexpr std::size_t kMaxHistoryJsonBytes = 49'152;

// Where an awaited answer begins: a byte offset in the transcript that was
// open when the question was sent, and a descriptor of that file (the
// caller's, open for the whole call; only its device and inode are used).
struct TranscriptPin {
  std::uint64_t offset = 0;
  int file = -1;
};

struct HistoryTurn {
  std::string role;  // "user" or "assistant"
  std::string text;  // at most kMaxTurnTextBytes
  std::uint32_t tool_calls = 0;

  bool operator==(const HistoryTurn&) const = default;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<HistoryTurn>("HistoryTurn", r::UnknownKeys::Skip,
                                                   r::field("role", &HistoryTurn::role),
                                                   r::field("text", &HistoryTurn::text),
                                                   r::field("tool_calls", &HistoryTurn::tool_calls));
    return d;
  }
};

struct SessionHistory {
  std::vector<HistoryTurn> turns;  // oldest first
  std::optional<std::string> tile_id;  // never set here; callers fill it
  // "claude_jsonl", "codex_completed_items", "codex_response_items" or
  // "codex_event_messages".
  std::string source;
  std::string tool_calls_scope = "observed_supported_items";
  std::uint64_t turns_returned = 0;
  std::uint64_t scan_bytes = 0;
  std::uint64_t malformed_records = 0;
  bool scan_truncated = false;     // the scan began after byte 0
  bool content_truncated = false;  // turns or text were left out
  bool incomplete_line = false;    // the bytes read end inside a line
  bool complete_transcript = false;
  bool operator==(const SessionHistory&) const = default;
};

// The turns of the Claude or Codex session file at `path`, at most `limit`
// (1 to 50) of them, newest kept. Without a pin the last kHistoryScanBytes
// are read; with one, the bytes from the pin's offset, provided the file is
// still the pinned one and no more than kHistoryScanBytes were written past
// the offset.
std::expected<SessionHistory, std::string> read_session_history(const std::string& path, jsonl::AgentKind kind,
                                                                std::size_t limit,
                                                                std::optional<TranscriptPin> pin = std::nullopt);

// The state word of a block of JSONL text the caller has already read
// (lines that are not JSON are skipped), with whether any record was typed.
jsonl::TranscriptState transcript_state_of_text(std::string_view text, jsonl::AgentKind kind);

// The turns as a compact JSON array of {"role","text","tool_calls"}.
std::string write_turns_json(const std::vector<HistoryTurn>& turns);

}  // namespace vorlith_cli_agents::history
