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
  if (senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The flag comes first: a receiver that finds the queue empty after this
  // point knows nothing more will come, marker or not.
  senders_gone.store(true, std::memory_order_release);
  if (channel.try_send(asio::error::eof, std::string()) || !channel.is_open()) return;
  // Refused although its place is always free: a receive on the channel
  // was called off since the last wait (see TextPermit::send). A receiver
  // that found the queue empty just before the flag was set is about to
  // wait, and only an item can wake it, so the marker is parked for that
  // wait to take.
  channel.async_send(asio::error::eof, std::string(), [](boost::system::error_code) {});
}

TextReceiver::Polled TextChannelState::take(boost::system::error_code ec, std::string text) {
  if (ec) {
    // A cancelled wait ends only that wait; the marker ends the channel.
    if (ec == boost::asio::error::eof) ended = true;
    return {TextReceiver::Polled::Status::Ended, {}};
  }
  release_permit();
  return {TextReceiver::Polled::Status::Text, std::move(text)};
}

bool TextChannelState::try_acquire() {
  std::lock_guard lock(permit_mutex);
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
  std::lock_guard lock(permit_mutex);
  if (!ec && waiter->granted) leave.keep = true;
  co_return leave.keep;
}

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
  if (state_) state_->release_permit();
}

bool TextPermit::send(std::string text) && {
  auto state = std::exchange(state_, nullptr);
  if (!state || state->receiver_gone.load(std::memory_order_acquire)) return false;
  if (state->channel.try_send(boost::system::error_code(), std::move(text))) return true;
  if (!state->channel.is_open()) return false;
  // The place is counted as ours, yet this Asio refuses a try_send on a
  // buffered channel after a receive on it was cancelled, until the next
  // receive; a parked send is taken by that receive.
  state->channel.async_send(boost::system::error_code(), std::move(text), [](boost::system::error_code) {});
  return true;
}

std::optional<TextSender> WeakTextSender::upgrade() const {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  for (auto count = state->senders.load(std::memory_order_acquire); count > 0;) {
    if (state->senders.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel))
      return TextSender(std::move(state), TextSender::Counted{});
  }
  return std::nullopt;
}

asio::awaitable<std::optional<TextPermit>> TextSender::reserve() const {
  auto state = state_;
  if (!state || !co_await state->acquire()) co_return std::nullopt;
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
    std::lock_guard lock(state->permit_mutex);
    state->receiver_gone.store(true, std::memory_order_release);
  }
  state->fail_waiters();
  state->channel.close();
}

TextReceiver::Polled TextReceiver::poll() {
  if (!state_ || state_->ended) return {Polled::Status::Ended, {}};
  Polled out;
  bool took = state_->channel.try_receive([&](boost::system::error_code ec, std::string text) {
    out = state_->take(ec, std::move(text));
  });
  if (took) return out;
  if (state_->senders_gone.load(std::memory_order_acquire)) {
    state_->ended = true;
    return {Polled::Status::Ended, {}};
  }
  return {Polled::Status::Empty, {}};
}

asio::awaitable<std::optional<std::string>> TextReceiver::receive() {
  auto polled = poll();
  if (polled.status == Polled::Status::Text) co_return std::move(polled.text);
  if (polled.status == Polled::Status::Ended) co_return std::nullopt;
  auto state = state_;
  auto [ec, text] = co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  auto taken = state->take(ec, std::move(text));
  if (taken.status == Polled::Status::Text) co_return std::move(taken.text);
  co_return std::nullopt;
}

asio::awaitable<TextReceiver::Polled> TextReceiver::next() {
  auto polled = poll();
  if (polled.status != Polled::Status::Empty) co_return polled;
  // A copy, as the receiver may be closed while this waits.
  auto state = state_;
  auto [ec, text] = co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec && ec != asio::error::eof) co_return Polled{};
  co_return state->take(ec, std::move(text));
}

TextChannel make_text_channel(const asio::any_io_executor& executor, std::size_t capacity) {
  auto state = std::make_shared<detail::TextChannelState>(executor, capacity);
  return TextChannel{TextSender(state), TextReceiver(state)};
}

}  // namespace vorlith_codex::app_server
