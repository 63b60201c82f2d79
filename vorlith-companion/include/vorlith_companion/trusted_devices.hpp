#pragma once
// Trusted devices: the phones whose pairing the user approved with
// "remember", kept in companion-trusted-devices.json in the companion
// profile directory under the trusted-device lock (a process-wide lock and
// an exclusive flock on companion-trusted-devices.lock). A list file that is
// damaged in any way is never repaired here: every read fails until it is
// fixed or removed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_companion/private_files.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_companion::trusted_devices {

inline constexpr std::string_view kTrustedFileName = "companion-trusted-devices.json";
inline constexpr std::size_t kMaxTrustedDevices = 128;
// Both the file read and the text written.
inline constexpr std::size_t kMaxTrustedFileBytes = 262144;

// One remembered phone, identified by (account_user_id, public_key) compared
// byte for byte. One account may own several devices and one key may appear
// under several accounts.
struct TrustedDevice {
  // 1 to 128 bytes, no white space at either end, no control character.
  std::string account_user_id;
  // The device's 32-byte public key, unpadded URL-safe base64, canonical.
  std::string public_key;
  // 1 to 256 bytes, no white space at either end, no control character.
  std::string display_name;
  // Whole seconds since the Unix epoch; not checked.
  std::int64_t approved_at = 0;

  bool operator==(const TrustedDevice&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = TrustedDevice;
    static const auto d = r::describe<R>("TrustedDevice", r::UnknownKeys::Skip,
                                         r::field("accountUserId", &R::account_user_id),
                                         r::field("publicKey", &R::public_key),
                                         r::field("displayName", &R::display_name),
                                         r::field("approvedAt", &R::approved_at));
    return d;
  }
};

// The list file; only version 1 is read.
struct TrustedFile {
  std::uint8_t version = 1;
  std::vector<TrustedDevice> devices;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<TrustedFile>("TrustedFile", r::UnknownKeys::Skip,
                                                   r::field("version", &TrustedFile::version),
                                                   r::field("devices", &TrustedFile::devices));
    return d;
  }
};

// Takes the trusted-device lock for `list_path`, creating its directory
// first. Both waits are unbounded.
std::expected<private_files::PrivateFileLock, std::string> lock_trusted_devices(
    const std::filesystem::path& list_path, const private_files::ExpectedIdentity& expected);
// The devices in the list file, in insertion order; none when there is no
// file. The caller holds the lock whose directory is `directory`.
std::expected<std::vector<TrustedDevice>, std::string> read_trusted_devices(
    const std::filesystem::path& list_path, const private_files::PrivateDirectory& directory);
// Replaces the list file through an exclusive temporary file, synced and
// renamed into place. The caller holds the lock. A failure leaves the
// previous file as it was.
std::expected<void, std::string> write_trusted_devices(const std::filesystem::path& list_path,
                                                       std::span<const TrustedDevice> devices,
                                                       const private_files::PrivateDirectory& directory);
// The list, read under the lock.
std::expected<std::vector<TrustedDevice>, std::string> list_trusted_devices(
    const std::filesystem::path& directory, const private_files::ExpectedIdentity& expected);
std::expected<bool, std::string> is_trusted_device(const std::filesystem::path& directory,
                                                   const private_files::ExpectedIdentity& expected,
                                                   std::string_view account_user_id, std::string_view public_key);
// Adds the device at the end, replacing an entry of the same account and key.
std::expected<void, std::string> add_trusted_device(const std::optional<std::filesystem::path>& directory,
                                                    const private_files::ExpectedIdentity& expected,
                                                    const TrustedDevice& device);

std::expected<void, std::string> validate_trusted_device(const TrustedDevice& device);
// 1 to 128 bytes of UTF-8, no white space at either end, no control
// character.
bool is_account_user_id(std::string_view text);
// 43 characters of the URL-safe alphabet that decode to 32 bytes and encode
// back to the same text.
std::expected<void, std::string> validate_device_public_key(std::string_view text);
std::string encode_device_public_key(std::span<const std::uint8_t, 32> bytes);

}  // namespace vorlith_companion::trusted_devices
