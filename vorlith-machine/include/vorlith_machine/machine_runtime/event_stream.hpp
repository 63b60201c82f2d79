#pragma once
// The owned turn's event stream: from the moment a dispatch's native turn
// runs until its attempt is terminal or paused (or the stream fails), it
// reads the controller's events, records activity, progress and the turn's
// agent messages, turns the server's approval requests into interactions
// and relays their answers, delivers the dispatch's controls, and closes
// the turn only after cleanup has proven its processes stopped. Lost
// events are repaired from the saved thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/protocol.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"

namespace vorlith_machine::machine_runtime {

inline constexpr std::chrono::milliseconds kStreamTick{250};
// How long the stop of the owned turn may take when the host stops: a
// server that has not answered it by then (stopped, or hung) no longer
// answers at all, and the stream fails with kStopNotAnsweredText.
inline constexpr std::chrono::seconds kStopAnswerWait{10};
inline constexpr std::string_view kStopNotAnsweredText = "native server did not answer the stop in time";
// The least time between two activity writes of one stream, and the least
// age of a fork's last observation before it is written again.
inline constexpr std::chrono::seconds kActivityInterval{30};
inline constexpr std::int64_t kActivityIntervalMs = 30'000;

inline constexpr std::string_view kNoItemIdentityText = "native response has no item identity";
inline constexpr std::string_view kUnknownTurnText = "an unknown turn completed on the owned stream";
inline constexpr std::string_view kUnownedThreadText = "an unowned thread completed on the owned stream";
inline constexpr std::string_view kRecoveryMismatchText = "event recovery no longer matches the owned project";
inline constexpr std::string_view kSavedTurnMissingText = "saved turn is missing from reconciliation";
inline constexpr std::string_view kActivityOtherTurnText = "activity belongs to another turn";

using SteadyTime = std::chrono::steady_clock::time_point;

// The highest (outputTokens, reasoningOutputTokens) reported for the turn.
using UsageMark = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// Whether a usage report counts as activity: only growth of the output or
// reasoning counts does; the mark takes the report in.
bool usage_is_activity(UsageMark& mark, std::uint64_t output_tokens, std::uint64_t reasoning_tokens);

// Notes that the owned turn is alive on its fork, at most once per 30
// seconds of this stream (`last_activity_at`), and only for a fork not
// observed in the last 30,000 ms.
std::expected<void, std::string> record_activity(const machine_attempts::SessionDb& db, std::string_view dispatch_id,
                                                 std::string_view host_generation, std::string_view thread_id,
                                                 std::string_view turn_id, std::optional<SteadyTime>& last_activity_at);

// A streamed delta of the turn with some non-blank text.
bool is_turn_delta(std::string_view method, const nlohmann::json& params, std::string_view thread_id,
                   std::string_view turn_id);

// Owns the turn (thread_id, turn_id) until the attempt rests; success once
// it is terminal or paused (or a delivered cancel finished it).
boost::asio::awaitable<std::expected<void, std::string>> run_event_stream(
    const machine_attempts::SessionDb& db, std::string host_generation, std::string dispatch_id,
    vorlith_codex::app_server::CodexController& controller, HostStopWatcher& host_stop, std::string thread_id,
    std::string turn_id, std::string response_excerpt, std::optional<vorlith_codex::app_server::TurnStatus> end_status);

// Moves the stream's monotonic clock forward, so a test sees 30 seconds
// pass without waiting for them.
void advance_stream_clock_for_tests(std::chrono::milliseconds by);

}  // namespace vorlith_machine::machine_runtime
