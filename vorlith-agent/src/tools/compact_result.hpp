#pragma once
// A tool result that carries one JSON value in the compact layout
// (vorlith_core::json::dump_compact): generic objects write their keys in
// byte order, so "__action" comes before lower-case keys.
#include <string>

#include <nlohmann/json.hpp>

#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/json.hpp"

namespace vorlith_agent::tools {

inline ToolResult compact_result(std::string call_id, const nlohmann::json& value, bool is_error = false) {
  return ToolResult{std::move(call_id), vorlith_core::json::dump_compact(value), is_error};
}

}  // namespace vorlith_agent::tools
