#pragma once
// Reading and seeding a session database in tests through its own handle.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "vorlith_persistence/session_db/migrations.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace persist_test {

// Every row of `sql` as text, on the handle's connection.
inline std::vector<std::string> rows(const vorlith_persistence::session_db::SessionDb& db, const std::string& sql) {
  auto locked = db.lock_connection();
  return sqlite_rows(locked.db(), sql);
}

// Runs `sql` on the handle's connection; a failure fails the test.
inline void exec(const vorlith_persistence::session_db::SessionDb& db, const std::string& sql) {
  auto locked = db.lock_connection();
  auto ok = vorlith_persistence::session_db::execute_batch(locked.db(), sql);
  ASSERT_TRUE(ok) << ok.error().display() << "\n" << sql;
}

// A row id that is zero but for its last byte.
inline vorlith_persistence::session_db::RowId id_of(std::uint8_t last) {
  vorlith_persistence::session_db::RowId id{};
  id[15] = last;
  return id;
}

// A file at `version`, made from the first migrations' own texts (with the
// two columns the runner's repair adds before version 20), with `seed`
// written into it at that version.
inline void make_file_at(const std::filesystem::path& path, std::uint32_t version, const std::string& seed) {
  std::filesystem::create_directories(path.parent_path());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::string script = "BEGIN;";
  for (const auto& migration : vorlith_persistence::session_db::session_migrations()) {
    if (migration.version > version) break;
    if (migration.version == 20)
      script += "ALTER TABLE turns ADD COLUMN runtime_run_id TEXT;"
                "ALTER TABLE messages ADD COLUMN client_message_id TEXT;";
    script += std::string(migration.sql);
  }
  script += seed + "PRAGMA user_version = " + std::to_string(version) + "; COMMIT;";
  char* message = nullptr;
  int rc = sqlite3_exec(raw, script.c_str(), nullptr, nullptr, &message);
  std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(raw);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

inline std::vector<std::string> raw_rows(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto out = sqlite_rows(raw, sql);
  sqlite3_close(raw);
  return out;
}

}  // namespace persist_test
