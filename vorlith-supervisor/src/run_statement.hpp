#pragma once
// Running one statement that returns no rows, the step every store write
// repeats, and reading the one boolean or integer of a query such as
// SELECT EXISTS.
#include <cstdint>
#include <string_view>

#include "vorlith_persistence/session_db/sql.hpp"

namespace vorlith_supervisor {

template <class... Values>
vorlith_persistence::session_db::DbResult<void> run_statement(sqlite3* db, std::string_view sql,
                                                              const Values&... values) {
  vorlith_persistence::session_db::Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, values...); !ok) return ok;
  auto done = statement.step();
  if (!done) return std::unexpected(done.error());
  return {};
}

// The query stepped to its one row; no row is the database layer's no-row
// error.
template <class... Values>
vorlith_persistence::session_db::DbResult<void> step_to_one_row(vorlith_persistence::session_db::Statement& statement,
                                                                sqlite3* db, std::string_view sql,
                                                                const Values&... values) {
  if (auto ok = prepare_cached_bound(statement, db, sql, values...); !ok) return ok;
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(vorlith_persistence::session_db::no_row_error());
  return {};
}

// The first column of the query's one row as a boolean.
template <class... Values>
vorlith_persistence::session_db::DbResult<bool> query_bool(sqlite3* db, std::string_view sql,
                                                           const Values&... values) {
  vorlith_persistence::session_db::Statement statement;
  if (auto ok = step_to_one_row(statement, db, sql, values...); !ok) return std::unexpected(std::move(ok.error()));
  return statement.required_bool(0);
}

// The first column of the query's one row as an integer.
template <class... Values>
vorlith_persistence::session_db::DbResult<std::int64_t> query_int64(sqlite3* db, std::string_view sql,
                                                                    const Values&... values) {
  vorlith_persistence::session_db::Statement statement;
  if (auto ok = step_to_one_row(statement, db, sql, values...); !ok) return std::unexpected(std::move(ok.error()));
  return statement.required_int64(0);
}

using vorlith_persistence::session_db::is_no_row_error;

}  // namespace vorlith_supervisor
