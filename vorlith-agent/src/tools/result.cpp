#include "vorlith_agent/tools/result.hpp"

#include <fmt/format.h>

#include <utility>

#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"

namespace vorlith_agent::tools {

ToolResult ToolResult::json(std::string call_id, const nlohmann::json& value) {
  return {std::move(call_id), vorlith_core::json::dump_pretty_strict(value).value_or(std::string()), false};
}

ToolResult ToolResult::error(std::string call_id, std::string message) {
  return {std::move(call_id), std::move(message), true};
}

ToolResult ToolResult::missing_argument(std::string call_id, std::string_view argument) {
  return {std::move(call_id), fmt::format("Missing required argument: {}", argument), true};
}

void json_put_str(nlohmann::json& object, std::string_view key, std::string_view text) {
  object[std::string(key)] = text;
}

void json_put_opt_str(nlohmann::json& object, std::string_view key, std::optional<std::string_view> text) {
  auto& slot = object[std::string(key)];
  if (text) {
    slot = *text;
  } else {
    slot = nullptr;
  }
}

void json_put_opt_i64(nlohmann::json& object, std::string_view key, std::optional<std::int64_t> value) {
  auto& slot = object[std::string(key)];
  if (value) {
    slot = *value;
  } else {
    slot = nullptr;
  }
}

std::string hex_id(std::span<const std::uint8_t> bytes) { return vorlith_core::hex_lower(bytes); }

}  // namespace vorlith_agent::tools
