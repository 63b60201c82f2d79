#pragma once
// Strict UTF-8 decoding, one code point at a time. Only the shortest form
// of a scalar value is accepted: overlong forms, surrogates, values above
// U+10FFFF and sequences cut short are refused, so text that passes means
// the same to every reader that sees it.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_core::utf8 {

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;  // bytes, 1 to 4
};

// A refused sequence. `length` counts its maximal ill-formed subpart, the
// lead byte and the continuation bytes that could still have belonged to it
// (at least one byte), which is how far a reader that replaces bad
// sequences with U+FFFD skips.
struct IllFormed {
  std::size_t length = 1;
};

// The code point that `text` begins with; `text` must not be empty.
constexpr std::expected<CodePoint, IllFormed> decode(std::string_view text) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return CodePoint{lead, 1};
  std::size_t length;
  char32_t value;
  // The second byte's range is narrower after some leads: that is what
  // keeps out overlong forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    else if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    else if (lead == 0xF4) high = 0x8F;
  } else {
    return std::unexpected(IllFormed{1});
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return std::unexpected(IllFormed{i});
    const unsigned char next = byte(i);
    if (next < low || next > high) return std::unexpected(IllFormed{i});
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (next & 0x3F);
  }
  return CodePoint{value, length};
}

// The code point that `text` ends with, when the bytes before its end hold
// a whole, valid sequence; none otherwise or when `text` is empty.
constexpr std::optional<CodePoint> decode_last(std::string_view text) noexcept {
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if (b >= 0x80 && b <= 0xBF) continue;  // a continuation byte: the lead is further back
    auto decoded = decode(text.substr(text.size() - back));
    if (decoded && decoded->length == back) return *decoded;
    return std::nullopt;
  }
  return std::nullopt;
}

// Whether all of `text` is valid UTF-8.
bool is_valid(std::string_view text) noexcept;

// `bytes` with each maximal ill-formed subpart replaced by U+FFFD: how the
// output of another program is read when it is only shown or compared.
std::string decode_lossy(std::string_view bytes);

// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// `text` without White_Space at either end; trimming stops at the first
// byte that is not valid UTF-8 from either side.
std::string_view trim_white_space(std::string_view text) noexcept;

// Character cuts. A character is counted at its first byte: every byte that
// is not a continuation byte (10xxxxxx) starts one, so on valid UTF-8 the
// characters are the scalar values. Other bytes are not decoded: a lead or
// an invalid byte starts a character of its own, and a stray continuation
// byte stays with the character before it (those before the first character
// belong to none). A cut therefore never lands before a continuation byte,
// and the three functions agree on where characters end.

// The number of characters of `text`.
std::size_t count_chars(std::string_view text) noexcept;

// The first `n` characters of `text` (all of it when it has fewer), with the
// continuation bytes that follow the last one.
std::string_view first_chars(std::string_view text, std::size_t n) noexcept;

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end before a continuation byte.
std::string_view prefix_within_bytes(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace vorlith_core::utf8
