#pragma once
// Bytes as lower-case hexadecimal text, two digits a byte, high nibble first:
// the form every digest, identifier and escape this program writes uses.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorlith_core {

// The digit of each nibble value, for loops too hot to build a string.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

std::string hex_lower(std::span<const std::uint8_t> bytes);

// The SHA-256 of `bytes` as 64 lower-case hex digits. Throws
// std::runtime_error when the crypto library cannot compute it.
std::string sha256_hex(std::string_view bytes);

}  // namespace vorlith_core
