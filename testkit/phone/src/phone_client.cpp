/*
 * Connects a test phone to the server over TLS and WebSocket and exchanges whole frames with it.
 * Connecting, upgrading, reading and sending are started as asynchronous operations on the phone's
 * own io_context, which Impl::run drives from the calling thread until they finish or time out. A
 * phone is first made unconnected; open_tls then binds, connects and records the protocol and the
 * pin, and upgrade makes the stream ready for frames.
 */
#include "vorlith_testkit/phone_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vorlith_testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// The size is four characters for every three bytes begun, plus one for the NUL that
// EVP_EncodeBlock writes. A 32-byte digest encodes to 44 characters, of which one is '=', so 43
// remain.
std::string base64url(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& ch : out) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return out;
}

}  // namespace

struct PhoneClient::Impl {
  // The stream is built from the two members above it, so io and tls must stay declared before ws:
  // they are then constructed first and destroyed last.
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  websocket::stream<asio::ssl::stream<tcp::socket>> ws{io, tls};
  beast::flat_buffer buffer;
  std::string pin;
  int version = 0;
  PhoneOptions options;
  // Empty until open_tls picks the address.
  std::string address;

  // Before a step of a slow phone; it models the network's delay, so it
  // waits for nothing in particular.
  void pause() const {
    if (options.step_pause.count() > 0) std::this_thread::sleep_for(options.step_pause);
  }

  // Runs the operation that `start` begins with a completion handler until
  // it completes or `limit` passes. A blocking socket call would wait on
  // without end once its receive time-out ran out, so every call is run on
  // the phone's own context instead; one that runs out of time is ended by
  // closing the socket.
  template <class Start>
  beast::error_code run(Start&& start, std::chrono::milliseconds limit) {
    std::optional<beast::error_code> result;
    start([&result](beast::error_code error, auto&&...) { result = error; });
    // A context that has run out of work stays stopped, so without the restart the second
    // operation on a phone would never run. run_for returns early once the operation has completed
    // and no work is left.
    io.restart();
    io.run_for(limit);
    if (result) return *result;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    // Closing the socket cancels the operation, but its handler still has to run. It writes to the
    // local result and may use buffers of the caller's frame, so the context is run dry before
    // this function returns.
    io.restart();
    io.run();
    return asio::error::timed_out;
  }
};

// The moves and the destructor are defined here because the unique_ptr needs Impl complete to
// delete it. Moving a phone moves only that pointer, so the references the stream holds to its
// context stay valid; a moved-from phone has no Impl and must not be called.
PhoneClient::PhoneClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PhoneClient::PhoneClient(PhoneClient&&) noexcept = default;
PhoneClient& PhoneClient::operator=(PhoneClient&&) noexcept = default;
PhoneClient::~PhoneClient() = default;

PhoneClient PhoneClient::unconnected(PhoneOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->tls.set_verify_mode(asio::ssl::verify_none);
  // The limits go on the stream's own handle because it was already created from the context, and
  // later changes to the context's versions would not reach it. Equal minimum and maximum allow
  // exactly one version.
  if (impl->options.tls_version != 0) {
    SSL_set_min_proto_version(impl->ws.next_layer().native_handle(), impl->options.tls_version);
    SSL_set_max_proto_version(impl->ws.next_layer().native_handle(), impl->options.tls_version);
  }
  return PhoneClient(std::move(impl));
}

std::expected<PhoneClient, DeclinedUpgrade> PhoneClient::connect(std::uint16_t port, PhoneOptions options) {
  auto phone = unconnected(std::move(options));
  if (auto opened = phone.open(port); !opened) return std::unexpected(std::move(opened.error()));
  return phone;
}

std::expected<void, DeclinedUpgrade> PhoneClient::open_tls(std::uint16_t port) {
  auto& impl = *impl_;
  auto& socket = beast::get_lowest_layer(impl.ws);
  beast::error_code error;
  socket.open(tcp::v4(), error);
  // Status 0 marks a failure before any HTTP answer could exist.
  if (error) return std::unexpected(DeclinedUpgrade{error.message(), 0, {}});
  if (impl.address.empty()) impl.address = impl.options.local_address.value_or(next_phone_address());
  auto local = asio::ip::make_address_v4(impl.address, error);
  // Port 0 lets the system choose the port. The bind has to come before the connect, or the system
  // would choose the source address as well.
  if (!error) socket.bind(tcp::endpoint(local, 0), error);
  if (error) return std::unexpected(DeclinedUpgrade{"cannot connect from " + impl.address + ": " + error.message(), 0, {}});
  // Set before connecting, since TCP settles its window scaling during the connection's opening
  // handshake.
  if (impl.options.receive_buffer) {
    int size = *impl.options.receive_buffer;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const auto limit = impl.options.timeout;
  error = impl.run(
      [&](auto handler) {
        socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), std::move(handler));
      },
      limit);
  if (error) return std::unexpected(DeclinedUpgrade{error.message(), 0, {}});
  error = impl.run(
      [&](auto handler) { impl.ws.next_layer().async_handshake(asio::ssl::stream_base::client, std::move(handler)); },
      limit);
  if (error) return std::unexpected(DeclinedUpgrade{error.message(), 0, {}});
  SSL* ssl = impl.ws.next_layer().native_handle();
  impl.version = SSL_version(ssl);
  // The certificate comes with a reference of its own and i2d_PUBKEY allocates der, so both are
  // freed below; the key taken from the certificate is only borrowed. Hashing the key and not the
  // certificate keeps the pin unchanged when a new certificate carries the same key.
  if (X509* certificate = SSL_get1_peer_certificate(ssl)) {
    unsigned char* der = nullptr;
    int size = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(size), digest);
    impl.pin = base64url(digest, sizeof digest);
    OPENSSL_free(der);
    X509_free(certificate);
  }
  return {};
}

std::expected<void, DeclinedUpgrade> PhoneClient::open(std::uint16_t port) {
  if (auto secured = open_tls(port); !secured) return secured;
  return upgrade(port);
}

std::expected<void, DeclinedUpgrade> PhoneClient::upgrade(std::uint16_t port) {
  auto& impl = *impl_;
  impl.pause();
  websocket::response_type response;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto error = impl.run(
      [&](auto handler) { impl.ws.async_handshake(response, host, impl.options.path, std::move(handler)); },
      impl.options.timeout);
  if (error) {
    // When the server declines the upgrade, the response carries its status and body, which go to
    // the caller with the error text.
    return std::unexpected(DeclinedUpgrade{error.message(), static_cast<int>(response.result_int()), response.body()});
  }
  // 0 lifts Beast's limit on message size, so a large message is read whole instead of failing the
  // stream.
  impl.ws.read_message_max(0);
  return {};
}

const std::string& PhoneClient::server_pin() const { return impl_->pin; }
int PhoneClient::tls_version() const { return impl_->version; }

PhoneFrame PhoneClient::read(std::optional<std::chrono::milliseconds> timeout) {
  auto& impl = *impl_;
  // async_read appends to the buffer, so without the clear a frame would begin with the bytes of
  // the one before.
  impl.buffer.clear();
  auto error = impl.run([&](auto handler) { impl.ws.async_read(impl.buffer, std::move(handler)); },
                        timeout.value_or(impl.options.timeout));
  // Closed means the WebSocket closing handshake took place. A connection that just ends, like a
  // time-out, is reported as Error with its message in data.
  if (error == websocket::error::closed) return {PhoneFrame::Kind::Closed, {}};
  if (error) return {PhoneFrame::Kind::Error, error.message()};
  return {impl_->ws.got_text() ? PhoneFrame::Kind::Text : PhoneFrame::Kind::Binary,
          beast::buffers_to_string(impl_->buffer.data())};
}

bool PhoneClient::send_text(std::string_view text) {
  auto& impl = *impl_;
  impl.pause();
  // The text or binary choice stays set on the stream, so each send sets its own kind first.
  impl.ws.text(true);
  return !impl.run(
      [&](auto handler) { impl.ws.async_write(asio::buffer(text.data(), text.size()), std::move(handler)); },
      impl.options.timeout);
}

bool PhoneClient::send_binary(std::string_view bytes) {
  auto& impl = *impl_;
  impl.pause();
  impl.ws.binary(true);
  return !impl.run(
      [&](auto handler) { impl.ws.async_write(asio::buffer(bytes.data(), bytes.size()), std::move(handler)); },
      impl.options.timeout);
}

bool PhoneClient::send_ping(std::string_view payload) {
  auto& impl = *impl_;
  impl.pause();
  // A control frame's payload is limited to 125 bytes; a longer one makes this constructor throw.
  const websocket::ping_data data(payload.data(), payload.size());
  return !impl.run([&](auto handler) { impl.ws.async_ping(data, std::move(handler)); }, impl.options.timeout);
}

// Success means that the auth frame was sent, not that the server accepted it: whatever the server
// replies is left for the next read.
std::expected<std::string, std::string> PhoneClient::authenticate(std::string_view token) {
  auto hello = read();
  if (hello.kind != PhoneFrame::Kind::Text) return std::unexpected("no hello: " + hello.data);
  auto at = hello.data.find("\"nonce\":\"");
  if (at == std::string::npos) return std::unexpected("no nonce in " + hello.data);
  // The marker "nonce":" is 9 characters long, and the 64 after it are taken as the nonce. The
  // search is literal, so a space after the colon would hide it.
  std::string nonce = hello.data.substr(at + 9, 64);
  if (!send_text(R"({"type":"auth","response":")" + phone_auth_response(nonce, token) + "\"}"))
    return std::unexpected(std::string("auth not sent"));
  return nonce;
}

void PhoneClient::drop() {
  // A shutdown of the descriptor, not a close of the socket object: it may
  // come from another thread than one still reading the phone, whose read
  // then ends; the descriptor is closed with the phone.
  ::shutdown(beast::get_lowest_layer(impl_->ws).native_handle(), SHUT_RDWR);
}

bool PhoneClient::send_text_then_drop(std::string_view text) {
  auto& impl = *impl_;
  const int fd = beast::get_lowest_layer(impl.ws).native_handle();
  // Corked, the frame waits in the socket; the shutdown then sends it with
  // the end of the stream in the same segment.
  int one = 1;
  // If corking fails, nothing has been sent and the connection stays open.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one) != 0) return false;
  const bool sent = send_text(text);
  ::shutdown(fd, SHUT_RDWR);
  return sent;
}

const std::string& PhoneClient::local_address() const { return impl_->address; }

std::string next_phone_address() {
  static std::atomic<std::uint32_t> next{0};
  const std::uint32_t n = next.fetch_add(1);
  // 127.1.0.1 onwards, skipping the .0 and .255 of every last byte.
  const std::uint32_t host = n % 254 + 1;
  const std::uint32_t rest = n / 254;
  return "127." + std::to_string(1 + (rest / 256) % 254) + "." + std::to_string(rest % 256) + "." + std::to_string(host);
}

std::string phone_auth_response(std::string_view nonce, std::string_view token) {
  // The nonce comes first; the other order would give a different digest.
  std::string joined = std::string(nonce) + std::string(token);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    // High half first: the byte 0xAF becomes "af", and the 32-byte digest 64 characters.
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

}  // namespace vorlith_testkit
