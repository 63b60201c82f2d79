#pragma once
// Reading the cloud API origin: the host part of an "https://" origin, and
// an absolute URL cut into its parts with its host interpreted the way a
// URL client would connect to it (so "0x7f.1" is the address 127.0.0.1).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_cloud_session {

// The host with its optional port ("api.example.com:8443") when `origin`
// is "https://" host [":" port] (port 1 to 65535), with no user information
// and anything after the authority ignored; none otherwise.
std::optional<std::string> default_api_origin(std::string_view origin);

// `host` without the "[" and "]" that enclose an IPv6 literal.
std::string_view strip_ipv6_brackets(std::string_view host);

// The host of a URL when it names an IP address.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
};

// A URL host as a client reads it: an address for "[...]" and for a
// host whose last label is a number (decimal, octal or hexadecimal parts);
// none for a domain name. The error is the parser's reason.
std::expected<std::optional<IpAddress>, std::string> host_address(std::string_view host);

struct ParsedUrl {
  std::string scheme;  // lower case: "http", "https", "ws", "wss" or "ftp"
  std::string username;
  std::optional<std::string> password;
  std::string host;  // lower-case domain, or the literal text for an address
  std::optional<IpAddress> address;
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::string path;  // as written: dot segments are not folded away
  std::optional<std::string> query;  // "?" alone is an empty query, not none
  std::optional<std::string> fragment;
};

// Parses an absolute URL of a scheme with a host (http, https, ws, wss,
// ftp; any letter case). Hosts must be ASCII: non-ASCII names are refused
// rather than mapped, as are percent signs, so no spelling can reach a host
// other than the one the text shows. Callers check the scheme they need.
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

}  // namespace vorlith_cloud_session
