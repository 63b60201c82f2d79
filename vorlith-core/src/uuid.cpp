#include "vorlith_core/uuid.hpp"

#include <span>

#include "platform/random.hpp"
#include "vorlith_core/hex.hpp"

namespace vorlith_core::uuid {
namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> parse_simple(std::string_view s) {
  Bytes out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<Bytes> parse_hyphenated(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  char digits[32];
  std::size_t n = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_pos) {
      if (s[i] != '-') return std::nullopt;
    } else {
      digits[n++] = s[i];
    }
  }
  return parse_simple(std::string_view(digits, 32));
}
}  // namespace

std::expected<Bytes, std::error_code> new_v4() {
  Bytes b{};
  if (auto r = vorlith_platform::fill_random(b); !r) return std::unexpected(r.error());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string format_hyphenated(const Bytes& b) {
  std::span<const std::uint8_t> bytes(b);
  std::string out;
  out.reserve(36);
  out += hex_lower(bytes.subspan(0, 4));
  out += '-';
  out += hex_lower(bytes.subspan(4, 2));
  out += '-';
  out += hex_lower(bytes.subspan(6, 2));
  out += '-';
  out += hex_lower(bytes.subspan(8, 2));
  out += '-';
  out += hex_lower(bytes.subspan(10, 6));
  return out;
}

std::optional<Bytes> parse(std::string_view s) {
  if (s.size() == 32) return parse_simple(s);
  if (s.size() == 36) return parse_hyphenated(s);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return parse_hyphenated(s.substr(1, 36));
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") return parse_hyphenated(s.substr(9));
  return std::nullopt;
}

}  // namespace vorlith_core::uuid
