#pragma once
// Optional values of the store's rows as the hand-written row writers put
// them in JSON: the value, or null.
#include <cstdint>
#include <optional>
#include <string>

#include "vorlith_core/json.hpp"

namespace vorlith_persistence::session_db {

inline void append_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value) vorlith_core::json::append_string(out, *value);
  else out += "null";
}

inline void append_optional_int(std::string& out, const std::optional<std::int64_t>& value) {
  if (value) out += std::to_string(*value);
  else out += "null";
}

inline void append_optional_double(std::string& out, const std::optional<double>& value) {
  if (value) vorlith_core::json::append_double(out, *value);
  else out += "null";
}

}  // namespace vorlith_persistence::session_db
