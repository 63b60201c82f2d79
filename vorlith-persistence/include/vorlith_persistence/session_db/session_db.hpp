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

  // Claims `request_id` for the action whose payload has the SHA-256
  // `fingerprint` (64 lower-case hex digits), after pruning receipts older
  // than 30 days: Claimed, or Replay of a completed receipt, Conflict with
  // another fingerprint, InFlight while an equal claim is not completed.
  // `now_ms` stands in for the wall clock. See companion_receipts.hpp.
  DbResult<struct CompanionActionClaim> claim_companion_action_receipt(
      std::string_view request_id, std::string_view fingerprint,
      std::optional<std::int64_t> now_ms = std::nullopt) const;
  // Records the outcome of a claimed action; repeating it with the same
  // outcome changes nothing.
  DbResult<void> complete_companion_action_receipt(std::string_view request_id, std::string_view fingerprint,
                                                   bool accepted,
                                                   std::optional<std::int64_t> now_ms = std::nullopt) const;
  // Deletes a receipt still in state 'claimed', so the request id can be
  // claimed afresh; false when there was none to delete.
  DbResult<bool> abandon_companion_action_receipt(std::string_view request_id, std::string_view fingerprint) const;

  // ------------------------------------------------------------------
  // Routing delivery ledger, dispatch and receipts (routing_delivery.cpp).
  // ------------------------------------------------------------------

  // The operations below read the wall clock once, or take `now_ms` in its
  // place. Records and rules: routing_delivery.hpp.

  // Records a prompt for its target's queue, or returns the row stored
  // earlier under the same idempotency key when every field is equal.
  DbResult<struct EnqueuedRoutingDelivery> enqueue_routing_delivery(
      const struct NewRoutingDelivery& delivery, std::optional<std::int64_t> now_ms = std::nullopt) const;
  // Ends expired leases, then leases up to `limit` (1 to 20) due deliveries
  // to `lease_owner` for `lease_ms` (5,000 to 300,000), at most one per
  // target and never past an earlier open delivery of that target.
  DbResult<std::vector<struct RoutingDeliveryRecord>> claim_routing_deliveries(
      std::string_view lease_owner, std::uint64_t limit, std::int64_t lease_ms,
      std::optional<std::int64_t> now_ms = std::nullopt) const;
  // Deliveries of a workspace, newest first.
  DbResult<std::vector<struct RoutingDeliveryRecord>> list_routing_deliveries(
      std::string_view workspace_id, std::optional<std::string_view> connection_id,
      std::optional<std::string_view> status, std::uint64_t limit) const;
  // Sets the one-way dispatch fence under the caller's live lease and hands
  // back the "send_prompt" terminal action to perform.
  DbResult<struct RoutingDeliveryDispatch> begin_routing_delivery_dispatch(
      std::string_view delivery_id, std::string_view lease_owner,
      std::optional<std::int64_t> now_ms = std::nullopt) const;
  // Records how the attempt ended; the row after the change, or the stored
  // row when an equal receipt confirms a delivered one again.
  DbResult<struct RoutingDeliveryRecord> finish_routing_delivery(
      std::string_view delivery_id, std::string_view lease_owner, const struct RoutingDeliveryFinish& outcome,
      std::optional<std::int64_t> now_ms = std::nullopt) const;
  // Helpers on a connection whose lock (and transaction) the caller holds.
  static DbResult<struct RoutingDeliveryRecord> load_routing_delivery(sqlite3* db, std::string_view delivery_id);
  // The final round of a delivery confirmed now in the scope (connection,
  // flow run): the delivered rows of that scope plus 1.
  static DbResult<std::int64_t> confirmed_logical_round(sqlite3* db, std::string_view connection_id,
                                                        std::optional<std::string_view> flow_run_id);

  // ------------------------------------------------------------------
  // Memory entries and candidates (memory_lifecycle.cpp).
  // ------------------------------------------------------------------

  // ------------------------------------------------------------------
  // Observational memory (observational_memory.cpp).
  // ------------------------------------------------------------------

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
