#pragma once
// Base64 in the standard alphabet with padding, the form every byte payload
// of the protocol uses (terminal output and input, file contents); and the
// URL-safe alphabet without padding, the form of the keys, signatures and
// token parts exchanged with the cloud and of the companion's device keys.
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_core::base64 {

std::string encode(std::string_view bytes);
// The same text appended to `out`.
void append_encoded(std::string& out, std::string_view bytes);

// Strict: length a multiple of four, padding only at the end, nothing
// outside the alphabet. None for anything else.
std::optional<std::string> decode(std::string_view text);

// The URL-safe alphabet ("-" and "_" for "+" and "/"), without padding.
std::string encode_url(std::string_view bytes);

// Strict: only the URL-safe alphabet, no padding, no length that leaves a
// lone character, and the unused low bits of the last character zero, so
// that each byte string has exactly one accepted text.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace vorlith_core::base64
