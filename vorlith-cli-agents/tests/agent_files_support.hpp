#pragma once
// What the tests of the outside agents' files share: writing files below a
// temporary HOME and building an OpenCode database with the sqlite3 CLI.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_cli_agents::testing {

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs `sql` against the database file `db` (created when missing).
inline void run_sqlite(const std::string& db, const std::string& sql) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "sqlite3";
  spec.search_path = true;
  spec.argv = {"sqlite3", "-batch", db};
  auto r = vorlith_platform::run_process(spec, {.timeout = vorlith_testkit::kLongWait, .stdin_data = sql});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 0) << r->err;
}

// The tables and columns OpenCode's readers rely on.
inline constexpr std::string_view kOpenCodeSchema =
    "CREATE TABLE session(id TEXT PRIMARY KEY, directory TEXT, time_updated INTEGER);"
    "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT, data TEXT, time_created INTEGER);"
    "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT, data TEXT, time_created INTEGER);";

}  // namespace vorlith_cli_agents::testing
