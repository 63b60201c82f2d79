#pragma once
// Confirming a dispatched cancellation: the attempt's terminal is proven
// gone (its tmux session killed by exact incarnation where a terminal may
// exist; before the launch completed and recorded it on the branch, the
// terminal this host created for the tile) before the cancel_branch job
// completes, which retires the attempt's worktree and starts its planned
// retry. The store's lock is held
// only for the database steps, never while tmux runs; every failure leaves
// the job leased and dispatched until its lease lapses and the claim sweep
// offers it again, safe to retry.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/recovery/branch_terminals.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// Whether a terminal may exist for the attempt: one of its launch jobs was
// dispatched and the fork began creating its terminal.
vorlith_persistence::session_db::DbResult<bool> branch_terminal_launch_started(sqlite3* db, std::string_view run_id,
                                                                              std::string_view fork_id,
                                                                              std::int64_t attempt);

// Confirms the owner's dispatched cancellation; the error is the text the
// backend command answers with. `now_ms` stands in for the wall clock.
std::expected<void, std::string> confirm_cancel_job(const vorlith_persistence::session_db::SessionDb& db,
                                                    BranchTerminals& terminals, std::string_view job_id,
                                                    std::string_view lease_owner,
                                                    std::optional<std::int64_t> now_ms = std::nullopt);

// Called after the decision, before the incarnation is read (test builds
// only).
void set_cancel_confirmation_seam_for_tests(void (*seam)());

}  // namespace vorlith_supervisor
