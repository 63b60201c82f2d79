#pragma once
// Closing a native turn in the journal from what the server itself shows:
// the turn is interrupted if it still runs, its child turns are stopped,
// its final agent messages are stored, the whole server is proven idle
// within 5 seconds, the dispatch's interactions are settled, and only then
// are the stop receipt and the turn's end recorded. Every step repeats on
// a repeated cleanup; what a failed cleanup recorded stays.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/error.hpp"
#include "vorlith_codex/app_server/protocol.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_machine/machine_attempts.hpp"

namespace vorlith_machine::machine_runtime {

inline constexpr std::chrono::seconds kIdleInspectionDeadline{5};

inline constexpr std::string_view kStatusChangedText = "turn status changed during cleanup";
inline constexpr std::string_view kIdleTimedOutText = "native idle inspection timed out";

// The turn's final status; with `expected` set, it must be that status.
boost::asio::awaitable<std::expected<vorlith_codex::app_server::TurnStatus, std::string>> cleanup_idle(
    const machine_attempts::SessionDb& db, std::string host_generation, std::string dispatch_id,
    vorlith_codex::app_server::CodexController& controller, vorlith_codex::controller::CodexTaskIdentity owned,
    std::optional<vorlith_codex::app_server::TurnStatus> expected);

// The inspection with a deadline 5 seconds from this call: its result, or
// nothing once the deadline passed first (the inspection is then dropped).
boost::asio::awaitable<std::optional<std::expected<void, vorlith_codex::app_server::CodexError>>>
idle_inspection_deadline(boost::asio::awaitable<std::expected<void, vorlith_codex::app_server::CodexError>> inspection);

std::string client_error_text(const vorlith_codex::app_server::CodexError& error);

}  // namespace vorlith_machine::machine_runtime
