#pragma once
// The schema of the session database as an ordered list of migrations, and
// the runner that brings a connection's database to the newest version.
#include <cstdint>
#include <span>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

struct Migration {
  std::uint32_t version;
  std::string_view sql;  // one batch; never sets user_version, never opens a transaction
};

inline constexpr std::uint32_t kSchemaVersion = 34;

// Versions 1 to kSchemaVersion in ascending order, without gaps.
std::span<const Migration> session_migrations();

// Applies, in one BEGIN IMMEDIATE transaction, every migration above the
// stored user_version, each followed by its new user_version. A failure
// rolls the whole run back, leaving schema and version as they were. A
// database at or above kSchemaVersion is left as it is. A new database
// (version 0, empty sqlite_master) is given the final schema directly,
// generated from the migrations, rather than replaying them.
DbResult<void> run_session_migrations(sqlite3* db);

// The same run, but a new database too replays every migration in turn:
// the reference the generated final schema is made from and checked against.
DbResult<void> replay_session_migrations(sqlite3* db);

// Called after each migration a run applies, with its version, inside the
// run's transaction: where a crash test ends its child process. None
// removes it; the seam is process-wide.
void set_migration_applied_seam_for_tests(void (*seam)(std::uint32_t version));

}  // namespace vorlith_persistence::session_db
