#include "vorlith_codex/app_server/connection.hpp"

#include <signal.h>

#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

asio::awaitable<std::optional<AppServerResponse>> AnswerSlot::take() {
  auto [ec, response] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(response);
}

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

asio::awaitable<std::expected<AppServerResponse, std::string>> send_and_wait(TextSender sender, std::string text,
                                                                            std::shared_ptr<AnswerSlot> slot) {
  if (!co_await sender.send(std::move(text))) co_return std::unexpected(std::string("writer channel closed"));
  auto answer = co_await slot->take();
  if (!answer) co_return std::unexpected(std::string("response channel closed before answer arrived"));
  co_return std::move(*answer);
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
  if (timeout >= std::chrono::steady_clock::time_point::max() - now)
    co_return co_await send_and_wait(outgoing_, std::move(text), slot);

  asio::steady_timer timer(executor, now + timeout);
  // The usual case: there is room at once, so only the answer races the
  // deadline, both as plain operations. The general race below spawns a
  // coroutine per side and the side that loses ends by an exception, which
  // costs more than the rest of a small round trip.
  if (auto permit = outgoing_.try_reserve()) {
    if (!std::move(*permit).send(std::move(text))) co_return std::unexpected(std::string("writer channel closed"));
    auto [order, answer_ec, answer, timer_ec] =
        co_await asio::experimental::make_parallel_group(slot->async_take(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 1) co_return std::unexpected("request " + method + " timed out; execution outcome is uncertain");
    if (answer_ec) co_return std::unexpected(std::string("response channel closed before answer arrived"));
    co_return std::move(answer);
  }
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (send_and_wait(outgoing_, std::move(text), slot) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1)
    co_return std::unexpected("request " + method + " timed out; execution outcome is uncertain");
  co_return std::move(std::get<0>(outcome));
}

}  // namespace vorlith_codex::app_server
