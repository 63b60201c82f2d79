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
  // consumed there.
  asio::awaitable<void> read_side() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)size;
      // The write side ended the transport; its Close may be what this
      // read saw.
      if (ended_) co_return;
      // An error, the end of the stream, a Close or a Binary message.
      if (ec || !ws_.got_text()) co_return end();
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      // The reader has fallen 256 texts behind, or is gone.
      if (incoming_.try_send(std::move(text)) != TrySend::Sent) co_return end();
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
