#pragma once
// The front end's direct commands on ensemble runs: cancel (or dismiss) a
// run, choose its winner, record how a fork ended. A legacy run (no parent
// session) is changed directly; a supervised one only through the
// supervisor's own stops, completion and jobs.
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// Cancels a run inside the caller's transaction. A running supervised run
// fences and stops every live branch (a validating one keeps its status
// and validation job) and stays listed; one already ended is dismissed
// once none of its work can still be alive. A legacy run is cancelled and
// hidden at once. Waiting wakes of the run fail, and so do the pending
// retirements of every cancelled run: their worktrees stay for the user.
vorlith_persistence::session_db::DbResult<void> cancel_ensemble_run(sqlite3* db, std::string_view run_id,
                                                                    std::int64_t now);

// cancel_ensemble_run in one immediate transaction of its own. `now_ms`
// stands in for the wall clock when given.
vorlith_persistence::session_db::DbResult<void> cancel_supervised_run(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Chooses the winner: run completion for a supervised run, otherwise the
// fork is marked winner and done and the run complete.
vorlith_persistence::session_db::DbResult<void> set_ensemble_winner(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id, std::string_view fork_id,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Records a legacy fork's end: its status, and its summary when one is
// given. Forks of supervised runs are refused.
vorlith_persistence::session_db::DbResult<void> finish_ensemble_fork(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view fork_id, std::string_view status,
    std::optional<std::string_view> summary, std::optional<std::int64_t> now_ms = std::nullopt);

// Called inside run cancellation after each branch is stopped (test builds
// only).
void set_run_cancellation_seam_for_tests(void (*seam)());

}  // namespace vorlith_supervisor
