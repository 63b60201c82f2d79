#include "vorlith_cloud_session/pinned_origin.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "vorlith_cloud_session/cloud_origin.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cloud_session {
namespace {

#ifdef VORLITH_CLOUD_API_URL
constexpr std::string_view kCloudApiUrl = VORLITH_CLOUD_API_URL;
#else
constexpr std::string_view kCloudApiUrl = "https://api.vorlith.dev";
#endif

constexpr std::string_view kQueryOrFragmentReason = "Cloud base URL must not include query strings or fragments.";
constexpr std::string_view kReleaseUrlReason = "Only valid https cloud URLs can be used in release builds.";
constexpr std::string_view kSchemeHostOnly =
    "Pinned cloud origin must be scheme+host only (no path, userinfo, query, or fragment); check "
    "VORLITH_CLOUD_API_URL";

std::string invalid_origin(std::string_view reason) {
  return fmt::format("Invalid pinned cloud origin (check VORLITH_CLOUD_API_URL): {}", reason);
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// False for text that is not UTF-8 or holds white space or a backslash.
bool free_of_white_space_and_backslash(std::string_view text) {
  while (!text.empty()) {
    auto decoded = vorlith_core::utf8::decode(text);
    if (!decoded || decoded->value == U'\\' || is_unicode_white_space(decoded->value)) return false;
    text.remove_prefix(decoded->length);
  }
  return true;
}

bool is_restricted_ipv4(const std::uint8_t* a) {
  return a[0] == 0 || a[0] == 10 || (a[0] == 100 && (a[1] & 0xC0) == 64) || a[0] == 127 ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 0 && a[2] == 0) || (a[0] == 192 && a[1] == 0 && a[2] == 2) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 198 && (a[1] & 0xFE) == 18) ||
         (a[0] == 198 && a[1] == 51 && a[2] == 100) || (a[0] == 203 && a[1] == 0 && a[2] == 113) || a[0] >= 224;
}

bool is_restricted(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return is_restricted_ipv4(b.data());
  bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                       // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;       // fe80::/10
  if (b[0] == 0xFF) return true;                                // ff00::/8
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // 2001:db8::/32
  // An IPv4-mapped address reaches the IPv4 host it embeds.
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF &&
                b[11] == 0xFF;
  return mapped && is_restricted_ipv4(b.data() + 12);
}

// The host (and port) must name a public https server: not localhost, not
// an address of a private, local, documentation or multicast range.
bool is_release_origin(std::string_view constant) {
  if (!free_of_white_space_and_backslash(constant)) return false;
  auto authority = default_api_origin(constant);
  if (!authority) return false;
  std::string_view host_text(*authority);
  if (host_text.front() == '[') host_text = host_text.substr(0, host_text.find(']') + 1);
  else host_text = host_text.substr(0, host_text.find(':'));
  std::string host(host_text);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  // "localhost." is the same name as "localhost".
  auto name = strip_ipv6_brackets(host);
  while (name.ends_with('.')) name.remove_suffix(1);
  if (name == "localhost") return false;
  // A host that does not parse as an address is left for the URL parser to refuse.
  auto address = host_address(host);
  return !(address && *address && is_restricted(**address));
}

}  // namespace

CloudOrigin pin_cloud_origin(std::string_view constant) {
  if (constant.find_first_of("?#") != std::string_view::npos)
    return std::unexpected(invalid_origin(kQueryOrFragmentReason));
  if (!is_release_origin(constant)) return std::unexpected(invalid_origin(kReleaseUrlReason));
  auto url = parse_url(constant);
  if (!url) return std::unexpected(invalid_origin(url.error()));
  if ((!url->path.empty() && url->path != "/") || url->query || url->fragment || !url->username.empty() ||
      url->password)
    return std::unexpected(std::string(kSchemeHostOnly));
  auto origin = constant;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin);
}

// The deployment is the built-in origin unless a test build replaced it;
// a replacement passes the same checks.
CloudOrigin pin_cloud_origin() { return pin_cloud_origin(deployment().global_origin); }

std::string_view built_in_cloud_api_url() { return kCloudApiUrl; }

}  // namespace vorlith_cloud_session
