#pragma once
// Workspace identity and chat sessions. A workspace id is the SHA-256 of a
// key that survives moving or re-cloning the folder: the normalised origin
// URL and the folder's path below the repository top, or else the folder's
// absolute path. Ids are part of the stored format: every per-workspace
// row is keyed by them, so the key's rules never change.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

// What a folder's git repository contributes to its workspace identity.
struct WorkspaceGitIdentity {
  // The origin URL as configured, trimmed, with any credentials of an
  // http(s) URL removed; otherwise not normalised.
  std::string repo_remote_url;
  // The folder below the repository top, names joined by "/"; empty at the top.
  std::string relative_path;

  bool operator==(const WorkspaceGitIdentity&) const = default;
};

// One `workspaces` row as `upsert_workspace` writes it. A `name`
// equal to `id` is the placeholder of callers that know no display name.
struct WorkspaceRecord {
  std::string id;
  std::string name;
  std::string absolute_path;  // empty: unknown, keeps a stored path
  std::optional<std::string> repo_remote_url;
  std::optional<std::string> relative_path;
  std::int64_t created_at = 0;
  std::int64_t last_seen_at = 0;
};

// What a new chat session is created with.
struct SessionSpec {
  std::string workspace_id;
  std::optional<std::string> tile_id;
  std::string agent_type;
  std::string provider;
  std::string model;
  std::optional<std::string> thinking_level;
};

// One `sessions` row as read back; ids as lower-case hex.
struct SessionRecord {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> tile_id;
  std::optional<std::string> parent_session_id;
  std::optional<std::int64_t> parent_seq;
  std::optional<std::string> persona_id;
  std::string agent_type;
  std::string provider;
  std::string model;
  std::optional<std::string> thinking_level;
  std::string status;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;

  bool operator==(const SessionRecord&) const = default;
};

inline constexpr std::string_view kActiveSessionStatus = "active";

struct WorkspaceIdentity {
  // `inspect_workspace_git_identity` then `workspace_identity_key` on the
  // same (absolute, already validated) directory. Never fails.
  static std::string from_directory(const std::filesystem::path& directory);
};

// The origin of the nearest enclosing repository, read from its
// `.git/config`. None when the nearest `.git` is a file (a linked worktree
// or submodule), its configuration cannot be read, or it names no origin
// URL: the id then falls back to the path.
std::optional<WorkspaceGitIdentity> inspect_workspace_git_identity(const std::filesystem::path& directory);

// The origin URL of a git configuration text: the first "url = " or
// "url=" line inside an exact `[remote "origin"]` section, trimmed. Matching
// is literal and case-sensitive on purpose: the id is stored, so what
// counts as the origin must never depend on a looser reading.
std::optional<std::string> git_config_origin_url(std::string_view config);

// The workspace id: 64 lower-case hex digits of SHA-256 over
// "{normalised origin}:{relative path}", or over the path's text without
// a git identity (or when the origin normalises to nothing).
std::string workspace_identity_key(const std::filesystem::path& directory,
                                   const std::optional<WorkspaceGitIdentity>& git);

// `url` without the userinfo ("user:secret@", "token@") of an http:// or
// https:// URL, so that a credential is neither stored nor hashed; any
// other URL, ssh and scp forms included, is returned unchanged.
std::string strip_url_credentials(std::string_view url);

// 32 hex digits of either case to the 16 id bytes; Schema otherwise.
DbResult<RowId> parse_session_id_hex(std::string_view text);

// Inserts the workspace row or refreshes it: a placeholder name (equal to
// the id), an absent remote or relative path and an empty absolute path
// keep what is stored; `created_at` never changes.
DbResult<void> upsert_workspace(const SessionDb& db, const WorkspaceRecord& record);

// The session a chat turn writes to: the resumed one (active in the
// wanted session's workspace), the one with the caller's new chat id
// (created once), or the tile's newest active root session, created when
// there is none.
DbResult<RowId> ensure_session(const SessionDb& db, const SessionSpec& wanted,
                               std::optional<std::string_view> resume_id, std::optional<std::string_view> new_chat_id);

// The row of a session id (hex); a missing row is the Sqlite no-rows error.
DbResult<SessionRecord> get_session(const SessionDb& db, std::string_view session_id);

// A new active child session holding copies of the parent's messages up
// to `parent_seq`, their tool calls and the turns up to that message's
// turn; all or nothing. Returns the child's id as lower-case hex.
DbResult<std::string> fork_session(const SessionDb& db, std::string_view parent_session_id, std::int64_t parent_seq,
                                   std::optional<std::string_view> child_tile_id);

}  // namespace vorlith_persistence::session_db
