/*
 * Wraps the SQLite C interface so that failures come back as DbResult values instead of return
 * codes. A Statement is prepared, bound, stepped and read, in that order, and on release it either
 * finalizes its handle or returns it to the connection that lent it. The required and optional
 * readers check a column's storage class before reading, because SQLite would otherwise convert
 * the value silently. Transactions run a caller's body between BEGIN and COMMIT and roll back
 * whatever is left open.
 */
#include "vorlith_persistence/session_db/sql.hpp"

#include <sqlite3.h>

namespace vorlith_persistence::session_db {

// ------------------------------------------------------------ transactions

DbResult<void> run_in_transaction(sqlite3* db, TransactionKind kind, const std::function<DbResult<void>()>& body) {
  // Adapts a body that can only succeed or fail: success becomes Commit. Naming the std::function
  // type selects the overload below; body is captured by reference, which is fine because the call
  // finishes before this function returns.
  return run_in_transaction(db, kind, std::function<DbResult<TransactionEnd>()>([&]() -> DbResult<TransactionEnd> {
                              if (auto ok = body(); !ok) return std::unexpected(std::move(ok.error()));
                              return TransactionEnd::Commit;
                            }));
}

// The body runs only if BEGIN succeeds. Calls must not be nested on one connection: SQLite refuses
// a BEGIN inside a transaction, and the closing ROLLBACK would then end the outer one.
DbResult<void> run_in_transaction(sqlite3* db, TransactionKind kind,
                                  const std::function<DbResult<TransactionEnd>()>& body) {
  // IMMEDIATE takes the write lock at once, so contention shows up before the body has done any
  // work. DEFERRED takes no lock until a statement needs one.
  DbResult<void> outcome =
      execute_batch(db, kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (outcome) {
    auto end = body();
    // A body that succeeds without choosing Commit leaves outcome as success, and the rollback
    // below then discards its changes. So success here does not by itself mean that anything was
    // stored.
    if (!end)
      outcome = std::unexpected(std::move(end.error()));
    else if (*end == TransactionEnd::Commit)
      outcome = execute_batch(db, "COMMIT");
  }
  // Whatever failed (a step or the commit), and a body that chose not to
  // commit, an open transaction must not survive into the next operation
  // on this connection.
  if (!sqlite3_get_autocommit(db)) (void)execute_batch(db, "ROLLBACK");
  // This is the first failure, or success; the result of the ROLLBACK is dropped so that it cannot
  // hide the error that led to it. SQLite ends some transactions itself after serious errors, and
  // the autocommit test avoids a second rollback in that case.
  return outcome;
}

// -------------------------------------------------------------- statements

Statement::~Statement() { release(); }

// Exactly one party disposes of the handle: the connection if it was borrowed, this object if not.
// Both pointers end up null, so a second call does nothing, as finalizing a null statement has no
// effect.
void Statement::release() {
  if (cached_from_) {
    // The connection keeps it for its next user.
    std::exchange(cached_from_, nullptr)->release_cached(statement_);
  } else {
    sqlite3_finalize(statement_);
  }
  statement_ = nullptr;
}

// Any earlier statement is given up first, so one object can be prepared repeatedly. Only the
// first SQL statement in the text is compiled, as the tail pointer is not requested.
DbResult<void> Statement::prepare(sqlite3* db, std::string_view sql) {
  release();
  db_ = db;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SessionDbError::sqlite_from(db, rc));
  return {};
}

// A borrowed statement goes back through cached_from_, so the connection must outlive this object.
DbResult<void> Statement::prepare_cached(Connection& connection, std::string_view sql) {
  release();
  db_ = connection.get();
  auto cached = connection.cached_statement(sql);
  if (!cached) return std::unexpected(std::move(cached.error()));
  // A null pointer without an error means the connection has no statement to lend. The one
  // prepared instead belongs to this object, and since cached_from_ stays null it is finalized on
  // release.
  if (!*cached) return prepare(connection.get(), sql);
  statement_ = *cached;
  cached_from_ = &connection;
  return {};
}

// Borrowing is possible only when the calling thread holds the lock of the connection that owns
// db; with a bare handle the statement is prepared afresh.
DbResult<void> Statement::prepare_cached(sqlite3* db, std::string_view sql) {
  if (Connection* connection = connection_locked_by_this_thread(db)) return prepare_cached(*connection, sql);
  return prepare(db, sql);
}

// Both paths return from the enclosing function, so nothing after a use of this macro runs. The
// do/while form keeps it a single statement, which lets bind_blob put it under an if without
// braces.
#define VORLITH_BIND(call)                                                           \
  do {                                                                               \
    int rc = (call);                                                                 \
    if (rc != SQLITE_OK) return std::unexpected(SessionDbError::sqlite_from(db_, rc)); \
    return {};                                                                       \
  } while (false)

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go away
// before the statement is stepped. Bind positions start at 1, while column indexes start at 0.
DbResult<void> Statement::bind_text(int index, std::string_view value) {
  VORLITH_BIND(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
DbResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // SQLite binds a blob without data as NULL; an empty blob must stay a blob.
  if (value.empty()) VORLITH_BIND(sqlite3_bind_zeroblob(statement_, index, 0));
  VORLITH_BIND(sqlite3_bind_blob64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}
DbResult<void> Statement::bind_int64(int index, std::int64_t value) {
  VORLITH_BIND(sqlite3_bind_int64(statement_, index, value));
}
DbResult<void> Statement::bind_null(int index) { VORLITH_BIND(sqlite3_bind_null(statement_, index)); }
DbResult<void> Statement::bind_double(int index, double value) {
  VORLITH_BIND(sqlite3_bind_double(statement_, index, value));
}

#undef VORLITH_BIND

// The end of the rows is a normal result, not an error. All other codes, such as a busy database
// or an interrupted query, become errors.
DbResult<bool> Statement::step() {
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(SessionDbError::sqlite_from(db_, rc));
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(statement_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(statement_, index); }

// The text must be fetched before its size, because fetching may convert the value to UTF-8 and
// change its length. Using the size keeps embedded zero bytes. NULL comes back as an empty string,
// so callers that must tell them apart test the type first.
std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(statement_, index);
  if (!text) return {};
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, index));
  return std::string(reinterpret_cast<const char*>(text), size);
}

std::string Statement::column_blob(int index) const { return std::string(column_blob_view(index)); }

// The view points into memory owned by SQLite and ends with the next step, reset or release;
// column_blob makes a copy for longer use. NULL and a zero-length blob both give an empty view.
std::string_view Statement::column_blob_view(int index) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, index));
  if (!bytes) return {};
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
}

// The code doubles as the marker that is_no_row_error looks for, so the two must change together.
SessionDbError no_row_error() { return SessionDbError::sqlite({SQLITE_DONE, SQLITE_DONE, "Query returned no rows"}); }

// No SQLite call fails with SQLITE_DONE: only the no-row error carries it.
bool is_no_row_error(const SessionDbError& error) {
  const auto* sqlite = error.sqlite_error();
  return sqlite && sqlite->extended_code == SQLITE_DONE;
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(statement_, index) == SQLITE_NULL; }
int Statement::column_type(int index) const { return sqlite3_column_type(statement_, index); }

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// For a text value in the third column the message reads "invalid column type text at index 2".
SessionDbError column_type_error(int type, int index) {
  return SessionDbError::sqlite({SQLITE_MISMATCH, SQLITE_MISMATCH,
                                 std::string("invalid column type ") + storage_class_name(type) + " at index " +
                                     std::to_string(index)});
}

// The type is read before the value because the plain reader would convert: an integer 5 would
// come back as "5" and pass unnoticed.
DbResult<std::string> Statement::required_text(int index) const {
  if (int type = column_type(index); type != SQLITE_TEXT) return std::unexpected(column_type_error(type, index));
  return column_text(index);
}

// Without the type test, SQLite would turn a text such as "abc" into 0.
DbResult<std::int64_t> Statement::required_int64(int index) const {
  if (int type = column_type(index); type != SQLITE_INTEGER) return std::unexpected(column_type_error(type, index));
  return column_int64(index);
}

// Any integer other than 0 counts as true, so 2 is accepted as well as 1.
DbResult<bool> Statement::required_bool(int index) const {
  auto value = required_int64(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

// Only NULL means absent. A value of the wrong class is still an error, and the two readers below
// follow the same rule.
DbResult<std::optional<std::string>> Statement::optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  auto value = required_text(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

DbResult<std::optional<std::int64_t>> Statement::optional_int64(int index) const {
  if (column_is_null(index)) return std::nullopt;
  auto value = required_int64(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(std::move(*value));
}

DbResult<std::optional<bool>> Statement::optional_bool(int index) const {
  if (column_is_null(index)) return std::nullopt;
  auto value = required_bool(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<bool>(std::move(*value));
}

// Reads on from the statement's current position and leaves it finished on success. No rows gives
// an empty list, not the no-row error.
DbResult<std::vector<std::string>> collect_text_rows(Statement& statement) {
  std::vector<std::string> out;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto text = statement.required_text(0);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
}

// SQLite keeps bindings across a reset, so they are cleared separately; a parameter not bound
// again is then NULL instead of the previous row's value. The code from sqlite3_reset only repeats
// a failure that step has already reported.
void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

// ------------------------------------------------------------------- rows

bool Row::matches(int index, int expected, std::string_view name) {
  // Expected classes are compared with SQLite's type codes and also passed to storage_class_name,
  // so the row's own constants must have the same values.
  static_assert(kInteger == SQLITE_INTEGER && kReal == SQLITE_FLOAT && kText == SQLITE_TEXT);
  const int found = statement_.column_type(index);
  if (found == expected) return true;
  // Only the first mismatch is kept, so later columns cannot overwrite the cause. Text found in an
  // integer column named seq gives "column seq holds text, expected integer".
  if (!error_)
    error_ = SessionDbError::sqlite({SQLITE_MISMATCH, SQLITE_MISMATCH,
                                     "column " + std::string(name) + " holds " + storage_class_name(found) +
                                         ", expected " + storage_class_name(expected)});
  return false;
}

}  // namespace vorlith_persistence::session_db
