#pragma once
// Texts as a JSON writer may escape them.
#include <string>
#include <string_view>

namespace vorlith_testkit {

// Every byte of `text` as a \u00XX escape: the longest form a JSON writer may
// give a text, which a reader of quoted text has to see through.
inline std::string unicode_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 6);
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    out += "\\u00";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace vorlith_testkit
