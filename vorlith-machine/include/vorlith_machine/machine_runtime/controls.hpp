#pragma once
// Delivering a journalled machine control (steer, continue, cancel) to the
// dispatch's native thread and settling it. What happened is established
// from the acknowledgement or, when that is missing, from the saved
// thread; a delivery that cannot be established is journalled as
// uncertain, its job failed and its attempt marked uncertain, so recovery
// and the supervisor see an open question instead of a silent loss.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/protocol.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_controls.hpp"

namespace vorlith_machine::machine_runtime {

inline constexpr std::string_view kSteerTargetMissingText = "rejected steer target is missing";
inline constexpr std::string_view kNoContinuationPointText = "rejected steer has no verified continuation point";
inline constexpr std::string_view kControlFailureStaleText = "control failure is stale";
inline constexpr std::string_view kSteerRejectedJobText = "steer rejected after turn ended; continue same task";
// The most characters of a reason written into a receipt or an error text.
inline constexpr std::size_t kControlReasonChars = 2000;

namespace control_result {
// The delivery was not established; the whole reason.
struct Failed {
  std::string reason;
  bool operator==(const Failed&) const = default;
};
// A cancel was carried out and acknowledged.
struct Finished {
  bool operator==(const Finished&) const = default;
};
// A steer went into the running turn (no status), or was refused because
// its turn had already ended with `status`.
struct Status {
  std::optional<vorlith_codex::app_server::TurnStatus> status;
  bool operator==(const Status&) const = default;
};
// A continue started this turn, which runs.
struct NewTurn {
  std::string thread_id;
  std::string turn_id;
  bool operator==(const NewTurn&) const = default;
};
// The control's turn read back from the server and brought up to date.
struct ReconciledTurn {
  std::string thread_id;
  std::string turn_id;
  std::optional<vorlith_codex::app_server::TurnStatus> status;
  std::optional<std::string> excerpt;
  bool operator==(const ReconciledTurn&) const = default;
};
}  // namespace control_result

using ControlResult = std::variant<control_result::Failed, control_result::Finished, control_result::Status,
                                   control_result::NewTurn, control_result::ReconciledTurn>;

// Sends the control and settles it in the journal; writes nothing for a
// delivery it cannot establish.
boost::asio::awaitable<ControlResult> steer_turn(const machine_attempts::SessionDb& db, std::string host_generation,
                                                 vorlith_codex::app_server::CodexController& controller,
                                                 machine_attempts::MachineControl control);

// steer_turn, and for a failed delivery the uncertain control, the failed
// job and the uncertain attempt in one transaction (nothing written when
// the control was settled meanwhile). The result is steer_turn's.
boost::asio::awaitable<ControlResult> fail_control(const machine_attempts::SessionDb& db, std::string host_generation,
                                                   vorlith_codex::app_server::CodexController& controller,
                                                   machine_attempts::MachineControl control);

// The first 2000 characters of a reason.
std::string cut_control_reason(std::string_view reason);

}  // namespace vorlith_machine::machine_runtime
