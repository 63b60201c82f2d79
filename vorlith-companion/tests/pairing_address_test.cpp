// vorlith-tests: one thread
// The pairing address: which interface addresses a phone is offered and in
// what order, the running and stopped values, the pin check, and the walk
// of this machine's real interfaces.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorlith_companion/pairing_address.hpp"
#include "vorlith_companion/tls_identity.hpp"
#include "vorlith_core/base64.hpp"

namespace vorlith_companion::pairing_address {
namespace {

using vorlith_platform::InterfaceAddress;
using Strings = std::vector<std::string>;

// Passed through unchanged: the tests compare the token in the status with this text.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// The canonical text of 32 bytes.
const std::string kPin = [] {
  // The largest value is 31 * 7 = 217, so each one fits in a byte and no two are equal.
  std::string bytes;
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<char>(i * 7));
  return vorlith_core::base64::encode_url(bytes);
}();

// Addresses keep the order of their interfaces, apart from the primary, which moves to the front
// if it is among those kept. Repeated and link-local addresses are dropped, as are interfaces that
// are neither wired nor Wi-Fi.
TEST(PairingAddress, OffersWiredAndWifiAddressesOnceWithThePrimaryFirst) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> interfaces;
    std::optional<std::string> primary;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"the default route goes through en1",
       {{"en0", "10.0.0.5"}, {"en1", "192.168.1.7"}},
       "192.168.1.7",
       {"192.168.1.7", "10.0.0.5"}},
      {"the primary is already first", {{"en0", "10.0.0.5"}, {"en1", "192.168.1.7"}}, "10.0.0.5",
       {"10.0.0.5", "192.168.1.7"}},
      {"only a link-local address and no route", {{"en0", "169.254.3.4"}}, std::nullopt, {}},
      {"a link-local address beside a LAN one", {{"en0", "169.254.3.4"}, {"en1", "10.0.0.5"}}, std::nullopt,
       {"10.0.0.5"}},
      {"two interfaces with one address", {{"en0", "10.0.0.5"}, {"en1", "10.0.0.5"}}, std::nullopt, {"10.0.0.5"}},
      {"no interfaces", {}, "10.1.1.1", {"10.1.1.1"}},
      {"no interfaces and no route", {}, std::nullopt, {}},
      {"no LAN interface: the primary as the system gives it", {{"docker0", "172.17.0.1"}}, "169.254.9.9",
       {"169.254.9.9"}},
      {"a tunnel carries the default route", {{"en0", "192.168.1.7"}, {"utun3", "10.8.0.2"}}, "10.8.0.2",
       {"192.168.1.7"}},
      {"Linux wired and Wi-Fi names; bridges, tunnels and containers left out",
       {{"eth0", "10.0.0.5"},
        {"docker0", "172.17.0.1"},
        {"br-5f2e", "172.18.0.1"},
        {"virbr0", "192.168.122.1"},
        {"tun0", "10.8.0.2"},
        {"wlp2s0", "192.168.1.7"},
        {"enp3s0", "10.0.1.9"},
        {"wlan0", "192.168.2.3"},
        {"e", "10.9.9.9"}},
       "192.168.1.7",
       {"192.168.1.7", "10.0.0.5", "10.0.1.9", "192.168.2.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Interfaces and primary are passed in, so the result does not depend on the machine running
    // the test.
    auto status = companion_pairing_address(std::nullopt, kToken, c.interfaces, c.primary);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->addresses, c.expected);
    // The single address repeats the first of the list and is absent when the list is empty.
    EXPECT_EQ(status->address, c.expected.empty() ? std::nullopt : std::optional(c.expected.front()));
  }
}

TEST(PairingAddress, AStoppedServerGivesItsStoppedValuesWithTheAddressesFilled) {
  const std::vector<InterfaceAddress> interfaces = {{"en0", "10.0.0.5"}};
  auto status = companion_pairing_address(std::nullopt, kToken, interfaces, "10.0.0.5");
  ASSERT_TRUE(status) << status.error();
  CompanionStatus expected;
  expected.token = kToken;
  expected.address = "10.0.0.5";
  expected.addresses = {"10.0.0.5"};
  EXPECT_EQ(*status, expected);
  // The comparison above takes its unset fields from the defaults of CompanionStatus, so a changed
  // default would alter both sides and go unnoticed. These checks name the values themselves.
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->port, 0);
  EXPECT_EQ(status->run_id, 0u);
  EXPECT_EQ(status->client_count, 0u);
  EXPECT_EQ(status->pin, std::nullopt);
  EXPECT_FALSE(status->paired);
  EXPECT_EQ(status->protocol_version, 3);
  EXPECT_EQ(status->websocket_path, "/companion");
}

TEST(PairingAddress, ARunningServerIsPairedOnlyWhileAClientIsConnected) {
  for (std::uint64_t clients : {0u, 1u, 3u}) {
    SCOPED_TRACE(clients);
    // With no interface and no primary the call still succeeds, so having no address to offer is
    // not an error.
    auto status = companion_pairing_address(RunningServer{kPin, 9281, 4, clients}, kToken, {}, std::nullopt);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->running);
    EXPECT_EQ(status->port, 9281);
    EXPECT_EQ(status->run_id, 4u);
    EXPECT_EQ(status->client_count, clients);
    EXPECT_EQ(status->pin, kPin);
    EXPECT_EQ(status->paired, clients != 0);
    EXPECT_EQ(status->token, kToken);
  }
}

TEST(PairingAddress, APinThatIsNotTheCanonicalTextOf32BytesRefusesTheWholeStatus) {
  // The third pin is the subtle one. The last byte of kPin is 217, whose low four bits 1001 and
  // two zero bits form the final character "k". The next letter, "l", sets one of those unused
  // bits, so a lenient decoder would return the same 32 bytes.
  const std::vector<std::string> pins = {
      kPin + "=",                                       // 44 characters ending in "="
      kPin.substr(0, 42),                               // 31 bytes and a lone character
      kPin.substr(0, 42) + static_cast<char>(kPin.back() + 1),  // unused low bits set
      "+" + kPin.substr(1),                             // the standard alphabet
      kPin + "AAAA",                                    // 35 bytes
      "",
  };
  for (const auto& pin : pins) {
    SCOPED_TRACE(pin);
    const std::vector<InterfaceAddress> interfaces = {{"en0", "10.0.0.5"}};
    auto status = companion_pairing_address(RunningServer{pin, 9280, 1, 1}, kToken, interfaces, "10.0.0.5");
    // The address given here is usable, yet no partial status comes back: the error takes the
    // place of the whole result.
    EXPECT_EQ(status, std::unexpected(std::string("Companion TLS pin is invalid")));
    EXPECT_EQ(companion_pairing_address(RunningServer{pin, 9280, 1, 1}, kToken),
              std::unexpected(std::string("Companion TLS pin is invalid")));
  }
}

TEST(PairingAddress, ThisMachinesWalkOffersNoLoopbackNorLinkLocalAddressAndAcceptsARealPin) {
  auto generated = tls_identity::generate_companion_tls_identity();
  ASSERT_TRUE(generated) << generated.error();
  auto identity = tls_identity::load_companion_tls_identity(*generated);
  ASSERT_TRUE(identity) << identity.error();
  // Without interface arguments the real ones are walked, so the checks below state properties and
  // not exact lists. On a machine with no address the loop simply has nothing to check.
  auto status = companion_pairing_address(RunningServer{identity->pin, 9280, 1, 0}, kToken);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->pin, identity->pin);
  const auto primary = primary_lan_ipv4();
  for (const auto& address : status->addresses) {
    EXPECT_FALSE(address.starts_with("127.")) << address;
    // Only the primary address, offered alone, comes as the system gives it.
    if (status->addresses.size() > 1 || address != primary) {
      // The comparison with primary also counts as different when there is no primary, so a
      // link-local address is then refused even if it is the only one.
      EXPECT_FALSE(address.starts_with("169.254.")) << address;
    }
  }
  // The primary may be missing from the list, as when a tunnel carries the default route, so first
  // place is required only if it was offered.
  if (primary && std::ranges::find(status->addresses, *primary) != status->addresses.end()) {
    EXPECT_EQ(status->addresses.front(), *primary);
  }
}

}  // namespace
}  // namespace vorlith_companion::pairing_address
