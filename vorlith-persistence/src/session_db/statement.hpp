#pragma once
// A prepared statement for one use: parameters bound by position, rows
// stepped, finalized when it goes out of scope.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3_stmt;

namespace vorlith_persistence::session_db {

// The failure of a query that had to return a row and returned none.
SessionDbError no_row_error();

// "integer", "real", "text", "blob" or "null" for a storage class.
const char* storage_class_name(int type);

class Statement;

// The first column of every remaining row, which must be text: a row that
// cannot be read, or holds another storage class, fails the whole list
// rather than shortening it.
DbResult<std::vector<std::string>> collect_text_rows(Statement& statement);

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  DbResult<void> prepare(sqlite3* db, std::string_view sql);
  DbResult<void> bind_text(int index, std::string_view value);
  DbResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
  DbResult<void> bind_int64(int index, std::int64_t value);
  DbResult<void> bind_null(int index);
  DbResult<void> bind_double(int index, double value);
  // True while a row is available, false once the statement is done.
  DbResult<bool> step();
  // Makes the statement ready to run again, its parameters unbound, so one
  // operation can run it for several rows without preparing it again.
  void reset();

  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_blob(int index) const;
  std::string column_text(int index) const;
  bool column_is_null(int index) const;
  // The storage class of the value: SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int index) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace vorlith_persistence::session_db
