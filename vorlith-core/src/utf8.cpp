#include "vorlith_core/utf8.hpp"

namespace vorlith_core::utf8 {

bool is_valid(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text is ASCII; step over it without decoding.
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
