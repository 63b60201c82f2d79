#pragma once
// The host's hold on its profile's native execution service: finding and
// adopting a running service from the owner record or starting one (the
// running executable in its `--machine-runtime` mode), one request/reply
// exchange per call with its identity checks and deadlines, asking the
// service to stop and waiting for it, and starting it again once it is
// gone. The host never runs machine work itself.
//
// The start runs on a thread of its own, so the handshake never waits for
// it; the same thread then waits for the service's exit on a descriptor the
// kernel makes readable when the process ends, so that asking whether the
// service is still there costs a memory read. A service of another build,
// or one on its way out, is asked to stop before a new one starts; one that
// does not stop in its time is sent SIGTERM, then SIGKILL after a grace.
// Every failure is the text callers hand on; the log lines go to the
// target "vorlith_host::machine_runtime::process_runtime".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/io.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_machine/process_runtime/protocol.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_machine::process_runtime {

using CallOutcome = std::expected<nlohmann::json, std::string>;

inline constexpr std::string_view kProcessExited = "native execution process exited; inspect the task journal";
inline constexpr std::string_view kServiceStarting = "Machine execution service is still starting";
inline constexpr std::string_view kRequestNotDelivered =
    "native execution service did not read the request; it is busy or stopping, retry later";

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

// Why an exchange gave no "Ok" value: the code its callers decide on, the
// text call() gives beside it.
struct CallError {
  enum class Code {
    NotAccepting,  // no connection: the service is not listening
    NotDelivered,  // kRequestNotDelivered
    // The request was sent but whether it was carried out is unknown: the
    // answer was lost ("...; inspect its receipt before retrying"), or the
    // service said so itself ("...; inspect the launch journal").
    OutcomeUnknown,
    Other,
  };
  Code code = Code::Other;
  std::string message;

  const std::string& display() const { return message; }
};
std::expected<nlohmann::json, CallError> call_coded(const NativeEndpoint& endpoint, const Operation& operation);

// A spawned service process, collected by a reaper thread once it is given
// up.
struct SpawnedService;

// What the handle, its start-and-watch thread and the backend workers
// share.
class NativeServiceAccess {
 public:
  explicit NativeServiceAccess(vorlith_persistence::profile::ProfileLayout profile);
  ~NativeServiceAccess();
  NativeServiceAccess(const NativeServiceAccess&) = delete;
  NativeServiceAccess& operator=(const NativeServiceAccess&) = delete;

  // The service to call: at once when it is up (or was, and is gone: the
  // call then says so); a start in progress is waited for until `until`.
  // Otherwise why there is none.
  std::expected<SharedEndpoint, std::string> endpoint_by(std::chrono::steady_clock::time_point until) const;

 private:
  friend class NativeExecutionHandle;
  enum class Phase { Starting, Up, Failed, Lost };

  void watch();
  void wake() const;
  void mark_lost();

  const vorlith_persistence::profile::ProfileLayout profile_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Phase phase_ = Phase::Starting;
  SharedEndpoint endpoint_;
  std::string reason_;
  std::uint64_t attempts_ = 0;
  bool restart_ = false;
  std::unique_ptr<SpawnedService> child_;
  // The watch thread's own.
  vorlith_platform::UniqueFd exit_fd_;
  vorlith_platform::WakeSignal wake_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopping_{false};
  // Up, or lost after it was: what host_status reads, without the lock.
  std::atomic<bool> up_{false};
  std::atomic<bool> lost_{false};
};

class NativeExecutionHandle {
 public:
  // The handshake's start: the service is started or adopted on a thread
  // of the handle's own; nothing here waits for it.
  static NativeExecutionHandle start(const vorlith_persistence::profile::ProfileLayout& profile);

  NativeExecutionHandle(NativeExecutionHandle&& other) noexcept = default;
  NativeExecutionHandle& operator=(NativeExecutionHandle&& other) noexcept;
  NativeExecutionHandle(const NativeExecutionHandle&) = delete;
  NativeExecutionHandle& operator=(const NativeExecutionHandle&) = delete;
  // Releases: stop_and_wait, then the handle's memory and descriptors.
  ~NativeExecutionHandle();

  CallOutcome call(const Operation& operation) const;
  // Marks the handle stopping and asks the service to stop, once per stop;
  // never waits for the service to end.
  void shutdown();
  // Whether no service is running for the handle: it exited, or none is up.
  bool has_exited();
  // Whether the service can take work now: it is up (a start still under
  // way or one that failed is not), or it was and the host asked it to
  // stop. Memory reads only.
  bool ready() const {
    if (!state_) return false;
    if (state_->up_.load(std::memory_order_acquire)) return true;
    return state_->stopping_.load(std::memory_order_acquire) && state_->lost_.load(std::memory_order_acquire);
  }
  // Resumes a live service, or starts or adopts a new one in place of a
  // dead one; whether it is ready.
  std::expected<bool, std::string> ensure_ready();
  // Asks a live service to stop and waits a few seconds for it. The service
  // is never killed: one that does not end in time is left to itself.
  void stop_and_wait();
  void release();

  // What backend workers hold: calls only.
  std::shared_ptr<const NativeServiceAccess> access() const { return state_; }

 private:
  explicit NativeExecutionHandle(std::shared_ptr<NativeServiceAccess> state) : state_(std::move(state)) {}

  std::shared_ptr<NativeServiceAccess> state_;
  vorlith_platform::ThreadHandle thread_;
  // Whether the service took the shutdown of the current stop.
  bool shutdown_delivered_ = false;
};

}  // namespace vorlith_machine::process_runtime
