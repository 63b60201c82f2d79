#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "app_server/channel_state.hpp"
#include "app_server/websocket.hpp"
#include "vorlith_codex/app_server/unix.hpp"

namespace vorlith_codex::app_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// What the WebSocket side hands the loop: a Text message, or the end (an
// error, the end of the stream, a Close, a Binary message).
struct Inbound {
  bool text = false;
  std::string payload;
};
using InboundChannel = asio::experimental::concurrent_channel<void(error_code, Inbound)>;

// Reads messages one at a time; Pings are answered by the WebSocket layer
// inside the read, Pongs are consumed there.
asio::awaitable<void> read_messages(WebSocketStream& ws, InboundChannel& inbound) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)size;
    Inbound item;
    if (!ec && ws.got_text()) {
      item.text = true;
      item.payload = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
    }
    auto [send_ec] = co_await inbound.async_send(error_code(), std::move(item), asio::as_tuple(asio::use_awaitable));
    if (send_ec || !item.text) co_return;
  }
}

enum class Source { Inbound, Outgoing };

// A wait that was called off rather than completed.
bool cancelled(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled;
}

class Transport {
 public:
  Transport(WebSocketStream& ws, InboundChannel& inbound, TextReceiver& outgoing, TextSender& incoming)
      : ws_(ws), inbound_(inbound), outgoing_(outgoing), incoming_(incoming), random_(std::random_device{}()) {}

  asio::awaitable<void> run() {
    bool close_politely = co_await loop();
    if (close_politely) {
      auto [ec] = co_await ws_.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    // Everything else stops here: the reader of messages sees its read or
    // its hand-over fail, the layers above see both channels end.
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    inbound_.close();
    inbound_.cancel();
    incoming_.release();
    outgoing_.close();
  }

 private:
  // Runs until the transport must end; true when every outgoing sender is
  // gone, which ends it with a Close frame.
  asio::awaitable<bool> loop() {
    for (;;) {
      const bool inbound_first = (random_() & 1) != 0;
      const Source order[2] = {inbound_first ? Source::Inbound : Source::Outgoing,
                               inbound_first ? Source::Outgoing : Source::Inbound};
      std::optional<bool> ended;
      bool handled = false;
      for (Source source : order) {
        if (source == Source::Inbound) {
          std::optional<Inbound> item;
          inbound_.try_receive([&](error_code ec, Inbound got) {
            if (!ec) item = std::move(got);
            else item = Inbound{};
          });
          if (!item) continue;
          handled = true;
          if (!on_inbound(std::move(*item))) ended = false;
        } else {
          auto polled = outgoing_.poll();
          if (polled.status == TextReceiver::Polled::Status::Empty) continue;
          handled = true;
          if (polled.status == TextReceiver::Polled::Status::Ended) ended = true;
          else if (!co_await on_outgoing(std::move(polled.text))) ended = false;
        }
        break;
      }
      if (ended) co_return *ended;
      if (handled) continue;

      // Neither is ready: wait for whichever comes first. A wait that lost
      // the race is cancelled; one that completed anyway is still handled.
      auto* raw = &outgoing_.state()->channel;
      auto [order_done, in_ec, in_item, out_ec, out_text] =
          co_await asio::experimental::make_parallel_group(inbound_.async_receive(asio::deferred),
                                                           raw->async_receive(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      for (std::size_t index : order_done) {
        if (index == 0) {
          if (cancelled(in_ec) && !cancelled(out_ec)) continue;
          if (in_ec || !on_inbound(std::move(in_item))) co_return false;
        } else {
          if (cancelled(out_ec) && !cancelled(in_ec)) continue;
          auto taken = outgoing_.state()->take(out_ec, std::move(out_text));
          if (taken.status == TextReceiver::Polled::Status::Ended) co_return out_ec == asio::error::eof;
          if (!co_await on_outgoing(std::move(taken.text))) co_return false;
        }
      }
    }
  }

  // False when the transport must end.
  bool on_inbound(Inbound item) {
    if (!item.text) return false;
    // The reader has fallen 256 texts behind, or is gone.
    return incoming_.try_send(std::move(item.payload)) == TrySend::Sent;
  }

  asio::awaitable<bool> on_outgoing(std::string text) {
    if (text.size() > kMaxMessageBytes) co_return false;
    ws_.text(true);
    auto [ec, written] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !ec;
  }

  WebSocketStream& ws_;
  InboundChannel& inbound_;
  TextReceiver& outgoing_;
  TextSender& incoming_;
  std::minstd_rand random_;
};

}  // namespace

asio::awaitable<void> run_transport(NativeWebSocket socket, TextReceiver outgoing, TextSender incoming) {
  using namespace asio::experimental::awaitable_operators;
  auto& ws = socket.impl().ws;
  InboundChannel inbound(co_await asio::this_coro::executor, 1);
  Transport transport(ws, inbound, outgoing, incoming);
  co_await (read_messages(ws, inbound) && transport.run());
}

}  // namespace vorlith_codex::app_server
