#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vorlith_core::uuid {

using Bytes = std::array<std::uint8_t, 16>;

// Random version-4 UUID from the operating system's entropy source.
std::expected<Bytes, std::error_code> new_v4();

// Lower-case hyphenated 8-4-4-4-12 text.
std::string format_hyphenated(const Bytes& bytes);

// Accepts 32 hex digits, the hyphenated form, the hyphenated form in braces,
// and the hyphenated form after "urn:uuid:" (its letters in either case);
// hex digits of either case.
std::optional<Bytes> parse(std::string_view text);
// Whether parse accepts `text`, without reading its bytes: the host asks
// it of every request's id.
bool is_uuid(std::string_view text);

}  // namespace vorlith_core::uuid
