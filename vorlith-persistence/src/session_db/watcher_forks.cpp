/*
 * Finds the tiles of live ensemble forks of one agent type whose launch has started, either in one
 * directory or together with their directories. Both queries splice in the same two conditions, so
 * they agree on what counts as launched. A call locks the connection, borrows a cached statement
 * from it, binds the arguments and steps through the rows, and a guard resets the statement on the
 * way out.
 */
#include "vorlith_persistence/session_db/watcher_forks.hpp"

#include <sqlite3.h>

namespace vorlith_persistence::session_db {
namespace {

// A macro because adjacent string literals are joined at compile time, which a string_view
// constant could not do. Both fragments expect ensemble_forks under the alias f.
#define VORLITH_LIVE_FORK_STATUS " AND f.status IN ('running','waiting','stuck','validating')"
// A started launch job of the fork's current attempt.
#define VORLITH_LAUNCH_STARTED                                                                         \
  " AND EXISTS(SELECT 1 FROM supervisor_jobs launch"                                                   \
  " WHERE launch.run_id=f.run_id AND launch.fork_id=f.id"                                              \
  " AND launch.kind='launch_branch'"                                                                   \
  " AND launch.id='job-' || f.dispatch_id"                                                             \
  " AND launch.idempotency_key='launch:' || f.dispatch_id"                                             \
  " AND launch.dispatch_started_at IS NOT NULL"                                                        \
  " AND json_type(launch.payload_json,'$.attempt')='integer'"                                          \
  " AND json_extract(launch.payload_json,'$.attempt')=f.attempt"                                       \
  " AND json_type(launch.payload_json,'$.dispatch_id')='text'"                                         \
  " AND json_extract(launch.payload_json,'$.dispatch_id')=f.dispatch_id)"

// A fork with dispatch_id 'd7' on attempt 2 needs a started job 'job-d7' keyed 'launch:d7' whose
// payload says attempt 2; one left from attempt 1 does not count. Two rows are enough to tell a
// single match from several.
constexpr std::string_view kForksInDirectory =
    "SELECT f.tile_id FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id"
    " WHERE r.status='running' AND f.cwd=?1 AND f.agent_type=?2" VORLITH_LIVE_FORK_STATUS VORLITH_LAUNCH_STARTED
    " ORDER BY f.id LIMIT 2";

constexpr std::string_view kForksWithDirectory =
    "SELECT f.tile_id,f.cwd FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id"
    " WHERE r.status='running' AND f.agent_type=?1" VORLITH_LIVE_FORK_STATUS VORLITH_LAUNCH_STARTED;

#undef VORLITH_LIVE_FORK_STATUS
#undef VORLITH_LAUNCH_STARTED

// The text is fetched before its byte count, since that call may convert the value. NULL becomes
// an empty string.
std::string column_text(sqlite3_stmt* statement, int index) {
  const auto* text = sqlite3_column_text(statement, index);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(statement, index)) : std::string();
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before the statement runs.
DbResult<void> bind(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view value) {
  int rc = sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(SessionDbError::sqlite_from(db, rc));
  return {};
}

// Leaves the cached statement reset for its next use whichever way the
// read ends.
struct ResetAfter {
  // Borrowed from the connection's cache, so it is reset but not finalized. A reset keeps bound
  // values, which is why they are cleared separately.
  sqlite3_stmt* statement;
  ~ResetAfter() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

}  // namespace

DbResult<std::vector<std::string>> launched_fork_tiles_in(const SessionDb& db, std::string_view cwd,
                                                          std::string_view agent_type) {
  auto locked = db.lock_connection();
  auto statement = locked.connection().cached_statement(kForksInDirectory);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Declared after the lock and so destroyed before it: the statement is reset while the
  // connection is still held.
  ResetAfter reset{*statement};
  if (auto ok = bind(locked.db(), *statement, 1, cwd); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = bind(locked.db(), *statement, 2, agent_type); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::string> tiles;
  for (;;) {
    int rc = sqlite3_step(*statement);
    if (rc == SQLITE_DONE) return tiles;
    if (rc != SQLITE_ROW) return std::unexpected(SessionDbError::sqlite_from(locked.db(), rc));
    // SQLite columns can hold values of other types, so the type is checked first. NULL is an
    // error here too, unlike in launched_fork_tiles.
    if (sqlite3_column_type(*statement, 0) != SQLITE_TEXT)
      return std::unexpected(SessionDbError::integrity("fork tile id is not text"));
    tiles.push_back(column_text(*statement, 0));
  }
}

DbResult<std::vector<std::pair<std::string, std::string>>> launched_fork_tiles(const SessionDb& db,
                                                                               std::string_view agent_type) {
  auto locked = db.lock_connection();
  auto statement = locked.connection().cached_statement(kForksWithDirectory);
  if (!statement) return std::unexpected(std::move(statement.error()));
  ResetAfter reset{*statement};
  if (auto ok = bind(locked.db(), *statement, 1, agent_type); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    int rc = sqlite3_step(*statement);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return std::unexpected(SessionDbError::sqlite_from(locked.db(), rc));
    // A fork without a tile id is skipped. A NULL directory is kept and comes back as an empty
    // string.
    if (sqlite3_column_type(*statement, 0) == SQLITE_NULL) continue;
    rows.emplace_back(column_text(*statement, 0), column_text(*statement, 1));
  }
}

}  // namespace vorlith_persistence::session_db
