#include "vorlith_build/seams.hpp"
#include "vorlith_http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

#include "vorlith_core/log.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_http/test_seams.hpp"

namespace vorlith_http {
namespace {

constexpr std::string_view kLogTarget = "vorlith_http::client";
// The longest a transfer waits on its sockets before looking at the cancel flag again.
constexpr int kCancelSliceMs = 50;
// Body bytes gathered before the transfer is paused for the caller: a few
// receive buffers, so a fast body is not paused and resumed for each one.
constexpr std::size_t kQueueLimit = 64 * 1024;

using Clock = std::chrono::steady_clock;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ascii_lower);
  return text;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::once_flag global_once;
CURLcode global_result = CURLE_OK;

CURLcode global_init() {
  std::call_once(global_once, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return global_result;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::Build;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_PROXY:
      return ErrorKind::Connect;
    default:
      return ErrorKind::Request;
  }
}

Error transport_error(CURLcode code, std::string_view detail) {
  std::string message = curl_easy_strerror(code);
  detail = trim_blanks(detail);
  if (!detail.empty() && detail != message) {
    message += ": ";
    message += detail;
  }
  return Error{kind_of(code), std::move(message)};
}

Error cancelled_error() { return Error{ErrorKind::Cancelled, "request cancelled"}; }

// Headers that carry credentials; none of them may reach a second origin.
bool is_credential_header(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") || iequals(name, "Cookie") ||
         iequals(name, "x-api-key") || iequals(name, "X-Access-Token");
}

// What a header may not hold: control bytes other than the tab, which would
// split the request or be sent as they are.
bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// A header that would split the request, checked before anything is sent. The
// message names the header only: values are credentials.
std::optional<Error> check_headers(const std::vector<Header>& headers) {
  for (const auto& header : headers) {
    if (has_control_byte(header.name) || has_control_byte(header.value)) {
      std::string shown;
      for (char c : header.name) {
        auto b = static_cast<unsigned char>(c);
        if (c == '\r') shown += "\\r";
        else if (c == '\n') shown += "\\n";
        else if (c == '\0') shown += "\\0";
        else if (b < 0x20 || b == 0x7F) shown += fmt::format("\\x{:02x}", b);
        else shown += c;
      }
      return Error{ErrorKind::Build, "invalid value for header `" + shown + "`: it contains a control character"};
    }
  }
  return std::nullopt;
}

// A URL must name its scheme: the transport would otherwise guess one, plain
// http for most hosts, and send the credentials of a mistyped base URL
// without encryption.
bool names_its_scheme(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
  std::string text() const { return scheme + "://" + host + ":" + port; }
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = Origin{lowered(scheme), lowered(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return origin;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Credentials over plain HTTP are allowed (local gateways, test servers) but
// said once per origin, so a misconfigured base URL is noticed.
void warn_if_plain_http_credentials(const std::string& url, const std::vector<Header>& headers) {
  bool credential = std::any_of(headers.begin(), headers.end(), [](const Header& h) {
    return iequals(h.name, "Authorization") || iequals(h.name, "x-api-key") || iequals(h.name, "X-Access-Token");
  });
  if (!credential) return;
  auto origin = origin_of(url);
  if (!origin || origin->scheme != "http" || is_loopback_host(origin->host)) return;
  static vorlith_core::PoisonMutex<std::set<std::string>> warned;
  std::string text = origin->text();
  {
    auto guard = warned.lock();
    if (!guard->insert(text).second) return;
  }
  vorlith_core::log::warn(kLogTarget, "credentials sent without encryption to {}", text);
}

// The Location of a redirect resolved against the URL that answered it.
// The transport's own redirect URL is only known once the body has ended,
// and the body of a redirect is never read.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<std::string> resolved;
  char* url = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) ==
          CURLUE_OK &&
      curl_url_get(handle, CURLUPART_URL, &url, 0) == CURLUE_OK) {
    resolved = url;
  }
  curl_free(url);
  curl_url_cleanup(handle);
  return resolved;
}

bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that describe a request body, meaningless once a redirect turns the request into a GET.
bool is_body_header(std::string_view name) {
  return iequals(name, "Content-Type") || iequals(name, "Content-Length") || iequals(name, "Content-Encoding") ||
         iequals(name, "Transfer-Encoding");
}

#ifdef VORLITH_TEST_SEAMS
vorlith_core::PoisonMutex<std::string> extra_ca_file;

struct ConnectTo {
  std::string suffix;
  std::string address;
  std::uint16_t port;
};
vorlith_core::PoisonMutex<std::vector<ConnectTo>> connect_to_table;

// The CURLOPT_CONNECT_TO line for `url`, when a mapping covers its host.
std::optional<std::string> connect_to_line(const std::string& url) {
  auto origin = origin_of(url);
  if (!origin) return std::nullopt;
  auto table = connect_to_table.lock();
  for (const auto& entry : *table) {
    const std::string& host = origin->host;
    if (host == entry.suffix || (host.size() > entry.suffix.size() && host.ends_with("." + entry.suffix))) {
      return host + ":" + origin->port + ":" + entry.address + ":" + std::to_string(entry.port);
    }
  }
  return std::nullopt;
}

#endif

// `value` as a proxy address the transport can use, with its scheme
// spelled out; none when it does not parse.
std::optional<std::string> parse_proxy(std::string_view value) {
  std::string text(trim_blanks(value));
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<std::string> parsed;
  char* scheme = nullptr;
  char* host = nullptr;
  char* url = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0' &&
      curl_url_get(handle, CURLUPART_URL, &url, 0) == CURLUE_OK) {
    static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    std::string lower = lowered(scheme);
    if (std::find(std::begin(kSchemes), std::end(kSchemes), lower) != std::end(kSchemes)) parsed = std::string(url);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(url);
  curl_url_cleanup(handle);
  return parsed;
}

Error stall_error(const ClientOptions::StallLimit& limit) {
  return Error{ErrorKind::Request, fmt::format("transfer stalled: fewer than {} bytes arrived in {} ms",
                                               limit.min_bytes, limit.window.count())};
}

}  // namespace

EnvironmentProxy environment_proxy() {
  EnvironmentProxy chosen;
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = std::getenv(name);
    if (!value || !vorlith_core::utf8::is_valid(value)) continue;
    if (auto proxy = parse_proxy(value)) {
      chosen.proxy = std::move(proxy);
      break;
    }
  }
  if (const char* value = std::getenv("NO_PROXY")) {
    chosen.no_proxy = value;
  } else if (const char* lower = std::getenv("no_proxy")) {
    chosen.no_proxy = lower;
  }
  return chosen;
}

#ifdef VORLITH_TEST_SEAMS
void test_seams::set_ca_file(std::string path) { *extra_ca_file.lock() = std::move(path); }

void test_seams::set_connect_to(std::string host_suffix, std::string address, std::uint16_t port) {
  host_suffix = lowered(std::move(host_suffix));
  auto table = connect_to_table.lock();
  std::erase_if(*table, [&](const ConnectTo& entry) { return entry.suffix == host_suffix; });
  table->push_back(ConnectTo{std::move(host_suffix), std::move(address), port});
}

void test_seams::clear_connect_to() { connect_to_table.lock()->clear(); }
#endif

// One hop: one easy handle on its own multi handle, driven on the caller's
// thread. Its connection lives and dies with it.
class Transfer {
 public:
  struct Hop {
    const std::string& url;
    const std::vector<Header>& headers;
    std::optional<std::string_view> body;  // none sends a GET
    std::optional<std::chrono::milliseconds> time_left;  // none: no limit
  };

  explicit Transfer(CancelFlags cancel) : cancel_(cancel) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { close(); }

  std::optional<Error> start(const Hop& hop, const ClientOptions& options);
  // Runs until the final head is complete (or the transfer failed before it).
  std::optional<Error> wait_for_head();
  std::expected<std::optional<std::string_view>, Error> next_chunk();
  // Ends the transfer and its connection; what was not read is dropped.
  void close();

  std::uint16_t status() const { return status_; }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& header : response_headers_) {
      if (iequals(header.name, name)) return header.value;
    }
    return std::nullopt;
  }

 private:
  // Bytes of head or body taken from the connection, for the stall limit.
  void note_arrival(std::size_t bytes);

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

  bool cancelled() const { return cancel_.raised(); }
  template <class Ready>
  std::optional<Error> run_until(Ready ready);
  Error failure() const { return transport_error(result_, error_buffer_); }

  CancelFlags cancel_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::string ca_file_;
  curl_slist* connect_to_ = nullptr;

  std::uint16_t status_ = 0;
  std::vector<Header> response_headers_;
  bool head_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  // Body bytes not yet handed out. The write callback pauses the transfer
  // once a piece would take this past kQueueLimit (a first piece is always
  // taken), so little more than that waits here.
  std::string queue_;
  std::string current_;
  bool paused_ = false;

  // The stall window: its start and what arrived since. Time spent outside
  // run_until (the caller busy with a piece) moves the start on.
  std::optional<ClientOptions::StallLimit> stall_;
  Clock::time_point window_start_{};
  std::size_t window_bytes_ = 0;
  std::optional<Clock::time_point> left_run_at_;
};

void Transfer::note_arrival(std::size_t bytes) {
  if (!stall_) return;
  window_bytes_ += bytes;
  if (window_bytes_ >= stall_->min_bytes) {
    window_start_ = Clock::now();
    window_bytes_ = 0;
  }
}

// The transport's sockets are made close-on-exec: a child the host starts
// while a request is open (a service, a terminal, git) would otherwise hold
// the connection open after the host let go of it, and the server would go
// on sending into it.
namespace {
curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}
}  // namespace

std::optional<Error> Transfer::start(const Hop& hop, const ClientOptions& options) {
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) return Error{ErrorKind::Build, "could not create a transfer"};

  for (const auto& header : hop.headers) {
    // "Name:" alone would remove the header; "Name;" sends it with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (!next) return Error{ErrorKind::Build, "could not add a header"};
    header_list_ = next;
  }
  // No "Expect: 100-continue" round trip before the body.
  if (curl_slist* next = curl_slist_append(header_list_, "Expect:")) header_list_ = next;

  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec_socket);
  curl_easy_setopt(easy_, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  if (hop.time_left) {
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, hop.time_left->count())));
  }
  if (options.accept_gzip) curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  stall_ = options.stall_limit;
  window_start_ = Clock::now();
  if (options.connect_timeout) {
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, options.connect_timeout->count())));
  }
  if (options.tcp_keepalive) {
    long seconds = static_cast<long>(std::max<std::int64_t>(1, options.tcp_keepalive->count()));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, seconds);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, seconds);
  }
  if (options.max_idle_connection) {
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(options.max_idle_connection->count()));
  }
  if (options.no_proxy) {
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
  } else if (options.proxy_in_variable_order) {
    // Both set, even when empty, so the transport looks at no variable itself.
    EnvironmentProxy chosen = environment_proxy();
    curl_easy_setopt(easy_, CURLOPT_PROXY, chosen.proxy.value_or("").c_str());
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, chosen.no_proxy.value_or("").c_str());
  }
  if (hop.body) {
    // POSTFIELDS must never be null: curl would then read the body from stdin.
    const char* data = hop.body->data() ? hop.body->data() : "";
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, data);
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  }
#ifdef VORLITH_TEST_SEAMS
  ca_file_ = *extra_ca_file.lock();
  if (!ca_file_.empty()) {
    // The test's file takes the place of the system's bundle, whose roots
    // stay trusted through the system's certificate directory, read only
    // for the issuer a chain asks for. Parsing the whole bundle on every
    // connection besides was most of a TLS test's time under the sanitizers.
    curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file_.c_str());
  }
  if (auto line = connect_to_line(hop.url)) {
    connect_to_ = curl_slist_append(nullptr, line->c_str());
    if (!connect_to_) return Error{ErrorKind::Build, "could not add a connect-to mapping"};
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
  }
#endif

  if (CURLMcode code = curl_multi_add_handle(multi_, easy_); code != CURLM_OK) {
    return Error{ErrorKind::Build, curl_multi_strerror(code)};
  }
  return std::nullopt;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  std::size_t length = size * count;
  std::string_view line = trim_blanks(std::string_view(data, length));
  transfer->note_arrival(length);
  if (transfer->head_done_) return length;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 1xx head before it is forgotten.
    transfer->response_headers_.clear();
    transfer->status_ = 0;
    std::size_t space = line.find(' ');
    if (space != line.npos && line.size() >= space + 4) {
      std::uint16_t code = 0;
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return length;
        code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
      }
      transfer->status_ = code;
    }
  } else if (line.empty()) {
    if (transfer->status_ >= 200) transfer->head_done_ = true;
  } else if (std::size_t colon = line.find(':'); colon != line.npos) {
    transfer->response_headers_.push_back(
        Header{std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
  }
  return length;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  if (!transfer->queue_.empty() && transfer->queue_.size() + size * count > kQueueLimit) {
    transfer->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer->queue_.append(data, size * count);
  transfer->note_arrival(size * count);
  return size * count;
}

template <class Ready>
std::optional<Error> Transfer::run_until(Ready ready) {
  if (stall_ && left_run_at_) window_start_ += Clock::now() - *left_run_at_;
  struct NoteExit {
    Transfer* self;
    ~NoteExit() { self->left_run_at_ = Clock::now(); }
  } note_exit{this};
  while (!ready() && !finished_) {
    if (!easy_) return std::nullopt;
    if (stall_ && Clock::now() - window_start_ >= stall_->window) {
      close();
      return stall_error(*stall_);
    }
    if (cancelled()) {
      close();
      return cancelled_error();
    }
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK) {
      close();
      return Error{ErrorKind::Request, curl_multi_strerror(code)};
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        finished_ = true;
        result_ = message->data.result;
        if (result_ == CURLE_OK) head_done_ = true;
      }
    }
    if (ready() || finished_) break;
    if (CURLMcode code = curl_multi_poll(multi_, nullptr, 0, kCancelSliceMs, nullptr); code != CURLM_OK) {
      close();
      return Error{ErrorKind::Request, curl_multi_strerror(code)};
    }
  }
  return std::nullopt;
}

std::optional<Error> Transfer::wait_for_head() {
  if (auto error = run_until([this] { return head_done_; })) return error;
  if (!head_done_) return failure();
  return std::nullopt;
}

std::expected<std::optional<std::string_view>, Error> Transfer::next_chunk() {
  current_.clear();
  if (easy_ && cancelled()) {
    close();
    return std::unexpected(cancelled_error());
  }
  if (queue_.empty() && paused_ && easy_ && !finished_) {
    paused_ = false;
    // May hand over the held-back bytes at once, through on_body.
    // Held back by us, not by the server: the stall window starts afresh.
    window_start_ = Clock::now();
    window_bytes_ = 0;
    if (CURLcode code = curl_easy_pause(easy_, CURLPAUSE_CONT); code != CURLE_OK) {
      Error error = transport_error(code, "");
      close();
      return std::unexpected(std::move(error));
    }
  }
  if (auto error = run_until([this] { return !queue_.empty(); })) return std::unexpected(std::move(*error));
  if (!queue_.empty()) {
    current_.swap(queue_);
    return std::optional<std::string_view>(current_);
  }
  if (finished_ && result_ != CURLE_OK) return std::unexpected(failure());
  return std::optional<std::string_view>();
}

void Transfer::close() {
  if (easy_) {
    if (multi_) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (multi_) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  if (header_list_) {
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
  }
  if (connect_to_) {
    curl_slist_free_all(connect_to_);
    connect_to_ = nullptr;
  }
  queue_.clear();
  paused_ = false;
}

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return transfer_->status(); }

std::string Response::status_text() const {
  std::uint16_t code = status();
  std::string_view phrase = reason_phrase(code);
  std::string text = std::to_string(code);
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

std::optional<std::string> Response::header(std::string_view name) const { return transfer_->header(name); }

bool Response::gzip() const {
  auto encoding = header("Content-Encoding");
  if (!encoding) return false;
  std::string_view rest = *encoding;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view token = trim_blanks(rest.substr(0, comma));
    if (iequals(token, "gzip") || iequals(token, "x-gzip")) return true;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> Response::content_length() const {
  if (header("Transfer-Encoding")) return std::nullopt;
  auto length = header("Content-Length");
  if (!length || length->empty() || length->size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *length) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::expected<std::optional<std::string_view>, Error> Response::next_chunk() { return transfer_->next_chunk(); }

std::expected<std::string, Error> Response::read_text(std::size_t limit) {
  std::string text;
  while (text.size() < limit) {
    auto chunk = transfer_->next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return text;
    text.append(chunk->value().substr(0, limit - text.size()));
  }
  transfer_->close();
  return text;
}

std::expected<Client, std::string> Client::build(ClientOptions options) {
  if (CURLcode code = global_init(); code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
  return Client(options);
}

std::expected<Response, Error> Client::post(const Request& request, CancelFlags cancel) const {
  return send(request, request.body, cancel);
}

std::expected<Response, Error> Client::get(const Request& request, CancelFlags cancel) const {
  return send(request, std::nullopt, cancel);
}

std::expected<Response, Error> Client::send(const Request& request, std::optional<std::string_view> body,
                                            CancelFlags cancel) const {
  if (auto error = check_headers(request.headers)) return std::unexpected(std::move(*error));
  // One budget for the whole chain of hops.
  const auto total = request.total_timeout ? *request.total_timeout : options_.total_timeout;
  const auto deadline = total ? std::optional(Clock::now() + *total) : std::nullopt;
  std::string url = request.url;
  std::vector<Header> headers = request.headers;
  unsigned followed = 0;
  while (true) {
    if (cancel.raised()) return std::unexpected(cancelled_error());
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left->count() <= 0) return std::unexpected(transport_error(CURLE_OPERATION_TIMEDOUT, ""));
    }
    if (!names_its_scheme(url)) {
      return std::unexpected(Error{ErrorKind::Build, curl_easy_strerror(CURLE_URL_MALFORMAT)});
    }
    warn_if_plain_http_credentials(url, headers);

    auto transfer = std::make_unique<Transfer>(cancel);
    if (auto error = transfer->start(Transfer::Hop{url, headers, body, left}, options_)) {
      return std::unexpected(std::move(*error));
    }
    if (auto error = transfer->wait_for_head()) return std::unexpected(std::move(*error));

    const std::uint16_t status = transfer->status();
    std::optional<std::string> location;
    if (options_.max_redirects > 0 && is_redirect_status(status)) location = transfer->header("Location");
    if (!location) {
      if (options_.fail_on_error_status && status >= 400) {
        Response failed(std::move(transfer));
        return std::unexpected(Error{ErrorKind::Request, "HTTP status " + failed.status_text()});
      }
      return Response(std::move(transfer));
    }
    transfer.reset();

    if (followed == options_.max_redirects) return std::unexpected(Error{ErrorKind::Redirect, "too many redirects"});
    ++followed;
    auto next = resolve_location(url, *location);
    auto from = origin_of(url);
    auto to = next ? origin_of(*next) : std::nullopt;
    if (!to || (to->scheme != "http" && to->scheme != "https")) {
      return std::unexpected(Error{ErrorKind::Redirect, "redirect to a location that cannot be followed"});
    }
    if (from != to) std::erase_if(headers, [](const Header& h) { return is_credential_header(h.name); });
    if (body && status != 307 && status != 308) {
      body.reset();
      std::erase_if(headers, [](const Header& h) { return is_body_header(h.name); });
    }
    url = std::move(*next);
  }
}

}  // namespace vorlith_http
