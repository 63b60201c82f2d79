/*
 * Hands a single pairing decision to the connection coroutine waiting for it, and keeps the table
 * of open pairing requests. A sender and a receiver share one mutex-guarded channel; the sender
 * sits in the table entry's reply while the receiver awaits. Destroying an entry closes its
 * sender, which wakes the receiver without a decision. Methods that drop entries move them out
 * under the table lock and let them die after it is released, so that wake runs outside the lock.
 */
#include "vorlith_companion/pairing_requests.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <utility>
#include <vector>

namespace vorlith_companion::pairing_requests {

namespace asio = boost::asio;

namespace detail {

// One decision, handed over at most once. `wake` is the completion of a
// pending receive; whoever takes it out (the send, the closing sender, a
// cancellation) calls it after letting go of the mutex, and it resumes the
// receiver on the receiver's own executor.
struct ReplyChannel {
  std::mutex mutex;
  std::optional<PairingDecision> decision;
  // Set by a send as well as by a close, so it means nothing more will come. With `decision` empty
  // it tells the receiver that the request ended undecided.
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void(boost::system::error_code)> wake;
};

}  // namespace detail

using detail::ReplyChannel;

// ------------------------------------------------------------ the reply

PairingReplySender::PairingReplySender(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}

PairingReplySender& PairingReplySender::operator=(PairingReplySender&& other) noexcept {
  if (this != &other) {
    // The channel being replaced must be closed first, or a receiver waiting on it would lose its
    // last chance to be woken.
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

PairingReplySender::~PairingReplySender() { close(); }

bool PairingReplySender::send(PairingDecision decision) && {
  // Moving the channel out spends the sender: a second send returns false, and the destructor's
  // close finds nothing to do.
  auto channel = std::move(channel_);
  if (!channel) return false;
  std::function<void(boost::system::error_code)> wake;
  {
    std::lock_guard lock(channel->mutex);
    channel->sender_gone = true;
    // False tells the caller that nobody can take the decision any more; resolve turns this into a
    // stale request.
    if (channel->receiver_gone) return false;
    channel->decision = std::move(decision);
    // Taken under the mutex and replaced by null, so a send racing a cancellation cannot run the
    // same completion twice.
    wake = std::exchange(channel->wake, nullptr);
  }
  if (wake) wake({});
  return true;
}

void PairingReplySender::close() noexcept {
  if (!channel_) return;
  auto channel = std::move(channel_);
  std::function<void(boost::system::error_code)> wake;
  {
    std::lock_guard lock(channel->mutex);
    channel->sender_gone = true;
    // `decision` stays unset here, so the woken receive returns nullopt.
    wake = std::exchange(channel->wake, nullptr);
  }
  if (wake) wake({});
}

PairingReplyReceiver::PairingReplyReceiver(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}

PairingReplyReceiver& PairingReplyReceiver::operator=(PairingReplyReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

PairingReplyReceiver::~PairingReplyReceiver() { release(); }

void PairingReplyReceiver::release() noexcept {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    // From here on a send reports false, and a decision that arrived but was not read is
    // discarded.
    channel_->receiver_gone = true;
    channel_->decision.reset();
  }
  channel_.reset();
}

asio::awaitable<std::optional<PairingDecision>> PairingReplyReceiver::receive() {
  // The local copy keeps the channel alive while the coroutine is suspended, even if this receiver
  // is moved from or released meanwhile.
  auto channel = channel_;
  if (!channel) co_return std::nullopt;
  auto initiate = [channel](auto handler) {
    using Handler = decltype(handler);
    // Tracked, so the connection's io_context keeps running for the reply.
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // Executor and slot are both read before the handler is moved into the holder below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    // std::function needs a copyable target while the handler may be move-only, so the handler
    // lives behind a shared pointer.
    auto holder = std::make_shared<Handler>(std::move(handler));
    // The sender is on another thread: the receiver resumes on its own.
    auto wake = [executor, holder](boost::system::error_code ec) mutable {
      asio::post(executor, [holder = std::move(holder), ec]() mutable { std::move(*holder)(ec); });
    };
    // Held from the check until `wake` is stored; otherwise a send could fall between the two,
    // find no `wake`, and leave the receiver waiting.
    std::unique_lock lock(channel->mutex);
    if (channel->decision || channel->sender_gone) {
      lock.unlock();
      wake({});
      return;
    }
    channel->wake = std::move(wake);
    if (slot.is_connected()) {
      // The weak pointer keeps the cancellation handler from prolonging the channel's life.
      slot.assign([weak = std::weak_ptr<ReplyChannel>(channel)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto channel = weak.lock();
        if (!channel) return;
        std::function<void(boost::system::error_code)> wake;
        {
          std::lock_guard lock(channel->mutex);
          // Null here means a send or close already took the completion, so the cancellation
          // leaves the resuming to it.
          wake = std::exchange(channel->wake, nullptr);
        }
        if (wake) wake(asio::error::operation_aborted);
      });
    }
  };
  // An error code passed to the completion surfaces here as a thrown system_error, so a cancelled
  // wait does not reach the decision below.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(initiate,
                                                                                                asio::use_awaitable);
  // A send can resume this wait after its awaiter already gave up on it (a
  // timer raced against it won first); the decision must then stay for the
  // next receive instead of being taken and thrown away.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  std::lock_guard lock(channel->mutex);
  // Leaves the channel empty: a later receive finds `sender_gone` set and returns nullopt at once.
  co_return std::exchange(channel->decision, std::nullopt);
}

PairingReply make_pairing_reply() {
  auto channel = std::make_shared<ReplyChannel>();
  return {PairingReplySender(channel), PairingReplyReceiver(channel)};
}

// ------------------------------------------------------------ the table

PendingPairing* find_fresh(PairingTable& table, std::optional<std::uint64_t> active_run_id,
                           std::string_view connection_id, std::uint64_t run_id) {
  // The active run, the entry's run and the asked run must all agree. With an entry of run 7 and a
  // request for run 7, an active run of 8 still gives null. The pointer returned is good only
  // while the caller holds the table lock.
  auto it = table.find(connection_id);
  if (it == table.end() || !active_run_id || *active_run_id != it->second.run_id || it->second.run_id != run_id)
    return nullptr;
  return &it->second;
}

std::expected<PairingRequests::Lock, std::string> PairingRequests::lock() {
  Lock guard = table_.lock();
  if (guard.poisoned()) return std::unexpected(std::string(kPairingLockPoisoned));
  return guard;
}

std::expected<void, std::string> PairingRequests::insert(std::string connection_id, PendingPairing pending) {
  // A replaced entry's reply closes after the lock is let go.
  std::optional<PendingPairing> replaced;
  {
    auto guard = lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // An existing entry is moved out before being overwritten, so its old sender is not closed by
    // the assignment under the lock.
    auto [it, inserted] = (*guard)->try_emplace(std::move(connection_id));
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(pending);
  }
  return {};
}

std::expected<void, std::string> PairingRequests::remove(std::string_view connection_id) {
  std::optional<PendingPairing> removed;
  {
    auto guard = lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto it = (*guard)->find(connection_id);
    // An absent entry counts as success, so removing twice is harmless.
    if (it == (*guard)->end()) return {};
    removed = std::move(it->second);
    (*guard)->erase(it);
  }
  return {};
}

std::expected<bool, std::string> PairingRequests::withdraw_untouched(std::string_view connection_id) {
  std::optional<PendingPairing> removed;
  {
    auto guard = lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto it = (*guard)->find(connection_id);
    if (it == (*guard)->end()) return false;
    const auto& entry = it->second;
    // A claim, a finished verification or a reply already taken means someone has acted on the
    // request; it then stays in the table.
    if (entry.claim || entry.verification || entry.verified_claim_id || !entry.reply) return false;
    removed = std::move(it->second);
    (*guard)->erase(it);
  }
  return true;
}

void PairingRequests::clear() noexcept {
  PairingTable dropped;
  {
    // Unlike the other methods this goes on with a poisoned guard, so the entries are dropped and
    // their receivers woken regardless.
    Lock guard = table_.lock();
    dropped.swap(*guard);
  }
}

std::expected<void, std::string> PairingRequests::resolve(std::optional<std::uint64_t> active_run_id,
                                                          std::string_view connection_id, std::uint64_t run_id,
                                                          const std::optional<ResolveIdentity>& identity) {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto stale = [] { return std::unexpected(std::string(kPairingRequestStale)); };
  PendingPairing* entry = find_fresh(**guard, active_run_id, connection_id, run_id);
  if (entry == nullptr) return stale();
  // Without an identity, being fresh is enough. With one, both claim id and store intent must
  // match, either the claim in progress or the verification that replaced it.
  if (identity) {
    if (!identity->store_intent) return stale();
    const bool claimed = entry->claim && entry->claim->claim_id == identity->claim_id &&
                         entry->claim->store_intent == *identity->store_intent;
    const bool verified = entry->verified_claim_id && *entry->verified_claim_id == identity->claim_id &&
                          entry->verified_store_intent && *entry->verified_store_intent == *identity->store_intent;
    if (!claimed && !verified) return stale();
  }
  if (!entry->reply) return stale();
  PairingReplySender reply = std::move(*entry->reply);
  // A moved-from optional still holds a value, so it is reset explicitly; the entry stays in the
  // table, and a second resolve sees no reply and is stale.
  entry->reply.reset();
  // The send never blocks, so it may happen under the lock.
  if (!std::move(reply).send(PairingDecision{std::nullopt, false, false})) return stale();
  return {};
}

}  // namespace vorlith_companion::pairing_requests
