/*
 * Reads an agent's latest reply out of OpenCode's SQLite database, which it opens read-only. The
 * database path comes from the environment or the user's home. A session is then picked, either
 * the most recently updated one or the one whose directory matches a given working directory, and
 * the text parts of its newest assistant message are joined into the reply. Failures to open,
 * prepare or bind come back as an empty result, so a caller cannot tell a missing database from a
 * session without an answer.
 */
#include "vorlith_cli_agents/opencode.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <vector>

#include "platform/environment.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_team/team_authority.hpp"

namespace vorlith_cli_agents {
namespace {

// Read-only makes opening a missing file fail instead of creating it. Without SQLite's own mutex,
// one connection must not be used by two threads at once.
constexpr int kOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The length is passed explicitly, so the view need not end in a NUL. Callers must test the
// result, which is null when the SQL does not compile, for example when a table is absent.
Statement prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  return Statement(s);
}

// SQLITE_TRANSIENT makes SQLite copy the text. The copy is required: opencode_session_for_cwd
// binds a temporary string that is gone before the statement is stepped.
bool bind_text(sqlite3_stmt* s, int index, std::string_view text) {
  return sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

// Column 0 of the current row when it is UTF-8 text.
std::optional<std::string> text_column(sqlite3_stmt* s) {
  // The type is tested before the text is fetched, because sqlite3_column_text would itself turn a
  // number into text.
  if (sqlite3_column_type(s, 0) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  std::string text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
  if (!vorlith_core::utf8::is_valid(text)) return std::nullopt;
  return text;
}

// The first row's id, when the statement yields one that is text.
std::optional<std::string> single_id(sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_ROW) return std::nullopt;
  return text_column(s);
}

// "\", "%" and "_" taken literally by LIKE ... ESCAPE '\'.
std::string like_literal(std::string_view text) {
  // For example, 50%_a becomes 50\%\_a.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

void OpenCodeDbCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

std::optional<std::string> opencode_db_path() {
  auto env = vorlith_platform::process_environment();
  std::string path;
  if (auto set = env("OPENCODE_DB_PATH"); set && vorlith_core::utf8::is_valid(*set)) {
    path = *set;
  } else {
    auto home = vorlith_team::discovery::resolve_user_home(env);
    path = home ? *home + "/.local/share/opencode/opencode.db" : std::string(".local/share/opencode/opencode.db");
  }
  struct stat st {};
  // A NUL inside the path would end it early at c_str(), and stat would then look at a different
  // file.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

OpenCodeDb open_opencode_database(const std::string& path) {
  if (path.find('\0') != std::string::npos) return nullptr;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and that handle still has to be
    // closed.
    sqlite3_close_v2(db);
    return nullptr;
  }
  return OpenCodeDb(db);
}

std::optional<std::string> opencode_session_for_cwd(sqlite3* db, std::string_view cwd) {
  // The working directory is outside input: bound as a pattern it would let
  // "%" and "_" match anything and LIKE ignore case, so it is escaped, and
  // the prefix is confirmed byte for byte by substr.
  Statement s = prepare(db,
                        "SELECT id FROM session WHERE directory = ?1 OR (directory LIKE ?2 ESCAPE '\\' AND "
                        "substr(directory, 1, length(?1)) = ?1) ORDER BY time_updated DESC LIMIT 1");
  if (!s || !bind_text(s.get(), 1, cwd) || !bind_text(s.get(), 2, like_literal(cwd) + "%")) return std::nullopt;
  return single_id(s.get());
}

std::optional<std::string> read_opencode_session_reply(const std::string& db_path, std::string_view session_id) {
  OpenCodeDb db = open_opencode_database(db_path);
  if (!db) return std::nullopt;
  Statement last = prepare(db.get(),
                           "SELECT id FROM message WHERE session_id = ?1 AND json_extract(data, '$.role') = "
                           "'assistant' ORDER BY time_created DESC LIMIT 1");
  if (!last || !bind_text(last.get(), 1, session_id)) return std::nullopt;
  auto message_id = single_id(last.get());
  if (!message_id) return std::nullopt;
  Statement parts = prepare(db.get(),
                            "SELECT json_extract(data, '$.content') FROM part WHERE message_id = ?1 AND "
                            "json_extract(data, '$.type') = 'text' ORDER BY time_created ASC");
  if (!parts || !bind_text(parts.get(), 1, *message_id)) return std::nullopt;
  std::string reply;
  bool any = false;
  while (sqlite3_step(parts.get()) == SQLITE_ROW) {
    auto text = text_column(parts.get());
    // Parts that are not text or hold only white space add neither text nor a separator; parts
    // that are kept go in untrimmed. "A", " ", "B" gives A and B with one blank line between them.
    if (!text || vorlith_core::utf8::trim_white_space(*text).empty()) continue;
    if (any) reply += "\n\n";
    reply += *text;
    any = true;
  }
  if (!any) return std::nullopt;
  return reply;
}

std::optional<std::string> read_opencode_reply() {
  auto path = opencode_db_path();
  if (!path) return std::nullopt;
  OpenCodeDb db = open_opencode_database(*path);
  if (!db) return std::nullopt;
  Statement newest = prepare(db.get(), "SELECT id FROM session ORDER BY time_updated DESC LIMIT 1");
  if (!newest) return std::nullopt;
  auto session = single_id(newest.get());
  // The statement goes before its connection. The id is already a copy in its own string, and the
  // next call opens a connection of its own.
  newest.reset();
  db.reset();
  if (!session) return std::nullopt;
  auto reply = read_opencode_session_reply(*path, *session);
  if (!reply || reply->empty()) return std::nullopt;
  vorlith_core::log::info("vorlith_agent", "[agent] OpenCode PID-resolved: {} chars", reply->size());
  return reply;
}

}  // namespace vorlith_cli_agents
