#include "vorlith_machine/machine_runtime/actor.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vorlith_core/log.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/blocking_pool.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"

namespace vorlith_machine::machine_runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------------ commands

namespace detail {
struct CommandState {
  explicit CommandState(std::size_t c) : capacity(c) {}
  std::mutex mutex;
  std::condition_variable space;
  std::deque<AdmissionMessage> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool closed = false;
  std::function<void()> wake;
};
}  // namespace detail

std::pair<CommandSender, CommandReceiver> make_command_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::CommandState>(capacity);
  return {CommandSender(state), CommandReceiver(state)};
}

CommandSender::CommandSender(std::shared_ptr<detail::CommandState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.state_) {}

CommandSender& CommandSender::operator=(const CommandSender& other) {
  if (this != &other) *this = CommandSender(other);
  return *this;
}

CommandSender::CommandSender(CommandSender&& other) noexcept : state_(std::move(other.state_)) {}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

CommandSender::~CommandSender() { drop(); }

void CommandSender::drop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // The last sender gone closes the channel for the actor.
    if (--state_->senders == 0 && !state_->closed && state_->wake) state_->wake();
  }
  state_.reset();
}

bool CommandSender::send(AdmissionMessage message) const {
  std::unique_lock lock(state_->mutex);
  state_->space.wait(lock, [&] { return state_->closed || state_->queue.size() < state_->capacity; });
  if (state_->closed) return false;
  state_->queue.push_back(std::move(message));
  if (state_->wake) state_->wake();
  return true;
}

CommandSender::Sent CommandSender::send_until(AdmissionMessage message,
                                             std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->space.wait_until(lock, deadline,
                                [&] { return state_->closed || state_->queue.size() < state_->capacity; }))
    return Sent::timed_out;
  if (state_->closed) return Sent::closed;
  state_->queue.push_back(std::move(message));
  if (state_->wake) state_->wake();
  return Sent::sent;
}

std::size_t CommandSender::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

CommandReceiver::~CommandReceiver() {
  if (state_) close();
}

std::optional<AdmissionMessage> CommandReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  AdmissionMessage message = std::move(state_->queue.front());
  state_->queue.pop_front();
  state_->space.notify_one();
  return message;
}

bool CommandReceiver::closed_and_empty() const {
  std::lock_guard lock(state_->mutex);
  return (state_->closed || state_->senders == 0) && state_->queue.empty();
}

void CommandReceiver::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  // Taken under the lock, so no sender calls into the actor once it is closed.
  state_->wake = nullptr;
  state_->space.notify_all();
}

void CommandReceiver::on_activity(std::function<void()> wake) {
  std::lock_guard lock(state_->mutex);
  if (!state_->closed) state_->wake = std::move(wake);
}

// --------------------------------------------------------------------- tasks

std::string TaskResult::describe() const {
  switch (end) {
    case End::panicked:
      return panicked_task_text(id, message);
    case End::cancelled:
      return cancelled_task_text(id);
    case End::normal:
      break;
  }
  return fmt::format("task {} ended", id);
}

namespace detail {

struct TaskEntry {
  explicit TaskEntry(asio::strand<asio::any_io_executor> ex) : strand(std::move(ex)) {}
  // The task's own strand: its cancellation is emitted where it runs. Kept
  // as the strand itself, not type-erased: an erased strand is one shared
  // object whose references are counted with a release decrement and an
  // acquire fence, a hand-over the thread sanitizer cannot follow when two
  // threads drop the last ones.
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> cancel_requested{false};

  void cancel(const std::shared_ptr<TaskEntry>& self) {
    cancel_requested = true;
    asio::post(strand, [self] { self->signal.emit(asio::cancellation_type::terminal); });
  }
};

// What the actor shares with the threads that finish its tasks, set its
// stop signal or send it commands: one wake and the finished results.
struct ActorWakeChannel {
  explicit ActorWakeChannel(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

struct ActorShared {
  explicit ActorShared(const asio::any_io_executor& ex) : wake(ex) {}
  ActorWake wake;
  std::mutex mutex;
  std::deque<TaskResult> finished;

  void notify() { wake.notify(); }
  void finish(TaskResult result) {
    std::lock_guard lock(mutex);
    finished.push_back(std::move(result));
    notify();
  }
};

}  // namespace detail

ActorWake::ActorWake(const asio::any_io_executor& actor_executor)
    : channel_(std::make_unique<detail::ActorWakeChannel>(actor_executor)) {}

ActorWake::~ActorWake() = default;

void ActorWake::notify() { channel_->channel.try_send(boost::system::error_code()); }

asio::awaitable<void> ActorWake::wait(Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, until);
  auto ended = co_await (channel_->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // This Asio leaves a buffered channel whose receive was called off
  // refusing every try_send until the next receive, and the actor's last
  // wait in a stop has no timer to fall back on: such a channel is put
  // back as new. A wake lost before the reset is harmless, as the caller
  // looks at every source after each wait.
  if (ended.index() == 1) channel_->channel.reset();
}

namespace {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A period whose missed ticks are skipped: the next tick is the first one
// of the schedule still ahead of `now`.
Clock::time_point skip_missed(Clock::time_point next, std::chrono::milliseconds period, Clock::time_point now) {
  next += period;
  if (next <= now) next += period * ((now - next) / period + 1);
  return next;
}

}  // namespace

void report_actor_failure(const TaskResult& result, std::map<std::uint64_t, std::string>& owners,
                          std::map<std::string, std::string>& active, const SessionDb& db,
                          std::string_view host_generation) {
  const bool failed = result.end != TaskResult::End::normal;
  if (failed) vorlith_core::log::error(kActorLogTarget, "machine actor failed: {}", result.describe());
  auto owner = owners.find(result.id);
  if (owner == owners.end()) return;
  const std::string dispatch_id = std::move(owner->second);
  owners.erase(owner);
  active.erase(dispatch_id);
  if (failed)
    (void)machine_attempts::mark_machine_attempt_uncertain(db, dispatch_id, host_generation, kWorkerStoppedText);
}

MachineActor::MachineActor(ActorStart start, asio::any_io_executor actor_executor)
    : db_(std::move(start.db)),
      host_generation_(std::move(start.host_generation)),
      commands_(std::move(start.commands)),
      stop_(std::move(start.stop)),
      launcher_(std::move(start.launcher)),
      setup_(std::move(start.setup)),
      workers_(std::move(start.workers)),
      blocking_(std::move(start.blocking)),
      shared_(std::make_shared<detail::ActorShared>(actor_executor)) {}

MachineActor::~MachineActor() { stop_.remove_on_change(stop_registration_); }

std::uint64_t MachineActor::start_task(const MachineAttempt& attempt, asio::awaitable<void> body) {
  const std::string& dispatch_id = attempt.payload.dispatch_id;
  active_[dispatch_id] = attempt.launch_job_id;
  const std::uint64_t id = next_task_id_++;
  auto entry = std::make_shared<detail::TaskEntry>(asio::make_strand(workers_));
  tasks_.emplace(id, entry);
  asio::co_spawn(entry->strand, std::move(body),
                 asio::bind_cancellation_slot(entry->signal.slot(),
                                              [shared = shared_, entry, id](std::exception_ptr error) {
                                                TaskResult result;
                                                result.id = id;
                                                if (error) {
                                                  if (entry->cancel_requested) {
                                                    result.end = TaskResult::End::cancelled;
                                                  } else {
                                                    result.end = TaskResult::End::panicked;
                                                    result.message = exception_text(error);
                                                  }
                                                }
                                                // Reported from a later turn of the strand, once the
                                                // task's frame is gone, and after dropping there the
                                                // cancellation handler's erased copy of the strand:
                                                // the entry's last holders then all come after the
                                                // frame's, in an order the thread sanitizer follows.
                                                asio::post(entry->strand, [shared, entry, result = std::move(result)]() mutable {
                                                  entry->signal.slot().clear();
                                                  shared->finish(std::move(result));
                                                });
                                              }));
  owners_.emplace(id, dispatch_id);
  return id;
}

namespace {
asio::awaitable<void> nothing_to_run() { co_return; }
}  // namespace

void MachineActor::start_dispatch_task(const MachineAttempt& attempt) {
  if (!setup_.dispatch) {
    start_task(attempt, nothing_to_run());
    return;
  }
  start_task(attempt, setup_.dispatch(DispatchTask{attempt, host_generation_, db_, stop_.clone(), launcher_, blocking_}));
}

void MachineActor::start_recovery_task(RecoveryCandidate candidate) {
  const MachineAttempt attempt = candidate.attempt;
  if (!setup_.recovery) {
    start_task(attempt, nothing_to_run());
    return;
  }
  start_task(attempt,
             setup_.recovery(RecoveryTask{host_generation_, std::move(candidate), db_, stop_.clone(), launcher_, blocking_}));
}

void MachineActor::start_retirement_task(const MachineAttempt& attempt) {
  if (!setup_.retirement) {
    retirement_slot_ = start_task(attempt, nothing_to_run());
    return;
  }
  retirement_slot_ = start_task(attempt, setup_.retirement(RetirementTask{attempt, db_}));
}

void MachineActor::admit(AdmissionMessage message) {
  if (message.claim) {
    auto queued = AdmissionClaim::queued;
    // Its caller already answered that nothing was admitted.
    if (!message.claim->compare_exchange_strong(queued, AdmissionClaim::taken)) return;
  }
  auto admitted = admit_launch(db_, host_generation_, message.job, message.claimant, active_.size());
  if (!admitted) {
    message.reply.set_value(std::unexpected(admitted.error().display()));
    return;
  }
  if (admitted->created) start_dispatch_task(admitted->attempt);
  message.reply.set_value(std::move(admitted->attempt));
}

void MachineActor::reap(const TaskResult& result) {
  if (retirement_slot_ == result.id) retirement_slot_.reset();
  tasks_.erase(result.id);
  report_actor_failure(result, owners_, active_, db_, host_generation_);
}

std::optional<TaskResult> MachineActor::take_finished() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->finished.empty()) return std::nullopt;
  TaskResult result = std::move(shared_->finished.front());
  shared_->finished.pop_front();
  return result;
}

asio::awaitable<void> MachineActor::wait_for_activity(Clock::time_point until) { co_await shared_->wake.wait(until); }

asio::awaitable<void> MachineActor::run() {
  stop_registration_ = stop_.on_change([shared = shared_] { shared->notify(); });
  commands_.on_activity([shared = shared_] { shared->notify(); });
  const auto start = Clock::now();
  Clock::time_point receipt_next = start, lease_next = start, sweep_next = start;
  const auto pass = [this](const std::function<void(MachineActor&)>& body) {
    if (body) body(*this);
  };
  for (;;) {
    if (stop_.value() || stop_.has_changed()) break;
    const auto now = Clock::now();
    if (now >= receipt_next) {
      receipt_next = skip_missed(receipt_next, setup_.receipt_period, now);
      pass(setup_.receipt_pass);
      continue;
    }
    if (!tasks_.empty()) {
      if (auto finished = take_finished()) {
        reap(*finished);
        continue;
      }
    }
    if (now >= lease_next) {
      // Every missed lease tick runs, one after another.
      lease_next += setup_.lease_period;
      pass(setup_.lease_pass);
      continue;
    }
    if (now >= sweep_next) {
      sweep_next = skip_missed(sweep_next, setup_.sweep_period, now);
      pass(setup_.sweep_pass);
      continue;
    }
    if (auto message = commands_.try_receive()) {
      admit(std::move(*message));
      continue;
    }
    if (commands_.closed_and_empty()) break;
    co_await wait_for_activity(std::min(std::min(receipt_next, lease_next), sweep_next));
  }
  co_await shut_down();
}

asio::awaitable<void> MachineActor::shut_down() {
  commands_.close();
  while (auto message = commands_.try_receive()) message->reply.set_value(std::unexpected(std::string(kStoppingText)));

  const auto deadline = Clock::now() + setup_.drain_bound;
  while (!tasks_.empty()) {
    if (auto finished = take_finished()) {
      reap(*finished);
      continue;
    }
    if (Clock::now() >= deadline) break;
    co_await wait_for_activity(deadline);
  }
  if (tasks_.empty()) co_return;

  for (const auto& active : active_)
    (void)machine_attempts::mark_machine_attempt_uncertain(db_, active.first, host_generation_, kShutdownDeadlineText);
  for (auto& task : tasks_) task.second->cancel(task.second);
  while (!tasks_.empty()) {
    if (auto finished = take_finished()) {
      reap(*finished);
      continue;
    }
    co_await wait_for_activity(Clock::time_point::max());
  }
}

asio::awaitable<void> run_actor(ActorStart start) {
  auto executor = co_await asio::this_coro::executor;
  MachineActor actor(std::move(start), executor);
  co_await actor.run();
}

}  // namespace vorlith_machine::machine_runtime
