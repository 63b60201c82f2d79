/*
 * Checks, repairs, trims, counts and cuts UTF-8 text. Validation, lossy decoding and trimming step
 * through the text by the length the decoder reports. Counting and cutting only tell lead bytes
 * from continuation bytes, so their results are whole characters only for valid text. Returned
 * views point into the caller's bytes, which must outlive them.
 */
#include "vorlith_core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vorlith_core::utf8 {

bool is_valid(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text is ASCII; step over it without decoding, eight bytes at a
    // time while none has its high bit set.
    while (i + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The word loop may stop exactly at the end, as with 16 ASCII bytes, where text[i] would be
    // out of range.
    if (i >= text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    auto decoded = decode(text.substr(i));
    if (!decoded) return false;
    i += decoded->length;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    auto decoded = decode(bytes);
    if (decoded) {
      out.append(bytes.substr(0, decoded->length));
      bytes.remove_prefix(decoded->length);
    } else {
      // U+FFFD, once for each failed decode; the error's length says how many bytes it stands for.
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(decoded.error().length);
    }
  }
  return out;
}

bool is_white_space(char32_t c) noexcept {
  // The property's whole list; it has not changed since Unicode 6.3.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    auto first = decode(text);
    if (!first || !is_white_space(first->value)) break;
    text.remove_prefix(first->length);
  }
  while (!text.empty()) {
    auto last = decode_last(text);
    if (!last || !is_white_space(last->value)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

namespace {
bool starts_char(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }
}  // namespace

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) n += starts_char(c) ? 1 : 0;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Compares the count before this character: for n = 1, "éa" is cut at byte 2, where the second
    // character starts.
    if (starts_char(text[i]) && seen++ == n) return text.substr(0, i);
  }
  return text;
}

std::string_view prefix_within_bytes(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out. If it continues a character, the cut moves back to that
  // character's start: "aé" limited to 2 bytes gives "a".
  std::size_t end = max_bytes;
  while (end > 0 && !starts_char(text[end])) --end;
  return text.substr(0, end);
}

}  // namespace vorlith_core::utf8
