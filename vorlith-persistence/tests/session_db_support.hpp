#pragma once
// Reading and seeding a session database in tests through its own handle.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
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

}  // namespace persist_test
