#pragma once
// The persistence worker and the session database as the router's stop
// paths see them.
#include <memory>

#include "host/subsystem.hpp"
#include "persistence/persistence.hpp"
#include "persistence/session_database.hpp"

namespace vorlith_host::router {

// "persistence": "flush" waits until the worker has answered every job it
// accepted; "close" closes its queue and joins it once it answered what
// waits. Nothing to do before the handshake started one.
Subsystem persistence_subsystem(std::unique_ptr<PersistenceWorkerHandle>& worker);

// "session_db": "close" copies the log into the database file and closes
// it, within the row's bound.
Subsystem session_db_subsystem(SessionDatabase& database);

}  // namespace vorlith_host::router
