#pragma once
// What the benchmarks that run bare SQL beside the store share: one
// statement prepared with its values bound in order by the session
// database kit's binder, and stepped; and the statements an operation runs,
// recorded from the connection's trace and run again bare.
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace bench_support {

using vorlith_persistence::session_db::Statement;

namespace detail {
inline thread_local bool reuse_prepared = false;
}  // namespace detail

// While one lives, the statements below are the connection's prepared
// copies, as the stores take theirs (the thread must hold the SessionDb
// connection, and every text be a constant): a floor that prepares afresh
// each round the statements the product keeps prepared sits below no work
// the product does.
class ReusePrepared {
 public:
  ReusePrepared() : before_(detail::reuse_prepared) { detail::reuse_prepared = true; }
  ReusePrepared(const ReusePrepared&) = delete;
  ReusePrepared& operator=(const ReusePrepared&) = delete;
  ~ReusePrepared() { detail::reuse_prepared = before_; }

 private:
  bool before_;
};

// `sql` prepared into `statement` with `values` bound to ?1, ?2, ... (an
// integer, a text, a row id as a blob, nullptr as null); throws when
// either fails.
template <class... Values>
void prepare_bound(Statement& statement, sqlite3* db, std::string_view sql, const Values&... values) {
  const bool prepared = detail::reuse_prepared
                            ? static_cast<bool>(vorlith_persistence::session_db::prepare_cached_bound(statement, db,
                                                                                                       sql, values...))
                            : static_cast<bool>(vorlith_persistence::session_db::prepare_bound(statement, db, sql,
                                                                                                values...));
  if (!prepared) throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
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

// Runs every statement of `sql`, none with values; throws when one fails.
inline void batch(sqlite3* db, std::string_view sql) {
  if (!vorlith_persistence::session_db::execute_batch(db, sql))
    throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
}

namespace detail {
inline int record_statement(unsigned, void* context, void* statement, void*) {
  char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
  if (text) {
    std::string sql(text);
    if (!sql.starts_with("--")) static_cast<std::vector<std::string>*>(context)->push_back(std::move(sql));
    sqlite3_free(text);
  }
  return 0;
}
}  // namespace detail

// Every statement `call` runs on the connection, with its bound values
// written in (the statements of triggers left out).
template <class Call>
std::vector<std::string> traced_statements(sqlite3* db, Call&& call) {
  std::vector<std::string> texts;
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, detail::record_statement, &texts);
  call();
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  return texts;
}

// The same for an operation that takes the session database's connection
// lock itself, from whatever thread: the trace is set and cleared under
// the lock, and the call runs without it.
template <class Call>
std::vector<std::string> traced_statements(const vorlith_persistence::session_db::SessionDb& sdb, Call&& call) {
  std::vector<std::string> texts;
  {
    auto locked = sdb.lock_connection();
    sqlite3_trace_v2(locked.db(), SQLITE_TRACE_STMT, detail::record_statement, &texts);
  }
  call();
  auto locked = sdb.lock_connection();
  sqlite3_trace_v2(locked.db(), 0, nullptr, nullptr);
  return texts;
}

// Each statement prepared, stepped to its end and every column read in its
// storage class; throws when one fails. A sum of what was read, so that
// nothing of it is optimised away.
inline std::size_t run_bare(sqlite3* db, const std::vector<std::string>& statements) {
  std::size_t sink = 0;
  for (const auto& sql : statements) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db) + std::string(": ") + sql);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      const int columns = sqlite3_column_count(statement);
      for (int i = 0; i < columns; ++i) {
        switch (sqlite3_column_type(statement, i)) {
          case SQLITE_TEXT: sink += static_cast<std::size_t>(sqlite3_column_bytes(statement, i)) +
                                    (sqlite3_column_text(statement, i) ? 1 : 0); break;
          case SQLITE_BLOB: sink += static_cast<std::size_t>(sqlite3_column_bytes(statement, i)) +
                                    (sqlite3_column_blob(statement, i) ? 1 : 0); break;
          case SQLITE_INTEGER: sink += static_cast<std::size_t>(sqlite3_column_int64(statement, i) & 1); break;
          default: break;
        }
      }
    }
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db) + std::string(": ") + sql);
    ++sink;
  }
  return sink;
}

}  // namespace bench_support
