#pragma once
// The small statement helpers every part of the journal runs its SQL with.
#include <sqlite3.h>

#include <string_view>
#include <utility>

#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace vorlith_machine::journal_sql {

using vorlith_persistence::session_db::DbResult;
using vorlith_persistence::session_db::SessionDbError;

template <class T>
DbResult<T> failed(SessionDbError error) {
  return std::unexpected(std::move(error));
}

// A refusal of the journal's own rules, as "integrity: machine dispatch: …".
template <class T>
DbResult<T> refused(std::string_view message) {
  return std::unexpected(machine_attempts::machine_dispatch_error(message));
}

// Runs one statement; the rows it changed. Every text passed here is a
// constant, so the connection keeps each prepared: parsing the journal's
// statements again at every step cost more than running them.
template <class... Values>
DbResult<int> execute(sqlite3* db, std::string_view sql, const Values&... values) {
  vorlith_persistence::session_db::Statement statement;
  if (auto ok = vorlith_persistence::session_db::prepare_cached_bound(statement, db, sql, values...); !ok)
    return failed<int>(std::move(ok.error()));
  auto done = statement.step();
  if (!done) return failed<int>(std::move(done.error()));
  return sqlite3_changes(db);
}

// The first column of the one row as a boolean; no row is an error.
template <class... Values>
DbResult<bool> query_bool(sqlite3* db, std::string_view sql, const Values&... values) {
  vorlith_persistence::session_db::Statement statement;
  if (auto ok = vorlith_persistence::session_db::prepare_cached_bound(statement, db, sql, values...); !ok)
    return failed<bool>(std::move(ok.error()));
  auto row = statement.step();
  if (!row) return failed<bool>(std::move(row.error()));
  if (!*row) return failed<bool>(vorlith_persistence::session_db::no_row_error());
  return statement.required_bool(0);
}

}  // namespace vorlith_machine::journal_sql
