#pragma once
// What the benchmarks that run bare SQL beside the store share: one
// statement prepared with its values bound in order by the session
// database kit's binder, and stepped.
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/sql.hpp"

namespace bench_support {

using vorlith_persistence::session_db::Statement;

// `sql` prepared into `statement` with `values` bound to ?1, ?2, ... (an
// integer, a text, a row id as a blob, nullptr as null); throws when
// either fails.
template <class... Values>
void prepare_bound(Statement& statement, sqlite3* db, std::string_view sql, const Values&... values) {
  if (!vorlith_persistence::session_db::prepare_bound(statement, db, sql, values...))
    throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
}

// Steps `statement` of `sql`: true on a row, false once done; throws when
// the step fails.
inline bool next_row(Statement& statement, sqlite3* db, std::string_view sql) {
  auto row = statement.step();
  if (!row) throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
  return *row;
}

// Runs one statement of `sql` with `values` bound, to its first row or end.
template <class... Values>
void run(sqlite3* db, std::string_view sql, const Values&... values) {
  Statement statement;
  bench_support::prepare_bound(statement, db, sql, values...);
  bench_support::next_row(statement, db, sql);
}

}  // namespace bench_support
