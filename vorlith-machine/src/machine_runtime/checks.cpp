#include "vorlith_machine/machine_runtime/checks.hpp"

#include "vorlith_codex/app_server/command_ledger.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_pty/process_identity.hpp"

namespace vorlith_machine::machine_runtime {

namespace app_server = vorlith_codex::app_server;
using machine_attempts::CommandOwner;
using machine_attempts::MachineAttempt;
using machine_attempts::MachineTurnStatus;
using machine_attempts::SessionDb;

std::expected<void, std::string> check_previous_connection(const SessionDb& db, std::string_view dispatch_id,
                                                           std::string_view host_generation) {
  auto open = machine_attempts::load_native_connection(db, dispatch_id, host_generation);
  if (!open) return std::unexpected(open.error().display());
  if (!open->has_value()) return {};
  const auto& connection = **open;
  auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(connection.pid));
  if (!identity) return std::unexpected(identity.error());
  if (!identity->has_value() || (*identity)->process_start != connection.process_start) {
    if (auto ok = machine_attempts::record_native_leader_exit(db, dispatch_id, host_generation, connection,
                                                              "kernel_absence", std::nullopt);
        !ok)
      return std::unexpected(ok.error().display());
    return {};
  }
  auto bound = machine_attempts::verify_native_socket_owner(db, dispatch_id, host_generation, connection);
  if (!bound) return std::unexpected(bound.error().display());
  if (!bound->has_value()) return std::unexpected(std::string(kPreviousConnectionAliveText));
  return {};
}

std::expected<MachineTurnStatus, std::string> terminal_turn_status(app_server::TurnStatus status) {
  switch (status) {
    case app_server::TurnStatus::Completed:
      return MachineTurnStatus::completed;
    case app_server::TurnStatus::Interrupted:
      return MachineTurnStatus::interrupted;
    case app_server::TurnStatus::Failed:
      return MachineTurnStatus::failed;
    default:
      return std::unexpected(std::string(kTurnInProgressText));
  }
}

std::expected<MachineTurnStatus, std::string> check_recovery_history(const app_server::ThreadSnapshot& history,
                                                                     const MachineAttempt& attempt) {
  if (!history.fully_hydrated || !attempt.thread_id || *attempt.thread_id != history.id)
    return std::unexpected(std::string(kHistoryMismatchText));
  if (history.turns.empty()) return std::unexpected(std::string(kPausedTurnAbsentText));
  const auto& last = history.turns.back();
  if (!attempt.turn_id || *attempt.turn_id != last.id || last.status == app_server::TurnStatus::InProgress)
    return std::unexpected(std::string(kNewerWorkText));
  auto status = terminal_turn_status(last.status);
  if (!status) return status;
  if (!attempt.turn_status || *attempt.turn_status != *status)
    return std::unexpected(std::string(kPausedStatusChangedText));
  return *status;
}

std::vector<CommandOwner> command_owner_items(std::string_view thread_id, const app_server::TurnSnapshot& turn) {
  std::vector<CommandOwner> owners;
  for (const auto& item : turn.items) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "commandExecution")
      continue;
    auto id = item.find("id");
    owners.push_back(CommandOwner{std::string(thread_id), turn.id,
                                  id != item.end() && id->is_string() ? id->get<std::string>() : std::string()});
  }
  return owners;
}

std::expected<void, app_server::CodexError> enter_command_ledger(
    app_server::CodexController& controller, std::span<const machine_attempts::CommandOwner> owners) {
  for (const auto& owner : owners) {
    if (auto ok = app_server::CommandLedger::restore_owner(controller.host_command_ledger(), owner.thread_id,
                                                           owner.turn_id, owner.item_id);
        !ok)
      return ok;
  }
  return {};
}

std::expected<void, std::string> restore_command_ledger(const SessionDb& db, std::string_view dispatch_id,
                                                        app_server::CodexController& controller) {
  auto owners = machine_attempts::list_command_owners(db, dispatch_id);
  if (!owners) return std::unexpected(owners.error().display());
  if (auto ok = enter_command_ledger(controller, *owners); !ok) return std::unexpected(ok.error().display());
  return {};
}

std::expected<void, app_server::CodexError> adopt_command_owners(const SessionDb& db, std::string_view host_generation,
                                                                std::string_view dispatch_id,
                                                                app_server::CodexController& controller,
                                                                std::string_view thread_id,
                                                                const app_server::TurnSnapshot& turn) {
  const auto owners = command_owner_items(thread_id, turn);
  if (auto ok = machine_attempts::record_command_owners(db, dispatch_id, host_generation, owners); !ok)
    return std::unexpected(app_server::CodexError::protocol(ok.error().display()));
  return enter_command_ledger(controller, owners);
}

}  // namespace vorlith_machine::machine_runtime
