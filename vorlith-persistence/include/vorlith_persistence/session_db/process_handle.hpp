#pragma once
// The process's session database: the handle the host installs once its
// handshake has opened and recovered the profile's database, for the parts
// of the process that reach the database without being handed it.
#include <optional>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

// Installs `db` as the process's handle unless one is already installed:
// the first one installed stays for the life of the process, and a later
// call leaves it in place (and the caller keeps its own). True when `db`
// was installed.
bool install_process_session_db(const SessionDb& db);

// The installed handle, if any.
std::optional<SessionDb> process_session_db();

}  // namespace vorlith_persistence::session_db
