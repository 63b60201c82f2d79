#pragma once
// Control characters in UTF-8 text: C0 (U+0000 to U+001F), DEL (U+007F)
// and C1 (U+0080 to U+009F, the bytes C2 80 to C2 9F). Parameter checks,
// stored-row contracts and the log sanitizer all draw the line here.
#include <cstddef>
#include <string_view>

namespace vorlith_core {

// The length in bytes of the control at byte `i` of `text`, or 0.
constexpr std::size_t control_at(std::string_view text, std::size_t i) noexcept {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  if (byte == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

constexpr bool has_control(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (control_at(text, i)) return true;
  return false;
}

}  // namespace vorlith_core
