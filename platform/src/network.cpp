/*
 * Finds this host's IPv4 addresses in two independent ways: one walks the kernel's interface list,
 * the other asks which source address routing would pick for a destination. Both turn the binary
 * address into dotted text through one helper. A failed system call yields an empty result without
 * an error code.
 */
#include "platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"

namespace vorlith_platform {

namespace {

std::optional<std::string> dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::vector<InterfaceAddress> up_ipv4_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // Entries point into this list, so names and addresses are copied out before it is freed on
  // return.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface can be listed without an address, so null is ruled out before the family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto text = dotted(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    if (text) out.push_back({entry->ifa_name, std::move(*text)});
  }
  return out;
}

std::optional<std::string> outbound_ipv4_address(std::string_view destination, std::uint16_t port) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  // Accepts numeric addresses only; a host name ends here.
  if (::inet_pton(AF_INET, std::string(destination).c_str(), &remote.sin_addr) != 1) return std::nullopt;
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // Connecting a datagram socket sends nothing: it makes the kernel choose a route and fix the
  // source address that getsockname reads below.
  if (retry_eintr([&] {
        return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
      }) != 0)
    return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  return dotted(local.sin_addr);
}

}  // namespace vorlith_platform
