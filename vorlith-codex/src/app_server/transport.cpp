#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "app_server/websocket.hpp"
#include "vorlith_codex/app_server/unix.hpp"

namespace vorlith_codex::app_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// As much of a message as one read takes: the read buffer's size.
constexpr std::size_t kReadPieceBytes = 128 * 1024;

// The transport is one task with two sides, each waiting on its own source
// so that neither costs the other a wake-up: the read side takes messages
// from the WebSocket and offers their texts to the reader, the write side
// takes texts from the outgoing queue and sends them. Both run on the
// connection's executor, which runs one handler at a time; whichever side
// meets an end condition first ends the whole transport.
class Transport {
 public:
  Transport(WebSocketStream& ws, TextReceiver& outgoing, TextSender& incoming)
      : ws_(ws), outgoing_(outgoing), incoming_(incoming) {}

  // Pings are answered by the WebSocket layer inside the read, Pongs are
  // consumed there. A message is read in pieces so that one over the bound
  // is read past with only a piece of it held, not kept whole.
  asio::awaitable<void> read_side() {
    beast::flat_buffer buffer;
    std::size_t message_bytes = 0;
    for (;;) {
      auto [ec, size] =
          co_await ws_.async_read_some(buffer, kReadPieceBytes, asio::as_tuple(asio::use_awaitable));
      // The write side ended the transport; its Close may be what this
      // read saw.
      if (ended_) co_return;
      // An error, the end of the stream, a Close or a Binary message.
      if (ec || !ws_.got_text()) co_return end();
      message_bytes += size;
      const bool oversized = message_bytes > kMaxMessageBytes;
      if (oversized) buffer.consume(buffer.size());
      if (!ws_.is_message_done()) continue;
      std::string text = oversized ? std::string(kDroppedMessageMarker) : beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      message_bytes = 0;
      // A reader behind makes the transport wait, and with it the server,
      // rather than give up the connection; only a reader gone ends it.
      const bool sent = co_await incoming_.send(std::move(text));
      if (ended_) co_return;
      if (!sent) co_return end();
    }
  }

  asio::awaitable<void> write_side() {
    const bool close_politely = co_await write_loop();
    if (ended_) co_return;
    ended_ = true;
    if (close_politely) {
      auto [ec] = co_await ws_.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    finish();
  }

 private:
  // Runs until the transport must end; true when every outgoing sender is
  // gone, which ends it with a Close frame.
  asio::awaitable<bool> write_loop() {
    for (;;) {
      auto next = co_await outgoing_.next();
      if (ended_) co_return false;
      using Status = TextReceiver::Polled::Status;
      if (next.status == Status::Ended) co_return true;
      // Called off: the transport is being stopped from outside.
      if (next.status == Status::Empty) co_return false;
      if (next.text.size() > kMaxMessageBytes) co_return false;
      ws_.text(true);
      auto [ec, written] = co_await ws_.async_write(asio::buffer(next.text), asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (ec || ended_) co_return false;
    }
  }

  // The read side's end: the write side learns it from its queue closing
  // under it, or from its write failing on the closed socket.
  void end() {
    ended_ = true;
    finish();
  }

  // Everything stops here: the other side sees its read or write fail or
  // its queue close, the layers above see both channels end.
  void finish() {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    incoming_.release();
    outgoing_.close();
  }

  WebSocketStream& ws_;
  TextReceiver& outgoing_;
  TextSender& incoming_;
  bool ended_ = false;
};

}  // namespace

asio::awaitable<void> run_transport(NativeWebSocket socket, TextReceiver outgoing, TextSender incoming) {
  using namespace asio::experimental::awaitable_operators;
  Transport transport(socket.impl().ws, outgoing, incoming);
  co_await (transport.read_side() && transport.write_side());
}

}  // namespace vorlith_codex::app_server
