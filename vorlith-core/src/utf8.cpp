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

}  // namespace vorlith_core::utf8
