#pragma once
// OpenCode keeps its sessions in a SQLite database of its own: this finds
// it, picks a session and assembles the text of that session's last
// assistant message. The database is only ever opened read-only, one
// connection per call, closed before the call returns.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace vorlith_cli_agents {

struct OpenCodeDbCloser {
  void operator()(sqlite3* db) const noexcept;
};
using OpenCodeDb = std::unique_ptr<sqlite3, OpenCodeDbCloser>;

// OPENCODE_DB_PATH when it is set and UTF-8 (taken as it is), else
// ~/.local/share/opencode/opencode.db; none when the chosen file does not
// exist (the default is not tried when the variable names a missing file).
std::optional<std::string> opencode_db_path();

// A read-only connection without SQLite's own locking; none on failure.
OpenCodeDb open_opencode_database(const std::string& path);

// The most recently updated session recorded for `cwd` or a directory that
// begins with it; none when there is none or the query fails.
std::optional<std::string> opencode_session_for_cwd(sqlite3* db, std::string_view cwd);

// The non-blank text parts of the session's last assistant message joined
// with a blank line; none when there is no such text or anything fails.
std::optional<std::string> read_opencode_session_reply(const std::string& db_path, std::string_view session_id);

// The reply of the most recently updated session in the whole database,
// whatever process wrote it.
std::optional<std::string> read_opencode_reply();

}  // namespace vorlith_cli_agents
