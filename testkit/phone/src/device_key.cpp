/*
 * Generates an Ed25519 key with OpenSSL, keeps a copy of its public half, and signs messages with
 * it. The key handle has one owner at a time: a move hands it over and leaves null behind, and the
 * destructor frees what is left. Text forms go through one base64 encoder, whose input for a
 * signature is the raw 64 bytes.
 */
#include "vorlith_testkit/device_key.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

namespace vorlith_testkit {

DeviceKey::DeviceKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw std::runtime_error("Ed25519 key generation failed");
  key_ = key;
  std::size_t length = public_.size();
  if (EVP_PKEY_get_raw_public_key(key, public_.data(), &length) != 1 || length != public_.size())
    throw std::runtime_error("Ed25519 public key unavailable");
}

DeviceKey::DeviceKey(DeviceKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), public_(other.public_) {}

// Without the self-check, assigning a key to itself would free the handle and then keep the freed
// pointer.
DeviceKey& DeviceKey::operator=(DeviceKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
    key_ = std::exchange(other.key_, nullptr);
    public_ = other.public_;
  }
  return *this;
}

DeviceKey::~DeviceKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string DeviceKey::public_key() const {
  return url_base64(std::string_view(reinterpret_cast<const char*>(public_.data()), public_.size()));
}

std::string DeviceKey::sign_raw(std::string_view message) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // Ed25519 does its own hashing, so no digest is named and the whole message goes in with one
  // call.
  const bool signed_ok =
      context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
      EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!signed_ok || length != 64) throw std::runtime_error("Ed25519 signing failed");
  return signature;
}

std::string DeviceKey::sign(std::string_view message) const { return url_base64(sign_raw(message)); }

// Emits six bits at a time and pads a last partial group with zero bits on its right. The byte
// 0xFF gives 63, '_', and leaves two bits that become 110000, 48, 'w'. Empty input gives an empty
// string.
std::string url_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
  return out;
}

}  // namespace vorlith_testkit
