#pragma once
// The host's hold on its profile's native execution service: finding and
// adopting a running service from the owner record or starting one, one
// request/reply exchange per call with its identity checks and deadlines,
// asking the service to stop and waiting for it, and starting it again once
// it is gone. The host never runs machine work itself.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "vorlith_machine/process_runtime/owner.hpp"
#include "vorlith_machine/process_runtime/protocol.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_host::machine {

using vorlith_machine::process_runtime::Operation;
using CallOutcome = std::expected<nlohmann::json, std::string>;

inline constexpr std::string_view kProcessExited = "native execution process exited; inspect the task journal";

// The service a call goes to, as its owner record names it. Immutable:
// copies handed to backend workers share it.
struct NativeEndpoint {
  vorlith_persistence::profile::ProfileLayout profile;
  std::string instance;
  std::string executable_sha256;
  std::string process_start;
  std::filesystem::path socket;
  std::uint32_t pid = 0;
};
using SharedEndpoint = std::shared_ptr<const NativeEndpoint>;

// One exchange with the service: its "Ok" value, its "Err" text, or why
// the exchange failed. Safe on any thread.
CallOutcome call(const NativeEndpoint& endpoint, const Operation& operation);

// A spawned service process, collected by a reaper thread once it is given
// up.
struct SpawnedService;

class NativeExecutionHandle {
 public:
  // The handshake's start, once the session database is open.
  static std::expected<NativeExecutionHandle, std::string> start_at_handshake(
      const vorlith_persistence::profile::ProfileLayout& profile);
  // A handle on a service that answered "accepting": the running one of
  // this executable, or a new one.
  static std::expected<NativeExecutionHandle, std::string> spawn_or_adopt(
      const vorlith_persistence::profile::ProfileLayout& profile);

  NativeExecutionHandle(NativeExecutionHandle&& other) noexcept;
  NativeExecutionHandle& operator=(NativeExecutionHandle&& other) noexcept;
  NativeExecutionHandle(const NativeExecutionHandle&) = delete;
  NativeExecutionHandle& operator=(const NativeExecutionHandle&) = delete;
  // Releases: stop_and_wait, then the handle's memory and descriptors.
  ~NativeExecutionHandle();

  CallOutcome call(const Operation& operation) const;
  // Marks the handle stopping and asks the service to stop; never waits.
  void shutdown();
  // Whether the service process has exited or been replaced.
  bool has_exited();
  // Not stopping, and the service process gone or replaced.
  bool needs_restart() const;
  // Resumes a live service, or starts or adopts a new one in place of a
  // dead one; whether it is ready.
  std::expected<bool, std::string> ensure_ready();
  // Asks a live service to stop, waits up to 22 seconds, and hands a
  // spawned child to a reaper. The service is never killed.
  void stop_and_wait();
  void release();

  const SharedEndpoint& endpoint() const { return endpoint_; }
  bool spawned() const;

 private:
  NativeExecutionHandle(SharedEndpoint endpoint, std::unique_ptr<SpawnedService> child);

  SharedEndpoint endpoint_;
  std::unique_ptr<SpawnedService> child_;
  std::atomic<bool> stopping_{false};
};

// Starts "vorlith-native-reaper" on a child nobody will wait for otherwise.
void hand_child_to_reaper(std::unique_ptr<SpawnedService> child);

}  // namespace vorlith_host::machine
