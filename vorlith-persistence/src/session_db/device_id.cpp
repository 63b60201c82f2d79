/*
 * Creates a device id as lower-case hex and reads a stored one from the profile directory.
 * Creation does not store the id, and reading does not create one: an empty result tells the
 * caller that no id exists yet.
 */
#include "vorlith_persistence/session_db/device_id.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "profile/sys.hpp"
#include "profile/text.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_persistence::session_db {

using profile::ProfileStoreError;

namespace {

// Fallback for when new_v4 fails. The counter separates calls within one process even if the
// clocks have not moved, and the process id and clock values separate processes and runs.
vorlith_core::uuid::Bytes mixed_bytes() {
  static std::atomic<std::uint64_t> counter{0};
  profile::text::Sha256 h;
  h.update_u64_le(counter.fetch_add(1, std::memory_order_relaxed));
  h.update_u64_le(static_cast<std::uint64_t>(::getpid()));
  h.update_u64_le(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  h.update_u64_le(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string hex = h.hex_digest();
  vorlith_core::uuid::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  // These masks set the UUID version to 4 and the standard variant: 0xAB in byte 6 becomes 0x4B,
  // and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

}  // namespace

std::string make_device_id() {
  auto random = vorlith_core::uuid::new_v4();
  auto bytes = random ? *random : mixed_bytes();
  return vorlith_core::hex_lower(bytes);
}

profile::StoreResult<std::optional<std::string>> read_device_id(const profile::ProfileLayout& layout) {
  auto read = profile::read_private_file(layout, kDeviceIdFile, kDeviceIdLimit);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::optional<std::string>{};
  const std::string& bytes = **read;
  if (!profile::is_utf8(bytes)) return std::unexpected(ProfileStoreError::of(ProfileStoreError::Kind::InvalidDeviceId));
  std::string_view trimmed = profile::text::trim_white_space(bytes);
  // A blank file counts as no id, like a missing one. Control bytes are looked for after trimming,
  // so a final newline is accepted but one inside the id is an error.
  if (trimmed.empty()) return std::optional<std::string>{};
  if (profile::text::has_control_byte(trimmed))
    return std::unexpected(ProfileStoreError::of(ProfileStoreError::Kind::InvalidDeviceId));
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace vorlith_persistence::session_db
