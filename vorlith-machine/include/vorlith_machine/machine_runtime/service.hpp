#pragma once
// The handle of one machine actor: MachineService::start opens a new host
// generation (its identity, the takeover of what earlier generations left
// unfinished, the answer vault emptied) and starts the actor on the thread
// "vorlith-machine" with a runtime of its own; launches reach the actor
// through the handle, and release() stops it.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/thread.hpp"
#include "vorlith_machine/machine_runtime/actor.hpp"
#include "vorlith_machine/machine_runtime/blocking_pool.hpp"

namespace vorlith_machine::machine_runtime {

inline constexpr std::string_view kServiceStoppedText = "machine service stopped";
inline constexpr std::string_view kAdmissionOutcomeUnavailable =
    "machine admission outcome unavailable; inspect the launch journal";
// The launch waited past its caller's deadline without being taken up:
// nothing was recorded and none will be.
inline constexpr std::string_view kAdmissionNotReached =
    "machine execution service did not reach the launch in time; launch was not admitted";

// The asynchronous runtime of one generation: the actor's own context, run
// by the thread "vorlith-machine", two worker threads for its tasks and a
// pool of at most 512 threads for their blocking work. Dropping it cancels
// blocking work not yet started, waits for the work that runs, then stops
// the workers and ends whatever task is still there.
class MachineRuntime {
 public:
  // "machine runtime unavailable: {}" when a worker thread cannot start.
  static std::expected<std::unique_ptr<MachineRuntime>, std::string> build();
  ~MachineRuntime();

  boost::asio::any_io_executor actor_executor();
  boost::asio::any_io_executor worker_executor();
  const std::shared_ptr<BlockingPool>& blocking() const { return blocking_; }
  // Runs the actor's context on the calling thread until it has no work.
  void run_actor_context();

  struct Contexts;

 private:
  MachineRuntime();
  std::unique_ptr<Contexts> contexts_;
  std::vector<vorlith_platform::ThreadHandle> workers_;
  std::shared_ptr<BlockingPool> blocking_;
};

// The body of the thread "vorlith-machine": drives run_actor on `runtime`
// until the actor completes, then drops the runtime.
void run_service_thread(std::unique_ptr<MachineRuntime> runtime, ActorStart start);

// The actor's bodies until the dispatch task exists: a dispatch only waits
// for the host to stop; recovery, retirement and the passes do nothing.
ActorSetup default_actor_setup();

// Called on the actor's thread once the actor has ended, however it ended:
// whoever waits for the service to stop looks at once.
using ActorEnded = std::shared_ptr<const std::function<void()>>;

class MachineService {
 public:
  // Opens a new generation over `db` and starts its actor; the error's text
  // when the takeover, the runtime or the thread cannot be had.
  static std::expected<MachineService, std::string> start(const SessionDb& db, SharedLauncher launcher,
                                                          ActorSetup setup = default_actor_setup(),
                                                          ActorEnded ended = nullptr);

  MachineService(MachineService&&) noexcept = default;
  MachineService& operator=(MachineService&&) noexcept = default;
  ~MachineService();

  const std::string& host_generation() const { return host_generation_; }
  const SessionDb& db() const { return db_; }
  const SharedLauncher& launcher() const { return launcher_; }
  const CommandSender& commands() const { return commands_; }
  const HostStopSignal& stop_signal() const { return stop_; }
  const ActorEnded& actor_ended() const { return ended_; }

  // Sends the admission of `job` for `claimant` and waits for the actor's
  // answer; "machine service stopped" once the actor no longer takes any.
  AdmissionOutcome admit(std::string_view job, std::string_view claimant) const;
  // The same on a sender of its own, given up at `deadline` (the outcome
  // then unavailable: an admission the actor makes stays in the journal).
  static AdmissionOutcome admit(const CommandSender& sender, std::string_view job, std::string_view claimant,
                                std::chrono::steady_clock::time_point deadline);

  // Whether the service process may end: the actor has ended and, when a
  // stop was asked for, no native process a dispatch bound a socket for is
  // still alive. Joins a finished actor thread.
  bool has_stopped();
  // Whether the actor thread is there and still running.
  bool actor_running() const {
    return thread_.joinable() && !thread_.finished() && !actor_done_->load(std::memory_order_acquire);
  }
  // Joins a finished actor thread, if any, so a new service can take over.
  void join_actor();

  // Sets the host-stop signal and waits for the actor thread to end.
  void release();

 private:
  MachineService(SessionDb db, SharedLauncher launcher, std::string host_generation, CommandSender commands,
                 HostStopSignal stop, vorlith_platform::ThreadHandle thread, ActorEnded ended,
                 std::shared_ptr<std::atomic<bool>> actor_done);

  SessionDb db_;
  SharedLauncher launcher_;
  std::string host_generation_;
  CommandSender commands_;
  HostStopSignal stop_;
  vorlith_platform::ThreadHandle thread_;
  ActorEnded ended_;
  // Set by the actor's thread as its last step: the thread is as good as
  // finished, and a join waits only for its return.
  std::shared_ptr<std::atomic<bool>> actor_done_;
};

}  // namespace vorlith_machine::machine_runtime
