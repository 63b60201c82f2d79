#pragma once
// Starting, steering and interrupting turns. An interruption ends with the
// evidence the journal needs before it records a turn's end: the turn's
// final status and every background command of the turn terminated.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/protocol.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_codex/controller/quiescence.hpp"

namespace vorlith_codex::controller {

using app_server::TurnStatus;

// How long an interruption waits for the server to report the turn ended.
inline constexpr std::chrono::seconds kInterruptWait{15};
// kInterruptWait, unless a test set another.
std::chrono::milliseconds interrupt_wait();

// The wait ends the same way at any length; a short one spares a test that
// lets it run out. Zero restores kInterruptWait.
void set_interrupt_wait_for_tests(std::chrono::milliseconds wait);

struct TurnStopReceipt {
  CodexTaskIdentity identity;
  // As the last history read reported it; never InProgress.
  TurnStatus status = TurnStatus::Completed;
  // In the order they were terminated.
  std::vector<std::string> stopped_process_ids;
  std::vector<AgentMessage> messages;

  bool operator==(const TurnStopReceipt&) const = default;
};

// turn/steer of the running turn `identity.turn_id`, acknowledged for that
// turn and no other.
boost::asio::awaitable<std::expected<void, CodexError>> steer_turn(CodexController& controller,
                                                                   CodexTaskIdentity identity, std::string input,
                                                                   std::optional<std::string> client_message_id);

}  // namespace vorlith_codex::controller
