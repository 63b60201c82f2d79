#pragma once
// A scripted HTTP/1.1 server on a loopback address for tests and benchmarks:
// each connection carries one request, handed to the test's handler, which
// answers with whatever bytes the case needs (a plain response, a streamed
// chunked body, a reset, or nothing at all). Every request is recorded.
// With a certificate and key it serves HTTPS (HTTP/1.1 only) instead.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/thread.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace vorlith_testkit::http {

struct ReceivedRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared ASCII case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

// One request on its connection, as the handler sees it.
class Exchange {
 public:
  Exchange(int fd, ReceivedRequest request) : fd_(fd), request_(std::move(request)) {}
  // A request that arrived over TLS on `ssl`, which the exchange writes through.
  Exchange(int fd, ssl_st* ssl, ReceivedRequest request) : fd_(fd), ssl_(ssl), request_(std::move(request)) {}
  const ReceivedRequest& request() const { return request_; }

  // Raw bytes on the connection; false once the peer is gone.
  bool send(std::string_view bytes);
  // A complete response with Content-Length and "Connection: close".
  bool respond(int status, std::string_view content_type, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& extra_headers = {});
  // A chunked streamed response: its head now, then send_chunk per piece.
  bool start_stream(int status = 200, std::string_view content_type = "text/event-stream");
  bool send_chunk(std::string_view data);
  bool end_stream();
  // Closes with a reset instead of an orderly close.
  void reset();
  // Waits until the client closes its end; false when it did not within `timeout`.
  bool wait_for_close(std::chrono::milliseconds timeout);
  // Plays a CONNECT proxy on a plain connection: opens a TCP connection to
  // address:port, answers 200 and relays bytes both ways until either side
  // ends. False (after a 502) when the connection cannot be made.
  bool relay_tunnel(const std::string& address, std::uint16_t port);

 private:
  int fd_;
  ssl_st* ssl_ = nullptr;
  ReceivedRequest request_;
};

using Handler = std::function<void(Exchange&)>;

// PEM files of the server's certificate (its chain may follow it) and key.
struct TlsIdentity {
  std::string certificate_file;
  std::string key_file;
};

// The reason phrase a test server writes for a status.
std::string_view status_reason(int status);

class LoopbackServer {
 public:
  // Listens on `address` (any 127.0.0.0/8 address), port chosen by the system.
  explicit LoopbackServer(Handler handler, std::string address = "127.0.0.1");
  // Serves HTTPS with `identity`; a client that refuses the handshake never
  // reaches the handler and leaves no request behind.
  LoopbackServer(Handler handler, std::string address, TlsIdentity identity);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // "http://127.0.0.1:1234", or "https://..." when serving TLS
  std::string origin() const;

  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted, also those that never carried a complete request.
  std::size_t connection_count() const;
  // Waits until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void accept_loop();
  void serve(int fd);
  void listen_on_address();

  Handler handler_;
  ssl_ctx_st* tls_ = nullptr;
  std::string address_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<ReceivedRequest> requests_;
  std::size_t connection_count_ = 0;
  std::vector<int> open_fds_;
  std::vector<vorlith_platform::ThreadHandle> connections_;
  vorlith_platform::ThreadHandle acceptor_;
};

// Scoped removal of every proxy variable, so the machine's settings never
// route a test's requests; what a test sets meanwhile is removed again.
class ProxyEnvironmentCleared {
 public:
  ProxyEnvironmentCleared();
  ~ProxyEnvironmentCleared();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vorlith_testkit::http
