#pragma once
// Small text helpers the providers share.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlith_agent::provider {

// One JSON value of any kind read with the host's strict reader; the error
// is the reader's message with its position.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

// The first `count` Unicode scalar values of valid UTF-8 text (all of it
// when shorter).
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace vorlith_agent::provider
