#include "vorlith_codex/app_server/channel.hpp"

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
  channel.try_send(asio::error::eof, std::string());
}

TextReceiver::Polled TextChannelState::take(boost::system::error_code ec, std::string text) {
  if (ec) {
    // A cancelled wait ends only that wait; the marker ends the channel.
    if (ec == boost::asio::error::eof) ended = true;
    return {TextReceiver::Polled::Status::Ended, {}};
  }
  return {TextReceiver::Polled::Status::Text, std::move(text)};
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

asio::awaitable<bool> TextSender::send(std::string text) const {
  auto state = state_;
  if (!state || state->receiver_gone.load(std::memory_order_acquire)) co_return false;
  auto [ec] = co_await state->channel.async_send(boost::system::error_code(), std::move(text),
                                                 asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

TrySend TextSender::try_send(std::string text) const {
  if (!state_ || state_->receiver_gone.load(std::memory_order_acquire)) return TrySend::Closed;
  if (state_->channel.try_send(boost::system::error_code(), std::move(text))) return TrySend::Sent;
  // A closed channel refuses as a full one does.
  return state_->receiver_gone.load(std::memory_order_acquire) || !state_->channel.is_open() ? TrySend::Closed
                                                                                              : TrySend::Full;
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
  state->receiver_gone.store(true, std::memory_order_release);
  // Closing first refuses new sends; cancelling then wakes those already
  // waiting for room, which closing alone leaves waiting.
  state->channel.close();
  state->channel.cancel();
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

TextChannel make_text_channel(const asio::any_io_executor& executor, std::size_t capacity) {
  auto state = std::make_shared<detail::TextChannelState>(executor, capacity);
  return TextChannel{TextSender(state), TextReceiver(state)};
}

}  // namespace vorlith_codex::app_server
