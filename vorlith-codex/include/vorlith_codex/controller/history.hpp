#pragma once
// What reading a thread's history shares beyond the controller's own read:
// the accounting every page of a turn or item listing passes, and the
// search for the user message a dispatch sent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "vorlith_codex/app_server/protocol.hpp"
#include "vorlith_codex/controller.hpp"

namespace vorlith_codex::controller {

using app_server::ThreadSnapshot;

// Sent with every turn and item page request.
inline constexpr int kHistoryPageLimit = 100;
// Pages of one listing: the turns of a thread, or the items of one turn.
inline constexpr int kHistoryPagesMax = 100;
// The page results of one read, each counted as its compact JSON.
inline constexpr std::uint64_t kHistoryByteBound = 16u * 1024 * 1024;
// The bound a read holds to: kHistoryByteBound, unless a test set another.
std::uint64_t history_byte_bound();

// Counting is the same at any bound; a smaller one spares a test writing,
// sending and parsing 16 MiB of pages. Zero restores kHistoryByteBound.
void set_history_byte_bound_for_tests(std::uint64_t bound);

// The cursors one listing has received.
using HistoryCursors = std::unordered_set<std::string>;

// Adds the result's compact length to `bytes` (saturating) and judges its
// "nextCursor": none when absent or null; a new non-empty text is kept in
// `cursors` and returned; anything else means the listing did not advance.
std::expected<std::optional<std::string>, CodexError> history_page_cursor(const nlohmann::json& result,
                                                                          HistoryCursors& cursors,
                                                                          std::uint64_t& bytes);

// The thread and turn holding the one user message sent under
// `client_message_id`, checked against the text frozen before sending;
// none when the history has no such message. Only a fully hydrated
// snapshot can tell.
std::expected<std::optional<CodexTaskIdentity>, CodexError> user_message_receipt(const ThreadSnapshot& snapshot,
                                                                                 std::string_view client_message_id,
                                                                                 std::string_view frozen_text);

}  // namespace vorlith_codex::controller
