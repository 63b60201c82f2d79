#include "vorlith_core/uuid.hpp"

#include <array>
#include <cstdint>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

bool is_uuid(std::string_view s) {
#if defined(__SSE2__)
  if (s.size() == 36) {
    // Sixteen bytes at once: each must be a hex digit of either case, or a
    // hyphen where `hyphens` has its bit. Signed, the bytes from 0x80
    // compare below every digit and letter.
    auto digits_and_hyphens = [&s](std::size_t at, unsigned hyphens) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
      const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
      const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
      const __m128i letter =
          _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
      const auto hex = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
      const auto hyphen = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
      return ((hex & ~hyphens) | (hyphen & hyphens)) == 0xFFFFu;
    };
    // Hyphens at 8, 13, 18 and 23; the last load overlaps the one before.
    return digits_and_hyphens(0, 1u << 8 | 1u << 13) && digits_and_hyphens(16, 1u << 2 | 1u << 7) &&
           digits_and_hyphens(20, 1u << 3);
  }
#endif
  return parse(s).has_value();
}

}  // namespace vorlith_core::uuid
