#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace vorlith_platform {

// Fills the buffer from the operating system's entropy source.
std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out);

}  // namespace vorlith_platform
