#pragma once
// A phone's own Ed25519 key, as the phone application holds it: its public
// key and its signatures in unpadded URL-safe base64, the form the cloud
// hands back to the host.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlith_testkit {

class DeviceKey {
 public:
  // A fresh random key.
  DeviceKey();
  DeviceKey(DeviceKey&&) noexcept;
  DeviceKey& operator=(DeviceKey&&) noexcept;
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;
  ~DeviceKey();

  const std::array<std::uint8_t, 32>& public_bytes() const { return public_; }
  std::string public_key() const;
  // The 64-byte signature of `message`.
  std::string sign_raw(std::string_view message) const;
  std::string sign(std::string_view message) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
  std::array<std::uint8_t, 32> public_{};
};

// Unpadded URL-safe base64.
std::string url_base64(std::string_view bytes);

}  // namespace vorlith_testkit
