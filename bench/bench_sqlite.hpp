#pragma once
// What the benchmarks that run bare SQL beside the store share: values
// bound in order to one prepared statement.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace bench_support {

// An integer, a text, a blob (a row id) or null (nullptr).
struct Value {
  enum Kind { Int, Text, Blob, Null } kind;
  std::int64_t i = 0;
  std::string s;
  Value(std::int64_t v) : kind(Int), i(v) {}
  Value(int v) : kind(Int), i(v) {}
  Value(const char* v) : kind(Text), s(v) {}
  Value(std::string v) : kind(Text), s(std::move(v)) {}
  Value(const vorlith_persistence::session_db::RowId& v)
      : kind(Blob), s(reinterpret_cast<const char*>(v.data()), v.size()) {}
  Value(std::nullptr_t) : kind(Null) {}
};

// `sql` prepared with `values` bound in order; the caller steps and
// finalises it.
inline sqlite3_stmt* prepare_bound(sqlite3* db, const std::string& sql, std::initializer_list<Value> values) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  int index = 0;
  for (const auto& v : values) {
    ++index;
    switch (v.kind) {
      case Value::Int: sqlite3_bind_int64(statement, index, v.i); break;
      case Value::Text: sqlite3_bind_text(statement, index, v.s.data(), int(v.s.size()), SQLITE_TRANSIENT); break;
      case Value::Blob: sqlite3_bind_blob(statement, index, v.s.data(), int(v.s.size()), SQLITE_TRANSIENT); break;
      case Value::Null: sqlite3_bind_null(statement, index); break;
    }
  }
  return statement;
}

}  // namespace bench_support
