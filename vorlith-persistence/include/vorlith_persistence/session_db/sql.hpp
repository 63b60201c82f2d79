#pragma once
// The kit a store works on the session database with. A store operation
// takes the connection's lock (SessionDb::lock_connection, or
// try_lock_connection when it must not wait), runs its statements in one
// transaction (run_in_transaction, immediate for writes), binds its
// values with Statement::bind or prepare_bound and reads its rows through
// Row, and returns DbResult. Inner operations take the `sqlite3*` of a
// caller that already holds the lock and has begun the transaction.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3_stmt;

namespace vorlith_persistence::session_db {

// ------------------------------------------------------------ transactions

enum class TransactionKind { Deferred, Immediate };

// Runs `body` inside BEGIN DEFERRED or BEGIN IMMEDIATE and commits. When a
// step or the commit fails, a transaction left open is rolled back (its own
// failure ignored) and the failing step's error is returned, so a failed
// operation leaves no partial rows.
DbResult<void> run_in_transaction(sqlite3* db, TransactionKind kind, const std::function<DbResult<void>()>& body);

// How a body that succeeded wants its transaction to end: a body that found
// nothing to change (a repeated receipt, a read) rolls back, so that no
// empty write transaction is committed and the write lock goes at once.
enum class TransactionEnd { Commit, Rollback };

// The same, with the body choosing the end of a successful transaction.
DbResult<void> run_in_transaction(sqlite3* db, TransactionKind kind,
                                  const std::function<DbResult<TransactionEnd>()>& body);

// -------------------------------------------------------------- statements

// The failure of a query that had to return a row and returned none.
SessionDbError no_row_error();
// Whether `error` is that failure.
bool is_no_row_error(const SessionDbError& error);

// The failure of reading column `index` whose storage class `type` is not
// the one its reader takes.
SessionDbError column_type_error(int type, int index);

// "integer", "real", "text", "blob" or "null" for a storage class.
const char* storage_class_name(int type);

namespace sql_detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool unsupported = false;
}  // namespace sql_detail

// A prepared statement: parameters bound by position, rows stepped. One
// prepared with `prepare` is the statement's own and is finalized when it
// goes out of scope; one taken with `prepare_cached` is the connection's
// cached copy and is reset and unbound instead, ready for its next user.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  DbResult<void> prepare(sqlite3* db, std::string_view sql);
  // The connection's prepared copy of `sql` (Connection::cached_statement):
  // only while the caller holds the connection's lock, and the text must
  // be a constant, since every distinct text stays cached. While another
  // Statement has the copy, one of its own is prepared instead.
  DbResult<void> prepare_cached(Connection& connection, std::string_view sql);
  // The same for a helper that is handed only the handle: the cached copy
  // when this thread holds `db`'s SessionDb connection, otherwise a
  // statement of its own.
  DbResult<void> prepare_cached(sqlite3* db, std::string_view sql);

  // Binds `values` to ?1, ?2, ... in order, stopping at the first failure.
  // A value is an integer (bool as 0 or 1), a double, text (anything that
  // converts to std::string_view), a blob (anything that converts to a
  // span of bytes, a RowId among them), null (nullptr or std::nullopt), or
  // a std::optional of one of those, bound as null when absent.
  template <class... Values>
  DbResult<void> bind(const Values&... values) {
    [[maybe_unused]] int index = 0;
    DbResult<void> outcome;
    ((outcome = outcome ? bind_value(++index, values) : outcome), ...);
    return outcome;
  }

  DbResult<void> bind_text(int index, std::string_view value);
  DbResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
  DbResult<void> bind_int64(int index, std::int64_t value);
  DbResult<void> bind_null(int index);
  DbResult<void> bind_double(int index, double value);
  // True while a row is available, false once the statement is done.
  DbResult<bool> step();
  // Makes the statement ready to run again, its parameters unbound, so one
  // operation can run it for several rows without preparing it again.
  void reset();

  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_blob(int index) const;
  // The blob's bytes where SQLite holds them, for a reader that only looks
  // at them (a digest of a large patch) and need not copy them; valid until
  // the statement steps, resets or is released.
  std::string_view column_blob_view(int index) const;
  std::string column_text(int index) const;
  bool column_is_null(int index) const;
  // The storage class of the value: SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int index) const;

  // Readers that take a column only in its own storage class (text, or
  // integer for the integers and booleans, a boolean being any integer but
  // 0). Another class, NULL included, is the column-type error rather than
  // SQLite's conversion of it. The optional readers give none for NULL.
  DbResult<std::string> required_text(int index) const;
  DbResult<std::int64_t> required_int64(int index) const;
  DbResult<bool> required_bool(int index) const;
  DbResult<std::optional<std::string>> optional_text(int index) const;
  DbResult<std::optional<std::int64_t>> optional_int64(int index) const;
  DbResult<std::optional<bool>> optional_bool(int index) const;

 private:
  template <class T>
  DbResult<void> bind_value(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
      return bind_null(index);
    } else if constexpr (sql_detail::is_optional<T>) {
      return value ? bind_value(index, *value) : bind_null(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char> &&
                         (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t))) {
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return bind_text(index, std::string_view(value));
    } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
      return bind_blob(index, std::span<const std::uint8_t>(value));
    } else {
      // An unsigned 64-bit integer could exceed what SQLite stores; convert
      // it where its range is known.
      static_assert(sql_detail::unsupported<T>, "not a value a statement binds");
      return {};
    }
  }

  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  // The connection the statement is given back to; null for one of its own.
  Connection* cached_from_ = nullptr;
};

// Prepares `sql` and binds `values` to ?1, ?2, ... (see Statement::bind).
template <class... Values>
DbResult<void> prepare_bound(Statement& statement, sqlite3* db, std::string_view sql, const Values&... values) {
  if (auto ok = statement.prepare(db, sql); !ok) return ok;
  return statement.bind(values...);
}

// Takes the cached copy of the constant `sql` when this thread holds `db`'s
// SessionDb connection (Statement::prepare_cached) and binds `values`.
template <class... Values>
DbResult<void> prepare_cached_bound(Statement& statement, sqlite3* db, std::string_view sql,
                                    const Values&... values) {
  if (auto ok = statement.prepare_cached(db, sql); !ok) return ok;
  return statement.bind(values...);
}

// ---------------------------------------------------------------- rows

// The columns of a statement's current row as typed values: std::int64_t,
// int, bool, double, std::string, or a std::optional of one of those,
// absent for NULL.
class Row {
 public:
  explicit Row(const Statement& statement) : statement_(statement) {}

  // The value as SQLite converts it to the type (NULL reads as 0 or "").
  template <class T>
  T get(int index) const {
    if constexpr (sql_detail::is_optional<T>) {
      if (statement_.column_is_null(index)) return std::nullopt;
      return T(get<typename T::value_type>(index));
    } else {
      return read<T>(index);
    }
  }

  // The value when the column holds the type's storage class (integer for
  // the integers and bool, real for double, text for std::string; NULL as
  // well for an optional). Another one is not converted: the first such
  // column is kept as the row's error, naming the column `name`, and the
  // type's empty value is returned.
  template <class T>
  T expect(int index, std::string_view name) {
    if constexpr (sql_detail::is_optional<T>) {
      if (statement_.column_is_null(index)) return std::nullopt;
      return T(expect<typename T::value_type>(index, name));
    } else {
      return matches(index, storage_class_of<T>(), name) ? read<T>(index) : T{};
    }
  }

  // The value when the column holds the type's storage class; absent for
  // any other, NULL included.
  template <class T>
  std::optional<T> lenient(int index) const {
    if (statement_.column_type(index) != storage_class_of<T>()) return std::nullopt;
    return read<T>(index);
  }

  // The first column error of `expect`, once.
  std::optional<SessionDbError> take_error() { return std::exchange(error_, std::nullopt); }

 private:
  // SQLITE_INTEGER, SQLITE_FLOAT and SQLITE_TEXT.
  static constexpr int kInteger = 1, kReal = 2, kText = 3;

  template <class T>
  static constexpr int storage_class_of() {
    if constexpr (std::is_same_v<T, std::string>)
      return kText;
    else if constexpr (std::is_floating_point_v<T>)
      return kReal;
    else if constexpr (std::is_integral_v<T>)
      return kInteger;
    else
      static_assert(sql_detail::unsupported<T>, "not a type a row is read as");
  }

  template <class T>
  T read(int index) const {
    if constexpr (std::is_same_v<T, bool>)
      return statement_.column_int64(index) != 0;
    else if constexpr (std::is_integral_v<T>)
      return static_cast<T>(statement_.column_int64(index));
    else if constexpr (std::is_floating_point_v<T>)
      return static_cast<T>(statement_.column_double(index));
    else if constexpr (std::is_same_v<T, std::string>)
      return statement_.column_text(index);
    else
      static_assert(sql_detail::unsupported<T>, "not a type a row is read as");
  }

  bool matches(int index, int expected, std::string_view name);

  const Statement& statement_;
  std::optional<SessionDbError> error_;
};

// Every remaining row of the statement, each made by `read` from its Row.
// The first failing step, or the first column error a read leaves on its
// Row, fails the whole list rather than shortening it.
template <class Read>
auto collect_rows(Statement& statement, Read read) -> DbResult<std::vector<std::invoke_result_t<Read&, Row&>>> {
  using T = std::invoke_result_t<Read&, Row&>;
  std::vector<T> out;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    Row row(statement);
    T value = read(row);
    if (auto error = row.take_error()) return std::unexpected(std::move(*error));
    out.push_back(std::move(value));
  }
}

// The first column of every remaining row, which must be text: a row that
// cannot be read, or holds another storage class, fails the whole list
// rather than shortening it.
DbResult<std::vector<std::string>> collect_text_rows(Statement& statement);

}  // namespace vorlith_persistence::session_db
