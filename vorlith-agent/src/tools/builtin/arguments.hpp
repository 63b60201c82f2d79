#pragma once
// How the tools read their arguments: by exact key, only from an object; a
// value of another JSON type counts as absent.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_agent::tools::builtin::arguments {

inline const nlohmann::json* member(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

// A JSON string, used as given (not trimmed).
inline const std::string* text(const nlohmann::json& input, std::string_view key) {
  const nlohmann::json* value = member(input, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  return value->get_ptr<const std::string*>();
}

// A JSON string as a view.
inline std::optional<std::string_view> text_view(const nlohmann::json& input, std::string_view key) {
  const std::string* value = text(input, key);
  if (value == nullptr) return std::nullopt;
  return std::string_view(*value);
}

// A JSON string that is not empty.
inline const std::string* required_text(const nlohmann::json& input, std::string_view key) {
  const std::string* value = text(input, key);
  return value == nullptr || value->empty() ? nullptr : value;
}

// A JSON integer that is not negative; a fraction is not one.
inline std::optional<std::uint64_t> count_value(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

inline std::optional<std::uint64_t> count(const nlohmann::json& input, std::string_view key) {
  const nlohmann::json* value = member(input, key);
  return value == nullptr ? std::nullopt : count_value(*value);
}

// A count raised to 1 and lowered to `max`; anything else takes `fallback`.
inline std::int64_t clamped_count(const nlohmann::json& input, std::string_view key, std::int64_t fallback,
                                  std::int64_t max) {
  auto value = count(input, key);
  if (!value) return fallback;
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(*value, 1, static_cast<std::uint64_t>(max)));
}

}  // namespace vorlith_agent::tools::builtin::arguments
