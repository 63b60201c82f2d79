#pragma once
// Base64 in the URL-safe alphabet without padding: the form of every key,
// signature and token part the relay exchanges with the cloud.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_providers::regional::detail {

inline constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

inline std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kBase64UrlAlphabet[v >> 18 & 63];
    out += kBase64UrlAlphabet[v >> 12 & 63];
    out += kBase64UrlAlphabet[v >> 6 & 63];
    out += kBase64UrlAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    std::uint32_t v = byte(i) << 16;
    out += kBase64UrlAlphabet[v >> 18 & 63];
    out += kBase64UrlAlphabet[v >> 12 & 63];
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kBase64UrlAlphabet[v >> 18 & 63];
    out += kBase64UrlAlphabet[v >> 12 & 63];
    out += kBase64UrlAlphabet[v >> 6 & 63];
  }
  return out;
}

// Strict: only the URL-safe alphabet, no padding, no length that leaves a
// lone character, and the unused low bits of the last character zero, so
// that each byte string has exactly one accepted text.
inline std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace vorlith_providers::regional::detail
