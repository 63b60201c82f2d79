/*
 * Carries texts from any number of senders to one receiver through a bounded queue, with free
 * places counted as permits. A sender takes a permit, or queues for one, and then puts its text in
 * and rings the wake-up; the receiver polls, sleeps on that wake-up, and frees a place with each
 * text it takes. The last sender to go leaves an end marker behind the queued texts, while a
 * closing receiver fails the queued senders and shuts the raw channel. Both sides and outstanding
 * permits share one state object, which coroutines hold by shared pointer so it outlives a handle
 * dropped during a wait.
 */
#include "vorlith_codex/app_server/channel.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_server/channel_state.hpp"

namespace vorlith_codex::app_server {

namespace asio = boost::asio;

namespace detail {

void TextChannelState::drop_sender() {
  // fetch_sub returns the count before the subtraction, so just the sender that takes it from 1 to
  // 0 goes on to announce the end.
  if (senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The flag comes first: a receiver that finds the queue empty after this
  // point knows nothing more will come, marker or not.
  senders_gone.store(true, std::memory_order_release);
  // Its place is always free; only a closed channel refuses it.
  (void)channel.try_send(asio::error::eof, std::string());
  wakeup.ring();
}

TextReceiver::Polled TextChannelState::take(boost::system::error_code ec, std::string text) {
  if (ec) {
    ended = true;
    return {TextReceiver::Polled::Status::Ended, {}};
  }
  // The marker branch above gives no permit back, because the marker sits in the extra place that
  // no permit counts.
  release_permit();
  return {TextReceiver::Polled::Status::Text, std::move(text)};
}

asio::awaitable<TextReceiver::Polled> TextChannelState::wait_next(std::shared_ptr<TextChannelState> state) {
  for (;;) {
    // A ring left from a text already taken would only wake this wait for
    // nothing: every text and the end are looked for right after.
    state->wakeup.clear();
    // Polling after the clear closes the gap: a text put in before the clear is found here, and
    // one put in later rings again and ends the wait below.
    auto polled = state->poll();
    if (polled.status != TextReceiver::Polled::Status::Empty) co_return polled;
    auto [ec] = co_await state->wakeup.async_wait(asio::as_tuple(asio::use_awaitable));
    // Called off, or the receiver closed under the wait.
    if (ec) co_return TextReceiver::Polled{};
  }
}

TextReceiver::Polled TextChannelState::poll() {
  if (ended) return {TextReceiver::Polled::Status::Ended, {}};
  TextReceiver::Polled out;
  bool took = channel.try_receive([&](boost::system::error_code ec, std::string text) {
    out = take(ec, std::move(text));
  });
  if (took) return out;
  if (senders_gone.load(std::memory_order_acquire)) {
    // Every text came before the flag; one may have been put in between
    // the look above and the flag.
    took = channel.try_receive([&](boost::system::error_code ec, std::string text) {
      out = take(ec, std::move(text));
    });
    if (took) return out;
    ended = true;
    return {TextReceiver::Polled::Status::Ended, {}};
  }
  return {TextReceiver::Polled::Status::Empty, {}};
}

bool TextChannelState::try_acquire() {
  std::lock_guard lock(permit_mutex);
  // A newcomer is refused while others queue, so it cannot overtake a sender that has waited
  // longer.
  if (receiver_gone.load(std::memory_order_acquire) || permits == 0 || !waiters.empty()) return false;
  --permits;
  return true;
}

asio::awaitable<bool> TextChannelState::acquire() {
  std::shared_ptr<PermitWaiter> waiter;
  {
    std::lock_guard lock(permit_mutex);
    if (receiver_gone.load(std::memory_order_acquire)) co_return false;
    if (permits > 0 && waiters.empty()) {
      --permits;
      co_return true;
    }
    waiter = std::make_shared<PermitWaiter>(executor);
    // Queued under the same lock that found no room, so a place freed from here on reaches this
    // waiter. The bell holds one ring, which keeps a grant made before the wait below begins.
    waiters.push_back(waiter);
  }
  // Runs however the wait ends, its cancellation included: a place granted
  // to a waiter that no longer wants it goes to the next one.
  struct Leave {
    TextChannelState& state;
    std::shared_ptr<PermitWaiter>& waiter;
    bool keep = false;
    ~Leave() {
      if (keep) return;
      bool give_back = false;
      {
        std::lock_guard lock(state.permit_mutex);
        // Still queued means no place was granted. Otherwise the waiter was taken out either by a
        // grant, which must be handed on, or by fail_waiters, which leaves `granted` false.
        if (auto it = std::find(state.waiters.begin(), state.waiters.end(), waiter); it != state.waiters.end())
          state.waiters.erase(it);
        else
          give_back = waiter->granted;
        waiter->granted = false;
      }
      if (give_back) state.release_permit();
    }
  } leave{*this, waiter};
  auto [ec] = co_await waiter->bell.async_receive(asio::as_tuple(asio::use_awaitable));
  // Declared after `leave`, so this lock is released before ~Leave runs; that destructor locks the
  // same mutex and would deadlock in the other order.
  std::lock_guard lock(permit_mutex);
  if (!ec && waiter->granted) leave.keep = true;
  co_return leave.keep;
}

// A place goes straight to the first waiter without passing through the count. With `permits` at 0
// and one sender queued, a taken text leaves `permits` at 0 and the waiter granted; with nobody
// queued it becomes 1.
void TextChannelState::release_permit() {
  std::lock_guard lock(permit_mutex);
  if (!waiters.empty() && !receiver_gone.load(std::memory_order_acquire)) {
    auto waiter = std::move(waiters.front());
    waiters.pop_front();
    waiter->granted = true;
    waiter->bell.try_send(boost::system::error_code());
    return;
  }
  ++permits;
}

void TextChannelState::fail_waiters() {
  std::lock_guard lock(permit_mutex);
  for (auto& waiter : waiters) waiter->bell.try_send(asio::error::eof);
  waiters.clear();
}

}  // namespace detail

TextSender::TextSender(std::shared_ptr<detail::TextChannelState> state) : state_(std::move(state)) {
  if (state_) state_->add_sender();
}

TextSender::TextSender(const TextSender& other) : state_(other.state_) {
  if (state_) state_->add_sender();
}

TextSender& TextSender::operator=(const TextSender& other) {
  if (this != &other) {
    // The copy is counted before the old state is let go. When both sides share a channel the
    // count goes 2, 3, 2 and never touches zero, which would end the channel.
    TextSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TextSender& TextSender::operator=(TextSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

TextSender::~TextSender() { release(); }

void TextSender::release() {
  // Emptying the pointer first makes a second release, or one on a moved-from sender, do nothing.
  if (auto state = std::exchange(state_, nullptr)) state->drop_sender();
}

TextPermit& TextPermit::operator=(TextPermit&& other) noexcept {
  if (this != &other) {
    if (state_) state_->release_permit();
    state_ = std::move(other.state_);
  }
  return *this;
}

TextPermit::~TextPermit() {
  // A reservation dropped without sending gives its place back; after a send the pointer is null
  // and the receiver frees the place instead.
  if (state_) state_->release_permit();
}

bool TextPermit::send(std::string text) && {
  auto state = std::exchange(state_, nullptr);
  if (!state || state->receiver_gone.load(std::memory_order_acquire)) return false;
  // The permit counted a free place, so only a closed channel refuses it.
  if (!state->channel.try_send(boost::system::error_code(), std::move(text))) return false;
  state->wakeup.ring();
  return true;
}

std::optional<TextSender> WeakTextSender::upgrade() const {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  // The count is raised only from a non-zero value, since at zero the end has already been
  // announced. A failed exchange reloads `count`, so the loop ends once the last sender is gone.
  for (auto count = state->senders.load(std::memory_order_acquire); count > 0;) {
    if (state->senders.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel))
      return TextSender(std::move(state), TextSender::Counted{});
  }
  return std::nullopt;
}

asio::awaitable<std::optional<TextPermit>> TextSender::reserve() const {
  // Held in the frame, so the sender may be reassigned or destroyed while this waits for room.
  auto state = state_;
  if (!state) co_return std::nullopt;
  auto acquired = co_await state->acquire();
  if (!acquired) co_return std::nullopt;
  co_return TextPermit(std::move(state));
}

std::optional<TextPermit> TextSender::try_reserve() const {
  if (!state_ || !state_->try_acquire()) return std::nullopt;
  return TextPermit(state_);
}

asio::awaitable<bool> TextSender::send(std::string text) const {
  auto permit = co_await reserve();
  if (!permit) co_return false;
  co_return std::move(*permit).send(std::move(text));
}

TrySend TextSender::try_send(std::string text) const {
  if (!state_ || state_->receiver_gone.load(std::memory_order_acquire)) return TrySend::Closed;
  // The receiver may close between the check above and this one, so a refusal is looked at again
  // to tell Closed from Full.
  if (!state_->try_acquire())
    return state_->receiver_gone.load(std::memory_order_acquire) ? TrySend::Closed : TrySend::Full;
  return TextPermit(state_).send(std::move(text)) ? TrySend::Sent : TrySend::Closed;
}

TextReceiver::TextReceiver(std::shared_ptr<detail::TextChannelState> state) : state_(std::move(state)) {}

TextReceiver& TextReceiver::operator=(TextReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

TextReceiver::~TextReceiver() { close(); }

void TextReceiver::close() {
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  {
    // Setting the flag under the permit lock leaves no gap for acquire(): a sender either sees it
    // and gives up, or is already queued and is failed by the call below.
    std::lock_guard lock(state->permit_mutex);
    state->receiver_gone.store(true, std::memory_order_release);
  }
  state->fail_waiters();
  state->channel.close();
  // A wait of this receiver still running comes back empty.
  state->wakeup.cancel();
}

TextReceiver::Polled TextReceiver::poll() {
  if (!state_) return {Polled::Status::Ended, {}};
  return state_->poll();
}

// An empty result stands for the end and for a wait that was called off alike; next() keeps the
// two apart as Ended and Empty.
asio::awaitable<std::optional<std::string>> TextReceiver::receive() {
  if (!state_) co_return std::nullopt;
  auto polled = co_await detail::TextChannelState::wait_next(state_);
  if (polled.status == Polled::Status::Text) co_return std::move(polled.text);
  co_return std::nullopt;
}

asio::awaitable<TextReceiver::Polled> TextReceiver::next() {
  if (!state_) co_return Polled{Polled::Status::Ended, {}};
  // A copy, as the receiver may be closed while this waits.
  co_return co_await detail::TextChannelState::wait_next(state_);
}

TextChannel make_text_channel(const asio::any_io_executor& executor, std::size_t capacity) {
  // A capacity of 2 gives 2 permits and 3 raw places, the third being for the end marker.
  auto state = std::make_shared<detail::TextChannelState>(executor, capacity);
  return TextChannel{TextSender(state), TextReceiver(state)};
}

}  // namespace vorlith_codex::app_server
