/*
 * Brings a session database to the current schema version, which SQLite keeps in the file as
 * user_version. An empty file gets the final schema directly; other files run the migrations above
 * their stored version, in ascending order. A second entry point replays the migrations even on an
 * empty file. Both do their work, including reading the version, inside one immediate transaction.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_persistence/session_db/migrations.hpp"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <string>

#include "vorlith_core/log.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace vorlith_persistence::session_db {

namespace {

#include "session_db/migrations_sql.inc"
#include "session_db/fresh_schema.inc"

// The length is kSchemaVersion, so a new migration needs a new last entry as well as a raised
// constant. apply_pending walks the table front to back and relies on its order.
constexpr std::array<Migration, kSchemaVersion> kMigrations{{
    {1, kV1},   {2, kV2},   {3, kV3},   {4, kV4},   {5, kV5},   {6, kV6},   {7, kV7},   {8, kV8},   {9, kV9},
    {10, kV10}, {11, kV11}, {12, kV12}, {13, kV13}, {14, kV14}, {15, kV15}, {16, kV16}, {17, kV17}, {18, kV18},
    {19, kV19}, {20, kV20}, {21, kV21}, {22, kV22}, {23, kV23}, {24, kV24}, {25, kV25}, {26, kV26}, {27, kV27},
    {28, kV28}, {29, kV29}, {30, kV30}, {31, kV31}, {32, kV32}, {33, kV33}, {34, kV34},
}};

// Entry i must hold version i + 1. Versions 1, 2, 4 would fail at i = 2, where 3 is expected.
constexpr bool versions_are_dense() {
  for (std::size_t i = 0; i < kMigrations.size(); ++i)
    if (kMigrations[i].version != i + 1) return false;
  return true;
}
static_assert(versions_are_dense(), "migrations must hold versions 1..N in order without gaps");
// create_final_schema stamps new files with kFreshSchemaVersion. If that lagged behind, a new file
// would start out at an older version than the migrations lead to.
static_assert(kFreshSchemaVersion == kSchemaVersion,
              "fresh_schema.inc is older than the migrations: build the session-schema target");

DbResult<bool> table_exists(sqlite3* db, std::string_view name) {
  Statement statement;
  if (auto ok = statement.prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"); !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_text(1, name); !ok) return std::unexpected(ok.error());
  // The step itself is the answer: true when a row came back, false when there is none.
  return statement.step();
}

DbResult<bool> column_exists(sqlite3* db, std::string_view table, std::string_view column) {
  Statement statement;
  if (auto ok = statement.prepare(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2"); !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_text(1, table); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_text(2, column); !ok) return std::unexpected(ok.error());
  return statement.step();
}

// Versions 18 and 19 existed on two development lines; whichever a database
// took, it reaches the same shape here before version 20.
DbResult<void> repair_before_v20(sqlite3* db) {
  // Each part is looked up before it is created, so what a database already has is left as it is.
  auto routing = table_exists(db, "routing_deliveries");
  if (!routing) return std::unexpected(routing.error());
  if (!*routing)
    if (auto ok = execute_batch(db, kRoutingDeliveries); !ok) return ok;

  auto receipts = table_exists(db, "companion_action_receipts");
  if (!receipts) return std::unexpected(receipts.error());
  if (!*receipts)
    if (auto ok = execute_batch(db, kCompanionReceipts); !ok) return ok;

  struct Added {
    std::string_view table;
    std::string_view column;
  };
  for (Added added : {Added{"turns", "runtime_run_id"}, Added{"messages", "client_message_id"}}) {
    auto present = column_exists(db, added.table, added.column);
    if (!present) return std::unexpected(present.error());
    // SQLite has no IF NOT EXISTS for ADD COLUMN; adding a column that is already there would fail
    // the whole migration.
    if (*present) continue;
    // Identifiers cannot be bound as parameters, so the names are joined into the text. They come
    // from the fixed list above, not from input.
    std::string sql = "ALTER TABLE " + std::string(added.table) + " ADD COLUMN " + std::string(added.column) + " TEXT";
    if (auto ok = execute_batch(db, sql); !ok) return ok;
  }
  return {};
}

DbResult<std::uint32_t> stored_version(sqlite3* db) {
  Statement statement;
  if (auto ok = statement.prepare(db, "PRAGMA user_version"); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  std::int64_t value = *row ? statement.column_int64(0) : 0;
  // Checked before the cast: a stored -1 would become 4294967295, and apply_pending would take
  // every migration as done.
  if (value < 0 || value > static_cast<std::int64_t>(UINT32_MAX))
    return std::unexpected(SessionDbError::sqlite(
        {SQLITE_RANGE, SQLITE_RANGE, "stored schema version " + std::to_string(value) + " is out of range"}));
  return static_cast<std::uint32_t>(value);
}

void log_applied(std::uint32_t version) {
  vorlith_core::log::info(kLogTarget, "[session-db] applied migration v{}", version);
}

#if defined(VORLITH_TEST_SEAMS)
// Atomic, because a test may set the pointer on one thread while another thread is migrating.
std::atomic<void (*)(std::uint32_t)> g_applied_seam{nullptr};
#endif

DbResult<void> apply_pending(sqlite3* db, std::uint32_t stored) {
  for (const Migration& migration : kMigrations) {
    // A database at or above the last version skips every entry, and the call succeeds without a
    // change.
    if (stored >= migration.version) continue;
    // Runs only while version 20 is still pending. From version 17 the order is 18, 19, repair,
    // 20; from 19 the repair comes first; from 20 on it does not run.
    if (migration.version == 20)
      if (auto ok = repair_before_v20(db); !ok) return ok;
    if (auto ok = execute_batch(db, migration.sql); !ok) return ok;
    if (auto ok = execute_batch(db, "PRAGMA user_version = " + std::to_string(migration.version)); !ok) return ok;
    log_applied(migration.version);
#if defined(VORLITH_TEST_SEAMS)
    if (auto* seam = g_applied_seam.load()) seam(migration.version);
#endif
  }
  return {};
}

// Version 0 with an empty sqlite_master: nothing of ours or anyone else's is
// there, so no migration has anything to carry forward. A version-0 file
// holding any object still takes the migrations, which fail or succeed on it
// exactly as they always did.
DbResult<bool> is_new_database(sqlite3* db, std::uint32_t stored) {
  // A file with a version has been migrated before, so the query is not needed.
  if (stored != 0) return false;
  Statement statement;
  if (auto ok = statement.prepare(db, "SELECT 1 FROM sqlite_master LIMIT 1"); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  return !*row;
}

// Replaying the migrations on a new file costs a reparse of the whole schema
// after every ALTER TABLE; the generated statements create what they leave,
// byte for byte, without one. Each version still counts as applied.
DbResult<void> create_final_schema(sqlite3* db) {
  for (std::string_view sql : kFreshSchema) {
    Statement statement;
    if (auto ok = statement.prepare(db, sql); !ok) return ok;
    // These statements return no rows of interest; only a failure matters.
    if (auto ok = statement.step(); !ok) return std::unexpected(ok.error());
  }
  // Stamped after the last statement, so the version is not set when one of them fails.
  if (auto ok = execute_batch(db, "PRAGMA user_version = " + std::to_string(kFreshSchemaVersion)); !ok) return ok;
  for (const Migration& migration : kMigrations) log_applied(migration.version);
  return {};
}

// Decides what happens to an empty file at version 0; for other files both values lead to
// apply_pending.
enum class NewDatabase { CreateFinalSchema, Replay };

DbResult<void> migrate(sqlite3* db, NewDatabase new_database) {
  // Read under the write lock of the immediate transaction. When two processes open the same new
  // file, the second one reads the version the first has left and does not create the schema
  // again.
  auto stored = stored_version(db);
  if (!stored) return std::unexpected(stored.error());
  if (new_database == NewDatabase::CreateFinalSchema) {
    auto is_new = is_new_database(db, *stored);
    if (!is_new) return std::unexpected(is_new.error());
    if (*is_new) return create_final_schema(db);
  }
  return apply_pending(db, *stored);
}

}  // namespace

std::span<const Migration> session_migrations() { return kMigrations; }

DbResult<void> run_session_migrations(sqlite3* db) {
  return run_in_transaction(db, TransactionKind::Immediate,
                            [db] { return migrate(db, NewDatabase::CreateFinalSchema); });
}

DbResult<void> replay_session_migrations(sqlite3* db) {
  return run_in_transaction(db, TransactionKind::Immediate, [db] { return migrate(db, NewDatabase::Replay); });
}

#if defined(VORLITH_TEST_SEAMS)
// Pass nullptr to switch it off. The seam is called inside the open transaction, after the version
// is raised, and not when the final schema is created directly.
void set_migration_applied_seam_for_tests(void (*seam)(std::uint32_t version)) { g_applied_seam.store(seam); }
#endif

}  // namespace vorlith_persistence::session_db
