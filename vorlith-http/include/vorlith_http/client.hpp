#pragma once
// The host's one HTTP client: POST (and plain GET) requests whose response
// body is read as a stream, over HTTP/1.1 or HTTP/2, through the proxies the environment names.
// A transfer runs on the calling thread and looks at its cancel flag at
// least every 50 ms, so an abandoned request is torn down promptly even
// while the server is silent. Redirects are followed here rather than by the
// transport, so that no credential header ever reaches another origin.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlith_http {

struct ClientOptions {
  // None leaves the transport's own connect limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // From connecting until the last byte of the body, redirects included;
  // none sets no limit on a transfer that keeps moving.
  std::optional<std::chrono::milliseconds> total_timeout{std::chrono::milliseconds(120000)};
  // Aborts a transfer once fewer than `min_bytes` arrived (head or body)
  // within `window`; the time the caller holds a piece it has not asked past
  // does not count.
  struct StallLimit {
    std::size_t min_bytes;
    std::chrono::milliseconds window;
  };
  std::optional<StallLimit> stall_limit;
  std::optional<std::chrono::seconds> tcp_keepalive;
  std::optional<std::chrono::seconds> max_idle_connection;
  // 0 follows none: a redirect status is then the response.
  unsigned max_redirects = 10;
  // Connect directly, ignoring every proxy the environment names.
  bool no_proxy = false;
  // The proxy is the first of ALL_PROXY, all_proxy, HTTPS_PROXY,
  // https_proxy, HTTP_PROXY, http_proxy that is usable (see
  // `environment_proxy`) whatever the URL's scheme, instead of the
  // transport's own per-scheme choice, which never reads HTTP_PROXY.
  bool proxy_in_variable_order = false;
  // Offers gzip and decodes a gzip body while it is read.
  bool accept_gzip = false;
  // A final status of 400 or more fails the request instead of being the response.
  bool fail_on_error_status = false;
};

// What `proxy_in_variable_order` picks from the environment: the first of
// the six variables that is set, holds valid UTF-8 and parses as a proxy
// address (a value without a scheme is an http proxy), and the hosts
// reached directly: NO_PROXY, or no_proxy when NO_PROXY is not set.
struct EnvironmentProxy {
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
};
EnvironmentProxy environment_proxy();

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string url;
  std::vector<Header> headers;
  // Borrowed for the call; sent as is on every hop that keeps the method.
  std::string_view body;
  // This request's own limit from connecting until the last byte of the
  // body, in place of the client's `total_timeout`; a set but empty value
  // sets none (a stream that lives as long as the process behind it).
  std::optional<std::optional<std::chrono::milliseconds>> total_timeout{};
};

enum class ErrorKind {
  Build,      // the request could not be made: bad URL, bad header value
  Connect,    // no connection to the server (resolution, refusal, proxy, TLS)
  Request,    // the exchange failed after connecting, the total time-out included
  Redirect,   // too many redirects, or a redirect that cannot be followed
  Cancelled,  // the caller's cancel flag was set
};

struct Error {
  ErrorKind kind = ErrorKind::Request;
  std::string message;

  // Worth sending again: the request may never have been seen by the server.
  bool transient() const { return kind == ErrorKind::Connect || kind == ErrorKind::Request; }
};

class Transfer;

// The flags a transfer watches: it is cancelled as soon as either is set,
// so a call can be abandoned by its caller and by the turn it belongs to
// alike. Either may be null; one flag converts implicitly.
class CancelFlags {
 public:
  constexpr CancelFlags() = default;
  constexpr CancelFlags(const std::atomic<bool>* flag) : first_(flag) {}  // NOLINT(google-explicit-constructor)
  constexpr CancelFlags(const std::atomic<bool>* first, const std::atomic<bool>* second)
      : first_(first), second_(second) {}

  bool raised() const { return (first_ && first_->load()) || (second_ && second_->load()); }

 private:
  const std::atomic<bool>* first_ = nullptr;
  const std::atomic<bool>* second_ = nullptr;
};

// A response whose head has arrived; its body is read piece by piece.
// Destroying it aborts the transfer and drops what was not read.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // "503 Service Unavailable": the code and its standard reason phrase.
  std::string status_text() const;
  // The value of the first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Whether the body came gzip-compressed (it is handed out decoded when
  // the client accepts gzip).
  bool gzip() const;
  // The announced length of a fixed-length body as sent; none for a
  // chunked body or one that ends when the connection closes.
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body as it arrived, or none at its end. The view
  // stays valid until the next call.
  std::expected<std::optional<std::string_view>, Error> next_chunk();
  // At most `limit` bytes of the rest of the body; the transfer is ended as
  // soon as the limit is reached, so an endless body costs nothing more.
  std::expected<std::string, Error> read_text(std::size_t limit);

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

class Client {
 public:
  // Fails only when the transport cannot be set up.
  static std::expected<Client, std::string> build(ClientOptions options);

  // POSTs and waits for the final response head; the transfer, body
  // included, ends once any of `cancel` is raised.
  std::expected<Response, Error> post(const Request& request, CancelFlags cancel) const;
  // GETs `request.url` with its headers; its body is not sent.
  std::expected<Response, Error> get(const Request& request, CancelFlags cancel) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(options) {}
  // None sends a GET.
  std::expected<Response, Error> send(const Request& request, std::optional<std::string_view> body,
                                      CancelFlags cancel) const;
  ClientOptions options_;
};

// The standard reason phrase of a status code, empty for an unknown code.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace vorlith_http
