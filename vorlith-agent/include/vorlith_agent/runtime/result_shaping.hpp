#pragma once
// Keeping tool results from crowding out the conversation: a large result
// of a round goes to a file the model reads back with read_file, and the
// results of older messages are cut to a short prefix before every call.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "vorlith_agent/runtime/transcript.hpp"

namespace vorlith_agent::runtime::agent_loop {

inline constexpr std::size_t kSpillAboveBytes = 4'000;
inline constexpr std::size_t kSpillPreviewChars = 500;
inline constexpr std::size_t kSpillPageBytes = 4'096;
inline constexpr std::size_t kShortenKeepMessages = 6;
inline constexpr std::size_t kShortenAboveBytes = 200;
inline constexpr std::string_view kSpillInstructions =
    "Full result saved to result_file. Call read_file with the supplied arguments, then follow next_byte_offset "
    "until null. The preview is incomplete.";

// Each successful result over 4,000 bytes (not read_file's, not an action
// tool's) is written to its own owner-only file in "results" beside the
// logs directory and replaced by an object pointing at it. A result whose
// file cannot be written stays as it is. `rows` holds each result's
// catalogue row, in the results' order.
void spill_large_tool_results(std::vector<ToolResultPair>& results, std::span<const CallRow> rows);

// Cuts the tool result texts of every message but the last six to their
// first 200 characters and a marker of their former size; a text cut once
// is never cut again. Returns how many texts it cut.
std::size_t shorten_old_tool_results(std::vector<nlohmann::json>& transcript);

}  // namespace vorlith_agent::runtime::agent_loop
