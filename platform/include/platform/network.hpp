#pragma once
// What the machine's network interfaces tell about reaching it: the IPv4
// addresses of its interfaces, and the local address the routing table
// picks for outbound traffic.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlith_platform {

struct InterfaceAddress {
  std::string name;
  // Dotted decimal.
  std::string address;
  bool operator==(const InterfaceAddress&) const = default;
};

// The IPv4 addresses of interfaces that are up and are not loopback, in the
// order the system lists them; an interface with several addresses appears
// once for each. Empty when the list cannot be read.
std::vector<InterfaceAddress> up_ipv4_interface_addresses();

// The local IPv4 address (dotted decimal) the system would send from to
// reach `destination` (dotted decimal) at `port`: a UDP socket is
// connected, which sends nothing but makes the system choose a route, and
// its local address read back. None when there is no route or any step
// fails. The address is not filtered.
std::optional<std::string> outbound_ipv4_address(std::string_view destination, std::uint16_t port);

}  // namespace vorlith_platform
