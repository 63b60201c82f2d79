/*
 * Appends messages to a session so that a repeated send under the same client message id gives
 * back the stored message instead of adding a second one. An append looks up the client id, reads
 * the session's workspace, then writes an envelope and the message row in one immediate
 * transaction. If that write fails and there is a client id, the look-up runs once more before the
 * error is reported. The envelope payload is built between the locked phases, from the same
 * message and timestamp that go into the row.
 */
#include "vorlith_persistence/session_db/messages.hpp"

#include <cstring>

#include "profile/text.hpp"
#include "session_db/envelopes.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace vorlith_persistence::session_db {

namespace {

// Holds the id and seq that replay hands back, plus the fields it compares with the new message.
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
  // Copies no more than a RowId holds: a longer blob is cut, and a shorter one leaves the
  // remaining bytes zero from the initializer.
  std::memcpy(stored.id.data(), id.data(), std::min(id.size(), stored.id.size()));
  stored.seq = statement.column_int64(1);
  stored.role = statement.column_text(2);
  stored.content_json = statement.column_text(3);
  // NULL has to stay nullopt and not become an empty string, because replay compares the optionals
  // directly: a message without a turn matches only another one without a turn.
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
  // Brings the new turn id into the raw 16-byte form that find_by_client_id reads from the column,
  // so the two can be compared as strings.
  if (message.turn_id) new_turn = std::string(reinterpret_cast<const char*>(message.turn_id->data()), 16);
  // The JSON is compared as text, so the same object with other spacing or key order counts as
  // different content. The timestamp and action_payload_ref are not compared; a resend with
  // another created_at still gets the earlier message.
  if (stored.role != message.role || stored.content_json != message.content_json || stored.turn_id != new_turn)
    return std::unexpected(SessionDbError::integrity("client_message_id " + std::string(client_message_id) +
                                                     " was reused with different message content"));
  // The false says that this call stored nothing; append_message returns true there after its own
  // insert.
  return std::optional<AppendedMessage>(AppendedMessage{stored.id, stored.seq, false});
}

DbResult<std::string> session_workspace(sqlite3* db, const RowId& session_id) {
  Statement statement;
  if (auto ok = statement.prepare(db, statements::kSessionWorkspace); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_blob(1, bytes_of(session_id)); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  // A missing session is an error here, so an append to an unknown session ends before anything is
  // written.
  if (!*row) return std::unexpected(no_row_error());
  return statement.column_text(0);
}

}  // namespace

// Adds the keys in ascending name order and writes ids as lower-case hex. The row's own id, its
// seq and action_payload_ref are not part of the payload.
std::string message_appended_payload(const NewMessage& message, std::optional<std::string_view> client_message_id,
                                     std::int64_t created_at) {
  std::optional<std::string> turn_id;
  if (message.turn_id) turn_id = vorlith_core::hex_lower(*message.turn_id);
  return EnvelopePayload()
      .optional_string("client_message_id", client_message_id)
      .string("content_json", message.content_json)
      .integer("created_at", created_at)
      .string("role", message.role)
      .string("session_id", vorlith_core::hex_lower(message.session_id))
      .optional_string("turn_id", turn_id)
      .finish();
}

DbResult<AppendedMessage> validate_client_message_id(const SessionDb& db, const NewMessage& message,
                                                     std::string_view client_message_id) {
  // The size counts bytes, not characters, and an id made only of white space is refused as empty.
  // append_message does not repeat this check when called directly.
  if (client_message_id.size() > kClientMessageIdLimit || profile::text::trim_white_space(client_message_id).empty())
    return std::unexpected(SessionDbError::schema("client_message_id must be 1..=128 bytes"));
  return append_message(db, message, client_message_id);
}

// Phases each take and release the lock, so other store work may run in
// between; the unique (session, client message id) index and the second
// look-up after a failed write keep the outcome right when another thread
// stores the same client message id first.
DbResult<AppendedMessage> append_message(const SessionDb& session_db, const NewMessage& message,
                                         std::optional<std::string_view> client_message_id) {
  if (client_message_id) {
    auto earlier = replay(session_db, message, *client_message_id);
    if (!earlier) return std::unexpected(earlier.error());
    if (*earlier) return **earlier;
  }

  const RowId id = new_row_id();
  // Fixed once before the payload is built, so the payload, the envelope and the row share one
  // timestamp. A time given by the caller wins over the clock.
  const std::int64_t created_at = message.created_at ? *message.created_at : unix_time_ms();

  // The lambda limits how long the lock is held: it is released before the payload is built.
  DbResult<std::string> workspace = [&] {
    auto locked = session_db.lock_connection();
    return session_workspace(locked.db(), message.session_id);
  }();
  if (!workspace) return std::unexpected(workspace.error());

  const std::string payload = message_appended_payload(message, client_message_id, created_at);

  // Lives outside the transaction callback because the result needs it after the commit.
  std::int64_t seq = 0;
  DbResult<void> written = [&] {
    auto locked = session_db.lock_connection();
    sqlite3* db = locked.db();
    // Immediate: the next numbers are read and then taken, and another
    // connection to the file (a bounded worker, the execution service) may
    // be writing; a deferred transaction that already read could not wait
    // for that writer and would fail at once instead.
    return run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
      auto envelope =
          append_envelope(db, session_db.device_id(), *workspace, EnvelopeKind::MessageAppended, payload, created_at);
      if (!envelope) return std::unexpected(envelope.error());

      // Read in the same transaction as the insert below, so no other writer can take this number
      // in between.
      Statement next_seq;
      if (auto ok = next_seq.prepare(db, statements::kNextMessageSeq); !ok) return ok;
      if (auto ok = next_seq.bind_blob(1, bytes_of(message.session_id)); !ok) return ok;
      // A failed step passes on its own error; a step without a row has none, so no_row_error
      // stands in.
      if (auto row = next_seq.step(); !row || !*row) return std::unexpected(row ? no_row_error() : row.error());
      seq = next_seq.column_int64(0);

      Statement insert;
      if (auto ok = insert.prepare(db, statements::kInsertMessage); !ok) return ok;
      // The nine binds all run while the list is built, then the loop returns the first failure.
      // Their numbers must match the parameters of kInsertMessage.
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
  // Without a client id there is no key to find another thread's message by, so the write error is
  // final.
  if (!client_message_id) return std::unexpected(written.error());

  // Example: threads A and B both send "m1" and both find nothing at first. A commits, B's insert
  // breaks the unique index, and this look-up gives B the id and seq of A's row. With different
  // content B gets the Integrity error instead.
  auto winner = replay(session_db, message, *client_message_id);
  if (!winner) return std::unexpected(winner.error());
  if (*winner) return **winner;
  // No message is stored under the id, so the failure had another cause and the first error is the
  // useful one.
  return std::unexpected(written.error());
}

}  // namespace vorlith_persistence::session_db
