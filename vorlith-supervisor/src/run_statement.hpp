#pragma once
// Running one statement that returns no rows, the step every store write
// repeats.
#include <string_view>

#include "vorlith_persistence/session_db/sql.hpp"

namespace vorlith_supervisor {

template <class... Values>
vorlith_persistence::session_db::DbResult<void> run_statement(sqlite3* db, std::string_view sql,
                                                              const Values&... values) {
  vorlith_persistence::session_db::Statement statement;
  if (auto ok = prepare_bound(statement, db, sql, values...); !ok) return ok;
  auto done = statement.step();
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace vorlith_supervisor
