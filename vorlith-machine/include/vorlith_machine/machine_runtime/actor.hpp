#pragma once
// The machine actor of one host generation: the one place that decides
// which dispatches run. It admits launches sent on its command channel,
// starts one task per admitted dispatch on the runtime's workers, keeps at
// most ten dispatches active, runs its journal passes on three timers,
// reaps tasks that end (marking the attempt of one that failed uncertain)
// and, when asked to stop, refuses what is queued, gives its tasks a bound
// to finish and cancels the rest.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"

namespace vorlith_machine::machine_runtime {

using machine_attempts::MachineAttempt;
using machine_attempts::SessionDb;

inline constexpr std::string_view kActorLogTarget = "vorlith_host::machine_runtime";
inline constexpr std::string_view kStoppingText = "Host is stopping; launch was not admitted";
inline constexpr std::string_view kWorkerStoppedText =
    "Native worker stopped unexpectedly; reconcile its saved process and input receipts before resuming";
inline constexpr std::string_view kShutdownDeadlineText = "Host shutdown deadline reached; process stop not confirmed";
inline constexpr std::size_t kCommandCapacity = 32;

// The shared launcher of a dispatch's native server; what it is and does
// belongs to the native connection. The actor only hands it on.
struct NativeServerLauncher;
using SharedLauncher = std::shared_ptr<const NativeServerLauncher>;

// The runtime's pool for blocking work (blocking_pool.hpp).
class BlockingPool;

// ------------------------------------------------------------------ commands

// What a launch gets back: the attempt, or the error's display text.
using AdmissionOutcome = std::expected<MachineAttempt, std::string>;

// Who decides a queued admission: the actor taking it, or a caller that
// stopped waiting before the actor reached it (the launch is then not
// admitted, so a caller's "too late" is never followed by an admission).
enum class AdmissionClaim { queued, taken, abandoned };

struct AdmissionMessage {
  std::string job;
  std::string claimant;
  std::promise<AdmissionOutcome> reply;
  // Shared with a caller that may give up; none for one that waits.
  std::shared_ptr<std::atomic<AdmissionClaim>> claim;
};

namespace detail {
struct CommandState;
}

// The receiving side, owned by the actor.
class CommandReceiver;

// A sending side of the command channel (copies share it). The channel
// closes when the actor closes it or when the last sender goes.
class CommandSender {
 public:
  CommandSender(const CommandSender& other);
  CommandSender& operator=(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept;
  CommandSender& operator=(CommandSender&& other) noexcept;
  ~CommandSender();

  // Queues `message`, waiting while 32 are queued; false (the message
  // dropped) once the channel is closed.
  bool send(AdmissionMessage message) const;
  enum class Sent { sent, closed, timed_out };
  // The same, giving up (the message dropped) at `deadline`.
  Sent send_until(AdmissionMessage message, std::chrono::steady_clock::time_point deadline) const;
  // Messages queued and not yet taken.
  std::size_t queued() const;

 private:
  friend std::pair<CommandSender, CommandReceiver> make_command_channel(std::size_t capacity);
  explicit CommandSender(std::shared_ptr<detail::CommandState> state);
  void drop();
  std::shared_ptr<detail::CommandState> state_;
};

class CommandReceiver {
 public:
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver();

  // The oldest queued message, if any.
  std::optional<AdmissionMessage> try_receive();
  // No sender is left (or close() was called) and nothing is queued.
  bool closed_and_empty() const;
  // From now on every send fails; what is queued stays to be taken.
  void close();
  // `wake` is called (under the channel's lock) when a message lands or
  // the last sender goes. Only while the channel is open.
  void on_activity(std::function<void()> wake);

 private:
  friend std::pair<CommandSender, CommandReceiver> make_command_channel(std::size_t capacity);
  explicit CommandReceiver(std::shared_ptr<detail::CommandState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CommandState> state_;
};

std::pair<CommandSender, CommandReceiver> make_command_channel(std::size_t capacity = kCommandCapacity);

// --------------------------------------------------------------------- tasks

// The recovery pass's pick: an attempt with its fork's checkout.
struct RecoveryCandidate {
  MachineAttempt attempt;
  std::string source_cwd;
  std::string git_common_dir;
};

struct DispatchTask {
  MachineAttempt attempt;
  std::string host_generation;
  SessionDb db;
  HostStopWatcher stop;
  SharedLauncher launcher;
  // Where its blocking work runs (the Flow verification worker).
  std::shared_ptr<BlockingPool> blocking;
};

struct RecoveryTask {
  std::string host_generation;
  RecoveryCandidate candidate;
  SessionDb db;
  HostStopWatcher stop;
  SharedLauncher launcher;
  // Where its blocking work runs (the checkout check).
  std::shared_ptr<BlockingPool> blocking;
};

struct RetirementTask {
  MachineAttempt attempt;
  SessionDb db;
};

// How a task ended.
struct TaskResult {
  enum class End { normal, panicked, cancelled };
  std::uint64_t id = 0;
  End end = End::normal;
  // The panic's message.
  std::string message;
  // "task {id} panicked with message \"…\"" or "task {id} was cancelled".
  std::string describe() const;
};

class MachineActor;

// What an actor runs: its three task bodies, its journal passes and its
// bounds. The defaults are the generation's own.
struct ActorSetup {
  std::function<boost::asio::awaitable<void>(DispatchTask)> dispatch;
  std::function<boost::asio::awaitable<void>(RecoveryTask)> recovery;
  std::function<boost::asio::awaitable<void>(RetirementTask)> retirement;
  std::function<void(MachineActor&)> receipt_pass;
  std::function<void(MachineActor&)> lease_pass;
  std::function<void(MachineActor&)> sweep_pass;
  std::chrono::milliseconds drain_bound{20'000};
  std::chrono::milliseconds receipt_period{250};
  std::chrono::milliseconds sweep_period{2'000};
  std::chrono::milliseconds lease_period{15'000};
};

// What the actor is started with.
struct ActorStart {
  SessionDb db;
  std::string host_generation;
  CommandReceiver commands;
  HostStopWatcher stop;
  SharedLauncher launcher;
  ActorSetup setup;
  // Where tasks run (the runtime's workers).
  boost::asio::any_io_executor workers;
  // Where their blocking work runs.
  std::shared_ptr<BlockingPool> blocking{};
};

namespace detail {
struct TaskEntry;
struct ActorShared;
struct ActorWakeChannel;
}  // namespace detail

// Wakes the actor from any thread. One pending wake stands for any number:
// the actor looks at every source each time it wakes.
class ActorWake {
 public:
  explicit ActorWake(const boost::asio::any_io_executor& actor_executor);
  ~ActorWake();
  ActorWake(const ActorWake&) = delete;
  ActorWake& operator=(const ActorWake&) = delete;

  void notify();
  // Until a wake (one given since the last wait ended counts) or `until`.
  // One waiter at a time, on the actor's executor.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point until);

 private:
  std::unique_ptr<detail::ActorWakeChannel> channel_;
};

// The actor's state for its whole life. Its passes get it whole.
class MachineActor {
 public:
  MachineActor(ActorStart start, boost::asio::any_io_executor actor_executor);
  ~MachineActor();

  const SessionDb& db() const { return db_; }
  const std::string& host_generation() const { return host_generation_; }
  const SharedLauncher& launcher() const { return launcher_; }
  // Dispatch id → launch job id of every dispatch with a running task.
  const std::map<std::string, std::string>& active_dispatches() const { return active_; }
  std::map<std::string, std::chrono::steady_clock::time_point>& recovery_cooldowns() { return cooldowns_; }
  std::optional<std::uint64_t> retirement_slot() const { return retirement_slot_; }

  // Starting a task: the active entry first, then the task, then its owner.
  void start_dispatch_task(const MachineAttempt& attempt);
  void start_recovery_task(RecoveryCandidate candidate);
  void start_retirement_task(const MachineAttempt& attempt);

  boost::asio::awaitable<void> run();

 private:
  std::uint64_t start_task(const MachineAttempt& attempt, boost::asio::awaitable<void> body);
  void admit(AdmissionMessage message);
  void reap(const TaskResult& result);
  std::optional<TaskResult> take_finished();
  boost::asio::awaitable<void> wait_for_activity(std::chrono::steady_clock::time_point until);
  boost::asio::awaitable<void> shut_down();

  SessionDb db_;
  std::string host_generation_;
  CommandReceiver commands_;
  HostStopWatcher stop_;
  SharedLauncher launcher_;
  ActorSetup setup_;
  boost::asio::any_io_executor workers_;
  std::shared_ptr<BlockingPool> blocking_;
  std::shared_ptr<detail::ActorShared> shared_;
  std::uint64_t stop_registration_ = 0;
  std::uint64_t next_task_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<detail::TaskEntry>> tasks_;
  std::map<std::string, std::string> active_;
  std::map<std::uint64_t, std::string> owners_;
  std::map<std::string, std::chrono::steady_clock::time_point> cooldowns_;
  std::optional<std::uint64_t> retirement_slot_;
};

// The actor of one generation, until it has shut down.
boost::asio::awaitable<void> run_actor(ActorStart start);

// For one finished task: logs a failure, frees the dispatch it worked for
// and, when it panicked or was cancelled, marks the attempt uncertain
// (errors dropped). A task no owner knows is ignored.
void report_actor_failure(const TaskResult& result, std::map<std::uint64_t, std::string>& owners,
                          std::map<std::string, std::string>& active, const SessionDb& db,
                          std::string_view host_generation);

}  // namespace vorlith_machine::machine_runtime
