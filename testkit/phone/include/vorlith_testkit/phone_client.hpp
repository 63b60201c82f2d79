#pragma once
// A phone of the companion server, as the tests and benchmarks drive it:
// TLS to 127.0.0.1, the WebSocket upgrade, then whole frames in and out.
// Each phone is a device of its own: the server limits what one address
// may do, so unless told its address a phone connects from a loopback
// address (127.1.0.0/16 and up) that no other phone of the process used.
// Every call blocks for at most its time limit; a call that runs out of
// time closes the connection, so the phone is of no further use. A phone
// that should stop reading simply makes no more read calls; its small
// receive buffer then fills quickly.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_testkit {

struct PhoneOptions {
  std::string path = "/companion";
  // 0 lets the server choose (TLS 1.3); TLS1_2_VERSION pins TLS 1.2.
  int tls_version = 0;
  // The socket's receive buffer, for phones that stop reading.
  std::optional<int> receive_buffer;
  // The loopback address to connect from, such as "127.0.0.2"; none takes
  // the process's next fresh one.
  std::optional<std::string> local_address;
  std::chrono::milliseconds timeout{60'000};
  // A phone on a slow network takes a round trip for each step of its
  // login; this one waits as long before each of its steps after TLS: the
  // upgrade and every frame it sends. Its first bytes go out with the
  // connection, as every phone's do.
  std::chrono::milliseconds step_pause{0};
};

// What the phone read.
struct PhoneFrame {
  enum class Kind { Text, Binary, Closed, Error } kind = Kind::Error;
  std::string data;
};

// The server's answer to an upgrade it declined.
struct DeclinedUpgrade {
  std::string error;
  int status = 0;
  std::string body;
};

class PhoneClient {
 public:
  static std::expected<PhoneClient, DeclinedUpgrade> connect(std::uint16_t port, PhoneOptions options = {});
  // A phone whose TLS configuration and socket are made but not connected,
  // so a benchmark can time the connection alone; `open` or `open_tls`
  // then connects it, once.
  static PhoneClient unconnected(PhoneOptions options = {});
  // TCP and TLS to 127.0.0.1:`port`, then the WebSocket upgrade.
  std::expected<void, DeclinedUpgrade> open(std::uint16_t port);
  // TCP and TLS only, for a benchmark's bare handshakes.
  std::expected<void, DeclinedUpgrade> open_tls(std::uint16_t port);
  // After `open_tls`, the WebSocket upgrade; `open` is the two.
  std::expected<void, DeclinedUpgrade> upgrade(std::uint16_t port);
  PhoneClient(PhoneClient&&) noexcept;
  PhoneClient& operator=(PhoneClient&&) noexcept;
  ~PhoneClient();

  // The pin of the key the server presented: unpadded URL-safe base64 of
  // the SHA-256 of its SubjectPublicKeyInfo.
  const std::string& server_pin() const;
  // The negotiated protocol, TLS1_3_VERSION or TLS1_2_VERSION.
  int tls_version() const;

  // The next frame, or Error when none came within the limit.
  PhoneFrame read(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  bool send_text(std::string_view text);
  bool send_binary(std::string_view bytes);
  bool send_ping(std::string_view payload);
  // The hello, then the right auth response for `token`: the hello's nonce.
  std::expected<std::string, std::string> authenticate(std::string_view token);
  // Drops the TCP connection without a close frame. Another thread may be
  // reading the phone meanwhile: its read ends.
  void drop();
  // Sends `text` and drops the connection so that the frame and the end of
  // the stream reach the server in one segment: a server that reads the
  // frame already sees that the phone has gone.
  bool send_text_then_drop(std::string_view text);
  // The address the phone connects from.
  const std::string& local_address() const;

  struct Impl;

 private:
  explicit PhoneClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process's next fresh loopback address, as a phone takes it.
std::string next_phone_address();

// SHA-256(nonce || token) in lower-case hex, as a phone computes it.
std::string phone_auth_response(std::string_view nonce, std::string_view token);

}  // namespace vorlith_testkit
