#pragma once
// The link to an app-server over its private Unix socket: the socket path
// check, the connect that proves the process at the other end is the one
// that was started (or one it started, as a launcher does) and that the
// socket was not swapped meanwhile, the
// WebSocket upgrade, and the transport that then carries JSON texts both
// ways.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/channel.hpp"
#include "vorlith_codex/app_server/connection.hpp"

namespace vorlith_codex::app_server {

// The socket file as lstat reports it.
struct SocketIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const SocketIdentity&) const = default;
};

inline constexpr std::size_t kOutgoingCapacity = 128;
inline constexpr std::size_t kIncomingCapacity = 256;
// The largest text in either direction, and the largest frame.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// Stands in the incoming stream for a received message over
// kMaxMessageBytes, which the transport reads past without keeping it: no
// server can send this text, a Text message being UTF-8.
inline constexpr std::string_view kDroppedMessageMarker = "\xff dropped";

// An upgraded WebSocket to the app-server (client side). Move-only.
class NativeWebSocket {
 public:
  struct Impl;
  NativeWebSocket();
  explicit NativeWebSocket(std::unique_ptr<Impl> impl);
  NativeWebSocket(NativeWebSocket&&) noexcept;
  NativeWebSocket& operator=(NativeWebSocket&&) noexcept;
  ~NativeWebSocket();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Checks, without following links, that `path` names a Unix socket owned
// by the owner of its directory, in a directory only the effective user
// can use; the socket's identity, or the message of the first failed check.
// A server may bind elsewhere and make `path` a link to its socket: then
// the link's target must be an absolute path with no link on the way, a
// socket of the effective user in a directory only that user can use, and
// the identity is the target's.
std::expected<SocketIdentity, std::string> check_native_socket_path(const std::string& path);

// Everything up to the upgraded WebSocket: the checks, the connect, the
// peer's identity and the handshake, under one 5-second deadline that
// starts once the first path check has passed.
boost::asio::awaitable<std::expected<NativeWebSocket, std::string>> open_native_websocket(std::string path,
                                                                                          std::int32_t expected_pid);

// open_native_websocket, then the connection with its transport and reader
// running on the calling coroutine's executor.
boost::asio::awaitable<std::expected<AppServerConnection, std::string>> connect_unix(std::string path,
                                                                                     std::int32_t expected_pid);

// Carries the outgoing channel's texts to the WebSocket as Text messages and
// the WebSocket's Text messages to the incoming channel until the first
// fault, or until every outgoing sender is gone (then it sends a Close frame
// without a status). A reader that falls behind makes it wait, so the
// server waits too; a received message over the bound is read past and
// passed on as kDroppedMessageMarker. Ending drops the incoming sender and
// the outgoing receiver and closes the socket.
boost::asio::awaitable<void> run_transport(NativeWebSocket socket, TextReceiver outgoing, TextSender incoming);

// Called by open_native_websocket right after the peer check passed, so a
// test can swap the socket file at that moment. Empty clears it.
void set_after_peer_check_for_tests(std::function<void()> hook);

}  // namespace vorlith_codex::app_server
