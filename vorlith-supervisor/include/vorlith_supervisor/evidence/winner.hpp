#pragma once
// Whether a fork may win: it carries a winning validation outcome, and
// every piece of its stored evidence still agrees with the frozen snapshot
// that outcome was decided on. A losing outcome is an answer; evidence that
// contradicts itself is an integrity failure. Read only, inside the
// caller's transaction.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace vorlith_supervisor {

class ValidationSnapshotMemo;

// True when eligible, false when the stored outcome is not a winning one.
// Snapshots are taken through `memo` when given.
vorlith_persistence::session_db::DbResult<bool> check_winner_validation(sqlite3* db, std::string_view run_id,
                                                                        std::string_view fork_id,
                                                                        ValidationSnapshotMemo* memo = nullptr);

// Whether some fork of the run is done with outcome `passed`.
vorlith_persistence::session_db::DbResult<bool> run_has_passed_fork(sqlite3* db, std::string_view run_id);

// The outcome of a done fork: the stored one, `git_only` for a fork written
// before outcomes were stored (Git-only recipe, no evidence columns), else
// `ineligible`. A fork that is not done is the database layer's no-row
// error.
vorlith_persistence::session_db::DbResult<std::string> effective_validation_outcome(sqlite3* db,
                                                                                    std::string_view run_id,
                                                                                    std::string_view fork_id);

struct SiblingFork {
  std::string id;
  std::string tile_id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
  std::string status;

  bool operator==(const SiblingFork&) const = default;
};

// One row of "SELECT id,tile_id,attempt,dispatch_id,status ...".
SiblingFork read_sibling_fork_row(vorlith_persistence::session_db::Row& row);

// Every other fork of the run than `winner_fork_id`, in the statement's
// order; a NULL or mistyped column fails the whole list.
vorlith_persistence::session_db::DbResult<std::vector<SiblingFork>> collect_sibling_forks(
    sqlite3* db, std::string_view run_id, std::string_view winner_fork_id);

}  // namespace vorlith_supervisor
