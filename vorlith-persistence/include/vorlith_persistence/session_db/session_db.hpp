#pragma once
// The session database: one SQLite file per profile ("sessions.db") behind
// one connection and one poisonable mutex, shared by every thread of the
// process that records chat history, memory, supervisor and journal rows.
#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "vorlith_core/sync.hpp"
#include "vorlith_persistence/session_db/machine_answer_vault.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vorlith_persistence::session_db {

inline constexpr std::string_view kLogTarget = "vorlith_persistence::session_db";
inline constexpr int kBusyTimeoutMs = 5'000;
inline constexpr std::string_view kPoisonedText = "SessionDb mutex poisoned";

// What SQLite reported: primary and extended result code and its message.
struct SqliteError {
  int code = 0;
  int extended_code = 0;
  std::string message;
};

// The error of every store operation; `display()` is the text callers show.
class SessionDbError {
 public:
  enum class Kind { Sqlite, Io, Busy, Schema, Integrity };

  static SessionDbError sqlite(SqliteError error);
  // The last error of `db` (its extended code and message).
  static SessionDbError sqlite_from(sqlite3* db, int code);
  static SessionDbError io(std::error_code code);
  static SessionDbError io(std::string text);
  static SessionDbError busy();
  static SessionDbError schema(std::string text);
  static SessionDbError integrity(std::string text);

  Kind kind() const { return kind_; }
  // The SQLite error, for the Sqlite kind only.
  const SqliteError* sqlite_error() const { return std::get_if<SqliteError>(&payload_); }
  // "sqlite: {}", "io: {}", "session database busy", "schema: {}", "integrity: {}".
  std::string display() const;
  // The text display() puts after its kind's prefix ("integrity: "), the
  // whole text for Busy, which has no prefix.
  std::string message() const;
  // The variant's name and, except for Busy, its text quoted in
  // parentheses: Integrity("worker dispatch is no longer pending").
  std::string debug() const;

 private:
  SessionDbError(Kind kind, std::variant<std::monostate, SqliteError, std::string> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::variant<std::monostate, SqliteError, std::string> payload_;
};

template <class T>
using DbResult = std::expected<T, SessionDbError>;

// Raised on the calling thread when an earlier holder of the SessionDb mutex
// unwound while holding it: the connection may be mid-operation, so no
// store operation may run on it. Thread entry points turn it into that
// thread's failure; it is never a response error.
class SessionDbPoisoned : public std::runtime_error {
 public:
  SessionDbPoisoned() : std::runtime_error(std::string(kPoisonedText)) {}
};

// Raised on the calling thread by lock_connection once the database has
// been closed: whatever still holds a handle outlived the process's use of
// the database. Like poison, it is a thread's failure, never a response error.
class SessionDbClosed : public std::runtime_error {
 public:
  SessionDbClosed() : std::runtime_error("session database is closed") {}
};

// The deadline state a progress handler reads; owned by the connection so
// that replacing or clearing the handler releases it.
struct ProgressDeadline {
  std::shared_ptr<const std::atomic<bool>> cancelled;
  std::chrono::steady_clock::time_point deadline;
};

// One SQLite connection and what is installed on it. Closing removes the
// handlers first; a failure to close is ignored. Empty once closed.
class Connection {
 public:
  explicit Connection(sqlite3* db = nullptr);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // The connection's prepared copy of `sql`, prepared on first use and kept
  // until the connection closes; reset and unbound, ready to bind, and in
  // use until `release_cached` gives it back. Null while an earlier user
  // still has it (a helper that runs the same text inside another's loop):
  // that caller prepares a statement of its own. Only the holder of the
  // connection's lock may use it, and only until it gives the lock up.
  // Callers pass constant texts: every distinct text stays cached.
  DbResult<sqlite3_stmt*> cached_statement(std::string_view sql);
  // Resets `statement` (one `cached_statement` gave) for its next user.
  void release_cached(sqlite3_stmt* statement);

 private:
  struct StatementCache;
  void finalize_cached();

  friend void set_sqlite_progress_deadline(Connection&, std::shared_ptr<const std::atomic<bool>>,
                                           std::chrono::steady_clock::time_point);
  friend void clear_sqlite_progress_deadline(Connection&);

  sqlite3* db_ = nullptr;
  std::unique_ptr<ProgressDeadline> progress_;
  std::unique_ptr<StatementCache> cache_;
};

// Installs the deadline handler (every 1,000 virtual-machine instructions),
// replacing any earlier one: a statement is interrupted once `cancelled` is
// set or the monotonic clock reaches `deadline`. The caller must have
// exclusive use of the connection, and clears the handler before giving it up.
void set_sqlite_progress_deadline(Connection& connection, std::shared_ptr<const std::atomic<bool>> cancelled,
                                  std::chrono::steady_clock::time_point deadline);
void clear_sqlite_progress_deadline(Connection& connection);

// The connection whose handle is `db` when this thread holds it through
// SessionDb::lock_connection (or try_lock_connection); null otherwise, for
// instance for a connection opened apart from any SessionDb.
Connection* connection_locked_by_this_thread(sqlite3* db);

// Runs `sql` (any number of statements) on the connection.
DbResult<void> execute_batch(sqlite3* db, std::string_view sql);

// The ids and times every table shares.
using RowId = std::array<std::uint8_t, 16>;
// 16 bytes: 48-bit big-endian Unix milliseconds, then bits mixed from the
// sub-second nanoseconds, the process id and a process-wide counter. Ids of
// later milliseconds compare greater while the wall clock does not go back.
RowId new_row_id();
// Wall-clock Unix milliseconds, 0 before 1970.
std::int64_t unix_time_ms();

// The file's device and inode numbers at open: the database's authority,
// which separate connections to the same path compare before they work.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The device id beside the database: read from "device.id", or made and
// written (atomically, owner-only) when it is missing or blank. A file the
// private-file reader refuses (too long, a control character, a link) is
// replaced with a fresh id and a warning rather than failing the open.
DbResult<std::string> load_or_create_device_id(const std::filesystem::path& database_path);

// The handle of the database: its connection under one lock, its path,
// device id and identity, and its close. Every store, the session tables'
// own among them (messages.hpp, turns.hpp, history.hpp, ...), is free
// functions over a SessionDb built with the kit of sql.hpp, not members.
class SessionDb {
 public:
  // Opens (creating it and its missing parent directories) the database at
  // `path`, applies the connection settings and the migrations, and reads
  // or creates the device id. The file and its write-ahead log and shared
  // memory files are owner-only; a symbolic link at any of them is refused.
  static DbResult<SessionDb> open(const std::filesystem::path& path);

  // The connection for the duration of the returned guard. Throws
  // SessionDbPoisoned when an earlier holder unwound while holding it, and
  // SessionDbClosed once the database has been closed.
  // While it lives, the thread that took it is known to hold the
  // connection (see `connection_locked_by_this_thread`).
  class Locked {
   public:
    Locked(Locked&& other) noexcept;
    Locked& operator=(Locked&&) = delete;
    ~Locked();
    Connection& connection() { return *guard_; }
    sqlite3* db() { return guard_->get(); }

   private:
    friend class SessionDb;
    explicit Locked(vorlith_core::PoisonMutex<Connection>::Guard guard);
    vorlith_core::PoisonMutex<Connection>::Guard guard_;
    bool registered_ = false;
  };
  Locked lock_connection() const;
  // The connection when no other thread holds its lock; none when one does,
  // when an earlier holder unwound while holding it, or once the database
  // has been closed. For an operation that must not wait.
  std::optional<Locked> try_lock_connection() const;

  // Ends the connection, for every copy of this handle, once the process
  // needs the database no more: the write-ahead log is copied into the
  // database file and truncated, so that the file alone holds every
  // committed row, and the connection is closed. The wait for the
  // connection's lock, and the checkpoint's wait for other connections,
  // end at `deadline`: a lock still held then leaves the connection open
  // (Busy); a checkpoint other connections keep from completing is
  // reported, and the connection is closed all the same. A poisoned
  // connection is closed without a checkpoint. Closing a closed database
  // does nothing.
  DbResult<void> close(std::chrono::steady_clock::time_point deadline) const;

  // A value around `connection`, a connection of its own to this
  // database's file, carrying this handle's path, device id, identity and
  // shared state; its lock guards that connection alone (bounded_store.hpp).
  SessionDb with_connection(Connection connection) const;

  const std::filesystem::path& path() const { return state_->path; }
  // Empty at open; shared by every copy of this handle.
  const std::shared_ptr<MachineAnswerVault>& answer_vault() const { return state_->answer_vault; }
  const std::string& device_id() const { return state_->device_id; }
  FileIdentity file_identity() const { return state_->identity; }

 private:
  struct State {
    std::filesystem::path path;
    std::string device_id;
    FileIdentity identity;
    vorlith_core::PoisonMutex<Connection> connection;
    std::shared_ptr<MachineAnswerVault> answer_vault = std::make_shared<MachineAnswerVault>();

    State(std::filesystem::path p, std::string d, FileIdentity i, Connection c)
        : path(std::move(p)), device_id(std::move(d)), identity(i), connection(std::in_place, std::move(c)) {}
  };

  explicit SessionDb(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vorlith_persistence::session_db
