/*
 * Lets one owner take the server's requests off a connection, read them in order and answer each
 * at most once. The registry's one lock guards the table of entries, its flags and the owner's
 * queue contents alike. take_server_requests installs the queue, the receiver drains it by polling
 * and then waiting on a bell, and answer_server_request checks a record against the table before
 * it sends a reply. Requests reach the owner through the queue, but whether one may still be
 * answered is decided by the table alone.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vorlith_codex/app_server/connection.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_core/json.hpp"

namespace vorlith_codex::app_server {

namespace asio = boost::asio;

// Context and state are left out: a record that went from Pending to Answered still counts as the
// same request.
bool server_request_changed(const ServerRequestRecord& record, const ServerRequestRecord& other) {
  return record.id != other.id || record.method != other.method || record.params != other.params;
}

// The JSON text keeps the id's type, so the number 7 and the string "7" get different keys.
std::string server_request_key(const nlohmann::json& id) { return vorlith_core::json::dump_compact(id); }

// A poisoned table is never handed out: the throw releases the guard, and callers here let the
// exception pass, except close(), which runs in a destructor.
vorlith_core::PoisonMutex<ServerRequestTable>::Guard ServerRequestRegistry::lock() {
  auto guard = table_.lock();
  if (guard.poisoned()) throw ServerRequestsPoisoned();
  return guard;
}

// ---------------------------------------------------------------- queue

ServerRequestReceiver& ServerRequestReceiver::operator=(ServerRequestReceiver&& other) noexcept {
  // A self-move would otherwise close the receiver's own queue and lose its requests. The old
  // queue is closed before the new one is taken over.
  if (this != &other) {
    close();
    registry_ = std::move(other.registry_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ServerRequestReceiver::~ServerRequestReceiver() { close(); }

void ServerRequestReceiver::close() {
  // Both members are emptied first, so a second close, or one on a moved-from receiver, finds no
  // queue and does nothing.
  auto queue = std::exchange(queue_, nullptr);
  auto registry = std::exchange(registry_, nullptr);
  if (!queue) return;
  try {
    auto table = registry->lock();
    queue->receiver_gone = true;
    queue->requests.clear();
  } catch (const ServerRequestsPoisoned&) {
    // The reader stops on the poison itself.
  }
}

std::optional<ServerRequest> ServerRequestReceiver::poll(bool& ended) {
  ended = false;
  if (!queue_) {
    ended = true;
    return std::nullopt;
  }
  auto table = registry_->lock();
  // Queued requests go out before the end is reported, so with two left and the table closed, the
  // third poll is the first to set ended.
  if (!queue_->requests.empty()) {
    auto request = std::move(queue_->requests.front());
    queue_->requests.pop_front();
    return request;
  }
  // The reader drops its end of the queue when it ends; a queue made after
  // that has ended from the start.
  ended = table->closed || table->owner != queue_;
  return std::nullopt;
}

asio::awaitable<std::optional<ServerRequest>> ServerRequestReceiver::receive() {
  for (;;) {
    bool ended = false;
    if (auto request = poll(ended)) co_return request;
    if (ended) co_return std::nullopt;
    co_await wait();
  }
}

asio::awaitable<void> ServerRequestReceiver::wait() {
  if (!queue_) co_return;
  std::shared_ptr<detail::Bell> bell;
  {
    // The check is repeated because a request may have arrived since poll() let go of the lock.
    // The new bell goes in under the same lock, so whoever queues next under it finds this bell;
    // its one buffered place keeps a ring that comes before the receive below.
    auto table = registry_->lock();
    if (!queue_->requests.empty() || table->closed || table->owner != queue_) co_return;
    // A fresh bell for each wait: this Asio leaves a channel whose receive
    // was cancelled refusing try_send.
    bell = std::make_shared<detail::Bell>(queue_->bell->get_executor(), 1);
    queue_->bell = bell;
  }
  // Waited on without the lock. The ring carries no request, so receive() polls again afterwards;
  // a cancelled wait leaves as an exception.
  auto [ec] = co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

// ---------------------------------------------------------------- owner

std::expected<CodexController, CodexError> take_server_requests(AppServerConnection connection) {
  if (!connection.server_requests()) return std::unexpected(CodexError::protocol(std::string(kAlreadyOwnedText)));
  auto events = connection.events().subscribe(connection.executor());
  auto registry = connection.server_requests();
  auto queue = std::make_shared<detail::ServerRequestQueue>(connection.executor());
  {
    auto table = registry->lock();
    // The early look above only tests for a registry; this one, made under the lock together with
    // the assignment, lets just one of two concurrent callers become the owner.
    if (table->owner) return std::unexpected(CodexError::protocol(std::string(kAlreadyOwnedText)));
    table->owner = queue;
  }
  // From here on an early return closes the queue through the receiver's destructor.
  ServerRequestReceiver requests(registry, std::move(queue));
  auto exit = connection.take_exit_signal();
  if (!exit) return std::unexpected(CodexError::protocol(std::string(kExitSignalOwnedText)));
  return CodexController(std::move(connection), std::move(events), std::move(requests), std::move(*exit));
}

std::expected<std::vector<ServerRequestRecord>, CodexError> server_requests_snapshot(AppServerConnection& connection) {
  std::vector<ServerRequestRecord> records;
  auto table = connection.server_requests()->lock();
  if (table->inconsistent) return std::unexpected(CodexError::protocol(std::string(kInconsistentText)));
  records.reserve(table->entries.size());
  for (const auto& [key, entry] : table->entries)
    records.push_back(ServerRequestRecord{entry.method, entry.id, entry.params, entry.file_change_context,
                                          entry.context_ready, entry.state});
  return records;
}

asio::awaitable<std::expected<void, CodexError>> answer_server_request(CodexController& controller,
                                                                       const ServerRequestRecord& record,
                                                                       nlohmann::json result) {
  using namespace asio::experimental::awaitable_operators;
  nlohmann::json reply = nlohmann::json::object();
  reply["id"] = record.id;
  reply["result"] = std::move(result);
  std::string text = vorlith_core::json::dump_compact(reply);

  auto& connection = controller.connection();
  auto registry = connection.server_requests();
  TextSender outgoing = connection.outgoing();
  // The room is reserved outside the registry's lock, without a timer when
  // a place is free at once; a reservation that loses the race against the
  // timer is given back when it is dropped.
  auto permit = outgoing.try_reserve();
  if (!permit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, server_reply_wait());
    // The first to finish cancels the other: index 0 is the reservation, index 1 the timer. A
    // reservation that finishes without a place falls through to the closed-channel error below.
    auto waited = co_await (outgoing.reserve() || timer.async_wait(asio::use_awaitable));
    if (waited.index() == 1) co_return std::unexpected(CodexError::protocol(std::string(kReplyTimedOutText)));
    permit = std::move(std::get<0>(waited));
  }
  if (!permit || !registry) co_return std::unexpected(CodexError::protocol(std::string(kReplyChannelClosedText)));

  // Held until the reply is handed over, with no suspension in between, so the entry cannot be
  // answered, replaced or discarded between the check and the send.
  auto table = registry->lock();
  if (table->closed || table->inconsistent)
    co_return std::unexpected(CodexError::protocol(std::string(kRegistryUnavailableText)));
  auto it = table->entries.find(server_request_key(record.id));
  if (it == table->entries.end()) co_return std::unexpected(CodexError::protocol(std::string(kNoLongerPendingText)));
  auto& entry = it->second;
  // An id may have been reused since the record was copied, so method and params must match too. A
  // second answer to the same record finds the state Answered and is refused here.
  if (entry.state != ServerRequestState::Pending || entry.id != record.id || entry.method != record.method ||
      entry.params != record.params)
    co_return std::unexpected(CodexError::protocol(std::string(kIdentityChangedText)));
  entry.state = ServerRequestState::Answered;
  // The place is ours; a receiver gone meanwhile drops the text, as it
  // would have dropped one queued a moment earlier.
  (void)std::move(*permit).send(std::move(text));
  co_return std::expected<void, CodexError>();
}

// Entries leave the table only; a request already queued is still delivered, but answering it then
// fails as no longer pending. Params that are no object, or lack either id as a string, never
// match.
void discard_turn_requests(AppServerConnection& connection, std::string_view thread_id, std::string_view turn_id) {
  auto is_turn = [&](const ServerRequestEntry& entry) {
    if (!entry.params.is_object()) return false;
    auto thread = entry.params.find("threadId");
    auto turn = entry.params.find("turnId");
    return thread != entry.params.end() && thread->is_string() &&
           thread->get_ref<const std::string&>() == thread_id && turn != entry.params.end() && turn->is_string() &&
           turn->get_ref<const std::string&>() == turn_id;
  };
  auto table = connection.server_requests()->lock();
  std::erase_if(table->entries, [&](const auto& item) { return is_turn(item.second); });
}

#if defined(VORLITH_TEST_SEAMS)
namespace {
// Zero means no override: a stored 50 gives a wait of 50 ms, a stored 0 gives kServerReplyWait.
std::atomic<std::chrono::milliseconds::rep> g_test_reply_wait{0};
}
void set_server_reply_wait_for_tests(std::chrono::milliseconds wait) { g_test_reply_wait.store(wait.count()); }
std::chrono::milliseconds server_reply_wait() {
  const auto wait = g_test_reply_wait.load();
  return wait != 0 ? std::chrono::milliseconds(wait) : std::chrono::milliseconds(kServerReplyWait);
}
#else
std::chrono::milliseconds server_reply_wait() { return kServerReplyWait; }
#endif

}  // namespace vorlith_codex::app_server
