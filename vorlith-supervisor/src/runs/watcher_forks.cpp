/*
 * Finds the tiles of forks that are live in a running run and whose launch job has started for
 * their current attempt. Both lookups share their SQL conditions through two macros and differ in
 * scope: one matches a directory and returns at most two tiles, the other returns tile and
 * directory pairs for an agent type. The connection lock is held from preparing the statement to
 * the last row.
 */
#include "vorlith_supervisor/runs/watcher_forks.hpp"

#include <sqlite3.h>

#include "vorlith_persistence/session_db/sql.hpp"

namespace vorlith_supervisor {
namespace {

using vorlith_persistence::session_db::SessionDbError;
using vorlith_persistence::session_db::Statement;

// Both fragments are pasted between string literals, so they start with a space and rely on the
// alias f for the fork row.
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

// The limit of two is enough to tell a single match from an ambiguous one: with three matching
// forks the caller gets the tiles of the two lowest fork ids. The directory is compared as exact
// text, so /a/b and /a/b/ differ.
constexpr std::string_view kForksInDirectory =
    "SELECT f.tile_id FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id"
    " WHERE r.status='running' AND f.cwd=?1 AND f.agent_type=?2" VORLITH_LIVE_FORK_STATUS VORLITH_LAUNCH_STARTED
    " ORDER BY f.id LIMIT 2";

// There is no ordering here, so callers must not rely on the order of the pairs.
constexpr std::string_view kForksWithDirectory =
    "SELECT f.tile_id,f.cwd FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id"
    " WHERE r.status='running' AND f.agent_type=?1" VORLITH_LIVE_FORK_STATUS VORLITH_LAUNCH_STARTED;

#undef VORLITH_LIVE_FORK_STATUS
#undef VORLITH_LAUNCH_STARTED

}  // namespace

DbResult<std::vector<std::string>> launched_fork_tiles_in(const SessionDb& db, std::string_view cwd,
                                                          std::string_view agent_type) {
  auto locked = db.lock_connection();
  // Declared after the lock, so it is destroyed first, while the connection is still held.
  Statement statement;
  if (auto ok = statement.prepare_cached(locked.connection(), kForksInDirectory); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = statement.bind(cwd, agent_type); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::string> tiles;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return tiles;
    // A null or non-text tile id fails the whole lookup; dropping it could make two matches look
    // like one.
    if (statement.column_type(0) != SQLITE_TEXT)
      return std::unexpected(SessionDbError::integrity("fork tile id is not text"));
    tiles.push_back(statement.column_text(0));
  }
}

DbResult<std::vector<std::pair<std::string, std::string>>> launched_fork_tiles(const SessionDb& db,
                                                                               std::string_view agent_type) {
  auto locked = db.lock_connection();
  Statement statement;
  if (auto ok = statement.prepare_cached(locked.connection(), kForksWithDirectory); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = statement.bind(agent_type); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return rows;
    // Unlike in the directory lookup, a fork without a tile id is skipped and the rest are still
    // returned.
    if (statement.column_is_null(0)) continue;
    rows.emplace_back(statement.column_text(0), statement.column_text(1));
  }
}

}  // namespace vorlith_supervisor
