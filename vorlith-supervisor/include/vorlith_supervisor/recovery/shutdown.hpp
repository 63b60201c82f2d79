#pragma once
// Stopping this host's supervised work before it exits.
#include <cstdint>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervisor {

// Stops the supervised work of this host before it exits, durably and in
// one transaction: open worker tasks and their continuations are
// cancelled, every live branch of a supervised run gets its cancel_branch
// control job, running supervised runs are cancelled and waiting parent
// wakes fail. With `preserve_machine_runs` set, runs, branches and wakes
// carried by the native execution service (they have machine attempts)
// are spared, since that service outlives the host. Never waits for the
// connection lock: a held or poisoned lock is Busy. Returns the number of
// branches whose cancellation it recorded.
vorlith_persistence::session_db::DbResult<std::uint64_t> prepare_supervisor_shutdown(
    const vorlith_persistence::session_db::SessionDb& db, bool preserve_machine_runs);

// Called after each branch's cancellation is recorded, inside the
// transaction (test builds only).
void set_supervisor_shutdown_seam_for_tests(void (*seam)());

}  // namespace vorlith_supervisor
