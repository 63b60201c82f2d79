#pragma once
// The native execution service process: the executable started as
// `--machine-runtime <data root> <profile id or "">` owns its profile's
// machine runtime, serves the host one request per connection on the
// profile's private socket, and ends in order once its machine service has
// stopped.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "vorlith_machine/machine_runtime/service.hpp"
#include "vorlith_machine/process_runtime/operations.hpp"
#include "vorlith_machine/process_runtime/owner.hpp"

namespace vorlith_machine::process_runtime {

inline constexpr std::size_t kMaxClients = 8;

// The whole process: its exit status. Failures are written to standard
// error as "Native execution service stopped: {}".
int run_native_execution_service(const std::vector<std::string>& args);

// A Unix stream socket bound to `path`, listening with the largest backlog.
std::expected<vorlith_platform::UniqueFd, int> bind_listener(const std::filesystem::path& path);

// The machine service of this process over `db`; `ended` is called each
// time its actor ends. No dispatch's thread may read `hidden_paths`.
std::expected<machine_runtime::MachineService, std::string> start_machine_service(
    const machine_runtime::SessionDb& db, machine_runtime::ActorEnded ended = nullptr,
    std::vector<std::string> hidden_paths = {});

// The stop check, without waiting for the state's lock: sets `exit` once
// the machine service has stopped or its state is poisoned.
void service_tick(NativeServiceState& state, std::atomic<bool>& exit);

// What one client thread owns.
struct ServiceClient {
  vorlith_platform::UniqueFd socket;
  Owner owner;
  std::shared_ptr<NativeServiceState> state;
  machine_runtime::SessionDb db;
  std::shared_ptr<std::atomic<bool>> exit;
};

// One request, one reply, then the connection is closed; every failure
// only ends the connection.
void serve_client(ServiceClient client);

}  // namespace vorlith_machine::process_runtime
