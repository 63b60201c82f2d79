#pragma once
// The installation's device identifier, kept in "device.id" in the profile
// root. The session database and the analytics methods both read it and
// create it when it is missing or blank.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/profile/private_file.hpp"

namespace vorlith_persistence::session_db {

inline constexpr std::string_view kDeviceIdFile = "device.id";
inline constexpr std::uint64_t kDeviceIdLimit = 256;

// 32 lower-case hexadecimal digits of 16 bytes laid out as a version-4 UUID.
// Never fails: without system entropy the bytes are mixed from a counter,
// the process id and the clock.
std::string make_device_id();

// The stored identifier without surrounding white space, or none when the
// file is absent or blank. TooLarge above 256 bytes; InvalidDeviceId when
// it is not UTF-8 or holds a control byte.
profile::StoreResult<std::optional<std::string>> read_device_id(const profile::ProfileLayout& layout);

}  // namespace vorlith_persistence::session_db
