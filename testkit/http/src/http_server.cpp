/*
 * Serves HTTP/1.1 on an IPv4 address, one request per connection, in plain text or over TLS. An
 * accepting thread polls the listening socket beside a wake pipe and starts a thread per
 * connection, which parses the request, records it under the mutex, wakes waiters and hands the
 * handler an Exchange. The handler answers with one sized body, or with start_stream, send_chunk
 * and end_stream in that order. Teardown stops the accepting thread first, then shuts down the
 * open sockets so that blocked connection threads can finish and be joined. A separate guard type
 * takes the proxy variables out of the environment for its lifetime.
 */
#include "vorlith_testkit/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vorlith_testkit::http {
namespace {

// Sizes are compared first, so std::equal cannot read past the end of `b`. The casts matter
// because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A connection's byte stream: the socket itself, or TLS over it.
struct Stream {
  int fd;
  // Null on a plain connection, in which case the helpers below use `fd` directly.
  SSL* ssl;
};

// Loops because one write may take only part of the bytes. False can mean that some of them
// already went out; empty input succeeds without touching the stream.
bool write_everything(Stream stream, std::string_view bytes) {
  while (!bytes.empty()) {
    if (stream.ssl) {
      int n = SSL_write(stream.ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // MSG_NOSIGNAL makes a write to a departed client fail with an error instead of raising
    // SIGPIPE.
    ssize_t n = ::send(stream.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Some bytes, 0 at the end of the stream, negative on error.
ssize_t read_some(Stream stream, char* into, std::size_t size) {
  while (true) {
    if (stream.ssl) return SSL_read(stream.ssl, into, static_cast<int>(size));
    ssize_t n = ::recv(stream.fd, into, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Reads until `pred` over the collected bytes holds; false at end or error.
template <class Pred>
bool read_until(Stream stream, std::string& buffer, Pred pred) {
  char chunk[16384];
  // The predicate is tested before the first read, so bytes left by an earlier step can satisfy it
  // without blocking. A read may also bring more than was needed; the surplus stays in `buffer`
  // for the next step.
  while (!pred(buffer)) {
    ssize_t n = read_some(stream, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Parses the head, then the body, from one shared buffer, since a single read may deliver parts of
// both. Gives nullopt when the stream ends early or the request line lacks its two spaces.
std::optional<ReceivedRequest> read_request(Stream stream) {
  std::string buffer;
  if (!read_until(stream, buffer, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; })) {
    return std::nullopt;
  }
  std::size_t head_end = buffer.find("\r\n\r\n");
  // A view into `buffer`, so whatever is kept from it must be copied out before the erase below.
  std::string_view head(buffer.data(), head_end);
  ReceivedRequest request;
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  // The first and last spaces bound the target: "GET /a HTTP/1.1" gives sp1 = 3 and sp2 = 6, so
  // the target is the 2 characters from position 4. With a single space both are equal and the
  // request is refused.
  std::size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    // The last header has no CRLF of its own, because `head` stops before the blank line; npos
    // then empties `rest` and ends the loop.
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  buffer.erase(0, head_end + 4);
  // A client that sent this header may hold its body back until it sees the interim answer, so the
  // answer has to precede the body reads or both sides would wait.
  if (auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
    write_everything(stream, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // With neither a length nor chunked encoding, the body stays empty and nothing more is read.
  if (auto length = request.header("Content-Length")) {
    std::size_t want = std::strtoull(length->c_str(), nullptr, 10);
    if (!read_until(stream, buffer, [&](const std::string& b) { return b.size() >= want; })) return std::nullopt;
    request.body = buffer.substr(0, want);
  } else if (auto te = request.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
    // For "5\r\nhello\r\n0\r\n\r\n" the size line gives 5, the loop waits for 7 bytes, appends 5
    // and erases 7. The size 0 that follows waits for the closing CRLF and ends the body.
    while (true) {
      if (!read_until(stream, buffer, [](const std::string& b) { return b.find("\r\n") != std::string::npos; })) {
        return std::nullopt;
      }
      std::size_t e = buffer.find("\r\n");
      // Sizes are hexadecimal, and parsing stops at the first other character, so an extension
      // after ";" is ignored.
      std::size_t size = std::strtoull(buffer.substr(0, e).c_str(), nullptr, 16);
      buffer.erase(0, e + 2);
      if (!read_until(stream, buffer, [&](const std::string& b) { return b.size() >= size + 2; })) return std::nullopt;
      request.body.append(buffer, 0, size);
      buffer.erase(0, size + 2);
      if (size == 0) break;
    }
  }
  return request;
}

}  // namespace

// The first match in arrival order wins. An absent header gives nullopt, whereas one without a
// value gives an empty string.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// The views refer to string literals and so never dangle. Codes not listed still get a word, which
// keeps the status line complete.
std::string_view status_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 529: return "Site Overloaded";
    default: return "Status";
  }
}

bool Exchange::send(std::string_view bytes) { return write_everything(Stream{fd_, ssl_}, bytes); }

bool Exchange::respond(int status, std::string_view content_type, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_reason(status)) + "\r\n";
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : extra_headers) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  return send(head) && send(body);
}

// Chunked framing is used because the total length is not known yet; the client sees the body as
// unfinished until end_stream.
bool Exchange::start_stream(int status, std::string_view content_type) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_reason(status)) + "\r\n";
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  return send(head);
}

bool Exchange::send_chunk(std::string_view data) {
  if (data.empty()) return true;  // an empty chunk would end the body
  char size[32];
  // The size is written in hexadecimal, so 26 bytes are framed as "1a\r\n", the data and "\r\n".
  // `n` leaves out the terminating null, which must not reach the wire.
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string framed(size, static_cast<std::size_t>(n));
  framed.append(data);
  framed += "\r\n";
  return send(framed);
}

bool Exchange::end_stream() { return send("0\r\n\r\n"); }

void Exchange::reset() {
  // A linger time of zero makes the later close discard unsent data and abort the connection. The
  // descriptor itself is closed by LoopbackServer::serve, once the handler has returned.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd_, SHUT_RDWR);
}

// Reads and discards whatever the client still sends. An end of stream and a read error both count
// as closed, while a timeout or a failed poll gives false.
bool Exchange::wait_for_close(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char byte[4096];
  while (true) {
    // Computed afresh on each pass against a fixed deadline, so incoming data or signals do not
    // extend the wait. Less than a millisecond truncates to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = read_some(Stream{fd_, ssl_}, byte, sizeof byte);
    if (n <= 0) return true;
  }
}

// Connects to the given address, not to the target the client named, and copies bytes both ways
// until one side ends. `address` must be a numeric IPv4 address, as no name lookup happens. False
// means the upstream was not reached and a 502 was attempted; once connected, the result is true
// however the relay ended.
bool Exchange::relay_tunnel(const std::string& address, std::uint16_t port) {
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (upstream < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (upstream >= 0) ::close(upstream);
    send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  bool ok = send("HTTP/1.1 200 Connection Established\r\n\r\n");
  char buffer[65536];
  while (ok) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && ok; ++i) {
      // A hangup or socket error also sets revents, even though only POLLIN was asked for; the
      // recv below then reports it and the relay stops.
      if (fds[i].revents == 0) continue;
      int from = fds[i].fd;
      int to = i == 0 ? upstream : fd_;
      ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      ok = write_everything(Stream{to, nullptr}, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  ::close(upstream);
  return true;
}

LoopbackServer::LoopbackServer(Handler handler, std::string address)
    : handler_(std::move(handler)), address_(std::move(address)) {
  listen_on_address();
}

LoopbackServer::LoopbackServer(Handler handler, std::string address, TlsIdentity identity)
    : handler_(std::move(handler)), address_(std::move(address)) {
  // A client that goes away mid-write must not end the test process: TLS
  // writes cannot ask for MSG_NOSIGNAL.
  ::signal(SIGPIPE, SIG_IGN);
  tls_ = SSL_CTX_new(TLS_server_method());
  if (!tls_) throw std::runtime_error("SSL_CTX_new failed");
  if (SSL_CTX_use_certificate_chain_file(tls_, identity.certificate_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_, identity.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(tls_);
    throw std::runtime_error("cannot load the TLS certificate or key");
  }
  // No destructor runs for an object whose constructor throws, so the context has to be freed
  // here.
  try {
    listen_on_address();
  } catch (...) {
    SSL_CTX_free(tls_);
    throw;
  }
}

void LoopbackServer::listen_on_address() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, which lets the kernel choose a free one; getsockname reads the choice
  // back into port_ for origin().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad address");
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, because accept_loop uses the listening socket and the wake pipe as soon as it
  // runs.
  auto acceptor = vorlith_platform::spawn_named_thread("http-accept", [this] { accept_loop(); });
  if (!acceptor) throw std::runtime_error("cannot start the accepting thread");
  acceptor_ = std::move(*acceptor);
}

LoopbackServer::~LoopbackServer() {
  // The flag alone would not wake a poll that has no timeout; the byte in the pipe does. Once the
  // acceptor is joined, no further connection can be added.
  stopping_ = true;
  (void)!::write(wake_pipe_[1], "x", 1);
  acceptor_.join();
  {
    // Shutting the sockets down makes blocked reads return. Holding the mutex keeps serve() from
    // closing a descriptor meanwhile, after which its number could belong to something else.
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, since serve() takes it on its way out and would deadlock. A handler
  // that does not return keeps the destructor waiting here.
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  if (tls_) SSL_CTX_free(tls_);
}

std::string LoopbackServer::origin() const {
  return (tls_ ? "https://" : "http://") + address_ + ":" + std::to_string(port_);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Counts accepted connections, including those that fail the handshake or send no complete
// request, so it can exceed request_count().
std::size_t LoopbackServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connection_count_;
}

// A request counts once it has been read, before its handler runs, so true does not mean that it
// was answered. False means the timeout passed first.
bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The byte is left unread in the pipe, so the wakeup cannot be lost.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    ++connection_count_;
    // Registered before the thread starts, so that the erase at the end of serve() finds it.
    open_fds_.push_back(fd);
    auto connection = vorlith_platform::spawn_named_thread("http-conn", [this, fd] { serve(fd); });
    if (connection) {
      // A finished thread also stays in this list until the destructor joins it.
      connections_.push_back(std::move(*connection));
    } else {
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      ::close(fd);
    }
  }
}

// Runs on the connection's own thread, so a slow handshake or handler does not hold up accepting.
// A failed handshake skips the request and goes straight to the cleanup.
void LoopbackServer::serve(int fd) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (tls_) {
    ssl = SSL_new(tls_);
    ready = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
    ERR_clear_error();
  }
  if (auto request = ready ? read_request(Stream{fd, ssl}) : std::nullopt) {
    {
      std::lock_guard lock(mutex_);
      // Stored as a copy, because the original is moved into the Exchange below.
      requests_.push_back(*request);
    }
    // Notified before the handler runs, so a test can wait for a request whose answer is still
    // being held back.
    arrived_.notify_all();
    Exchange exchange(fd, ssl, std::move(*request));
    handler_(exchange);
  }
  if (ssl) {
    // The TLS session writes through `fd`, so it must be ended before the descriptor is closed.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  // The erase and the close share one lock, so the destructor cannot shut down a number that was
  // closed and then reused.
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// The environment belongs to the whole process, so this should not run while another thread may be
// reading it.
ProxyEnvironmentCleared::ProxyEnvironmentCleared() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                           "no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    // The value is copied before unsetenv, which may invalidate the pointer from getenv. nullopt
    // records that the variable was not set, as distinct from set but empty.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
}

// Variables that were unset before are unset again, even if something set them in the meantime.
ProxyEnvironmentCleared::~ProxyEnvironmentCleared() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace vorlith_testkit::http
