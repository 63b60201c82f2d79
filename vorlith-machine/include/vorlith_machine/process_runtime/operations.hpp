#pragma once
// What the native execution service does with one request: report and
// change the state of its machine runtime, hand launches to the actor, and
// list or answer machine interactions. One call per accepted request, on the
// client thread that read it.
#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vorlith_core/sync.hpp"
#include "vorlith_machine/machine_runtime/service.hpp"
#include "vorlith_machine/process_runtime/protocol.hpp"

namespace vorlith_machine::process_runtime {

inline constexpr std::string_view kStateUnavailable = "native service state unavailable";
inline constexpr std::string_view kStoppingNotAdmitted = "native execution is stopping; launch was not admitted";
inline constexpr std::string_view kAdmissionNotEncoded = "native admission cannot be encoded";

// The service process's one machine service. A holder that unwinds while
// holding the lock poisons it for good.
struct NativeServiceState {
  explicit NativeServiceState(machine_runtime::MachineService service)
      : service(std::in_place, std::move(service)) {}
  vorlith_core::PoisonMutex<std::optional<machine_runtime::MachineService>> service;
};

struct OperationContext {
  Operation operation;
  NativeServiceState& state;
  // Once true the service takes no more clients and its process ends.
  std::atomic<bool>& exit;
  const machine_runtime::SessionDb& db;
  // The connection's deadline: a launch gives up waiting for its admission
  // there, since its reply could no longer be written anyway.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

using Outcome = std::expected<nlohmann::json, std::string>;

Outcome handle_operation(OperationContext context);

}  // namespace vorlith_machine::process_runtime

namespace vorlith_machine::machine_runtime {
// Every member of the attempt, nulls kept, keys in ascending order.
std::expected<nlohmann::json, std::string> machine_attempt_json(const MachineAttempt& attempt);
}  // namespace vorlith_machine::machine_runtime
