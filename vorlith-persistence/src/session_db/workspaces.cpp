/*
 * Works out a stable identity for a workspace folder and keeps workspace and chat session rows in
 * an SQLite database. The identity is a SHA-256 over the git origin URL plus the folder's path
 * inside the repository, or over the folder's own path when no usable origin is found. The session
 * functions turn a 32-digit hex id into its 16-byte row id, hold the connection lock while their
 * statements run, and hand errors back through DbResult. The helpers behind ensure_session take no
 * lock themselves and rely on the one it holds. Origin URLs lose their http(s) credentials both
 * when read from a configuration and again before a workspace is stored.
 */
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_persistence/session_db/session_workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <vector>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "profile/text.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace vorlith_persistence::session_db {

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------ git configuration

std::optional<std::string> read_whole_file(const fs::path& path) {
  vorlith_platform::UniqueFd fd(
      vorlith_platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  // Also the way out when ".git" is a plain file, as in a linked worktree: a path below it cannot
  // be opened, so the caller gets no configuration.
  if (!fd) return std::nullopt;
  std::string out;
  std::array<char, 8192> buffer;
  for (;;) {
    auto got = vorlith_platform::read_some(fd.get(), buffer);
    // A read error drops what was gathered so far, so a caller sees either the whole content or
    // nothing. A directory opened by mistake ends here too, since its read fails.
    if (!got) return std::nullopt;
    if (*got == 0) return out;
    out.append(buffer.data(), *got);
  }
}

// The folder and its ancestors, lexically: a trailing separator and "."
// inside the path name nothing of their own.
std::vector<fs::path> path_components(const fs::path& directory) {
  std::vector<fs::path> out;
  for (const fs::path& part : directory) {
    if (part.empty()) continue;
    // A leading "." is kept, so "./a/./b/" yields ".", "a" and "b". ".." is not resolved and stays
    // a component of its own.
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

// Decides which components may enter relative_path. Leaving out "." makes "./a" and "a" give the
// same relative path when the repository is the current folder.
bool is_ordinary_name(const fs::path& component) {
  return component != "." && component != ".." && !component.has_root_directory() &&
         vorlith_core::utf8::is_valid(component.native());
}

// ------------------------------------------------------- identity key

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  // Only the text is folded to lower case, so the prefix must be passed in lower case already.
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string normalise_remote(std::string_view raw) {
  const std::string stripped = strip_url_credentials(raw);
  std::string_view url = profile::text::trim_white_space(stripped);
  for (std::string_view prefix : {"https://", "http://", "ssh://git@", "ssh://", "git://"}) {
    if (url.starts_with(prefix)) {
      url.remove_prefix(prefix.size());
      break;
    }
  }
  std::string rest(url);
  // The order of these steps is part of the stored ids: ".git/" keeps its
  // ".git" because the suffix test comes before trailing slashes go.
  if (rest.size() >= 4) {
    bool too_short = false;
    if (rest.starts_with("git@")) {
      rest.erase(0, 4);
      for (char& c : rest)
        if (c == ':') c = '/';
      too_short = rest.size() < 4;
    }
    if (!too_short && rest.ends_with(".git")) rest.resize(rest.size() - 4);
  }
  while (rest.ends_with('/')) rest.pop_back();
  return profile::text::to_lower(rest);
}

// Gives the same lower-case form that get_session obtains in SQL with lower(hex(id)), so parent
// and persona ids compare equal to session ids as text.
std::string row_id_hex(const std::string& blob) {
  return vorlith_core::hex_lower(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
}

std::optional<std::string> optional_text(const Statement& statement, int index) {
  if (statement.column_is_null(index)) return std::nullopt;
  return statement.column_text(index);
}

// An absent value becomes SQL NULL, while a present but empty string is still bound as text.
// optional_text keeps the same distinction when reading.
DbResult<void> bind_optional_text(Statement& statement, int index, const std::optional<std::string>& value) {
  return value ? statement.bind_text(index, *value) : statement.bind_null(index);
}

std::span<const std::uint8_t> bytes_of(const RowId& id) { return std::span<const std::uint8_t>(id); }

// The character with the code of `byte`, as UTF-8: what a refused id names.
std::string byte_as_character(unsigned char byte) {
  // Keeps the error message valid UTF-8 for any byte. 0xE9 becomes 0xC3 0xA9: its top two bits go
  // into the first byte, its low six into the second.
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Scans line by line instead of parsing the full git syntax. The first url entry under the origin
// section wins and may be an empty string, which the caller has to tell apart from no entry at
// all.
std::optional<std::string> git_config_origin_url(std::string_view config) {
  bool in_origin = false;
  while (!config.empty()) {
    const std::size_t end = config.find('\n');
    std::string_view line = config.substr(0, end);
    // A last line without a newline has end at npos: substr has already taken all of it, and
    // clearing the rest ends the loop.
    config.remove_prefix(end == std::string_view::npos ? config.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = profile::text::trim_white_space(line);
    if (line.empty()) continue;
    if (line.starts_with('[')) {
      // Every section header sets this anew, so a url under another remote is not picked up after
      // the origin section ends.
      in_origin = line == R"([remote "origin"])";
      continue;
    }
    if (!in_origin) continue;
    std::string_view rest;
    if (line.starts_with("url = "))
      rest = line.substr(6);
    else if (line.starts_with("url="))
      rest = line.substr(4);
    else
      continue;
    return std::string(profile::text::trim_white_space(rest));
  }
  return std::nullopt;
}

std::string strip_url_credentials(std::string_view url) {
  // Surrounding white space is kept: trimming is a later step of its own.
  const std::string_view body = profile::text::trim_white_space(url);
  // The trimmed view points into url, so the pointer difference is the count of leading white
  // space. Offsets from here on refer to url, not body.
  const auto start = static_cast<std::size_t>(body.data() - url.data());
  std::size_t scheme = 0;
  if (starts_with_ascii_nocase(body, "https://"))
    scheme = 8;
  else if (starts_with_ascii_nocase(body, "http://"))
    scheme = 7;
  else
    return std::string(url);
  // The authority ends at the first "/", "?" or "#"; its userinfo ends at
  // its last "@", since a password may hold an unescaped "@".
  const std::size_t authority = start + scheme;
  // The search yields npos when the URL is only a host; the minimum turns that into the end of the
  // text.
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out.append(url.substr(authority + at + 1));
  return out;
}

// Walks from the folder upwards until a ".git" entry exists, collecting the names it passes. An
// empty relative_path means the folder is the repository's top.
std::optional<WorkspaceGitIdentity> inspect_workspace_git_identity(const fs::path& directory) {
  const std::vector<fs::path> components = path_components(directory);
  std::vector<std::string> names;  // nearest the folder first
  // The loop has no condition of its own; the returns inside end it before depth can drop below
  // zero. For a relative path, depth 0 is an empty folder, so the last test is for ".git" in the
  // current directory.
  for (std::size_t depth = components.size();; --depth) {
    fs::path folder;
    for (std::size_t i = 0; i < depth; ++i) folder /= components[i];
    struct stat st {};
    if (::stat((folder / ".git").c_str(), &st) == 0) {
      // The nearest ".git" decides, even when it yields nothing: a linked
      // worktree or submodule must not borrow its enclosing repository's id.
      auto config = read_whole_file(folder / ".git" / "config");
      if (!config || !vorlith_core::utf8::is_valid(*config)) return std::nullopt;
      auto url = git_config_origin_url(*config);
      // An empty origin identifies nothing: every such repository would
      // share one id per relative path.
      if (!url || url->empty()) return std::nullopt;
      WorkspaceGitIdentity identity;
      identity.repo_remote_url = strip_url_credentials(*url);
      // Names were collected from the inside out. With the repository at "/a/repo" and the folder
      // "/a/repo/src/ui", they are "ui", "src", and walking them backwards gives "src/ui".
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!identity.relative_path.empty()) identity.relative_path += '/';
        identity.relative_path += *it;
      }
      return identity;
    }
    // The root, or an empty (relative) path, has no parent.
    if (depth == 0 || (depth == 1 && components[0].has_root_directory())) return std::nullopt;
    if (is_ordinary_name(components[depth - 1])) names.push_back(components[depth - 1].native());
  }
}

std::string workspace_identity_key(const fs::path& directory, const std::optional<WorkspaceGitIdentity>& git) {
  // Two clones of one remote share a key for the same subfolder, wherever they lie on disk. The
  // remote is lower-cased, but relative_path keeps its case.
  if (git) {
    std::string remote = normalise_remote(git->repo_remote_url);
    if (!remote.empty()) return vorlith_core::sha256_hex(remote + ":" + git->relative_path);
  }
  // Without a usable remote the key depends on the path exactly as the caller spelled it, so the
  // same folder should be passed in the same form each time.
  return vorlith_core::sha256_hex(profile::utf8_lossy(directory.native()));
}

std::string WorkspaceIdentity::from_directory(const fs::path& directory) {
  return workspace_identity_key(directory, inspect_workspace_git_identity(directory));
}

DbResult<RowId> parse_session_id_hex(std::string_view text) {
  // Checking the length first keeps i / 2 within the 16 bytes of the id.
  if (text.size() != 32)
    return std::unexpected(
        SessionDbError::schema("session id must be 32 hex chars, got " + std::to_string(text.size()) + " chars"));
  RowId id{};
  for (std::size_t i = 0; i < 32; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int value = hex_value(c);
    if (value < 0) return std::unexpected(SessionDbError::schema("invalid hex char: " + byte_as_character(c)));
    // Even positions set the high half of a byte, odd ones add the low half: "a7" first stores
    // 0xA0, then 0xA0 | 7 = 0xA7. Upper-case digits are accepted and give the same id.
    id[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? value << 4 : id[i / 2] | value);
  }
  return id;
}

// ------------------------------------------------------------- store

DbResult<void> upsert_workspace(const SessionDb& session_db, const WorkspaceRecord& record) {
  // A record built from a configuration read elsewhere may still carry the
  // credentials of its origin URL; they are never stored.
  std::optional<std::string> remote;
  if (record.repo_remote_url) remote = strip_url_credentials(*record.repo_remote_url);

  // Declared before the statement on purpose of lifetime: locals are destroyed in reverse order,
  // so the statement goes while the lock is still held. The other functions here keep the same
  // order.
  auto locked = session_db.lock_connection();
  Statement statement;
  // Every headless dispatch and workspace-targeted tool call upserts its
  // workspace: the connection keeps the statement compiled.
  if (auto ok = statement.prepare_cached(locked.db(), statements::kUpsertWorkspace); !ok) return ok;
  // The braced list runs every bind before the loop looks at a result; the first failure in list
  // order is the one returned, and the statement is then not stepped.
  for (auto ok : {statement.bind_text(1, record.id), statement.bind_text(2, record.name),
                  bind_optional_text(statement, 3, remote), bind_optional_text(statement, 4, record.relative_path),
                  statement.bind_text(5, record.absolute_path), statement.bind_int64(6, record.created_at),
                  statement.bind_int64(7, record.last_seen_at)})
    if (!ok) return ok;
  if (auto step = statement.step(); !step) return std::unexpected(step.error());
  return {};
}

namespace {

// Must run under the connection lock taken by ensure_session, in the same hold as the look-up that
// found no session to use.
DbResult<void> insert_session(sqlite3* db, const RowId& id, const SessionSpec& wanted, const std::string& device_id) {
  Statement statement;
  if (auto ok = statement.prepare(db, statements::kInsertSession);
      !ok)
    return ok;
  for (auto ok : {statement.bind_blob(1, bytes_of(id)), statement.bind_text(2, wanted.workspace_id),
                  bind_optional_text(statement, 3, wanted.tile_id), statement.bind_text(4, wanted.agent_type),
                  statement.bind_text(5, wanted.provider), statement.bind_text(6, wanted.model),
                  bind_optional_text(statement, 7, wanted.thinking_level), statement.bind_int64(8, unix_time_ms()),
                  statement.bind_text(9, device_id)})
    if (!ok) return ok;
  if (auto step = statement.step(); !step) return std::unexpected(step.error());
  return {};
}

// Creates nothing: the id must already belong to an active session of the wanted workspace. A
// session that is unknown, inactive or in another workspace gives the same integrity error.
DbResult<RowId> resume_session(sqlite3* db, const SessionSpec& wanted, std::string_view resume_id) {
  auto id = parse_session_id_hex(resume_id);
  if (!id) return std::unexpected(id.error());
  Statement statement;
  if (auto ok = statement.prepare(db, "SELECT 1 FROM sessions WHERE id = ?1 AND workspace_id = ?2 AND status = ?3");
      !ok)
    return std::unexpected(ok.error());
  for (auto ok : {statement.bind_blob(1, bytes_of(*id)), statement.bind_text(2, wanted.workspace_id),
                  statement.bind_text(3, kActiveSessionStatus)})
    if (!ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row)
    return std::unexpected(SessionDbError::integrity("requested chat session " + std::string(resume_id) +
                                                     " is not active in workspace " + wanted.workspace_id));
  return *id;
}

// The caller's own new chat id: created once; a repeat with the same
// identity is the same chat, anything else is another chat's id.
DbResult<RowId> create_with_id(sqlite3* db, const SessionSpec& wanted, const RowId& id, const std::string& device_id) {
  Statement statement;
  if (auto ok = statement.prepare(db, "SELECT workspace_id, tile_id, status, parent_session_id IS NULL, agent_type "
                                      "FROM sessions WHERE id = ?1");
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_blob(1, bytes_of(id)); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    if (auto ok = insert_session(db, id, wanted, device_id); !ok) return std::unexpected(ok.error());
    return id;
  }
  // Provider, model and thinking level are not compared, so a repeat that differs only there
  // returns the existing id and leaves the stored values as they are. A session with a parent does
  // not match, and two absent tile ids count as equal.
  const bool same = statement.column_text(0) == wanted.workspace_id && optional_text(statement, 1) == wanted.tile_id &&
                    statement.column_text(2) == kActiveSessionStatus && statement.column_int64(3) == 1 &&
                    statement.column_text(4) == wanted.agent_type;
  if (!same)
    return std::unexpected(SessionDbError::integrity("new chat identity already belongs to a different session"));
  return id;
}

// Reuses the session found by the tile look-up, if there is one. No row, or a row whose id has the
// wrong length, falls through to a new id and an insert.
DbResult<RowId> newest_or_new(sqlite3* db, const SessionSpec& wanted, const std::string& device_id) {
  Statement statement;
  if (auto ok = statement.prepare(db, statements::kLatestTileSession); !ok) return std::unexpected(ok.error());
  for (auto ok : {statement.bind_text(1, wanted.workspace_id), bind_optional_text(statement, 2, wanted.tile_id),
                  statement.bind_text(3, kActiveSessionStatus)})
    if (!ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    const std::string blob = statement.column_blob(0);
    // Only this code writes chat sessions, always with 16-byte ids; a row
    // that is not is damage, and a fresh session is safer than a wrong one.
    if (blob.size() == 16) {
      RowId id{};
      std::copy(blob.begin(), blob.end(), reinterpret_cast<char*>(id.data()));
      return id;
    }
  }
  const RowId id = new_row_id();
  if (auto ok = insert_session(db, id, wanted, device_id); !ok) return std::unexpected(ok.error());
  return id;
}

}  // namespace

// Picks one of three modes: resume an existing session, create under the caller's id, or take the
// tile's session and make one if needed. The two ids exclude each other.
DbResult<RowId> ensure_session(const SessionDb& session_db, const SessionSpec& wanted,
                               std::optional<std::string_view> resume_id, std::optional<std::string_view> new_chat_id) {
  if (resume_id && new_chat_id)
    return std::unexpected(SessionDbError::integrity("cannot create and resume a chat session together"));
  std::optional<RowId> new_id;
  if (new_chat_id) {
    // Parsed before the lock is taken, so a malformed id fails without waiting for the connection.
    auto parsed = parse_session_id_hex(*new_chat_id);
    if (!parsed) return std::unexpected(parsed.error());
    new_id = *parsed;
  }
  // One lock from the first look-up to the insert: that is what keeps two
  // turns of one tile from creating two sessions.
  auto locked = session_db.lock_connection();
  if (resume_id) return resume_session(locked.db(), wanted, *resume_id);
  if (new_id) return create_with_id(locked.db(), wanted, *new_id, session_db.device_id());
  return newest_or_new(locked.db(), wanted, session_db.device_id());
}

DbResult<SessionRecord> get_session(const SessionDb& session_db, std::string_view session_id) {
  auto id = parse_session_id_hex(session_id);
  if (!id) return std::unexpected(id.error());
  auto locked = session_db.lock_connection();
  Statement statement;
  if (auto ok = statement.prepare(locked.db(), "SELECT lower(hex(id)), workspace_id, tile_id, parent_session_id, "
                                               "parent_seq, persona_id, agent_type, provider, model, thinking_level, "
                                               "status, started_at, ended_at FROM sessions WHERE id = ?1");
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_blob(1, bytes_of(*id)); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  // A missing session is an error for the caller, not an empty record.
  if (!*row) return std::unexpected(no_row_error());
  SessionRecord record;
  // The indexes below follow the column order of the SELECT, from 0 for id to 12 for ended_at;
  // adding or moving a column means renumbering them.
  record.id = statement.column_text(0);
  record.workspace_id = statement.column_text(1);
  record.tile_id = optional_text(statement, 2);
  if (!statement.column_is_null(3)) record.parent_session_id = row_id_hex(statement.column_blob(3));
  // Nullable numbers are tested first so that an absent value stays unset and is not mistaken for
  // a stored 0.
  if (!statement.column_is_null(4)) record.parent_seq = statement.column_int64(4);
  if (!statement.column_is_null(5)) record.persona_id = row_id_hex(statement.column_blob(5));
  record.agent_type = statement.column_text(6);
  record.provider = statement.column_text(7);
  record.model = statement.column_text(8);
  record.thinking_level = optional_text(statement, 9);
  record.status = statement.column_text(10);
  record.started_at = statement.column_int64(11);
  if (!statement.column_is_null(12)) record.ended_at = statement.column_int64(12);
  return record;
}

DbResult<void> bind_session_workspace(const SessionDb& db, std::string_view session_id,
                                      std::string_view workspace_id) {
  auto id = parse_session_id_hex(session_id);
  if (!id) return std::unexpected(id.error());
  auto locked = db.lock_connection();
  Statement statement;
  if (auto ok = statement.prepare(locked.db(), "UPDATE sessions SET workspace_id = ?2 WHERE id = ?1 AND "
                                               "workspace_id <> ?2 AND EXISTS (SELECT 1 FROM workspaces WHERE id = ?2)");
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_blob(1, bytes_of(*id)); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_text(2, workspace_id); !ok) return std::unexpected(ok.error());
  // An UPDATE returns no rows, so only a failed step matters here. Success does not prove a
  // change: an unknown session, an unknown workspace or a workspace already set matches no row and
  // still ends in success.
  if (auto row = statement.step(); !row) return std::unexpected(row.error());
  return {};
}

}  // namespace vorlith_persistence::session_db
