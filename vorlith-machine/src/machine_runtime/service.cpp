#include "vorlith_machine/machine_runtime/service.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_runtime/dispatch.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"
#include "vorlith_machine/machine_runtime/passes.hpp"
#include "vorlith_machine/machine_runtime/recovery_task.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_pty/process_identity.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"

namespace vorlith_machine::machine_runtime {

namespace asio = boost::asio;
using machine_attempts::list_socket_bound_connections;

struct MachineRuntime::Contexts {
  // The actor's context is run by one thread only.
  asio::io_context actor{1};
  asio::io_context workers{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_workers{workers.get_executor()};
};

MachineRuntime::MachineRuntime()
    : contexts_(std::make_unique<Contexts>()), blocking_(std::make_shared<BlockingPool>(kBlockingThreadLimit)) {}

MachineRuntime::~MachineRuntime() {
  // Blocking work first, while the workers still run: what it holds of a
  // task's executor goes before the contexts do, and a completion it posts
  // still finds them.
  blocking_->shutdown();
  contexts_->keep_workers.reset();
  contexts_->workers.stop();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  // The workers' context goes first: a task's completion may still hold
  // what the actor's context serves.
  contexts_.reset();
}

std::expected<std::unique_ptr<MachineRuntime>, std::string> MachineRuntime::build() {
  std::unique_ptr<MachineRuntime> runtime(new MachineRuntime());
  // Not "vorlith-machine-…": the kernel keeps 15 bytes of a name, and the
  // actor's thread alone is "vorlith-machine".
  for (int k = 0; k < 2; ++k) {
    auto* workers = &runtime->contexts_->workers;
    auto thread = vorlith_platform::spawn_named_thread("machine-worker", [workers] { workers->run(); });
    if (!thread) return std::unexpected(fmt::format("machine runtime unavailable: {}", thread.error().message()));
    runtime->workers_.push_back(std::move(*thread));
  }
  return runtime;
}

asio::any_io_executor MachineRuntime::actor_executor() { return contexts_->actor.get_executor(); }
asio::any_io_executor MachineRuntime::worker_executor() { return contexts_->workers.get_executor(); }
void MachineRuntime::run_actor_context() { contexts_->actor.run(); }

void run_service_thread(std::unique_ptr<MachineRuntime> runtime, ActorStart start) {
  start.workers = runtime->worker_executor();
  start.blocking = runtime->blocking();
  std::exception_ptr failure;
  asio::co_spawn(runtime->actor_executor(), run_actor(std::move(start)),
                 [&failure](std::exception_ptr error) { failure = error; });
  runtime->run_actor_context();
  runtime.reset();
  // The actor's own failure (a poisoned database among them) is the
  // thread's.
  if (failure) std::rethrow_exception(failure);
}

namespace {

asio::awaitable<void> retire_native_server(RetirementTask task) {
  co_await native_connection::retire_server(std::move(task.attempt), std::move(task.db));
}


}  // namespace

ActorSetup default_actor_setup() {
  ActorSetup setup;
  setup.dispatch = run_dispatch;
  setup.retirement = retire_native_server;
  setup.recovery = [dispatch = setup.dispatch](RecoveryTask task) {
    return recovery::run_recovery(std::move(task), dispatch);
  };
  setup.receipt_pass = receipt_pass;
  setup.sweep_pass = sweep_pass;
  setup.lease_pass = lease_pass;
  return setup;
}

MachineService::MachineService(SessionDb db, SharedLauncher launcher, std::string host_generation,
                               CommandSender commands, HostStopSignal stop, vorlith_platform::ThreadHandle thread,
                               ActorEnded ended, std::shared_ptr<std::atomic<bool>> actor_done)
    : db_(std::move(db)),
      launcher_(std::move(launcher)),
      host_generation_(std::move(host_generation)),
      commands_(std::move(commands)),
      stop_(std::move(stop)),
      thread_(std::move(thread)),
      ended_(std::move(ended)),
      actor_done_(std::move(actor_done)) {}

std::expected<MachineService, std::string> MachineService::start(const SessionDb& db, SharedLauncher launcher,
                                                                 ActorSetup setup, ActorEnded ended) {
  std::string host_generation = new_host_generation();
  if (auto taken = take_over_unfinished_attempts(db, host_generation); !taken)
    return std::unexpected(taken.error().display());
  // The takeover is committed and nothing runs it yet: the next start must
  // take the same attempts over again.
  machine_seam("service.after_takeover");
  auto runtime = MachineRuntime::build();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto [sender, receiver] = make_command_channel(kCommandCapacity);
  HostStopSignal stop;
  // std::function wants a copyable body: the runtime and the actor's start
  // wait in a shared holder until the thread takes them.
  struct Handover {
    std::unique_ptr<MachineRuntime> runtime;
    std::optional<ActorStart> start;
  };
  auto handover = std::make_shared<Handover>();
  handover->runtime = std::move(*runtime);
  handover->start.emplace(
      ActorStart{db, host_generation, std::move(receiver), stop.watch(), launcher, std::move(setup), {}});
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto thread = vorlith_platform::spawn_named_thread("vorlith-machine", [handover, done, ended] {
    // Also when the actor failed: its end is told all the same.
    struct Told {
      const std::shared_ptr<std::atomic<bool>>& done;
      const ActorEnded& ended;
      ~Told() {
        done->store(true, std::memory_order_release);
        if (ended && *ended) (*ended)();
      }
    } told{done, ended};
    auto taken_runtime = std::move(handover->runtime);
    auto taken_start = std::move(*handover->start);
    handover->start.reset();
    run_service_thread(std::move(taken_runtime), std::move(taken_start));
  });
  if (!thread) return std::unexpected(fmt::format("machine service unavailable: {}", thread.error().message()));
  return MachineService(db, std::move(launcher), std::move(host_generation), std::move(sender), std::move(stop),
                        std::move(*thread), std::move(ended), std::move(done));
}

MachineService::~MachineService() {
  if (thread_.joinable()) release();
}

AdmissionOutcome MachineService::admit(std::string_view job, std::string_view claimant) const {
  return admit(commands_, job, claimant, std::chrono::steady_clock::time_point::max());
}

AdmissionOutcome MachineService::admit(const CommandSender& sender, std::string_view job, std::string_view claimant,
                                       std::chrono::steady_clock::time_point deadline) {
  const bool bounded = deadline != std::chrono::steady_clock::time_point::max();
  if (bounded && std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string(kAdmissionNotReached));
  auto claim = bounded ? std::make_shared<std::atomic<AdmissionClaim>>(AdmissionClaim::queued) : nullptr;
  AdmissionMessage message{std::string(job), std::string(claimant), {}, claim};
  auto reply = message.reply.get_future();
  switch (sender.send_until(std::move(message), deadline)) {
    case CommandSender::Sent::sent:
      break;
    case CommandSender::Sent::closed:
      return std::unexpected(std::string(kServiceStoppedText));
    case CommandSender::Sent::timed_out:
      return std::unexpected(std::string(kAdmissionNotReached));
  }
  // At the deadline a launch the actor has not reached is withdrawn, so the
  // answer is exact: not admitted. One it is admitting is owed its answer
  // once the admission is durable, which is a single transaction away.
  if (bounded && reply.wait_until(deadline) != std::future_status::ready) {
    auto queued = AdmissionClaim::queued;
    if (claim->compare_exchange_strong(queued, AdmissionClaim::abandoned))
      return std::unexpected(std::string(kAdmissionNotReached));
    reply.wait();
  }
  try {
    return reply.get();
  } catch (const std::future_error&) {
    // The actor ended without answering.
    return std::unexpected(std::string(kAdmissionOutcomeUnavailable));
  }
}

void MachineService::join_actor() {
  if (thread_.joinable() && !actor_running()) thread_.join();
}

bool MachineService::has_stopped() {
  if (thread_.joinable()) {
    if (actor_running()) return false;
    thread_.join();
  }
  // An actor that ended unasked leaves nothing that could still be running.
  if (!stop_.value()) return true;

  auto bound = list_socket_bound_connections(db_);
  if (!bound) return false;
  bool stopped = true;
  for (const auto& [connection, socket, finished] : *bound) {
    auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(connection.pid));
    if (!identity) return false;
    if (*identity && (*identity)->process_start == connection.process_start &&
        (*identity)->session_id == connection.session_id) {
      // A server kept for a finished attempt runs nothing of it: the next
      // service's retirement settles it. Waited for, it would hold this
      // service, and every later host's start, for as long as it lives,
      // and for good once it stops answering.
      if (!finished) stopped = false;
      continue;
    }
    // Ended, by us or by anyone: what it left in /tmp goes.
    native_connection::remove_ended_server_files(socket);
  }
  return stopped;
}

void MachineService::release() {
  stop_.set(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace vorlith_machine::machine_runtime
