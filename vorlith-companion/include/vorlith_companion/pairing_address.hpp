#pragma once
// Where and whom a phone pairs with: the machine's LAN IPv4 addresses, the
// server's port and WebSocket path, its TLS pin and the token, gathered into
// the status record the front end receives. Addresses are found whether or
// not the server runs; nothing is cached.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network.hpp"

namespace vorlith_companion::pairing_address {

inline constexpr std::uint16_t kCompanionProtocolVersion = 3;
inline constexpr std::string_view kCompanionWebsocketPath = "/companion";

struct CompanionStatus {
  bool running = false;
  std::uint16_t port = 0;
  std::uint64_t client_count = 0;
  std::uint64_t run_id = 0;
  std::string token;
  std::optional<std::string> pin;
  // The first of `addresses`.
  std::optional<std::string> address;
  std::vector<std::string> addresses;
  std::uint16_t protocol_version = kCompanionProtocolVersion;
  std::string websocket_path = std::string(kCompanionWebsocketPath);
  bool paired = false;
  bool operator==(const CompanionStatus&) const = default;
};

// What the status takes from a running server.
struct RunningServer {
  std::string_view pin;
  std::uint16_t port = 0;
  std::uint64_t run_id = 0;
  // The client counter's current value.
  std::uint64_t client_count = 0;
};

// The status for `server` (none when stopped) from the given interface
// addresses and primary address: the addresses of wired and Wi-Fi
// interfaces (names beginning with "en", "eth" or "wl"), link-local ones
// left out, each once, the primary first when it is among them; the
// primary alone when none is. Fails only with "Companion TLS pin is
// invalid", for a pin that is not the canonical 43-character text of 32
// bytes.
std::expected<CompanionStatus, std::string> companion_pairing_address(
    const std::optional<RunningServer>& server, std::string token,
    std::span<const vorlith_platform::InterfaceAddress> interfaces, const std::optional<std::string>& primary);

// The same with this machine's interfaces and primary address.
std::expected<CompanionStatus, std::string> companion_pairing_address(const std::optional<RunningServer>& server,
                                                                      std::string token);

// The local IPv4 address the system would use for outbound traffic, as the
// routing table gives it (not filtered); none without a route.
std::optional<std::string> primary_lan_ipv4();

}  // namespace vorlith_companion::pairing_address
