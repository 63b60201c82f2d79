#pragma once
// Checks several steps of a dispatch share: whether an earlier app-server
// of the dispatch still stands in the way of a new start, whether a saved
// thread history still matches a paused attempt, the terminal status a
// turn of the server maps to, and the adoption of a turn's commands as the
// dispatch's own.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/error.hpp"
#include "vorlith_codex/app_server/protocol.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"

namespace vorlith_machine::machine_runtime {

inline constexpr std::string_view kPreviousConnectionAliveText =
    "previous Codex connection is still alive; its commands require reconciliation before recovery";
inline constexpr std::string_view kHistoryMismatchText = "recovery history does not match the paused thread";
inline constexpr std::string_view kPausedTurnAbsentText = "paused turn is absent from complete history";
inline constexpr std::string_view kNewerWorkText =
    "thread has newer or still-running work; recovery requires reconciliation";
inline constexpr std::string_view kPausedStatusChangedText = "paused turn status changed in persisted history";
inline constexpr std::string_view kTurnInProgressText = "turn is still in progress";

// Nothing when the dispatch has no open connection, when its recorded
// process is gone (its end is then journalled as a kernel absence), or when
// the live process still has its socket binding and can be reattached.
std::expected<void, std::string> check_previous_connection(const machine_attempts::SessionDb& db,
                                                           std::string_view dispatch_id,
                                                           std::string_view host_generation);

// The paused turn's terminal status, when the complete history of the
// attempt's thread ends with exactly that turn, ended as recorded.
std::expected<machine_attempts::MachineTurnStatus, std::string> check_recovery_history(
    const vorlith_codex::app_server::ThreadSnapshot& history, const machine_attempts::MachineAttempt& attempt);

// Completed, interrupted and failed as they are; anything else is still running.
std::expected<machine_attempts::MachineTurnStatus, std::string> terminal_turn_status(
    vorlith_codex::app_server::TurnStatus status);

// (thread id, the turn's id, the item's string "id" or "") of each
// commandExecution item of the turn, in item order.
std::vector<machine_attempts::CommandOwner> command_owner_items(std::string_view thread_id,
                                                                const vorlith_codex::app_server::TurnSnapshot& turn);

// The controller's own ledger records each owner, in order, its identity
// checked first; the first failure ends it, what was recorded before stays.
std::expected<void, vorlith_codex::app_server::CodexError> enter_command_ledger(
    vorlith_codex::app_server::CodexController& controller, std::span<const machine_attempts::CommandOwner> owners);

// The connection's host ledger learns every command owner the journal kept
// for the dispatch, oldest first, each identity checked before it is
// recorded: a re-attached server's commands are then owned as they were.
std::expected<void, std::string> restore_command_ledger(const machine_attempts::SessionDb& db,
                                                        std::string_view dispatch_id,
                                                        vorlith_codex::app_server::CodexController& controller);

// Records the turn's commands as the dispatch's in one journal call (also
// when there are none), then in the controller's own ledger, one by one;
// the first failure ends it, what was recorded before stays.
std::expected<void, vorlith_codex::app_server::CodexError> adopt_command_owners(
    const machine_attempts::SessionDb& db, std::string_view host_generation, std::string_view dispatch_id,
    vorlith_codex::app_server::CodexController& controller, std::string_view thread_id,
    const vorlith_codex::app_server::TurnSnapshot& turn);

}  // namespace vorlith_machine::machine_runtime
