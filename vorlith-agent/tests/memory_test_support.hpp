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
#include "vorlith_testkit/sqlite_rows.hpp"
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
    return vorlith_testkit::sqlite_rows(locked.db(), sql);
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
