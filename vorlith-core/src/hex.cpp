/*
 * Writes bytes as lower-case hex and computes SHA-256 through OpenSSL, either in one call or as a
 * stream. Both ways share one fetched method and throw std::runtime_error when OpenSSL reports
 * failure. A stream takes updates in order and is finished once.
 */
#include "vorlith_core/hex.hpp"

#include "vorlith_core/sha256_stream.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace vorlith_core {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High four bits first: 0xAF becomes "af".
    out.push_back(kLowerHexDigits[b >> 4]);
    out.push_back(kLowerHexDigits[b & 0xF]);
  }
  return out;
}

namespace {

// The provider's SHA-256, fetched once for the process: the implicit fetch
// that EVP_sha256() leads to costs more than hashing a short text, and
// workspace ids and worker specs are hashed on every dispatch.
const EVP_MD* sha256_method() {
  // Initialised once even with several threads; a failed fetch stays null, so callers test for it.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const EVP_MD* method = sha256_method();
  if (method == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &length, method, nullptr) != 1)
    throw std::runtime_error("SHA-256 is unavailable");
  return hex_lower(std::span<const std::uint8_t>(digest, length));
}

struct Sha256Stream::Context {
  EVP_MD_CTX* md = nullptr;
  // EVP_MD_CTX_free accepts null, so this also works if the constructor throws before md is set.
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  const EVP_MD* method = sha256_method();
  context_->md = EVP_MD_CTX_new();
  if (method == nullptr || context_->md == nullptr || EVP_DigestInit_ex(context_->md, method, nullptr) != 1)
    throw std::runtime_error("SHA-256 is unavailable");
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 is unavailable");
}

// Finalising ends the digest: the context takes no further update without a new init.
std::string Sha256Stream::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1) throw std::runtime_error("SHA-256 is unavailable");
  return hex_lower(std::span<const std::uint8_t>(digest, length));
}

}  // namespace vorlith_core
