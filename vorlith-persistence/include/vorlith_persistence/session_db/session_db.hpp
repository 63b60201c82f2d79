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

struct sqlite3;

namespace vorlith_persistence::session_db {

struct NewMessage;
struct AppendedMessage;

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

// The deadline state a progress handler reads; owned by the connection so
// that replacing or clearing the handler releases it.
struct ProgressDeadline {
  std::shared_ptr<const std::atomic<bool>> cancelled;
  std::chrono::steady_clock::time_point deadline;
};

// One SQLite connection and what is installed on it. Closing removes the
// handlers first; a failure to close is ignored.
class Connection {
 public:
  explicit Connection(sqlite3* db = nullptr) : db_(db) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  friend void set_sqlite_progress_deadline(Connection&, std::shared_ptr<const std::atomic<bool>>,
                                           std::chrono::steady_clock::time_point);
  friend void clear_sqlite_progress_deadline(Connection&);

  sqlite3* db_ = nullptr;
  std::unique_ptr<ProgressDeadline> progress_;
};

// Installs the deadline handler (every 1,000 virtual-machine instructions),
// replacing any earlier one: a statement is interrupted once `cancelled` is
// set or the monotonic clock reaches `deadline`. The caller must have
// exclusive use of the connection, and clears the handler before giving it up.
void set_sqlite_progress_deadline(Connection& connection, std::shared_ptr<const std::atomic<bool>> cancelled,
                                  std::chrono::steady_clock::time_point deadline);
void clear_sqlite_progress_deadline(Connection& connection);

// Runs `sql` (any number of statements) on the connection.
DbResult<void> execute_batch(sqlite3* db, std::string_view sql);

enum class TransactionKind { Deferred, Immediate };

// Runs `body` inside BEGIN DEFERRED or BEGIN IMMEDIATE and commits. When a
// step or the commit fails, a transaction left open is rolled back (its own
// failure ignored) and the failing step's error is returned, so a failed
// operation leaves no partial rows.
DbResult<void> run_in_transaction(sqlite3* db, TransactionKind kind, const std::function<DbResult<void>()>& body);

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

class SessionDb {
 public:
  // Opens (creating it and its missing parent directories) the database at
  // `path`, applies the connection settings and the migrations, and reads
  // or creates the device id. The file and its write-ahead log and shared
  // memory files are owner-only; a symbolic link at any of them is refused.
  static DbResult<SessionDb> open(const std::filesystem::path& path);

  // The connection for the duration of the returned guard. Throws
  // SessionDbPoisoned when an earlier holder unwound while holding it.
  class Locked {
   public:
    Connection& connection() { return *guard_; }
    sqlite3* db() { return guard_->get(); }

   private:
    friend class SessionDb;
    explicit Locked(vorlith_core::PoisonMutex<Connection>::Guard guard) : guard_(std::move(guard)) {}
    vorlith_core::PoisonMutex<Connection>::Guard guard_;
  };
  Locked lock_connection() const;

  // Stores `message` with the next seq of its session and logs its
  // envelope. With a client message id the append is idempotent: an equal
  // earlier message is returned (inserted false), a different one is an
  // Integrity failure. See messages.hpp.
  DbResult<AppendedMessage> append_message(const NewMessage& message,
                                           std::optional<std::string_view> client_message_id) const;

  // ------------------------------------------------------------------
  // Companion action receipts (companion_receipts.cpp).
  // ------------------------------------------------------------------

  // ------------------------------------------------------------------
  // Routing delivery ledger, dispatch and receipts (routing_delivery.cpp).
  // ------------------------------------------------------------------

  // ------------------------------------------------------------------
  // Memory entries and candidates (memory_lifecycle.cpp).
  // ------------------------------------------------------------------

  // The active entries of `namespace_`, pinned first, then most recently
  // updated, at most `limit`. See memory_lifecycle.hpp.
  DbResult<std::vector<struct MemoryEntryRecord>> list_memory_entries(std::string_view namespace_,
                                                                      std::int64_t limit) const;
  // Full-text search of active entries, passing `query` to MATCH unchanged;
  // an empty `namespaces` searches every namespace.
  DbResult<std::vector<struct MemoryEntryHit>> search_memory_entries(std::string_view query,
                                                                     const std::vector<std::string>& namespaces,
                                                                     std::int64_t limit) const;
  // Files a candidate for review in one immediate transaction: approved
  // duplicates are only recorded as feedback, pending (and, with a
  // threshold, near-) duplicates merge, rejected duplicates are stored
  // rejected again, and fresh candidates are refused once the namespace
  // holds the pending cap. A refusal keeps only the archiving of stale
  // rows; any SQLite failure keeps nothing. `now` is Unix milliseconds.
  DbResult<struct CandidateSubmitOutcome> submit_memory_candidate(const struct MemoryCandidateInput& input) const;
  DbResult<struct CandidateSubmitOutcome> submit_memory_candidate_at(const struct MemoryCandidateInput& input,
                                                                     std::int64_t now) const;
  // Promotes a pending candidate (32 hex digits) into an entry with the
  // reviewer's edits and records the review as feedback, all or nothing.
  DbResult<struct ApprovedCandidate> approve_memory_candidate(std::string_view candidate_id,
                                                              const struct CandidateApproval& edits) const;
  DbResult<struct ApprovedCandidate> approve_memory_candidate_at(std::string_view candidate_id,
                                                                 const struct CandidateApproval& edits,
                                                                 std::int64_t now) const;
  // Archives pending candidates last seen 30 days or more before `now`;
  // returns how many.
  DbResult<std::int64_t> archive_stale_memory_candidates(std::int64_t now) const;
  // The same statement on a connection whose lock the caller holds.
  static DbResult<std::int64_t> archive_stale_memory_candidates(Connection& connection, std::int64_t now);

  // ------------------------------------------------------------------
  // Observational memory (observational_memory.cpp).
  // ------------------------------------------------------------------

  // Leases the next unobserved window of a session's completed
  // conversation to `owner` (1 to 128 bytes) for ten minutes. None when
  // the session does not exist, is leased (to anyone), or has too little
  // new text. See observational_memory.hpp.
  DbResult<std::optional<struct ObservationWindow>> claim_observation_window(const RowId& session_id,
                                                                             std::string_view owner) const;
  DbResult<std::optional<struct ObservationWindow>> claim_observation_window_at(const RowId& session_id,
                                                                                std::string_view owner,
                                                                                std::int64_t now) const;
  // The unleased session of the workspace (other than `skip`) with enough
  // unobserved completed conversation whose newest such message is newest.
  DbResult<std::optional<RowId>> list_sessions_needing_observation(std::string_view workspace_id,
                                                                   const RowId& skip) const;
  DbResult<std::optional<RowId>> list_sessions_needing_observation_at(std::string_view workspace_id,
                                                                      const RowId& skip, std::int64_t now) const;
  // Full-text search of the workspace's current observations, best first.
  DbResult<std::vector<struct ObservationHit>> search_observations(std::string_view query,
                                                                   std::string_view workspace_id,
                                                                   std::int64_t limit) const;
  // The workspace of a session, on a connection whose lock the caller
  // holds; a missing session is the no-row Sqlite error.
  static DbResult<std::string> session_workspace_id(Connection& connection, const RowId& session_id);

  // ------------------------------------------------------------------
  // Routing events and workspace event envelopes (routing_events.cpp, envelopes.cpp).
  // ------------------------------------------------------------------

  // ------------------------------------------------------------------
  // Feedback events (feedback.cpp).
  // ------------------------------------------------------------------

  // ------------------------------------------------------------------
  // Workspaces, sessions and forks (workspaces.cpp, fork.cpp).
  // ------------------------------------------------------------------

  // ------------------------------------------------------------------
  // Session history and search (history.cpp).
  // ------------------------------------------------------------------

  // ------------------------------------------------------------------
  // Start-up recovery (recovery.cpp).
  // ------------------------------------------------------------------

  const std::filesystem::path& path() const { return state_->path; }
  const std::string& device_id() const { return state_->device_id; }
  FileIdentity file_identity() const { return state_->identity; }

 private:
  struct State {
    std::filesystem::path path;
    std::string device_id;
    FileIdentity identity;
    vorlith_core::PoisonMutex<Connection> connection;

    State(std::filesystem::path p, std::string d, FileIdentity i, Connection c)
        : path(std::move(p)), device_id(std::move(d)), identity(i), connection(std::in_place, std::move(c)) {}
  };

  explicit SessionDb(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vorlith_persistence::session_db
