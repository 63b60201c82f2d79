#pragma once
// What the persistence and memory hook tests share: a session database in
// a temporary directory of its own, read and seeded through its handle.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::testing {

class SessionDbFixture : public ::testing::Test {
 protected:
  SessionDbFixture() {
    char dir[] = "/tmp/vorlith-memory-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    root = dir;
    auto opened = vorlith_persistence::session_db::SessionDb::open(root / "sessions.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    db.emplace(std::move(*opened));
    if (auto* log = captured_log()) log->take();
  }
  ~SessionDbFixture() override {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // Every row of `sql`, columns joined by '|', NULL as "NULL".
  std::vector<std::string> rows(const std::string& sql) const {
    auto locked = db->lock_connection();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(locked.db(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(locked.db()));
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

  void exec(const std::string& sql) const {
    auto locked = db->lock_connection();
    auto ok = vorlith_persistence::session_db::execute_batch(locked.db(), sql);
    if (!ok) throw std::runtime_error(ok.error().display() + "\n" + sql);
  }

  // The warnings logged since the last call, messages only.
  static std::vector<std::string> warnings() {
    std::vector<std::string> out;
    if (auto* log = captured_log())
      for (auto& line : log->take())
        if (line.level == vorlith_core::log::Level::Warn) out.push_back(line.message);
    return out;
  }

  std::filesystem::path root;
  std::optional<vorlith_persistence::session_db::SessionDb> db;
};

}  // namespace vorlith_agent::testing
