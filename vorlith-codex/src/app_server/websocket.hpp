#pragma once
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "vorlith_codex/app_server/unix.hpp"

namespace vorlith_codex::app_server {

// No compression is ever offered, so its code is left out.
using WebSocketStream = boost::beast::websocket::stream<boost::asio::local::stream_protocol::socket, false>;

struct NativeWebSocket::Impl {
  explicit Impl(boost::asio::local::stream_protocol::socket socket) : ws(std::move(socket)) {}
  WebSocketStream ws;
};

}  // namespace vorlith_codex::app_server
