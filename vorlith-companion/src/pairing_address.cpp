#include "vorlith_companion/pairing_address.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "vorlith_core/base64.hpp"

namespace vorlith_companion::pairing_address {

namespace {

// An address only the default route covers (TEST-NET-1): connecting to it
// picks the interface outbound traffic leaves by.
constexpr std::string_view kRouteProbeAddress = "192.0.2.1";
constexpr std::uint16_t kRouteProbePort = 80;

// Wired and Wi-Fi interfaces: what a phone on the local network can reach.
// Bridges, tunnels and containers' interfaces stay out.
bool is_lan_interface(std::string_view name) {
  constexpr std::array<std::string_view, 3> kPrefixes = {"en", "eth", "wl"};
  return std::ranges::any_of(kPrefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
}

bool is_canonical_pin(std::string_view pin) {
  auto bytes = vorlith_core::base64::decode_url(pin);
  return bytes && bytes->size() == 32 && vorlith_core::base64::encode_url(*bytes) == pin;
}

}  // namespace

std::expected<CompanionStatus, std::string> companion_pairing_address(
    const std::optional<RunningServer>& server, std::string token,
    std::span<const vorlith_platform::InterfaceAddress> interfaces, const std::optional<std::string>& primary) {
  CompanionStatus status;
  if (server) {
    if (!is_canonical_pin(server->pin)) return std::unexpected(std::string("Companion TLS pin is invalid"));
    status.running = true;
    status.port = server->port;
    status.run_id = server->run_id;
    status.client_count = server->client_count;
    status.pin = std::string(server->pin);
  }

  std::vector<std::string>& addresses = status.addresses;
  for (const auto& entry : interfaces) {
    if (!is_lan_interface(entry.name) || entry.address.empty() || entry.address.starts_with("169.254.")) continue;
    if (std::ranges::find(addresses, entry.address) != addresses.end()) continue;
    addresses.push_back(entry.address);
  }
  if (addresses.empty()) {
    if (primary) addresses.push_back(*primary);
  } else if (primary) {
    // A primary address of no LAN interface (a tunnel's) is not added.
    auto it = std::ranges::find(addresses, *primary);
    if (it != addresses.end()) std::rotate(addresses.begin(), it, it + 1);
  }

  if (!addresses.empty()) status.address = addresses.front();
  status.token = std::move(token);
  status.paired = status.client_count != 0;
  return status;
}

std::expected<CompanionStatus, std::string> companion_pairing_address(const std::optional<RunningServer>& server,
                                                                      std::string token) {
  // The pin is checked before any address is looked up.
  if (server && !is_canonical_pin(server->pin)) return std::unexpected(std::string("Companion TLS pin is invalid"));
  const auto interfaces = vorlith_platform::up_ipv4_interface_addresses();
  return companion_pairing_address(server, std::move(token), interfaces, primary_lan_ipv4());
}

std::optional<std::string> primary_lan_ipv4() {
  return vorlith_platform::outbound_ipv4_address(kRouteProbeAddress, kRouteProbePort);
}

}  // namespace vorlith_companion::pairing_address
