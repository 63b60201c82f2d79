/*
 * Converts bytes to and from base64 in two forms: the standard alphabet with padding, and the URL
 * alphabet without it. Both encoders size the output first and write through a pointer, three
 * bytes to four characters, then handle a remainder of one or two bytes. The decoders return
 * nullopt on malformed text, never a partial result.
 */
#include "vorlith_core/base64.hpp"

#include <array>
#include <cstdint>

namespace vorlith_core::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for '=' too, so decode has to deal with padding before it calls this.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each byte's value in the URL-safe alphabet, -1 outside it.
constexpr std::array<signed char, 256> kUrlValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<signed char>(i);
  return values;
}();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  append_encoded(out, bytes);
  return out;
}

// Keeps what out already holds. bytes must not point into out, because the resize may move its
// buffer.
void append_encoded(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // Rounds up to whole groups: 4 bytes give 4 * (6 / 3) = 8 characters.
  out.resize(start + 4 * ((bytes.size() + 2) / 3));
  char* o = out.data() + start;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    *o++ = kAlphabet[(n >> 18) & 63];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = kAlphabet[(n >> 6) & 63];
    *o++ = kAlphabet[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    // One byte fills two characters and two bytes fill three. "M" (77) gives indexes 19 and 16,
    // hence "TQ==".
    std::uint32_t n = at(i) << 16;
    if (rest == 2) n |= at(i + 1) << 8;
    *o++ = kAlphabet[(n >> 18) & 63];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the final group; elsewhere '=' reaches
      // value_of and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value_of(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    // Each '=' takes one byte off the group: "TQ==" has pad 2 and yields just "M".
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string encode_url(std::string_view bytes) {
  std::string out;
  // Exact length without padding: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.resize((bytes.size() * 4 + 2) / 3);
  char* o = out.data();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    *o++ = kUrlAlphabet[(n >> 18) & 63];
    *o++ = kUrlAlphabet[(n >> 12) & 63];
    *o++ = kUrlAlphabet[(n >> 6) & 63];
    *o++ = kUrlAlphabet[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = at(i) << 16;
    if (rest == 2) n |= at(i + 1) << 8;
    *o++ = kUrlAlphabet[(n >> 18) & 63];
    *o++ = kUrlAlphabet[(n >> 12) & 63];
    if (rest == 2) *o++ = kUrlAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> decode_url(std::string_view text) {
  // A single character left over holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out(text.size() * 3 / 4, '\0');
  char* o = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = kUrlValues[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old high bits fall off the top of acc harmlessly, as at most the low 12 bits are still
    // needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over that a canonical encoder would have written as zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace vorlith_core::base64
