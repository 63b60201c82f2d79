// vorlith-tests: one thread
// The cloud API origin: the authority of an https origin and the pinned
// origin check, over the spellings a URL client would accept.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorlith_cloud_session/cloud_origin.hpp"
#include "vorlith_cloud_session/pinned_origin.hpp"

namespace {

namespace cloud = vorlith_cloud_session;

TEST(PinnedCloudOrigin, AcceptsOnlyPublicHttpsOrigins) {
  // Puts the common prefix in front of a reason. The two fixed messages below and the parser's own
  // reasons all pass through it, so a change to the prefix is made here once.
  auto invalid = [](std::string_view reason) {
    return fmt::format("Invalid pinned cloud origin (check VORLITH_CLOUD_API_URL): {}", reason);
  };
  const std::string query = invalid("Cloud base URL must not include query strings or fragments.");
  const std::string release = invalid("Only valid https cloud URLs can be used in release builds.");
  // This message is complete as it stands and does not take the prefix that invalid() adds.
  const std::string scheme_only =
      "Pinned cloud origin must be scheme+host only (no path, userinfo, query, or fragment); check "
      "VORLITH_CLOUD_API_URL";
  struct Case {
    std::string input;
    cloud::CloudOrigin expected;
  };
  // ok and err build the two outcomes of a CloudOrigin, so a row compares the whole result: the
  // accepted text, or the exact error. A refusal for the wrong reason fails the test too.
  auto ok = [](std::string s) { return cloud::CloudOrigin(std::move(s)); };
  auto err = [](std::string s) { return cloud::CloudOrigin(std::unexpected(std::move(s))); };
  const std::vector<Case> cases{
      {"https://api.vorlith.dev", ok("https://api.vorlith.dev")},
      {"https://api.vorlith.dev/", ok("https://api.vorlith.dev")},
      {"https://API.Vorlith.dev:8443/", ok("https://API.Vorlith.dev:8443")},
      {"https://h.example:65535", ok("https://h.example:65535")},
      {"https://[2606:4700::1111]", ok("https://[2606:4700::1111]")},
      // query and fragment come first
      {"https://api.vorlith.dev/?a=1", err(query)},
      {"https://api.vorlith.dev#top", err(query)},
      {"http://localhost/?x", err(query)},
      // shape of the URL
      {"http://api.vorlith.dev", err(release)},
      {"HTTPS://api.vorlith.dev", err(release)},
      {"https://user@api.vorlith.dev", err(release)},
      {"https://user:pw@api.vorlith.dev", err(release)},
      {"https://", err(release)},
      {"https://:443", err(release)},
      {"https://h.example:", err(release)},
      {"https://h.example:0", err(release)},
      {"https://h.example:65536", err(release)},
      {"https://h.example:44a", err(release)},
      {"https://[::1", err(release)},
      {"https://api.vorlith.dev\t", err(release)},
      {" https://api.vorlith.dev", err(release)},
      {"https://api.vorlith.dev\xC2\xA0", err(release)},      // no-break space
      {"https://api.vorlith.dev/\xE3\x80\x80", err(release)},  // ideographic space
      {"https://api.vorlith.dev\\x", err(release)},
      {"https://api.\xFF.dev", err(release)},
      // hosts that reach this machine or a non-public network
      {"https://localhost", err(release)},
      {"https://LocalHost.:8443", err(release)},
      {"https://0.1.2.3", err(release)},
      {"https://10.0.0.1", err(release)},
      {"https://100.64.0.1", err(release)},
      {"https://100.127.255.255", err(release)},
      {"https://100.128.0.1", ok("https://100.128.0.1")},
      {"https://127.0.0.1", err(release)},
      {"https://169.254.169.254", err(release)},
      {"https://172.15.255.255", ok("https://172.15.255.255")},
      {"https://172.16.0.1", err(release)},
      {"https://172.31.255.255", err(release)},
      {"https://172.32.0.1", ok("https://172.32.0.1")},
      {"https://192.0.0.8", err(release)},
      {"https://192.0.1.1", ok("https://192.0.1.1")},
      {"https://192.0.2.1", err(release)},
      {"https://192.168.1.1", err(release)},
      {"https://198.17.255.255", ok("https://198.17.255.255")},
      {"https://198.18.0.1", err(release)},
      {"https://198.19.255.255", err(release)},
      {"https://198.20.0.1", ok("https://198.20.0.1")},
      {"https://198.51.100.7", err(release)},
      {"https://203.0.113.9", err(release)},
      {"https://223.255.255.255", ok("https://223.255.255.255")},
      {"https://224.0.0.0", err(release)},
      {"https://255.255.255.255", err(release)},
      // other spellings of a loopback address are the same address
      {"https://2130706433", err(release)},
      {"https://0x7f.1", err(release)},
      {"https://0177.0.0.1", err(release)},
      {"https://127.0.0.1.", err(release)},
      {"https://[::]", err(release)},
      {"https://[::1]:8443", err(release)},
      {"https://[fc00::1]", err(release)},
      {"https://[FDFF::1]", err(release)},
      {"https://[fe80::1]", err(release)},
      {"https://[febf::1]", err(release)},
      {"https://[fec0::1]", ok("https://[fec0::1]")},
      {"https://[ff02::1]", err(release)},
      {"https://[2001:db8::1]", err(release)},
      {"https://[2001:db9::1]", ok("https://[2001:db9::1]")},
      {"https://[::ffff:127.0.0.1]", err(release)},
      {"https://[::ffff:8.8.8.8]", ok("https://[::ffff:8.8.8.8]")},
      // the parser's own reasons
      {"https://1.2.3.256", err(invalid("invalid IPv4 address"))},
      {"https://1.2.3.4.5", err(invalid("invalid IPv4 address"))},
      {"https://[zz::1]", err(invalid("invalid IPv6 address"))},
      {"https://exa<mple.com", err(invalid("invalid domain character"))},
      {"https://127.0.0.%31", err(invalid("invalid domain character"))},
      {"https://b\xC3\xBC" "cher.example", err(invalid("invalid international domain name"))},
      // anything beyond scheme and host
      {"https://api.vorlith.dev/v1", err(scheme_only)},
      {"https://api.vorlith.dev//", err(scheme_only)},
      {"https://api.vorlith.dev/..", err(scheme_only)},
  };
  // EXPECT rather than ASSERT lets the loop go through the whole table, and the input is printed
  // to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(cloud::pin_cloud_origin(c.input), c.expected) << c.input;
}

// Called without an argument, pin_cloud_origin must succeed on the built-in URL, otherwise a build
// with no override would have no usable origin.
TEST(PinnedCloudOrigin, BuiltInOriginPasses) {
  auto pinned = cloud::pin_cloud_origin();
  // The assertion has to come first, since the next line dereferences the result.
  ASSERT_TRUE(pinned) << pinned.error();
  // A prefix is compared rather than the whole text, because pinning may drop a closing slash from
  // the URL.
  EXPECT_TRUE(cloud::built_in_cloud_api_url().starts_with(*pinned));
}

TEST(CloudOrigin, DefaultApiOriginIsTheAuthority) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"https://h.example", "h.example"},
      {"https://h.example:8443/v1", "h.example:8443"},
      {"https://[::1]:1", "[::1]:1"},
      {"https://u@h.example", std::nullopt},
      {"http://h.example", std::nullopt},
      {"https://", std::nullopt},
      {"https://h.example:0", std::nullopt},
      {"https://[::1]x", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(cloud::default_api_origin(input), expected) << input;
  // Brackets come off as a pair. The lone "[" is a single character that cannot be both ends, so
  // it must come back unchanged.
  EXPECT_EQ(cloud::strip_ipv6_brackets("[::1]"), "::1");
  EXPECT_EQ(cloud::strip_ipv6_brackets("h.example"), "h.example");
  EXPECT_EQ(cloud::strip_ipv6_brackets("["), "[");
}

// A port equal to the scheme's default is reported as absent: 80 for http, 443 for https and wss.
// The default belongs to the scheme, so 443 on http and 80 on https are kept. The port is compared
// as a number, which is why ":0443" on https is dropped as well.
TEST(CloudOrigin, ParseUrlNormalisesSchemeHostAndDefaultPort) {
  struct Case {
    std::string input;
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    // An address without a path gives "" here and one with a bare slash gives "/", so callers can
    // tell the two apart.
    std::string path;
    // Absent and empty differ for both query and fragment: "/x" has no query, while "/x?" has the
    // empty one.
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  // In "/x#f?q" the fragment runs to the end of the text, so the question mark after the hash
  // starts no query.
  const std::vector<Case> cases{
      {"HTTP://Example.COM:80/a", "http", "example.com", std::nullopt, "/a", std::nullopt, std::nullopt},
      {"https://h.example:443", "https", "h.example", std::nullopt, "", std::nullopt, std::nullopt},
      {"https://h.example:0443/", "https", "h.example", std::nullopt, "/", std::nullopt, std::nullopt},
      {"http://h.example:443/", "http", "h.example", 443, "/", std::nullopt, std::nullopt},
      {"https://h.example:80", "https", "h.example", 80, "", std::nullopt, std::nullopt},
      {"http://h.example:/p", "http", "h.example", std::nullopt, "/p", std::nullopt, std::nullopt},
      {"wss://h.example:443/s", "wss", "h.example", std::nullopt, "/s", std::nullopt, std::nullopt},
      {"http://127.0.0.1:5173/x?", "http", "127.0.0.1", 5173, "/x", "", std::nullopt},
      {"http://127.0.0.1:5173/x?#", "http", "127.0.0.1", 5173, "/x", "", ""},
      {"http://127.0.0.1:5173/x#f?q", "http", "127.0.0.1", 5173, "/x", std::nullopt, "f?q"},
  };
  for (const auto& c : cases) {
    auto url = cloud::parse_url(c.input);
    // Stops at a failed parse, because the lines below read through url.
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
    EXPECT_EQ(url->query, c.query) << c.input;
    EXPECT_EQ(url->fragment, c.fragment) << c.input;
  }
  auto user = cloud::parse_url("http://me:pw@127.0.0.1:1/");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "me");
  EXPECT_EQ(user->password, "pw");

  for (std::string bad : {"mailto:a@b.c", "file:///etc/passwd", "javascript://x", "h.example/p", "http:h.example",
                          "http://:80/", "http://h.example:65536/"})
    EXPECT_FALSE(cloud::parse_url(bad)) << bad;
}

}  // namespace
