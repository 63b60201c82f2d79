#include "vorlith_testkit/phone_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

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

void set_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

struct PhoneClient::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  websocket::stream<asio::ssl::stream<tcp::socket>> ws{io, tls};
  beast::flat_buffer buffer;
  std::string pin;
  int version = 0;
  std::chrono::milliseconds timeout{60'000};
  int fd() { return beast::get_lowest_layer(ws).native_handle(); }
};

PhoneClient::PhoneClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PhoneClient::PhoneClient(PhoneClient&&) noexcept = default;
PhoneClient& PhoneClient::operator=(PhoneClient&&) noexcept = default;
PhoneClient::~PhoneClient() = default;

std::expected<PhoneClient, DeclinedUpgrade> PhoneClient::connect(std::uint16_t port, PhoneOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  impl->tls.set_verify_mode(asio::ssl::verify_none);
  if (options.tls_version != 0) {
    SSL_set_min_proto_version(impl->ws.next_layer().native_handle(), options.tls_version);
    SSL_set_max_proto_version(impl->ws.next_layer().native_handle(), options.tls_version);
  }
  auto& socket = beast::get_lowest_layer(impl->ws);
  beast::error_code error;
  socket.open(tcp::v4(), error);
  if (error) return std::unexpected(DeclinedUpgrade{error.message(), 0, {}});
  if (options.receive_buffer) {
    int size = *options.receive_buffer;
    ::setsockopt(impl->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  set_timeout(impl->fd(), options.timeout);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  if (error) return std::unexpected(DeclinedUpgrade{error.message(), 0, {}});
  impl->ws.next_layer().handshake(asio::ssl::stream_base::client, error);
  if (error) return std::unexpected(DeclinedUpgrade{error.message(), 0, {}});
  SSL* ssl = impl->ws.next_layer().native_handle();
  impl->version = SSL_version(ssl);
  if (X509* certificate = SSL_get1_peer_certificate(ssl)) {
    unsigned char* der = nullptr;
    int size = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(size), digest);
    impl->pin = base64url(digest, sizeof digest);
    OPENSSL_free(der);
    X509_free(certificate);
  }
  websocket::response_type response;
  impl->ws.handshake(response, "127.0.0.1:" + std::to_string(port), options.path, error);
  if (error) {
    return std::unexpected(DeclinedUpgrade{error.message(), static_cast<int>(response.result_int()), response.body()});
  }
  impl->ws.read_message_max(0);
  return PhoneClient(std::move(impl));
}

const std::string& PhoneClient::server_pin() const { return impl_->pin; }
int PhoneClient::tls_version() const { return impl_->version; }

PhoneFrame PhoneClient::read(std::optional<std::chrono::milliseconds> timeout) {
  set_timeout(impl_->fd(), timeout.value_or(impl_->timeout));
  impl_->buffer.clear();
  beast::error_code error;
  impl_->ws.read(impl_->buffer, error);
  if (error == websocket::error::closed) return {PhoneFrame::Kind::Closed, {}};
  if (error) return {PhoneFrame::Kind::Error, error.message()};
  return {impl_->ws.got_text() ? PhoneFrame::Kind::Text : PhoneFrame::Kind::Binary,
          beast::buffers_to_string(impl_->buffer.data())};
}

bool PhoneClient::send_text(std::string_view text) {
  beast::error_code error;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()), error);
  return !error;
}

bool PhoneClient::send_binary(std::string_view bytes) {
  beast::error_code error;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes.data(), bytes.size()), error);
  return !error;
}

bool PhoneClient::send_ping(std::string_view payload) {
  beast::error_code error;
  impl_->ws.ping(websocket::ping_data(payload.data(), payload.size()), error);
  return !error;
}

std::expected<std::string, std::string> PhoneClient::authenticate(std::string_view token) {
  auto hello = read();
  if (hello.kind != PhoneFrame::Kind::Text) return std::unexpected("no hello: " + hello.data);
  auto at = hello.data.find("\"nonce\":\"");
  if (at == std::string::npos) return std::unexpected("no nonce in " + hello.data);
  std::string nonce = hello.data.substr(at + 9, 64);
  if (!send_text(R"({"type":"auth","response":")" + phone_auth_response(nonce, token) + "\"}"))
    return std::unexpected(std::string("auth not sent"));
  return nonce;
}

void PhoneClient::drop() {
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).close(ignored);
}

std::string phone_auth_response(std::string_view nonce, std::string_view token) {
  std::string joined = std::string(nonce) + std::string(token);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

}  // namespace vorlith_testkit
