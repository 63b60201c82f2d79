#pragma once
// The agent watcher's reads of the runs and forks: the running forks of
// one agent type whose current attempt's launch job has started, by which
// a transcript change in a directory is bound to the fork's tile. Both run
// through the connection's statement cache and hold the database lock only
// while their one statement runs. Like every operation they throw
// SessionDbPoisoned or SessionDbClosed when the lock cannot be used.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervisor {

using vorlith_persistence::session_db::DbResult;
using vorlith_persistence::session_db::SessionDb;

// Tile ids (at most two, by fork id) of the running forks of `agent_type`
// launched in exactly `cwd`. A row whose tile id is not text fails the read.
DbResult<std::vector<std::string>> launched_fork_tiles_in(const SessionDb& db, std::string_view cwd,
                                                          std::string_view agent_type);

// (tile id, cwd) of every running fork of `agent_type`; rows without a tile
// id are left out.
DbResult<std::vector<std::pair<std::string, std::string>>> launched_fork_tiles(const SessionDb& db,
                                                                               std::string_view agent_type);

}  // namespace vorlith_supervisor
