#include "vorlith_codex/app_server/connection.hpp"

#include <signal.h>

#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_server/answer_slot.hpp"
#include "app_server/reader.hpp"
#include "platform/io.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_core/json.hpp"

namespace vorlith_codex::app_server {

namespace asio = boost::asio;

inline constexpr std::string_view kReaderClosedText = "App Server reader is closed; execution outcome must be reconciled";

std::string CodexError::display() const {
  switch (kind_) {
    case Kind::JsonRpc:
      return rpc_ ? rpc_->message : std::string();
    case Kind::Disconnected:
      return "Codex App Server disconnected; reconcile the saved thread";
    default:
      return message_;
  }
}

asio::awaitable<AnswerSlot::Outcome> AnswerSlot::wait() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_ != Outcome::Waiting) co_return outcome_;
    }
    auto [ec] = co_await wakeup_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Outcome::Waiting;
  }
}

// ---------------------------------------------------------------- deadlines

namespace detail {

// Every request with a deadline that waits on the connection's executor is
// entered here, and one timer is kept set for the earliest entry. Setting a
// timer is a system call and cancelling one costs the run loop a turn;
// requests that are answered in time, the usual case, leave the timer as
// it is and only take their entry out. Touched on the connection's
// executor only.
class Deadlines : public std::enable_shared_from_this<Deadlines> {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  explicit Deadlines(const asio::any_io_executor& executor) : executor_(executor), timer_(executor) {}

  const asio::any_io_executor& executor() const { return executor_; }

  void add(const Key& key, std::shared_ptr<AnswerSlot> slot) {
    entries_.emplace(key, std::move(slot));
    if (key.first < armed_) arm(key.first);
  }
  // Nothing when the entry already timed out.
  void remove(const Key& key) { entries_.erase(key); }

 private:
  void arm(Clock::time_point at) {
    armed_ = at;
    const std::uint64_t generation = ++generation_;
    // Setting it again calls off the earlier wait, whose end is then
    // told apart by its generation.
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this(), generation](boost::system::error_code) {
      if (auto self = weak.lock()) self->fired(generation);
    });
  }

  void fired(std::uint64_t generation) {
    if (generation != generation_) return;
    armed_ = Clock::time_point::max();
    const auto now = Clock::now();
    std::vector<std::shared_ptr<AnswerSlot>> expired;
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      expired.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    if (!entries_.empty()) arm(entries_.begin()->first.first);
    // Last: each caller may resume inside the call and enter new requests.
    for (auto& slot : expired) slot->time_out();
  }

  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  std::map<Key, std::shared_ptr<AnswerSlot>> entries_;
  Clock::time_point armed_ = Clock::time_point::max();
  std::uint64_t generation_ = 0;
};

}  // namespace detail

// ---------------------------------------------------------------- pending

vorlith_core::PoisonMutex<PendingTable>::Guard PendingRequests::lock() {
  auto guard = table_.lock();
  if (guard.poisoned()) throw PendingRequestsPoisoned();
  return guard;
}

bool PendingRequests::deliver(std::uint64_t id, AppServerResponse response) {
  std::shared_ptr<AnswerSlot> slot;
  {
    auto table = lock();
    auto it = table->slots.find(id);
    if (it == table->slots.end()) return false;
    slot = std::move(it->second);
    table->slots.erase(it);
  }
  // A caller that has gone away simply never takes it.
  slot->fill(std::move(response));
  return true;
}

void PendingRequests::close() {
  std::vector<std::shared_ptr<AnswerSlot>> dropped;
  {
    auto table = lock();
    table->closed = true;
    for (auto& [id, slot] : table->slots) dropped.push_back(std::move(slot));
    table->slots.clear();
  }
  for (auto& slot : dropped) slot->drop();
}

void PendingRequests::drop_waiting() {
  std::vector<std::shared_ptr<AnswerSlot>> dropped;
  {
    auto table = lock();
    for (auto& [id, slot] : table->slots) dropped.push_back(std::move(slot));
    table->slots.clear();
  }
  for (auto& slot : dropped) slot->drop();
}

std::size_t PendingRequests::size() { return lock()->slots.size(); }

// ---------------------------------------------------------------- child

std::expected<ChildStatus, CodexError> inspect_child(AppServerProcess& process) {
  if (!process.child || process.child->pid() <= 0) return ChildExited{};
  auto exited = process.child->check_exited();
  if (!exited)
    return std::unexpected(
        CodexError::protocol("inspect App Server child: " + vorlith_platform::describe_os_error(exited.error())));
  if (!*exited) return ChildRunning{process.child->pid()};
  // It has ended: collecting the status cannot wait, and dropping the
  // handle closes the pipes.
  (void)process.child->wait();
  process.child.reset();
  return ChildExited{};
}

// ---------------------------------------------------------------- connection

AppServerConnection AppServerConnection::assemble(NativeWebSocket socket, const asio::any_io_executor& executor) {
  AppServerConnection connection;
  connection.pending_ = std::make_shared<PendingRequests>();
  connection.deadlines_ = std::make_shared<detail::Deadlines>(executor);
  connection.command_ledger_ = std::make_shared<CommandLedger>();
  connection.registry_ = std::make_shared<ServerRequestRegistry>();
  connection.executor_ = executor;
  auto outgoing = make_text_channel(executor, kOutgoingCapacity);
  connection.events_ = EventBroadcaster::create(kEventBroadcastCapacity);
  auto incoming = make_text_channel(executor, kIncomingCapacity);
  auto exit = ExitSignal::create(executor);
  connection.exit_ = std::move(exit.receiver);
  connection.outgoing_ = std::move(outgoing.sender);
  connection.transport_ = BackgroundTask::spawn(
      executor, run_transport(std::move(socket), std::move(outgoing.receiver), std::move(incoming.sender)));
  auto shares = std::make_unique<ReaderShares>(ReaderShares{std::move(incoming.receiver), connection.pending_,
                                                            connection.registry_, connection.events_,
                                                            WeakTextSender(connection.outgoing_), connection.command_ledger_,
                                                            std::move(exit.sender), FileChangeCache()});
  connection.reader_ = BackgroundTask::spawn(executor, detail::run_reader(std::move(shares)));
  return connection;
}

AppServerConnection& AppServerConnection::operator=(AppServerConnection&& other) noexcept {
  if (this != &other) {
    release();
    process_ = std::move(other.process_);
    other.process_.child.reset();
    outgoing_ = std::move(other.outgoing_);
    pending_ = std::move(other.pending_);
    deadlines_ = std::move(other.deadlines_);
    command_ledger_ = std::move(other.command_ledger_);
    registry_ = std::move(other.registry_);
    events_ = std::move(other.events_);
    exit_ = std::move(other.exit_);
    executor_ = std::move(other.executor_);
    next_id_ = other.next_id_;
    transport_ = std::move(other.transport_);
    reader_ = std::move(other.reader_);
    extra_ = std::move(other.extra_);
  }
  return *this;
}

AppServerConnection::~AppServerConnection() { release(); }

void AppServerConnection::release() {
  if (process_.child && process_.child->pid() > 0) {
    if (process_.kill_on_release) {
      // Dropping the handle sends SIGKILL to a child still running and reaps it.
      process_.child.reset();
    } else {
      process_.child->disown();
      process_.child.reset();
    }
  }
  outgoing_.release();
  events_.release();
  exit_ = ExitSignal::Receiver();
  pending_.reset();
  deadlines_.reset();
  for (auto* task : {&transport_, &reader_, &extra_}) {
    task->abort();
    *task = BackgroundTask();
  }
}

std::optional<ExitSignal::Receiver> AppServerConnection::take_exit_signal() {
  if (!exit_.valid()) return std::nullopt;
  return std::exchange(exit_, ExitSignal::Receiver());
}

asio::awaitable<bool> AppServerConnection::send_text(std::string text) {
  auto sender = outgoing_;
  co_return co_await sender.send(std::move(text));
}

namespace {

// Removes the caller's entry however the request ends, the caller dropping
// the operation included.
class EntryGuard {
 public:
  EntryGuard(std::shared_ptr<PendingRequests> pending, std::uint64_t id, std::shared_ptr<AnswerSlot> slot)
      : pending_(std::move(pending)), id_(id), slot_(std::move(slot)) {}
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
  ~EntryGuard() {
    slot_->abandon();
    try {
      auto table = pending_->lock();
      auto it = table->slots.find(id_);
      if (it != table->slots.end() && it->second == slot_) table->slots.erase(it);
    } catch (const PendingRequestsPoisoned&) {
      // The next caller to take the lock stops on the poison; a destructor
      // cannot, and the entry is already marked abandoned.
    }
  }

 private:
  std::shared_ptr<PendingRequests> pending_;
  std::uint64_t id_;
  std::shared_ptr<AnswerSlot> slot_;
};

// Takes the caller's entry out of the deadline watch however the request
// ends; on the connection's executor, where the frame ends.
class DeadlineGuard {
 public:
  DeadlineGuard(std::shared_ptr<detail::Deadlines> deadlines, detail::Deadlines::Key key)
      : deadlines_(std::move(deadlines)), key_(key) {}
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;
  ~DeadlineGuard() { deadlines_->remove(key_); }

 private:
  std::shared_ptr<detail::Deadlines> deadlines_;
  detail::Deadlines::Key key_;
};

std::string timed_out(const std::string& method) { return "request " + method + " timed out; execution outcome is uncertain"; }

std::expected<AppServerResponse, std::string> outcome_of(AnswerSlot& slot, AnswerSlot::Outcome outcome,
                                                         const std::string& method) {
  switch (outcome) {
    case AnswerSlot::Outcome::Answered:
      return slot.take_response();
    case AnswerSlot::Outcome::TimedOut:
      return std::unexpected(timed_out(method));
    default:
      // Dropped unanswered, or the wait was called off.
      return std::unexpected(std::string("response channel closed before answer arrived"));
  }
}

asio::awaitable<std::expected<AppServerResponse, std::string>> send_and_wait(TextSender sender, std::string text,
                                                                            std::shared_ptr<AnswerSlot> slot,
                                                                            std::string method) {
  auto sent = co_await sender.send(std::move(text));
  if (!sent) co_return std::unexpected(std::string("writer channel closed"));
  auto answered = co_await slot->wait();
  co_return outcome_of(*slot, answered, method);
}

}  // namespace

asio::awaitable<std::expected<AppServerResponse, std::string>> AppServerConnection::request(
    std::string method, nlohmann::json params, std::chrono::steady_clock::duration timeout) {
  const std::uint64_t id = next_id_++;
  std::string text;
  text.reserve(128);
  text += "{\"id\":";
  text += std::to_string(id);
  text += ",\"method\":";
  vorlith_core::json::append_string(text, method);
  text += ",\"params\":";
  auto params_text = vorlith_core::json::dump_compact_strict(params);
  if (!params_text) co_return std::unexpected(std::string("serialize: a string or key is not valid UTF-8"));
  text += *params_text;
  text += '}';

  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<AnswerSlot>(executor);
  auto pending = pending_;
  {
    std::shared_ptr<AnswerSlot> replaced;
    auto table = pending->lock();
    if (table->closed) co_return std::unexpected(std::string(kReaderClosedText));
    std::erase_if(table->slots, [](const auto& entry) { return entry.second->abandoned(); });
    auto [it, inserted] = table->slots.try_emplace(id, slot);
    if (!inserted) replaced = std::exchange(it->second, slot);
    if (replaced) replaced->drop();
  }
  EntryGuard guard(pending, id, slot);

  const auto now = std::chrono::steady_clock::now();
  const bool bounded = timeout < std::chrono::steady_clock::time_point::max() - now;

  // The usual case: the caller runs on the connection's executor and there
  // is room at once. The text goes out, the connection's deadline watch
  // holds the deadline, and the reader's answer resumes this frame.
  if (deadlines_ && executor == deadlines_->executor()) {
    if (auto permit = outgoing_.try_reserve()) {
      std::optional<DeadlineGuard> deadline;
      if (bounded) {
        const detail::Deadlines::Key key{now + timeout, id};
        deadlines_->add(key, slot);
        deadline.emplace(deadlines_, key);
      }
      if (!std::move(*permit).send(std::move(text))) co_return std::unexpected(std::string("writer channel closed"));
      auto answered = co_await slot->wait();
      co_return outcome_of(*slot, answered, method);
    }
  }

  if (!bounded) {
    co_return co_await send_and_wait(outgoing_, std::move(text), slot, method);
  }
  // Waiting for room, or a caller elsewhere: a timer of its own races the
  // whole request.
  asio::steady_timer timer(executor, now + timeout);
  using namespace asio::experimental::awaitable_operators;
  auto outcome =
      co_await (send_and_wait(outgoing_, std::move(text), slot, method) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(timed_out(method));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace vorlith_codex::app_server
