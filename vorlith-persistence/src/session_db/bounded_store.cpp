/*
 * Runs a piece of work on its own short-lived SQLite connection under a deadline and a cancel
 * flag, and holds helpers for ids, namespaces and the JSON form of memory entries. The connection
 * is opened from the path of the shared database, checked against the recorded file identity,
 * configured, and wrapped in a second SessionDb that the body receives. The body therefore does
 * not use the shared handle's connection.
 */
#include "vorlith_persistence/session_db/bounded_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "session_db/json_fields.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace vorlith_persistence::session_db {

namespace {

constexpr std::size_t kNamespaceMaxBytes = 1024;

// Read-write on an existing file only: a worker must never create a fresh
// database where the profile's was. One thread uses the connection, so
// SQLite's own mutex would only cost.
DbResult<Connection> open_bounded_connection(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_NOFOLLOW makes the open fail when the path is a symbolic link.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Connection connection(raw);  // closes even a handle whose open failed
  if (rc != SQLITE_OK) return std::unexpected(SessionDbError::sqlite_from(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  return connection;
}

// Upper-case digits give -1, so ids have a single accepted spelling.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Builds a separate State around the given connection while carrying over the path, device id,
// file identity and answer vault.
SessionDb SessionDb::with_connection(Connection connection) const {
  auto state = std::make_shared<State>(state_->path, state_->device_id, state_->identity, std::move(connection));
  state->answer_vault = state_->answer_vault;
  return SessionDb(std::move(state));
}

// A null flag means the work cannot be cancelled and just the deadline counts. Reaching the
// deadline exactly already stops it.
bool deadline_reached(const CancelFlag& cancelled, std::chrono::steady_clock::time_point deadline) {
  if (cancelled && cancelled->load(std::memory_order_acquire)) return true;
  return std::chrono::steady_clock::now() >= deadline;
}

DbResult<void> run_bounded_store_operation(const SessionDb& shared, const CancelFlag& cancelled,
                                           std::chrono::steady_clock::time_point deadline, const BoundedBody& body) {
  // Work that is already cancelled or late ends as busy before a connection is opened.
  if (deadline_reached(cancelled, deadline)) return std::unexpected(SessionDbError::busy());
  auto connection = open_bounded_connection(shared.path());
  if (!connection) return std::unexpected(connection.error());

  // The file at the path must still be the one the host opened: a file put
  // in its place holds someone else's rows.
  struct stat st {};
  if (::stat(shared.path().c_str(), &st) != 0)
    return std::unexpected(SessionDbError::io(std::error_code(errno, std::generic_category())));
  // Device and inode together identify a file, so a replacement at the same path is noticed. The
  // comparison comes before the body runs, which keeps it from reading or changing another file's
  // rows.
  const FileIdentity recorded = shared.file_identity();
  if (static_cast<std::uint64_t>(st.st_dev) != recorded.device ||
      static_cast<std::uint64_t>(st.st_ino) != recorded.inode)
    return std::unexpected(
        SessionDbError::integrity("session database authority changed during bounded memory operation"));

  sqlite3* db = connection->get();
  sqlite3_busy_timeout(db, kBoundedBusyTimeoutMs);
  // SQLite keeps foreign key enforcement per connection, so the setting on the shared connection
  // does not carry over to this one.
  if (auto ok = execute_batch(db, statements::kForeignKeysOn); !ok) return ok;
  set_sqlite_progress_deadline(*connection, cancelled, deadline);

  // Dropped on every way out, closing the connection with it.
  const SessionDb bounded = shared.with_connection(std::move(*connection));
  DbResult<void> outcome = body(bounded);
  {
    auto locked = bounded.lock_connection();
    clear_sqlite_progress_deadline(locked.connection());
  }
  return outcome;
}

bool is_hex_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (hex_digit(c) < 0) return false;
  return true;
}

// Two characters make one byte, the first being the high half: "a3" becomes 10 * 16 + 3 = 163.
// Checking the whole text first means hex_digit cannot return -1 in the loop.
std::optional<RowId> decode_hex_id(std::string_view text) {
  if (!is_hex_id(text)) return std::nullopt;
  RowId id{};
  for (std::size_t i = 0; i < id.size(); ++i)
    id[i] = static_cast<std::uint8_t>((hex_digit(text[2 * i]) << 4) | hex_digit(text[2 * i + 1]));
  return id;
}

// Trimming serves only to reject blank text; a namespace with outer spaces is valid and is not
// altered. Exactly 1024 bytes still pass.
bool is_valid_namespace(std::string_view text) {
  if (text.size() > kNamespaceMaxBytes) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  return !vorlith_core::utf8::trim_white_space(text).empty();
}

// Appends to whatever out already holds, so the array can be embedded in a larger document. Text
// goes through append_string for quoting and escaping, while keys are literals in a fixed order.
// No entries give "[]".
void append_memory_entries_json(std::string& out, const std::vector<MemoryEntryRecord>& entries) {
  using vorlith_core::json::append_string;
  out += '[';
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    append_string(out, e.id);
    out += ",\"namespace\":";
    append_string(out, e.namespace_);
    out += ",\"kind\":";
    append_string(out, e.kind);
    out += ",\"content\":";
    append_string(out, e.content);
    out += ",\"source_session_id\":";
    append_optional_text(out, e.source_session_id);
    out += ",\"source_message_id\":";
    append_optional_text(out, e.source_message_id);
    out += ",\"confidence\":";
    append_optional_double(out, e.confidence);
    out += ",\"importance\":";
    append_optional_double(out, e.importance);
    out += e.pinned ? ",\"pinned\":true" : ",\"pinned\":false";
    out += ",\"superseded_by\":";
    append_optional_text(out, e.superseded_by);
    out += ",\"created_at\":";
    out += std::to_string(e.created_at);
    out += ",\"updated_at\":";
    out += std::to_string(e.updated_at);
    out += '}';
  }
  out += ']';
}

std::string memory_entries_to_json(const std::vector<MemoryEntryRecord>& entries) {
  std::string out;
  append_memory_entries_json(out, entries);
  return out;
}

}  // namespace vorlith_persistence::session_db
