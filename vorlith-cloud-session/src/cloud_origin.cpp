/*
 * Takes web URLs apart and works out which IP address, if any, a host text denotes.
 * default_api_origin is a narrow test that yields the authority of an https URL as written, while
 * parse_url fills a ParsedUrl for the schemes it knows. Both cut the authority at the first slash,
 * question mark or hash, then share split_host_port and parse_port. parse_url passes the
 * lower-cased host on to host_address, which reads a bracketed host as IPv6, a host with a numeric
 * last label as IPv4, and anything else as a name. No state is kept between calls, and bad input
 * comes back as an empty or error value.
 */
#include "vorlith_cloud_session/cloud_origin.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

namespace vorlith_cloud_session {
namespace {

constexpr std::string_view kHttpsPrefix = "https://";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Changes ASCII letters only, whatever the process locale; bytes of multi-byte characters pass
// through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Both members are views into the authority that was split, so they must not outlive its text.
struct HostAndPort {
  std::string_view host;  // brackets kept
  // None means there was no colon; an empty view means a colon with nothing after it.
  // default_api_origin refuses the second form, parse_url treats it as no port.
  std::optional<std::string_view> port;
};

// Splits an authority without user information at its port colon; an IPv6
// literal keeps its brackets. None when a "[" is not closed by a "]" that
// ends the host.
std::optional<HostAndPort> split_host_port(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto after = authority.substr(close + 1);
    if (after.empty()) return HostAndPort{authority.substr(0, close + 1), std::nullopt};
    if (after.front() != ':') return std::nullopt;
    return HostAndPort{authority.substr(0, close + 1), after.substr(1)};
  }
  // Splitting at the first colon leaves any further colon in the port text, where parse_port
  // refuses it: "a:1:2" gives host "a" and port "1:2".
  auto colon = authority.find(':');
  if (colon == std::string_view::npos) return HostAndPort{authority, std::nullopt};
  return HostAndPort{authority.substr(0, colon), authority.substr(colon + 1)};
}

// Decimal digits only; none when empty, not digits or above 65535.
std::optional<std::uint32_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps value at or below 65535 before the next multiplication, so a
    // long digit string cannot wrap around. Leading zeros are accepted: "00443" is 443.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

// The labels of a host, without one empty label after a final dot.
std::vector<std::string_view> ipv4_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "1.2.3.4." splits into five parts and loses the empty fifth. The size test keeps at least one
  // part even for an empty host, which ends_in_number needs in order to call back().
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A client treats a host whose last label is a number as an IPv4 address,
// however odd the rest of it is.
bool ends_in_number(std::string_view host) {
  auto last = ipv4_parts(host).back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  // A bare "0x" counts as a number too, because all_of is true for an empty range;
  // parse_ipv4_number then reads it as 0.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex_digit);
  return false;
}

// One part of an IPv4 host: "0x" hexadecimal, a leading "0" octal, else
// decimal. Values are capped just above 32 bits so that no part overflows.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // The prefix picks the radix: "0x7f" is 127, "010" is 8, and a lone "0" stays decimal. "08" is
  // refused further down because 8 is not an octal digit.
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (is_digit(c)) digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= radix) return std::nullopt;
    // With the cap at 2^33 the next step is at most 2^33 * 16 + 15, which fits in 64 bits, and a
    // capped value still exceeds every limit that parse_ipv4 applies.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// Accepts one to four parts, as in the short forms of IPv4. Every part but the last is one byte,
// and the last fills all the bytes that remain.
std::optional<IpAddress> parse_ipv4(std::string_view host) {
  auto parts = ipv4_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The limit is 2^32 for one part, 2^24 for two, 2^16 for three and 256 for four. "127.1" has the
  // limit 2^24 and becomes (127 << 24) + 1, which is 127.0.0.1.
  std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  IpAddress address;
  // Stores the most significant byte first, the same network order that inet_pton uses for IPv6.
  for (int i = 0; i < 4; ++i) address.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
  return address;
}

bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// The schemes whose URLs have a host, with their default ports.
std::optional<std::uint32_t> default_port_of(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> default_api_origin(std::string_view origin) {
  if (!origin.starts_with(kHttpsPrefix)) return std::nullopt;
  auto rest = origin.substr(kHttpsPrefix.size());
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  auto split = split_host_port(authority);
  if (!split || split->host.empty()) return std::nullopt;
  if (split->port) {
    // A written port must be 1 to 65535; a colon with no digits fails in parse_port.
    auto port = parse_port(*split->port);
    if (!port || *port == 0) return std::nullopt;
  }
  return std::string(authority);
}

std::string_view strip_ipv6_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::expected<std::optional<IpAddress>, std::string> host_address(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
    std::string inner(host.substr(1, host.size() - 2));
    IpAddress address;
    address.v6 = true;
    // inet_pton stops at the first NUL, so text with an embedded NUL is refused first; otherwise
    // only the part before it would be judged.
    if (inner.find('\0') != std::string::npos || ::inet_pton(AF_INET6, inner.c_str(), address.bytes.data()) != 1)
      return std::unexpected(std::string("invalid IPv6 address"));
    return address;
  }
  if (host.empty() || !ends_in_number(host)) return std::optional<IpAddress>();
  auto address = parse_ipv4(host);
  if (!address) return std::unexpected(std::string("invalid IPv4 address"));
  return address;
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("relative URL without a base"));
  ParsedUrl url;
  url.scheme = lower(text.substr(0, colon));
  auto default_port = default_port_of(url.scheme);
  if (!default_port) return std::unexpected(std::string("unsupported URL scheme"));
  auto rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected(std::string("expected \"//\" after the scheme"));
  rest.remove_prefix(2);

  // The authority is cut off before the search for "@", so an "@" in the path, query or fragment
  // is not taken for the end of user information.
  auto authority_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // The last "@" ends the user information, so "a@b@host" has the username "a@b" and the host
  // "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto separator = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, separator));
    // "user:@host" sets an empty password, while "user@host" leaves it unset; callers that refuse
    // credentials can tell the two apart.
    if (separator != std::string_view::npos) url.password = std::string(userinfo.substr(separator + 1));
  }

  auto split = split_host_port(authority);
  if (!split) return std::unexpected(std::string("invalid IPv6 address"));
  if (split->host.empty()) return std::unexpected(std::string("empty host"));
  if (split->port && !split->port->empty()) {
    auto port = parse_port(*split->port);
    if (!port) return std::unexpected(std::string("invalid port number"));
    // The scheme's own port is no port at all, however it was written.
    if (*port != *default_port) url.port = static_cast<std::uint16_t>(*port);
  }

  // A bracketed literal contains colons and brackets, which the domain test forbids, so it skips
  // the loop and is judged by host_address alone.
  if (split->host.front() != '[') {
    for (char c : split->host) {
      auto b = static_cast<unsigned char>(c);
      if (b >= 0x80) return std::unexpected(std::string("invalid international domain name"));
      if (is_forbidden_domain_byte(b)) return std::unexpected(std::string("invalid domain character"));
    }
  }
  url.host = lower(split->host);
  auto address = host_address(url.host);
  if (!address) return std::unexpected(address.error());
  url.address = *address;

  // Whichever of "?" and "#" comes first ends the path, so a "?" after a "#" stays in the
  // fragment. An absent path stays empty and is not turned into "/".
  auto query_start = rest.find_first_of("?#");
  url.path = std::string(rest.substr(0, query_start));
  rest = query_start == std::string_view::npos ? std::string_view() : rest.substr(query_start);
  if (rest.starts_with('?')) {
    auto hash = rest.find('#');
    // The length excludes both marks: in "?a=1#x" the hash is at 4, so 3 characters, "a=1", are
    // kept. A lone "?" gives a query that is present but empty.
    url.query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (rest.starts_with('#')) url.fragment = std::string(rest.substr(1));
  return url;
}

}  // namespace vorlith_cloud_session
