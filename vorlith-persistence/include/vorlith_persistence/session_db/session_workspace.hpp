#pragma once
// Moving a chat session to the workspace its delegated work runs in, so the
// runs it starts and the session that owns them belong to one workspace.
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

// Moves the session (hex id) to a known workspace; nothing changes when it
// is there already or the workspace is unknown.
DbResult<void> bind_session_workspace(const SessionDb& db, std::string_view session_id, std::string_view workspace_id);

}  // namespace vorlith_persistence::session_db
