#pragma once
// The forms digests and Git object ids are accepted in: lower-case
// hexadecimal only, compared byte for byte, never normalised.
#include <algorithm>
#include <string_view>

namespace vorlith_supervisor {

inline bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A SHA-256 digest: 64 lower-case hex digits.
inline bool is_lower_sha256(std::string_view text) { return text.size() == 64 && is_lower_hex(text); }

// A Git object id: 40 or 64 lower-case hex digits.
inline bool is_lower_oid(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && is_lower_hex(text);
}

}  // namespace vorlith_supervisor
