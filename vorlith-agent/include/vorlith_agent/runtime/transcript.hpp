#pragma once
// The transcript of a turn in its provider's wire style: the caller's
// history, the model's answers, each tool round and steering input, plus
// the sequence ranges of stored chat messages kept beside it. Also the
// narrowing of fork_explore for a trusted Companion Flow turn and the call
// ids a message carries, by which compaction keeps calls with their results.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_providers/dispatch.hpp"
#include "vorlith_providers/types.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/types/chat_payload.hpp"

namespace vorlith_agent::runtime {
struct SteerItem;
}

namespace vorlith_agent::tools::catalogue {
struct Entry;
}

namespace vorlith_agent::runtime::agent_loop {

using vorlith_providers::ProviderWireStyle;

// The stored chat messages (first and last seq) one transcript message
// stands for; none for what the turn itself adds.
struct SeqRange {
  bool has_range = false;
  std::int64_t from_seq = 0;
  std::int64_t to_seq = 0;
  bool operator==(const SeqRange&) const = default;
};

// One executed call with its result, in the model's order.
using ToolResultPair = std::pair<tools::ToolResult, vorlith_providers::ToolCall>;

// A call's catalogue row; null for a name outside the catalogue. The loop
// finds the rows of a model answer's calls once (find_call_rows) and hands
// each row down its call's whole way.
using CallRow = const tools::catalogue::Entry*;

// The caller's messages, each {"role","content"}; with an image, the last
// "user" message carries it after its text in the style's own blocks.
std::vector<nlohmann::json> render_history(std::span<const vorlith_core::types::ChatMessage> messages,
                                           const vorlith_core::types::ChatImage* image, ProviderWireStyle style);

// A plain answer; reasoning is kept in ChatCompletions only, when not empty.
nlohmann::json render_assistant_message(std::string_view text, const std::optional<std::string>& reasoning,
                                        ProviderWireStyle style);

// The round's calls and results (already shaped), each new message without
// a sequence range.
void append_round_messages(std::string_view text, const std::optional<std::string>& reasoning,
                           std::span<const vorlith_providers::ToolCall> calls, std::span<const ToolResultPair> results,
                           ProviderWireStyle style, std::vector<nlohmann::json>& transcript,
                           std::vector<SeqRange>& ranges);

// One plain user message per item, ranged at its own seq.
void append_steering_messages(std::span<const runtime::SteerItem> items, std::vector<nlohmann::json>& transcript,
                              std::vector<SeqRange>& ranges);

// The fork_explore definition pinned to the Companion request's contract;
// none for any other tool and for any shape it does not expect.
std::optional<nlohmann::json> narrow_tool_for_companion(const nlohmann::json& definition,
                                                        const nlohmann::json& companion_request);

// The tool call ids the message carries, in member order.
std::vector<std::string> message_call_ids(const nlohmann::json& message);

// A definition's "name", else its "function"'s "name"; none when neither
// is a string.
std::optional<std::string> tool_definition_name(const nlohmann::json& definition);

}  // namespace vorlith_agent::runtime::agent_loop
