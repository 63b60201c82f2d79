/*
 * Turns a directory path into a flat folder name in which everything but ASCII letters and digits
 * becomes a dash. A name over 200 characters is cut there and given a base 36 hash of the whole
 * path, so long paths with the same beginning normally stay apart.
 */
#include "vorlith_team/claude_projects.hpp"

#include <cstdint>
#include <cstdlib>

#include "vorlith_core/utf8.hpp"

namespace vorlith_team::claude {
namespace {

constexpr std::size_t kMaxPlainLength = 200;

bool ascii_alphanumeric(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

std::string base36(std::uint64_t value) {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The body runs at least once, so zero gives "0" rather than an empty string.
  do {
    out.insert(out.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  return out;
}

}  // namespace

std::string project_folder_name(std::string_view directory) {
  std::string name;
  name.reserve(directory.size());
  // Wraps as a signed 32-bit sum does, done unsigned to stay defined.
  std::uint32_t hash = 0;
  auto unit = [&](char16_t u, char shown) {
    hash = hash * 31u + u;
    name.push_back(shown);
  };
  for (std::string_view rest = directory; !rest.empty();) {
    auto decoded = vorlith_core::utf8::decode(rest);
    const char32_t c = decoded ? decoded->value : U'\uFFFD';
    rest.remove_prefix(decoded ? decoded->length : decoded.error().length);
    if (c < 0x10000) {
      unit(static_cast<char16_t>(c), ascii_alphanumeric(c) ? static_cast<char>(c) : '-');
    } else {
      // Code points above 0xFFFF count as two UTF-16 units, hence two dashes: U+1F600 is hashed as
      // 0xD83D, then 0xDE00.
      unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)), '-');
      unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)), '-');
    }
  }
  if (name.size() <= kMaxPlainLength) return name;
  // Widened to 64 bits first, because negating the smallest 32-bit value would overflow.
  const auto signed_hash = static_cast<std::int64_t>(static_cast<std::int32_t>(hash));
  name.resize(kMaxPlainLength);
  name += '-';
  name += base36(static_cast<std::uint64_t>(signed_hash < 0 ? -signed_hash : signed_hash));
  return name;
}

}  // namespace vorlith_team::claude
