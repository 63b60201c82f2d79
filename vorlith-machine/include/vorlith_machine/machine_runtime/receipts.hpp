#pragma once
// What happened to an input whose acknowledgement was lost, and bringing
// the journal up to date from a turn read back from the server. An input
// is settled only by finding its receipt, the user message carrying its
// client message id and frozen text, in the saved thread, and only when
// the turn holding it sits exactly where the frozen turn boundary says.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/error.hpp"
#include "vorlith_codex/app_server/protocol.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_machine/machine_attempts.hpp"

namespace vorlith_machine::machine_runtime::receipts {

inline constexpr std::chrono::seconds kReceiptHistoryDeadline{5};

inline constexpr std::string_view kNoLongerOwnsText = "receipt inspection no longer owns this thread";
inline constexpr std::string_view kHistoryDeadlineText = "receipt history inspection exceeded its deadline";
inline constexpr std::string_view kProjectMismatchText = "receipt history does not match the frozen project";
inline constexpr std::string_view kTurnMissingText = "receipt turn is missing";
inline constexpr std::string_view kHistoricalTurnText = "receipt belongs to a historical turn with newer work";
inline constexpr std::string_view kBoundaryText = "receipt does not follow the frozen turn boundary";
inline constexpr std::string_view kOtherTurnText = "history belongs to another native turn";
inline constexpr std::string_view kNoIdentityText = "native message has no identity";
inline constexpr std::string_view kNoTextText = "native message has no text";

// The receipt turn is the thread's only turn (a fresh thread's first).
struct FirstTurn {
  bool operator==(const FirstTurn&) const = default;
};
// The receipt turn directly follows `turn_id`.
struct After {
  std::string turn_id;
  bool operator==(const After&) const = default;
};
// The receipt turn is `turn_id` itself (input added to a running turn).
struct Same {
  std::string turn_id;
  bool operator==(const Same&) const = default;
};
using TurnBoundary = std::variant<FirstTurn, After, Same>;

// The turn that holds the receipt of the frozen input, its commands
// adopted as the dispatch's; none without a client message id (nothing is
// read) or when the thread holds no such message.
boost::asio::awaitable<std::expected<std::optional<vorlith_codex::app_server::TurnSnapshot>,
                                     vorlith_codex::app_server::CodexError>>
inspect_receipt(const machine_attempts::SessionDb& db, std::string host_generation, std::string dispatch_id,
                vorlith_codex::app_server::CodexController& controller, std::string thread_id,
                std::string frozen_prompt, std::optional<std::string> client_message_id, TurnBoundary boundary);

// (final status when the turn had ended and was cleaned up, excerpt of its
// last agent message when that has text).
using Reconciled = std::pair<std::optional<vorlith_codex::app_server::TurnStatus>, std::optional<std::string>>;

// A finished turn's agent messages enter the history and the turn is
// cleaned up with its own status expected; an unfinished one only reports
// progress.
boost::asio::awaitable<std::expected<Reconciled, std::string>> reconcile_turn_history(
    const machine_attempts::SessionDb& db, std::string host_generation, std::string dispatch_id,
    vorlith_codex::app_server::CodexController& controller, vorlith_codex::controller::CodexTaskIdentity owned,
    vorlith_codex::app_server::TurnSnapshot turn);

// The last of the turns, or "receipt turn is missing".
std::expected<const vorlith_codex::app_server::TurnSnapshot*, vorlith_codex::app_server::CodexError> receipt_turn(
    const std::vector<vorlith_codex::app_server::TurnSnapshot>& turns);

vorlith_codex::app_server::CodexError receipt_error(std::string_view text);

}  // namespace vorlith_machine::machine_runtime::receipts
