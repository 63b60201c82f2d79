// vorlith-tests: one thread
// The interface walk and the route probe against this machine's own
// network stack.
#include <gtest/gtest.h>

#include "platform/network.hpp"

namespace vorlith_platform {
namespace {

TEST(Network, TheWalkListsNoLoopbackInterface) {
  for (const auto& entry : up_ipv4_interface_addresses()) {
    EXPECT_NE(entry.name, "lo");
    EXPECT_FALSE(entry.address.starts_with("127.")) << entry.name << " " << entry.address;
    EXPECT_FALSE(entry.address.empty()) << entry.name;
  }
}

TEST(Network, TheProbeReadsTheAddressTheRouteChooses) {
  // Every machine routes the loopback network through its own address.
  EXPECT_EQ(outbound_ipv4_address("127.0.0.1", 80), "127.0.0.1");
  EXPECT_EQ(outbound_ipv4_address("not an address", 80), std::nullopt);
  EXPECT_EQ(outbound_ipv4_address("::1", 80), std::nullopt);
}

}  // namespace
}  // namespace vorlith_platform
