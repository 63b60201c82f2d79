#pragma once
// The journal's side of the native runtime's periodic passes: the attempts
// and jobs each pass takes up, at most 20 a pass, and the rows it moves.
// All run on a connection whose lock the caller holds; the writes inside
// the caller's immediate transaction.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_machine/machine_attempts.hpp"

struct sqlite3;

namespace vorlith_machine::machine_attempts {

// (cancel job id, dispatch id) of pending cancel_branch jobs whose attempt
// closed before it started or ended with its turn's processes stopped.
DbResult<std::vector<std::pair<std::string, std::string>>> stop_receipt_jobs(sqlite3* db);
// Closes the cancelled attempt: aborted when it never started (keeping why),
// else terminal without an earlier generation's warning.
DbResult<void> close_cancelled_attempt(sqlite3* db, std::string_view dispatch_id, std::int64_t now);

// The dispatches each pass looks at, NULL read as "".
// Uncertain attempts of the generation whose processes stopped with the
// turn a sent or uncertain cancel aimed at.
DbResult<std::vector<std::string>> cancellation_receipt_attempts(sqlite3* db, std::string_view host_generation);
// Uncertain attempts of the generation admitted but never dispatched, with
// no turn, command owner or control.
DbResult<std::vector<std::string>> prestart_attempts(sqlite3* db, std::string_view host_generation);
// Ended attempts whose processes stopped while their socket-bound
// connection has no recorded leader exit.
DbResult<std::vector<std::string>> retirement_attempts(sqlite3* db);
// Paused attempts of running forks of running runs whose processes
// stopped (a start-up pause with an error excepted).
DbResult<std::vector<std::string>> resumable_attempts(sqlite3* db);

// An uncertain, socket-bound attempt of the generation in a materialized
// worktree, with its source checkout.
struct RecoverableAttempt {
  std::string dispatch_id;
  std::string source_cwd;
  std::string git_common_dir;
};
DbResult<std::vector<RecoverableAttempt>> recoverable_attempts(sqlite3* db, std::string_view host_generation);

// Moves the attempt to `host_generation`.
DbResult<void> repoint_attempt(sqlite3* db, std::string_view dispatch_id, std::string_view host_generation,
                               std::int64_t now);
}  // namespace vorlith_machine::machine_attempts
