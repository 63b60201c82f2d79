#pragma once
// Start-up recovery: what an earlier host run left looking live in the
// session database is closed out before the new run uses it.
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

// Closes out, in one BEGIN IMMEDIATE transaction, what an earlier host run
// left looking live: open turns that own a runtime run or worker tasks end
// 'interrupted', worker continuations of headless interrupted turns and
// every leased continuation go back to pending, and tasks prepared but
// never dispatched in an interrupted turn fail with a record saying so.
// Runs before anything else of the new run can touch the database; a
// failure leaves the database as it was.
DbResult<void> recover_interrupted_work(const SessionDb& db);

}  // namespace vorlith_persistence::session_db
