/*
 * Trims action text and returns a schema error when nothing is left or more than
 * kMaxActionTextChars characters remain, so surrounding white space never counts towards the
 * limit.
 */
#include "vorlith_supervisor/vocabulary/action_text.hpp"

#include "vorlith_core/utf8.hpp"

namespace vorlith_supervisor {

vorlith_persistence::session_db::DbResult<std::string> bounded_action_text(std::string_view text) {
  auto trimmed = vorlith_core::utf8::trim_white_space(text);
  if (trimmed.empty() || vorlith_core::utf8::count_chars(trimmed) > kMaxActionTextChars)
    return std::unexpected(vorlith_persistence::session_db::SessionDbError::schema("supervisor action text out of range"));
  return std::string(trimmed);
}

}  // namespace vorlith_supervisor
