#pragma once
// What a built-in tool answers, and the helpers tools build JSON answers
// with. Objects built as maps (nlohmann::json objects) write their keys in
// ascending byte order, so "__action" comes before "agent_type"; putting a
// key that is already there replaces its value.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorlith_agent::tools {

struct ToolResult {
  // The id of the call answered (vorlith_providers::ToolCall::id), byte for byte.
  std::string call_id;
  // Plain text, or JSON in the pretty or the compact layout.
  std::string content;
  // The call failed and `content` says why.
  bool is_error = false;

  // `value` in the pretty layout (vorlith_core::json::dump_pretty). A value
  // that cannot be written as JSON text (a string that is not valid UTF-8)
  // gives empty content, still not an error.
  static ToolResult json(std::string call_id, const nlohmann::json& value);
  static ToolResult error(std::string call_id, std::string message);
  // "Missing required argument: <argument>".
  static ToolResult missing_argument(std::string call_id, std::string_view argument);

  bool operator==(const ToolResult&) const = default;
};

// Each sets `key` of `object` (a JSON object, or null, which becomes one).
void json_put_str(nlohmann::json& object, std::string_view key, std::string_view text);
// Null when `text` is absent.
void json_put_opt_str(nlohmann::json& object, std::string_view key, std::optional<std::string_view> text);
// Null when `value` is absent.
void json_put_opt_i64(nlohmann::json& object, std::string_view key, std::optional<std::int64_t> value);

// Two lower-case hex digits per byte, in order: a 16-byte row id becomes the
// 32 characters every answer and log line shows.
std::string hex_id(std::span<const std::uint8_t> bytes);

}  // namespace vorlith_agent::tools
