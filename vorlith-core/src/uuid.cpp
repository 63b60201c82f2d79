#include "vorlith_core/uuid.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "platform/random.hpp"
#include "vorlith_core/hex.hpp"

namespace vorlith_core::uuid {
namespace {
// Each byte's value as a hex digit of either case; -1 for other bytes.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) values[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return values;
}();

// Where the two digits of each byte begin, in each form. Request ids are
// read on every request, so the digits are read in place, not gathered.
constexpr std::uint8_t kSimpleDigits[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
constexpr std::uint8_t kHyphenatedDigits[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

std::optional<Bytes> parse_digits(std::string_view s, const std::uint8_t (&starts)[16]) {
  Bytes out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = kHexValues[static_cast<unsigned char>(s[starts[i]])];
    const int lo = kHexValues[static_cast<unsigned char>(s[starts[i] + 1])];
    if ((hi | lo) < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// "urn:uuid:" with its letters in either case.
bool has_urn_prefix(std::string_view s) {
  constexpr std::string_view kPrefix = "urn:uuid:";
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

std::optional<Bytes> parse_simple(std::string_view s) { return parse_digits(s, kSimpleDigits); }

std::optional<Bytes> parse_hyphenated(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  return parse_digits(s, kHyphenatedDigits);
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
  if (s.size() == 45 && has_urn_prefix(s)) return parse_hyphenated(s.substr(9));
  return std::nullopt;
}

}  // namespace vorlith_core::uuid
