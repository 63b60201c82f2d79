/*
 * Hashes bytes incrementally through an OpenSSL context and offers stateless UTF-8 helpers for
 * lowercasing, trimming and spotting control bytes. A `Sha256` object owns its context from
 * construction to destruction; feed it with the update methods, then take the digest once, since
 * finalising ends the hash.
 */
#include "profile/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <span>
#include <stdexcept>

#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/unicode_text.hpp"

namespace vorlith_persistence::profile::text {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 is unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

// Writes the lowest byte first whatever the host's byte order, so digests agree across machines:
// 0x0102 is hashed as 02 01 followed by six zero bytes.
void Sha256::update_u64_le(std::uint64_t value) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
  EVP_DigestUpdate(ctx_, b, sizeof b);
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  return vorlith_core::hex_lower(std::span<const std::uint8_t>(digest, length));
}

std::string to_lower(std::string_view utf8) {
  unicode_text::LowerCaser lower;
  const std::string& out = lower(utf8);
  // Text that cannot be mapped is kept as it is.
  if (out.empty() && !utf8.empty()) return std::string(utf8);
  return out;
}

std::string_view trim_white_space(std::string_view utf8) {
  // Trimming stops at the first byte that is not valid UTF-8 from either end.
  while (!utf8.empty()) {
    // Decoding whole code points keeps the cut on a character boundary, so the returned view never
    // starts inside a sequence.
    auto first = vorlith_core::utf8::decode(utf8);
    if (!first || !u_isUWhiteSpace(static_cast<UChar32>(first->value))) break;
    utf8.remove_prefix(first->length);
  }
  while (!utf8.empty()) {
    auto last = vorlith_core::utf8::decode_last(utf8);
    if (!last || !u_isUWhiteSpace(static_cast<UChar32>(last->value))) break;
    utf8.remove_suffix(last->length);
  }
  return utf8;
}

bool has_control_byte(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](char c) {
    // Where `char` is signed, byte 0xC3 would be negative and count as below 0x20 without this
    // cast.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

}  // namespace vorlith_persistence::profile::text
