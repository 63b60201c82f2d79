#pragma once
// Seeding and reading a session database in the supervisor store's tests
// through the database's own handle.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"

namespace supervisor_test {

using vorlith_testkit::sqlite_rows;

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

}  // namespace supervisor_test
