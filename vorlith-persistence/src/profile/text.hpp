#pragma once
// Text helpers of the workspace readers: SHA-256 in hexadecimal, full
// Unicode lowercase, White_Space trimming, control bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "vorlith_core/hex.hpp"

namespace vorlith_persistence::profile::text {

// Incremental SHA-256 (OpenSSL).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update_u64_le(std::uint64_t value);
  // 64 lower-case hexadecimal digits.
  std::string hex_digest();

 private:
  EVP_MD_CTX* ctx_;
};

using vorlith_core::sha256_hex;

// Full Unicode lowercase mapping (locale-independent) of UTF-8 text.
std::string to_lower(std::string_view utf8);

// `utf8` without Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view utf8);

// Whether `bytes` holds a C0 control byte or DEL: the workspace readers
// refuse paths and Git pointers that do.
bool has_control_byte(std::string_view bytes);

}  // namespace vorlith_persistence::profile::text
