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

// The handle of the database and the operations on its session tables.
// Stores of other libraries (the supervisor store among them) are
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

  // ------------------------------------------------------------------
  // Worker tasks and continuations (worker_tasks.cpp).
  // ------------------------------------------------------------------

  // Records and limits: worker_tasks.hpp. Every operation that reads the
  // wall clock takes `now_ms` in its place when given.

  // Records a worker before its launch action is sent: checks its identity,
  // the pending and per-turn limits, that the turn is the session's and the
  // workspace's path is the worker's directory, and marks a 'legacy' turn
  // 'headless'. Dispatch, generation, status and result are ignored.
  DbResult<void> prepare_worker_task(const struct WorkerTaskRecord& task,
                                     std::optional<std::int64_t> now_ms = std::nullopt) const;
  // Binds the launch action to a still prepared worker; repeating it with
  // the same action id changes nothing.
  DbResult<void> bind_worker_dispatch(std::string_view tile_id, std::string_view dispatch_action_id,
                                      std::optional<std::int64_t> now_ms = std::nullopt) const;
  // Marks the worker dispatched with the generation its launch receipt
  // names; repeating it with the same generation changes nothing.
  DbResult<void> confirm_worker_dispatch(std::string_view tile_id, std::string_view dispatch_action_id,
                                         std::string_view generation,
                                         std::optional<std::int64_t> now_ms = std::nullopt) const;
  // Stores the worker's final status and result. The first final result
  // stays (a later recording succeeds without change), except a failure
  // whose execution state is 'unknown', which a later result replaces.
  DbResult<void> record_worker_result(std::string_view tile_id, std::string_view receipt_nonce, bool failed,
                                      std::string_view result_json,
                                      std::optional<std::int64_t> now_ms = std::nullopt) const;
  DbResult<std::optional<struct WorkerTaskRecord>> get_worker_task(std::string_view tile_id) const;
  // Up to 256 prepared or dispatched workers, oldest first. Not a snapshot:
  // the lock is released between reading the ids and reading each row.
  DbResult<std::vector<struct WorkerTaskRecord>> list_active_worker_tasks() const;
  // Milliseconds since the worker's last status write, never negative; a
  // missing row is the Sqlite no-rows error.
  DbResult<std::int64_t> worker_task_idle_ms(std::string_view tile_id,
                                             std::optional<std::int64_t> now_ms = std::nullopt) const;
  // The turn also delegated work that no worker row records.
  DbResult<void> mark_delegation_mixed(const RowId& turn_id) const;
  // Makes the turn's dormant continuations pending; true when any changed.
  DbResult<bool> arm_worker_continuations(const RowId& turn_id,
                                          std::optional<std::int64_t> now_ms = std::nullopt) const;
  // Leases one finished worker set of the session in the workspace at
  // `workspace_path` to `lease_owner` (1 to 128 bytes), or settles one
  // whose resume turn already ended; absent when none is leased.
  DbResult<std::optional<struct WorkerContinuationClaim>> claim_worker_continuation(
      std::string_view lease_owner, std::string_view workspace_path, std::string_view session_id,
      std::optional<std::int64_t> now_ms = std::nullopt) const;
  // Renew, complete and release act on every row of the tile's turn leased
  // by `lease_owner` with a live lease. Renew and complete fail with
  // "worker continuation lease is stale" when no row changed; complete also
  // needs the resume turn ended with 'end_turn'; release needs that no
  // resume turn exists and never fails for want of a lease.
  DbResult<void> renew_worker_continuation(std::string_view tile_id, std::string_view lease_owner,
                                           std::optional<std::int64_t> now_ms = std::nullopt) const;
  DbResult<void> complete_worker_continuation(std::string_view tile_id, std::string_view lease_owner,
                                              std::optional<std::int64_t> now_ms = std::nullopt) const;
  DbResult<void> release_worker_continuation(std::string_view tile_id, std::string_view lease_owner,
                                             std::optional<std::int64_t> now_ms = std::nullopt) const;
  // Ends the unfinished continuations of the turn run as `runtime_run_id`,
  // or of the turn whose resume turn runs as it.
  DbResult<void> cancel_worker_continuations(std::string_view runtime_run_id) const;
  // False only for a resume turn whose worker set no longer holds a live
  // lease; true for any other turn, an unknown one included.
  DbResult<bool> check_worker_resume_lease(const RowId& turn_id,
                                           std::optional<std::int64_t> now_ms = std::nullopt) const;
  // The workers whose live continuation lease the resume turn `turn_id`
  // runs under, up to 256, oldest first; read like list_active_worker_tasks.
  DbResult<std::vector<struct WorkerTaskRecord>> list_resume_worker_tasks(
      const RowId& turn_id, std::optional<std::int64_t> now_ms = std::nullopt) const;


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
  // Stores the model's observation of a claimed window (trimmed; at most
  // 4,000 characters as returned, else Schema "invalid observation
  // content"), advances the session past the window and gives the lease
  // back, in one immediate transaction; Integrity when the lease is no
  // longer `owner`'s and live, the range was observed meanwhile, or the
  // session moved to another workspace. Returns the new observation's id.
  DbResult<RowId> write_observation(const struct ObservationWindow& window, std::string_view owner,
                                    std::string_view content, std::string_view model,
                                    std::string_view provider) const;
  // Clears the session's lease when `owner` holds it.
  DbResult<void> release_observation_lease(const RowId& session_id, std::string_view owner) const;
  // Leases the workspace to `owner` (1 to 128 bytes) for ten minutes and
  // reads its oldest current observations; none when another live lease
  // holds it or there is too little to condense.
  DbResult<std::optional<struct ReflectionClaim>> claim_reflection(std::string_view workspace_id,
                                                                   std::string_view owner) const;
  // Stores the reflection (trimmed), links and retires its sources and
  // gives the lease back, in one immediate transaction. Schema "invalid or
  // non-compressing reflection" for a blank reply, one over 4,000
  // characters or not shorter in bytes than its sources; Integrity when the
  // lease or revision, or any source, changed since the claim.
  DbResult<RowId> write_reflection(const struct ReflectionClaim& claim, std::string_view owner,
                                   std::string_view content, std::string_view model,
                                   std::string_view provider) const;
  // Clears the workspace's reflection lease when `owner` holds it.
  DbResult<void> release_reflection_lease(std::string_view workspace_id, std::string_view owner) const;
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

  // Stores one routing decision and, in the same transaction, logs its
  // "routing_decision" envelope. The workspace must have a `workspaces`
  // row. See routing_events.hpp.
  DbResult<void> append_routing_event(const struct NewRoutingEvent& event) const;

  // ------------------------------------------------------------------
  // Feedback events (feedback.cpp).
  // ------------------------------------------------------------------

  // Checks `feedback` against the rules of its target kind (Schema with the
  // rule's sentence when it fails), stores it with a new id, the current
  // time and this device id in one autocommit statement, and returns the id.
  // See feedback.hpp.
  DbResult<RowId> insert_feedback(const struct NewFeedback& feedback) const;

  // One 'reflection_insight' row without a metric payload, written on a
  // connection the caller already holds the lock of, inside the caller's
  // transaction when there is one; nothing is checked. Ids are raw bytes.
  static DbResult<void> insert_feedback_event(Connection& connection, std::string_view device_id,
                                              std::string_view target_id, std::optional<std::string_view> session_id,
                                              std::int64_t score, std::optional<std::string_view> comment,
                                              std::int64_t created_at);
  // The same row for a memory candidate that duplicates an approved entry
  // or a rejected candidate; `comment` names which.
  static DbResult<void> insert_candidate_feedback_event(Connection& connection, std::string_view device_id,
                                                        std::string_view target_id,
                                                        const std::optional<RowId>& session_id, std::int64_t score,
                                                        std::string_view comment, std::int64_t created_at);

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
