#include "vorlith_persistence/session_db/messages.hpp"

#include <cstring>

#include "profile/text.hpp"
#include "session_db/statement.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"

namespace vorlith_persistence::session_db {

namespace {

struct StoredMessage {
  RowId id{};
  std::int64_t seq = 0;
  std::string role;
  std::string content_json;
  std::optional<std::string> turn_id;  // the stored bytes
};

std::span<const std::uint8_t> bytes_of(const RowId& id) { return std::span<const std::uint8_t>(id); }

DbResult<std::optional<StoredMessage>> find_by_client_id(sqlite3* db, const RowId& session_id,
                                                         std::string_view client_message_id) {
  Statement statement;
  if (auto ok = statement.prepare(db, "SELECT id, seq, role, content_json, turn_id FROM messages "
                                      "WHERE session_id = ?1 AND client_message_id = ?2");
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_blob(1, bytes_of(session_id)); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_text(2, client_message_id); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredMessage>{};
  StoredMessage stored;
  std::string id = statement.column_blob(0);
  std::memcpy(stored.id.data(), id.data(), std::min(id.size(), stored.id.size()));
  stored.seq = statement.column_int64(1);
  stored.role = statement.column_text(2);
  stored.content_json = statement.column_text(3);
  if (!statement.column_is_null(4)) stored.turn_id = statement.column_blob(4);
  return std::optional<StoredMessage>(std::move(stored));
}

// The earlier message under this client id, when it is the same message;
// none when there is no such message; Integrity when it differs.
DbResult<std::optional<AppendedMessage>> replay(const SessionDb& db, const NewMessage& message,
                                                std::string_view client_message_id) {
  auto locked = db.lock_connection();
  auto found = find_by_client_id(locked.db(), message.session_id, client_message_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<AppendedMessage>{};
  const StoredMessage& stored = **found;
  std::optional<std::string> new_turn;
  if (message.turn_id) new_turn = std::string(reinterpret_cast<const char*>(message.turn_id->data()), 16);
  if (stored.role != message.role || stored.content_json != message.content_json || stored.turn_id != new_turn)
    return std::unexpected(SessionDbError::integrity("client_message_id " + std::string(client_message_id) +
                                                     " was reused with different message content"));
  return std::optional<AppendedMessage>(AppendedMessage{stored.id, stored.seq, false});
}

DbResult<std::string> session_workspace(sqlite3* db, const RowId& session_id) {
  Statement statement;
  if (auto ok = statement.prepare(db, "SELECT workspace_id FROM sessions WHERE id = ?1"); !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_blob(1, bytes_of(session_id)); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  return statement.column_text(0);
}

DbResult<std::int64_t> next_number(sqlite3* db, std::string_view sql, auto bind) {
  Statement statement;
  if (auto ok = statement.prepare(db, sql); !ok) return std::unexpected(ok.error());
  if (auto ok = bind(statement); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  return statement.column_int64(0);
}

void append_optional_string(std::string& out, const std::optional<std::string_view>& value) {
  if (value)
    vorlith_core::json::append_string(out, *value);
  else
    out += "null";
}

}  // namespace

std::string message_appended_payload(const NewMessage& message, std::optional<std::string_view> client_message_id,
                                     std::int64_t created_at) {
  std::string out = "{\"client_message_id\":";
  append_optional_string(out, client_message_id);
  out += ",\"content_json\":";
  vorlith_core::json::append_string(out, message.content_json);
  out += ",\"created_at\":" + std::to_string(created_at);
  out += ",\"role\":";
  vorlith_core::json::append_string(out, message.role);
  out += ",\"session_id\":";
  vorlith_core::json::append_string(out, vorlith_core::hex_lower(message.session_id));
  out += ",\"turn_id\":";
  if (message.turn_id)
    vorlith_core::json::append_string(out, vorlith_core::hex_lower(*message.turn_id));
  else
    out += "null";
  out += "}";
  return out;
}

DbResult<AppendedMessage> validate_client_message_id(const SessionDb& db, const NewMessage& message,
                                                     std::string_view client_message_id) {
  if (client_message_id.size() > kClientMessageIdLimit || profile::text::trim_white_space(client_message_id).empty())
    return std::unexpected(SessionDbError::schema("client_message_id must be 1..=128 bytes"));
  return db.append_message(message, client_message_id);
}

// Phases each take and release the lock, so other store work may run in
// between; the unique (session, client message id) index and the second
// look-up after a failed write keep the outcome right when another thread
// stores the same client message id first.
DbResult<AppendedMessage> SessionDb::append_message(const NewMessage& message,
                                                    std::optional<std::string_view> client_message_id) const {
  if (client_message_id) {
    auto earlier = replay(*this, message, *client_message_id);
    if (!earlier) return std::unexpected(earlier.error());
    if (*earlier) return **earlier;
  }

  const RowId id = new_row_id();
  const std::int64_t created_at = message.created_at ? *message.created_at : unix_time_ms();

  DbResult<std::string> workspace = [&] {
    auto locked = lock_connection();
    return session_workspace(locked.db(), message.session_id);
  }();
  if (!workspace) return std::unexpected(workspace.error());

  const std::string payload = message_appended_payload(message, client_message_id, created_at);

  std::int64_t seq = 0;
  DbResult<void> written = [&] {
    auto locked = lock_connection();
    sqlite3* db = locked.db();
    return run_in_transaction(db, TransactionKind::Deferred, [&]() -> DbResult<void> {
      auto workspace_seq = next_number(
          db, "SELECT COALESCE(MAX(workspace_seq), 0) + 1 FROM event_envelopes WHERE workspace_id = ?1",
          [&](Statement& s) { return s.bind_text(1, *workspace); });
      if (!workspace_seq) return std::unexpected(workspace_seq.error());

      const RowId envelope_id = new_row_id();
      const std::string checksum = vorlith_core::sha256_hex(payload);
      Statement envelope;
      if (auto ok = envelope.prepare(db, "INSERT INTO event_envelopes (id, workspace_id, workspace_seq, device_id, "
                                         "kind, payload_json, schema_version, occurred_at, checksum, synced_at) "
                                         "VALUES (?1, ?2, ?3, ?4, 'message_appended', ?5, 1, ?6, ?7, NULL)");
          !ok)
        return ok;
      for (auto ok : {envelope.bind_blob(1, bytes_of(envelope_id)), envelope.bind_text(2, *workspace),
                      envelope.bind_int64(3, *workspace_seq), envelope.bind_text(4, device_id()),
                      envelope.bind_text(5, payload), envelope.bind_int64(6, created_at),
                      envelope.bind_text(7, checksum)})
        if (!ok) return ok;
      if (auto step = envelope.step(); !step) return std::unexpected(step.error());

      auto next_seq = next_number(db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE session_id = ?1",
                                  [&](Statement& s) { return s.bind_blob(1, bytes_of(message.session_id)); });
      if (!next_seq) return std::unexpected(next_seq.error());
      seq = *next_seq;

      Statement insert;
      if (auto ok = insert.prepare(db, "INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, "
                                       "action_payload_ref, created_at, client_message_id) "
                                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
          !ok)
        return ok;
      for (auto ok : {insert.bind_blob(1, bytes_of(id)), insert.bind_blob(2, bytes_of(message.session_id)),
                      message.turn_id ? insert.bind_blob(3, bytes_of(*message.turn_id)) : insert.bind_null(3),
                      insert.bind_int64(4, seq), insert.bind_text(5, message.role),
                      insert.bind_text(6, message.content_json),
                      message.action_payload_ref ? insert.bind_text(7, *message.action_payload_ref)
                                                 : insert.bind_null(7),
                      insert.bind_int64(8, created_at),
                      client_message_id ? insert.bind_text(9, *client_message_id) : insert.bind_null(9)})
        if (!ok) return ok;
      if (auto step = insert.step(); !step) return std::unexpected(step.error());
      return {};
    });
  }();
  if (written) return AppendedMessage{id, seq, true};
  if (!client_message_id) return std::unexpected(written.error());

  auto winner = replay(*this, message, *client_message_id);
  if (!winner) return std::unexpected(winner.error());
  if (*winner) return **winner;
  return std::unexpected(written.error());
}

}  // namespace vorlith_persistence::session_db
