#pragma once
// The integrity errors all flow dependency code reports with.
#include <string_view>

#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervisor {

// Integrity "Flow dependencies: {message}".
vorlith_persistence::session_db::SessionDbError flow_dependency_error(std::string_view message);

// A JSON reader's failure the same way, with its line and column when it
// has them.
vorlith_persistence::session_db::SessionDbError flow_json_error(const vorlith_core::json::Error& error);

}  // namespace vorlith_supervisor
