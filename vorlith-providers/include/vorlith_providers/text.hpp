#pragma once
// Small text helpers the providers share.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlith_providers {

// One JSON value of any kind read with the host's strict reader; the error
// is the reader's message with its position.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

// The member `key` of an object; null when absent or when `object` is not one.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);
// The same member when it is a string.
const std::string* json_string_member(const nlohmann::json& object, std::string_view key);

// What a call abandoned while its body was being folded ends with; nobody is
// meant to read it.
inline constexpr std::string_view kCancelledRead = "Stream read error: request cancelled";

// The first `count` Unicode scalar values of valid UTF-8 text (all of it
// when shorter).
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace vorlith_providers
