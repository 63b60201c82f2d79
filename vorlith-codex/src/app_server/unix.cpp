#include "vorlith_build/seams.hpp"
#include "vorlith_codex/app_server/unix.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "app_server/websocket.hpp"
#include "platform/peer.hpp"
#include "vorlith_pty/process_identity.hpp"

namespace vorlith_codex::app_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using local = asio::local::stream_protocol;

NativeWebSocket::NativeWebSocket() = default;
NativeWebSocket::NativeWebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NativeWebSocket::NativeWebSocket(NativeWebSocket&&) noexcept = default;
NativeWebSocket& NativeWebSocket::operator=(NativeWebSocket&&) noexcept = default;
NativeWebSocket::~NativeWebSocket() = default;

namespace {

// The directory part of an absolute path by its components: repeated and
// trailing slashes and inner "." components do not count. None for the root.
std::optional<std::string> parent_of(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  std::string parent = "/";
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (k) parent += '/';
    parent += parts[k];
  }
  return parent;
}

#if defined(VORLITH_TEST_SEAMS)
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& after_peer_check_hook() {
  static std::function<void()> hook;
  return hook;
}
#endif

void after_peer_check() {
#if defined(VORLITH_TEST_SEAMS)
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = after_peer_check_hook();
  }
  if (hook) hook();
#endif
}

using Opened = std::expected<NativeWebSocket, std::string>;

// The name the server bound: the endpoint, or the socket it links to.
std::string bound_name(const std::string& endpoint) {
  struct stat st {};
  if (::lstat(endpoint.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return endpoint;
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(endpoint.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return endpoint;
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// The started process itself when it is the server (it holds the listening
// socket), or else the server a launcher (the npm package's, on older Node)
// runs as its own child; never any other process, such as a command the
// server runs, which could bind a socket of its own there.
bool started_server(const vorlith_platform::PeerCredentials& peer, std::int32_t expected_pid,
                    const std::string& endpoint) {
  if (peer.pid <= 0 || peer.uid != ::geteuid()) return false;
  if (peer.pid == expected_pid) return true;
  auto itself = vorlith_platform::holds_unix_listener(expected_pid, bound_name(endpoint));
  if (!itself || *itself) return false;
  auto listing = vorlith_pty::list_pty_descendants();
  if (!listing) return false;
  for (const auto& entry : *listing)
    if (entry.pid == static_cast<std::uint32_t>(peer.pid))
      return entry.parent_pid == static_cast<std::uint32_t>(expected_pid);
  return false;
}

// Steps from the connect on; the caller holds the deadline.
asio::awaitable<Opened> connect_and_upgrade(std::string path, std::int32_t expected_pid, SocketIdentity first) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_unique<NativeWebSocket::Impl>(local::socket(executor));
  auto& socket = impl->ws.next_layer();
  {
    local::endpoint endpoint;
    try {
      endpoint = local::endpoint(path);
    } catch (const std::exception&) {
      // Longer than a socket address holds.
      co_return std::unexpected(std::string("native socket connection failed"));
    }
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(std::string("native socket connection failed"));
  }

  auto peer = vorlith_platform::peer_credentials(socket.native_handle());
  if (!peer) co_return std::unexpected(std::string("native socket peer identity unavailable"));
  if (!started_server(*peer, expected_pid, path))
    co_return std::unexpected(std::string("native socket does not belong to the expected server"));
  after_peer_check();

  auto again = check_native_socket_path(path);
  if (!again) co_return std::unexpected(again.error());
  if (*again != first) co_return std::unexpected(std::string("native socket changed during connection"));

  auto& ws = impl->ws;
  // The transport bounds what it keeps of a message itself, so that one
  // too large is read past instead of ending the connection.
  ws.read_message_max(0);
  ws.write_buffer_bytes(128 * 1024);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // The upgrade request carries exactly these header lines, in this order.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    std::string key(req[beast::http::field::sec_websocket_key]);
    std::string host(req[beast::http::field::host]);
    req.clear();
    req.insert(beast::http::field::host, host);
    req.insert(beast::http::field::connection, "Upgrade");
    req.insert(beast::http::field::upgrade, "websocket");
    req.insert(beast::http::field::sec_websocket_version, "13");
    req.insert(beast::http::field::sec_websocket_key, key);
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, "localhost", "/", asio::as_tuple(asio::use_awaitable));
  if (ec || response.count(beast::http::field::sec_websocket_protocol) != 0)
    co_return std::unexpected(std::string("native socket WebSocket handshake failed"));
  co_return NativeWebSocket(std::move(impl));
}

}  // namespace

#if defined(VORLITH_TEST_SEAMS)
void set_after_peer_check_for_tests(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex());
  after_peer_check_hook() = std::move(hook);
}
#endif

namespace {

constexpr std::string_view kNotOwnedSocket = "native endpoint is not an owned Unix socket";

bool private_owned_directory(const struct stat& dir) {
  return S_ISDIR(dir.st_mode) && (dir.st_mode & 077) == 0 && dir.st_uid == ::geteuid();
}

// The socket a server that binds elsewhere links to from its endpoint: an
// absolute target reached through no further link, a Unix socket of the
// effective user in a directory only that user can use.
std::expected<SocketIdentity, std::string> check_link_target(const std::string& link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
    return std::unexpected(std::string(kNotOwnedSocket));
  target.resize(static_cast<std::size_t>(length));
  if (target.front() != '/' || target.find('\0') != std::string::npos)
    return std::unexpected(std::string(kNotOwnedSocket));
  auto parent = parent_of(target);
  if (!parent) return std::unexpected(std::string(kNotOwnedSocket));
  struct stat dir {};
  struct stat sock {};
  if (::lstat(parent->c_str(), &dir) != 0 || ::lstat(target.c_str(), &sock) != 0) {
    // Not bound yet, as while the server starts.
    if (errno == ENOENT) return std::unexpected(std::string("native socket unavailable"));
    return std::unexpected(std::string(kNotOwnedSocket));
  }
  if (!private_owned_directory(dir) || !S_ISSOCK(sock.st_mode) || sock.st_uid != ::geteuid())
    return std::unexpected(std::string(kNotOwnedSocket));
  // A link anywhere on the way resolves to another text.
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved) == nullptr || target != resolved)
    return std::unexpected(std::string(kNotOwnedSocket));
  return SocketIdentity{static_cast<std::int64_t>(sock.st_dev), static_cast<std::uint64_t>(sock.st_ino)};
}

}  // namespace

std::expected<SocketIdentity, std::string> check_native_socket_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected(std::string("native socket path must be absolute"));
  auto parent = parent_of(path);
  if (!parent) return std::unexpected(std::string("native socket parent is missing"));
  struct stat dir {};
  if (::lstat(parent->c_str(), &dir) != 0) return std::unexpected(std::string("native socket directory unavailable"));
  struct stat sock {};
  if (::lstat(path.c_str(), &sock) != 0) return std::unexpected(std::string("native socket unavailable"));
  if (!private_owned_directory(dir))
    return std::unexpected(std::string("native socket requires a private owned directory"));
  if (S_ISLNK(sock.st_mode) && sock.st_uid == dir.st_uid) return check_link_target(path);
  if (!S_ISSOCK(sock.st_mode) || sock.st_uid != dir.st_uid) return std::unexpected(std::string(kNotOwnedSocket));
  return SocketIdentity{static_cast<std::int64_t>(sock.st_dev), static_cast<std::uint64_t>(sock.st_ino)};
}

asio::awaitable<Opened> open_native_websocket(std::string path, std::int32_t expected_pid) {
  if (expected_pid < 2) co_return std::unexpected(std::string("invalid expected native server identity"));
  auto first = check_native_socket_path(path);
  if (!first) co_return std::unexpected(first.error());

  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, std::chrono::seconds(5));
  auto outcome = co_await (connect_and_upgrade(std::move(path), expected_pid, *first) ||
                           deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(std::string("native socket connection deadline exceeded"));
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<std::expected<AppServerConnection, std::string>> connect_unix(std::string path,
                                                                             std::int32_t expected_pid) {
  auto opened = co_await open_native_websocket(std::move(path), expected_pid);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Held in a named local: GCC 12 may end a temporary that a co_await
  // yields inside a co_return's argument list before the call has used it.
  auto executor = co_await asio::this_coro::executor;
  co_return AppServerConnection::assemble(std::move(*opened), executor);
}

}  // namespace vorlith_codex::app_server
