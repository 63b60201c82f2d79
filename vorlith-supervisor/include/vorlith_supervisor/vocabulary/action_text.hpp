#pragma once
// The bound every free text of a supervisor action is held to.
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervisor {

inline constexpr std::size_t kMaxActionTextChars = 4000;

// `text` without leading and trailing Unicode white space; Schema
// "supervisor action text out of range" when that leaves nothing or more
// than 4000 characters (not bytes).
vorlith_persistence::session_db::DbResult<std::string> bounded_action_text(std::string_view text);

}  // namespace vorlith_supervisor
