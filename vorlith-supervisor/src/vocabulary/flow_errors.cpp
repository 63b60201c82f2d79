/*
 * Turns plain messages and JSON errors into integrity errors that share one "Flow dependencies: "
 * prefix, the JSON form passing through the plain one.
 */
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"

#include <string>

namespace vorlith_supervisor {

using vorlith_persistence::session_db::SessionDbError;

SessionDbError flow_dependency_error(std::string_view message) {
  return SessionDbError::integrity("Flow dependencies: " + std::string(message));
}

SessionDbError flow_json_error(const vorlith_core::json::Error& error) { return flow_dependency_error(error.display()); }

}  // namespace vorlith_supervisor
