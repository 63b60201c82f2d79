#pragma once
// What a SQLite database holds, read raw, for tests that check rows.
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vorlith_testkit {

// Every row of `sql`, columns joined by '|', NULL as "NULL".
inline std::vector<std::string> sqlite_rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  std::vector<std::string> out;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      if (i) row += "|";
      const auto* text = sqlite3_column_text(statement, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out.push_back(row);
  }
  sqlite3_finalize(statement);
  return out;
}

}  // namespace vorlith_testkit
