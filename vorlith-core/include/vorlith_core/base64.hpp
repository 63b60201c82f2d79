#pragma once
// Base64 in the standard alphabet with padding, the form every byte payload
// of the protocol uses (terminal output and input, file contents).
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_core::base64 {

std::string encode(std::string_view bytes);

// Strict: length a multiple of four, padding only at the end, nothing
// outside the alphabet. None for anything else.
std::optional<std::string> decode(std::string_view text);

}  // namespace vorlith_core::base64
