/*
 * Keeps the stored life of a dispatched attempt in SQLite: thread ready, turn starting, running,
 * then terminal, paused or uncertain. Functions taking a raw sqlite3 handle leave the transaction
 * to their caller; the writing operations that take a SessionDb pass a callback to
 * run_journal_transaction, which gets the loaded attempt and answers Commit, Rollback or an error.
 * That attempt is a snapshot, so after an update the row is loaded again before an event describes
 * it. Stop must be recorded before a turn can be ended, completed or paused. Command owners may be
 * stored before the first acknowledgement, which then has to agree with them.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"

#include <sqlite3.h>

#include <atomic>
#include <utility>

#include "journal_sql.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_machine/machine_history.hpp"
#include "vorlith_supervisor/dispatch/machine_dispatch_rows.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/runs/branch_state.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

namespace vorlith_machine::machine_attempts {

using namespace vorlith_persistence::session_db;
using nlohmann::json;

namespace {

// True when the dispatch owns a command on some turn other than ?2 that nothing explains: the turn
// is not in machine_turns and its thread is not a native thread of this dispatch. With owners on
// unrecorded turns A and B, asking about A finds B and yields 1; with owners on A alone it yields
// 0.
constexpr std::string_view kUnownedTurnCommands =
    "SELECT EXISTS(SELECT 1 FROM machine_command_owners o WHERE o.dispatch_id=?1 AND o.turn_id<>?2 AND NOT "
    "EXISTS(SELECT 1 FROM machine_turns m WHERE m.thread_id=o.thread_id AND m.turn_id=o.turn_id) AND NOT "
    "EXISTS(SELECT 1 FROM machine_native_threads n WHERE n.thread_id=o.thread_id AND n.dispatch_id=o.dispatch_id))";
// ?4 is the attempt's turn (NULL before the first acknowledgement), ?6 set
// while the first turn is still unacknowledged, ?7 the attempt's thread.
constexpr std::string_view kNativeTurn =
    "SELECT EXISTS(SELECT 1 FROM machine_native_turns t JOIN machine_native_threads th ON th.thread_id=t.thread_id "
    "AND th.dispatch_id=t.dispatch_id WHERE t.dispatch_id=?1 AND t.thread_id=?2 AND t.turn_id=?3 AND "
    "(t.root_turn_id=?4 OR (?6=1 AND EXISTS(SELECT 1 FROM machine_native_turns r WHERE r.dispatch_id=?1 AND "
    "r.thread_id=?7 AND r.turn_id=t.root_turn_id AND r.status='inProgress'))) AND (?5=0 OR "
    "(t.status='inProgress' AND t.processes_stopped=0)))";
// Needs both a recorded status and the stop flag, so a turn whose processes stopped but whose end
// was not yet written still reads as 0.
constexpr std::string_view kTurnProcessesStopped =
    "SELECT EXISTS(SELECT 1 FROM machine_turns WHERE dispatch_id=?1 AND thread_id=?2 AND turn_id=?3 AND status IS "
    "NOT NULL AND processes_stopped=1)";
// A comparison with a NULL column gives NULL in SQL, so COALESCE turns a failed job without error
// text into 0 instead of a NULL the boolean reader would have to handle.
constexpr std::string_view kCancelledAfterDispatch =
    "SELECT COALESCE(status='failed' AND error_text='cancelled by supervisor' AND dispatch_started_at IS NOT NULL,0) "
    "FROM supervisor_jobs WHERE id=?1";
// Ties the fork to this exact dispatch: once the fork points at a newer dispatch, or the run is no
// longer running, the older dispatch stops matching.
constexpr std::string_view kRunServesDispatch =
    "SELECT EXISTS(SELECT 1 FROM ensemble_runs r JOIN ensemble_forks f ON f.run_id=r.id WHERE r.id=?1 AND "
    "r.status='running' AND f.id=?2 AND f.dispatch_id=?3)";
// Picks the oldest cancellation that is due and not yet started, with the id breaking ties between
// equal creation times so the choice is repeatable.
constexpr std::string_view kPendingCancel =
    "SELECT id,payload_json FROM supervisor_jobs WHERE kind='cancel_branch' AND status='pending' AND "
    "dispatch_started_at IS NULL AND available_at<=?2 AND run_id=?3 AND fork_id=?4 AND "
    "json_extract(payload_json,'$.dispatch_id')=?1 ORDER BY created_at,id LIMIT 1";
// The lease end is exclusive: with lease_until 1000 the lease is held at 999 and no longer at
// 1000. A job without an owner or end time compares as NULL and becomes 0.
constexpr std::string_view kLeaseHeld =
    "SELECT COALESCE(status='leased' AND lease_owner=?2 AND lease_until>?3,0) FROM supervisor_jobs WHERE id=?1";
// The WHERE clause names the dispatch alone, so the previous phase is not checked here; a caller
// that cares about the phase must test it first.
constexpr std::string_view kThreadReady =
    "UPDATE machine_attempts SET "
    "phase='thread_ready',thread_id=?2,\n"
    "            configuration_json=?3,updated_at=?4 WHERE "
    "dispatch_id=?1";
constexpr std::string_view kTurnStarting =
    "UPDATE machine_attempts SET "
    "phase='turn_starting',updated_at=?2 WHERE dispatch_id=?1";
// A turn counts as closed once ended_at is set, which record_machine_turn_end does for both
// completion and pause.
constexpr std::string_view kTurnClosed =
    "SELECT EXISTS(SELECT 1 FROM machine_turns WHERE dispatch_id=?1 AND turn_id=?2 AND ended_at IS NOT NULL)";
// Looks at sub-turns in machine_native_turns, whose stop flag is separate from the one the
// attempt's own turn has in machine_turns.
constexpr std::string_view kDescendantStopped =
    "SELECT EXISTS(SELECT 1 FROM machine_native_turns WHERE dispatch_id=?1 AND thread_id=?2 AND turn_id=?3 AND "
    "processes_stopped=1)";
// A leased job counts as well as a pending one, because a follow-up or cancellation already being
// worked on can still change what happens to the attempt.
constexpr std::string_view kPendingControl =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs WHERE kind IN ('branch_followup','cancel_branch') AND status IN "
    "('pending','leased') AND json_extract(payload_json,'$.dispatch_id')=?1)";
// Owners stored by one batch share a single created_at, so within a batch they come back in
// item_id order and not in the order they were reported.
constexpr std::string_view kListOwners =
    "SELECT thread_id,turn_id,item_id FROM machine_command_owners WHERE dispatch_id=?1 ORDER BY created_at,item_id";

#if defined(VORLITH_TEST_SEAMS)
// Indexed by the numeric value of AcknowledgeSeam, so its enumerators must stay within 0 to 2 or
// this array must grow with them.
std::atomic<void (*)()> g_ack_seams[3] = {nullptr, nullptr, nullptr};
std::atomic<void (*)()> g_owner_seam{nullptr};
// Compared for equality with the number of owners newly stored in a batch, so a hook set for 3
// fires after the third new owner, and repeats do not advance the count.
std::atomic<std::size_t> g_owner_seam_after{0};

void ack_seam(AcknowledgeSeam where) {
  // The pointer is loaded once and that same copy is tested and called, so a concurrent change to
  // null cannot slip in between.
  if (auto seam = g_ack_seams[static_cast<int>(where)].load()) seam();
}
#else
// Without test seams this is an empty body, so the call sites inside the transaction need no
// conditional code.
void ack_seam(AcknowledgeSeam) {}
#endif

using journal_sql::failed;
using journal_sql::query_bool;

// Used by functions that return no value; those with another result type wrap the same error
// through failed with their own type.
DbResult<void> refuse(std::string_view message) { return std::unexpected(machine_dispatch_error(message)); }

// Steps the statement once, which completes an UPDATE, INSERT or savepoint command. The number of
// changed rows is not looked at, so an UPDATE that matches nothing still counts as success.
template <class... Values>
DbResult<void> execute(sqlite3* db, std::string_view sql, const Values&... values) {
  Statement statement;
  if (auto ok = prepare_bound(statement, db, sql, values...); !ok) return ok;
  auto done = statement.step();
  if (!done) return failed<void>(std::move(done.error()));
  return {};
}

// A statement of a batch: prepared at its first use, then reset and bound
// again for each item.
class ReusedStatement {
 public:
  // Keeps a view of the SQL, not a copy, and prepares nothing yet. The text must outlive the
  // object, which holds for the constants used in this code.
  ReusedStatement(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) {}

  template <class... Values>
  DbResult<void> execute(const Values&... values) {
    if (auto ok = ready(values...); !ok) return ok;
    auto done = statement_.step();
    if (!done) return failed<void>(std::move(done.error()));
    return {};
  }

  // A query that yields no row is an error here and not false, so these statements must be of the
  // SELECT EXISTS kind that return exactly one row.
  template <class... Values>
  DbResult<bool> query_bool(const Values&... values) {
    if (auto ok = ready(values...); !ok) return failed<bool>(std::move(ok.error()));
    auto row = statement_.step();
    if (!row) return failed<bool>(std::move(row.error()));
    if (!*row) return failed<bool>(no_row_error());
    return statement_.required_bool(0);
  }

 private:
  // Readies the statement for one more run, whichever of the two public methods asks for it.
  template <class... Values>
  DbResult<void> ready(const Values&... values) {
    if (!prepared_) {
      if (auto ok = statement_.prepare(db_, sql_); !ok) return ok;
      // Set only after a successful prepare, so a failed one is not mistaken for a usable
      // statement on the next call.
      prepared_ = true;
    } else {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // has to come before bind.
      statement_.reset();
    }
    return statement_.bind(values...);
  }

  // Borrowed connection: it has to stay open, and the surrounding transaction with it, for as long
  // as the batch runs.
  sqlite3* db_;
  std::string_view sql_;
  Statement statement_;
  bool prepared_ = false;
};

// False whenever the attempt has no thread or no turn yet, so before the first acknowledgement
// progress, stop and completion reports are all turned away by this test.
bool on_current_turn(const MachineAttempt& attempt, std::string_view thread_id, std::string_view turn_id) {
  return attempt.thread_id && *attempt.thread_id == thread_id && attempt.turn_id && *attempt.turn_id == turn_id;
}

// Returns an owned copy, so the shortened text can be bound, put into an event or kept after the
// source view is gone.
std::string cut(std::string_view text, std::size_t chars) {
  return std::string(vorlith_core::utf8::first_chars(text, chars));
}

// Reads through the same connection, so it sees updates the open transaction has made but not
// committed. The attempt passed in supplies the dispatch id and is itself left unchanged.
DbResult<MachineAttempt> reload(sqlite3* db, const MachineAttempt& attempt) {
  return vorlith_supervisor::load_persisted_machine_launch(db, attempt.payload.dispatch_id);
}

// The thread is passed separately instead of being read from the attempt, and one time value
// serves both as the time of the change and as the time of the call.
DbResult<void> record_state_change(sqlite3* db, const MachineAttempt& attempt, std::string_view watcher_status,
                                   std::optional<std::string> thread_id, std::int64_t now) {
  vorlith_supervisor::BranchStateChange change{attempt.payload.tile_id, std::string(watcher_status),
                                               std::move(thread_id), now, false};
  auto changed = vorlith_supervisor::record_branch_state_change(db, change, now, true);
  if (!changed) return failed<void>(std::move(changed.error()));
  return {};
}

}  // namespace

// ------------------------------------------------------------------ helpers

DbResult<void> insert_machine_turn(sqlite3* db, const MachineAttempt& attempt, std::string_view turn_id) {
  // Binds the attempt's optional thread id as it stands; acknowledge_machine_turn has already
  // matched it against the reported thread before calling this.
  return execute(db, statements::kInsertTurn, attempt.payload.dispatch_id, attempt.thread_id, turn_id, unix_time_ms());
}

DbResult<bool> dispatch_has_machine_turns(sqlite3* db, std::string_view dispatch_id) {
  return query_bool(db, statements::kTurnRecorded, dispatch_id);
}

// Callers pass the turn they believe is the right one; a true result means stored ownership points
// to some other turn that cannot be accounted for.
DbResult<bool> has_unowned_turn_commands(sqlite3* db, std::string_view dispatch_id, std::string_view turn_id) {
  return query_bool(db, kUnownedTurnCommands, dispatch_id, turn_id);
}

// Tells whether a turn is a sub-turn rooted in the attempt's current turn. With require_live it
// must also be in progress with its processes not stopped; without it a finished sub-turn is
// accepted too.
DbResult<bool> dispatch_has_native_turn(sqlite3* db, const MachineAttempt& attempt, std::string_view thread_id,
                                        std::string_view turn_id, bool require_live) {
  // Before acknowledgement turn_id is NULL and the root comparison can never match, so this flag
  // opens the second route: the root only has to be an in-progress native turn on the attempt's
  // thread. If R is in progress there, a sub-turn with root R is accepted although the attempt
  // does not name R yet.
  const bool first_turn_pending = attempt.phase == MachineAttemptPhase::turn_starting && !attempt.turn_id;
  return query_bool(db, kNativeTurn, attempt.payload.dispatch_id, thread_id, turn_id, attempt.turn_id, require_live,
                    first_turn_pending, attempt.thread_id);
}

DbResult<bool> turn_processes_stopped(sqlite3* db, std::string_view dispatch_id, std::string_view thread_id,
                                      std::string_view turn_id) {
  return query_bool(db, kTurnProcessesStopped, dispatch_id, thread_id, turn_id);
}

// An attempt whose run or fork has moved on returns success without queueing anything, so a late
// event from an old dispatch does not wake the parent of a newer one.
DbResult<void> wake_parent_if_current(sqlite3* db, const MachineAttempt& attempt, std::int64_t event_seq) {
  auto current = query_bool(db, kRunServesDispatch, attempt.payload.run_id, attempt.payload.fork_id,
                            attempt.payload.dispatch_id);
  if (!current) return failed<void>(std::move(current.error()));
  if (!*current) return {};
  const std::int64_t now = unix_time_ms();
  return vorlith_supervisor::enqueue_wake_parent(db, attempt.payload.run_id, event_seq, now, now);
}

// Despite the plural name it yields at most one job id. No due cancellation is a normal empty
// result, while an unreadable payload or a changed identity is an error.
DbResult<std::optional<std::string>> pending_cancel_jobs(sqlite3* db, const MachineAttempt& attempt) {
  using Found = std::optional<std::string>;
  // Declared outside the block so the values survive it, while the read statement itself ends
  // before the identity lookup below uses the connection.
  std::string job_id, payload_json;
  {
    Statement read;
    if (auto ok = prepare_bound(read, db, kPendingCancel, attempt.payload.dispatch_id, unix_time_ms(),
                                attempt.payload.run_id, attempt.payload.fork_id);
        !ok)
      return failed<Found>(std::move(ok.error()));
    auto row = read.step();
    if (!row) return failed<Found>(std::move(row.error()));
    if (!*row) return Found{};
    Row columns(read);
    job_id = columns.expect<std::string>(0, "id");
    payload_json = columns.expect<std::string>(1, "payload_json");
    // Column errors are collected while reading and taken once here, so neither string may be
    // relied on before this check.
    if (auto error = columns.take_error()) return failed<Found>(std::move(*error));
  }
  auto payload = vorlith_supervisor::load_control_payload(payload_json);
  if (!payload) return failed<Found>(machine_dispatch_error("invalid cancellation payload"));
  // The query matched run, fork and dispatch; this also compares the job with its decoded payload
  // before the id is handed out as a cancellation to act on.
  auto same = vorlith_supervisor::load_control_job_identity(db, job_id, *payload);
  if (!same) return failed<Found>(std::move(same.error()));
  if (!*same) return failed<Found>(machine_dispatch_error("cancellation identity changed"));
  return Found{std::move(job_id)};
}

// The caller supplies the time, so several checks in one step can be made against the same
// instant.
DbResult<bool> job_lease_is_held(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                 std::int64_t now) {
  return query_bool(db, kLeaseHeld, job_id, lease_owner, now);
}

// Writes the attempt first and the fork second. A failure in the second leaves the first in place
// unless the caller's transaction is rolled back.
DbResult<void> record_thread_ready(sqlite3* db, std::string_view dispatch_id, std::string_view thread_id,
                                   std::string_view configuration_json, std::int64_t now_ms) {
  if (auto ok = execute(db, kThreadReady, dispatch_id, thread_id, configuration_json, now_ms); !ok) return ok;
  return vorlith_supervisor::record_fork_thread(db, dispatch_id, thread_id);
}

DbResult<void> record_turn_starting(sqlite3* db, std::string_view dispatch_id, std::int64_t now_ms) {
  return execute(db, kTurnStarting, dispatch_id, now_ms);
}

DbResult<void> note_fork_activity(sqlite3* db, std::string_view dispatch_id, std::int64_t now_ms,
                                  std::int64_t interval_ms) {
  return vorlith_supervisor::record_fork_activity(db, dispatch_id, now_ms, interval_ms);
}

// True means the launch was cancelled after dispatch and its cancellation is still waiting, so the
// launch job is left as it is. False means the job was acknowledged to this host generation. An
// error makes acknowledge_machine_turn record the attempt as uncertain.
DbResult<bool> settle_launch_job_on_acknowledgement(sqlite3* db, const MachineAttempt& attempt,
                                                    std::string_view host_generation) {
  auto cancelled = query_bool(db, kCancelledAfterDispatch, attempt.launch_job_id);
  if (!cancelled) return failed<bool>(std::move(cancelled.error()));
  if (*cancelled) {
    auto cancel = pending_cancel_jobs(db, attempt);
    if (!cancel) return failed<bool>(std::move(cancel.error()));
    // A cancelled launch with no cancellation waiting is not settled here; it falls through and
    // acknowledge_launch_job decides whether it can still be accepted.
    if (*cancel) return true;
  }
  auto acknowledged =
      vorlith_supervisor::acknowledge_launch_job(db, attempt.launch_job_id, host_generation, unix_time_ms());
  if (!acknowledged) return failed<bool>(std::move(acknowledged.error()));
  return false;
}

// Closes the turn in both tables with one status text and one time. The phase is left alone, since
// completion, pause and failure each set a different one afterwards.
DbResult<void> record_machine_turn_end(sqlite3* db, const MachineAttempt& attempt, MachineTurnStatus status) {
  // Tests the snapshot and not the row, so a caller that sets the stop flag in the same
  // transaction has to pass a reloaded attempt, as fail_ended_machine_attempt does.
  if (!attempt.processes_stopped) return refuse("turn end requires verified process stop");
  // A recorded status is final: after failed, a call with completed is refused, while a second
  // failed passes and merely writes the same status with a newer time.
  if (attempt.turn_status && *attempt.turn_status != status) return refuse("turn end receipt changed");
  const std::int64_t now = unix_time_ms();
  const auto text = vorlith_supervisor::native_turn_status_value(status);
  if (auto ok = execute(db, "UPDATE machine_attempts SET turn_status=?2,updated_at=?3 WHERE dispatch_id=?1",
                        attempt.payload.dispatch_id, text, now);
      !ok)
    return ok;
  return execute(db,
                 "UPDATE machine_turns SET status=?3,processes_stopped=1,ended_at=?4 WHERE dispatch_id=?1 AND "
                 "turn_id=?2",
                 attempt.payload.dispatch_id, attempt.turn_id, text, now);
}

// --------------------------------------------------------------- operations

DbResult<MachineAttempt> load_machine_attempt(const SessionDb& db, std::string_view dispatch_id) {
  // The lock object lives until the function returns, so the connection stays held for the whole
  // read.
  auto locked = db.lock_connection();
  return vorlith_supervisor::load_persisted_machine_launch(locked.db(), dispatch_id);
}

// Accepts the first turn of a launch: stores the turn and its input, settles the launch job, then
// moves the attempt to running. If settlement fails, the attempt is committed as uncertain with
// that turn and the caller still receives the error, so an error from here does not mean nothing
// was written.
DbResult<void> acknowledge_machine_turn(const SessionDb& db, std::string_view dispatch_id,
                                        std::string_view host_generation, std::string_view thread_id,
                                        std::string_view turn_id) {
  if (auto ok = check_native_identities({turn_id}); !ok) return ok;
  // The settlement's failure is committed with the uncertain attempt, then
  // reported.
  std::optional<SessionDbError> settlement_error;
  auto done = run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        // Cleared on entry so that, should the callback run more than once, an error left by an
        // earlier run is not reported for a later one.
        settlement_error.reset();
        if (!attempt.thread_id || *attempt.thread_id != thread_id)
          return failed<TransactionEnd>(machine_dispatch_error("turn acknowledgement belongs to another thread"));
        // The same acknowledgement arriving again succeeds without writing. A different turn while
        // running does not match here and is refused by the phase test that follows.
        if (attempt.phase == MachineAttemptPhase::running && attempt.turn_id && *attempt.turn_id == turn_id)
          return TransactionEnd::Rollback;
        if (attempt.phase != MachineAttemptPhase::turn_starting)
          return failed<TransactionEnd>(machine_dispatch_error("operation is not admissible in this phase"));
        // A dispatch that already has a turn is being continued, and this path must not stand in
        // for the receipt that belongs to that control job.
        auto has_turns = dispatch_has_machine_turns(c, dispatch_id);
        if (!has_turns) return failed<TransactionEnd>(std::move(has_turns.error()));
        if (*has_turns)
          return failed<TransactionEnd>(machine_dispatch_error("continuation requires its own control receipt"));
        // Commands can be reported before the acknowledgement. If they were stored for turn A and
        // the acknowledgement now names B, A is still unrecorded, so the mismatch is refused
        // before B becomes the attempt's turn.
        auto unowned = has_unowned_turn_commands(c, dispatch_id, turn_id);
        if (!unowned) return failed<TransactionEnd>(std::move(unowned.error()));
        if (*unowned)
          return failed<TransactionEnd>(
              machine_dispatch_error("turn acknowledgement conflicts with durable command evidence"));
        if (auto ok = insert_machine_turn(c, attempt, turn_id); !ok) return failed<TransactionEnd>(ok.error());
        ack_seam(AcknowledgeSeam::after_turn_insert);
        // Built from stored ids, so the same launch gives the same message id each time. With no
        // client message id and launch job j7 the result is input:j7.
        const std::string message_id = "input:" + attempt.client_message_id.value_or(attempt.launch_job_id);
        if (auto ok = machine_history::record_history_message(c, attempt, thread_id, turn_id, message_id, "user",
                                                              attempt.payload.prompt, "accepted_input");
            !ok)
          return failed<TransactionEnd>(ok.error());

        // Opens a savepoint around the settlement alone, so its writes can be undone without
        // losing the turn and the input message stored just above.
        if (auto ok = execute(c, statements::kOpenLaunchCompletion); !ok)
          return failed<TransactionEnd>(ok.error());
        // Not returned at once on failure: both outcomes are handled below, after the savepoint
        // has been closed in the way each one needs.
        auto settled = settle_launch_job_on_acknowledgement(c, attempt, host_generation);
        ack_seam(AcknowledgeSeam::inside_savepoint);
        const std::int64_t now = unix_time_ms();
        if (settled) {
          // The savepoint is closed before the attempt is updated, so the move to running belongs
          // to the outer transaction.
          if (auto ok = execute(c, statements::kReleaseLaunchCompletion); !ok) return failed<TransactionEnd>(ok.error());
          if (auto ok = execute(c, statements::kAttemptRunningTurn, dispatch_id, turn_id, now); !ok)
            return failed<TransactionEnd>(ok.error());
          // The snapshot still says turn_starting with no turn; the event is built from the row as
          // it now stands.
          auto running = reload(c, attempt);
          if (!running) return failed<TransactionEnd>(std::move(running.error()));
          auto seq = machine_event_details(c, *running, "machine_turn_acknowledged",
                                           json{{"cancelled_launch", *settled}});
          if (!seq) return failed<TransactionEnd>(std::move(seq.error()));
          return TransactionEnd::Commit;
        }
        // Undo only what the settlement wrote: the turn, the accepted input
        // and the uncertain attempt stay as the evidence to reconcile.
        if (auto ok = execute(c, statements::kRollbackLaunchCompletion); !ok)
          return failed<TransactionEnd>(ok.error());
        // In SQLite, rolling back to a savepoint undoes its writes but leaves it open, so it still
        // has to be released before the later updates.
        if (auto ok = execute(c, statements::kReleaseLaunchCompletion); !ok) return failed<TransactionEnd>(ok.error());
        // The text is taken while the error is still whole, because the error itself is moved out
        // at the end of this branch.
        const std::string reason = cut(settled.error().display(), kMaxReasonChars);
        // The turn id is stored together with the uncertain phase. Without it
        // fail_ended_machine_attempt would find no turn and could not close the attempt later.
        if (auto ok = execute(c, "UPDATE machine_attempts SET phase='uncertain',turn_id=?2,error_text=?3,updated_at=?4 "
                                 "WHERE dispatch_id=?1",
                              dispatch_id, turn_id, reason, now);
            !ok)
          return failed<TransactionEnd>(ok.error());
        auto uncertain = reload(c, attempt);
        if (!uncertain) return failed<TransactionEnd>(std::move(uncertain.error()));
        auto seq = machine_event_details(c, *uncertain, "machine_turn_receipt_requires_reconciliation",
                                         json{{"reason", reason}});
        if (!seq) return failed<TransactionEnd>(std::move(seq.error()));
        // Comes after the event, because the wake-up carries the event's sequence number.
        if (auto ok = wake_parent_if_current(c, *uncertain, *seq); !ok) return failed<TransactionEnd>(ok.error());
        ack_seam(AcknowledgeSeam::after_uncertain_update);
        // Handed to the outer variable last, once nothing below can fail in the callback;
        // returning it as the result instead would prevent the commit of the evidence.
        settlement_error = std::move(settled.error());
        return TransactionEnd::Commit;
      });
  // A failed transaction is reported first, since then the uncertain state was not stored and the
  // settlement error would describe something that did not happen.
  if (!done) return done;
  if (settlement_error) return failed<void>(std::move(*settlement_error));
  return {};
}

// Records that the fork was seen and, when text is given, also an event with the shortened text.
// It is refused outside the running phase and once the turn has a status, so late output cannot
// follow a recorded end.
DbResult<void> record_machine_progress(const SessionDb& db, std::string_view dispatch_id,
                                       std::string_view host_generation, std::string_view thread_id,
                                       std::string_view turn_id, std::optional<std::string_view> text) {
  return run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        if (auto ok = require_running_phase(attempt.phase); !ok) return failed<TransactionEnd>(ok.error());
        if (!on_current_turn(attempt, thread_id, turn_id) || attempt.turn_status)
          return failed<TransactionEnd>(machine_dispatch_error("progress belongs to another turn"));
        if (auto ok = vorlith_supervisor::record_fork_observed(c, dispatch_id, unix_time_ms()); !ok)
          return failed<TransactionEnd>(ok.error());
        // No text is a plain sign of life: the observation time is updated and no event is
        // written. An empty string is still a value and does produce an event.
        if (text) {
          json details{{"dispatch_id", std::string(dispatch_id)},
                       {"text", cut(*text, kMaxResponseChars)},
                       {"turn_id", std::string(turn_id)}};
          if (auto seq = machine_event_details(c, attempt, "machine_response", details); !seq)
            return failed<TransactionEnd>(std::move(seq.error()));
        }
        return TransactionEnd::Commit;
      });
}

// Records that the processes of the current turn have stopped. It does not test the phase, so an
// uncertain attempt can also take the receipt as long as thread and turn match.
DbResult<void> record_machine_stop_receipt(const SessionDb& db, std::string_view dispatch_id,
                                           std::string_view host_generation, std::string_view thread_id,
                                           std::string_view turn_id) {
  return run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        if (!on_current_turn(attempt, thread_id, turn_id))
          return failed<TransactionEnd>(machine_dispatch_error("stop receipt belongs to another turn"));
        // A repeat succeeds without a second update, so it also adds no second
        // machine_processes_stopped event.
        if (attempt.processes_stopped) return TransactionEnd::Rollback;
        if (auto ok = execute(c, "UPDATE machine_attempts SET processes_stopped=1,updated_at=?2 WHERE dispatch_id=?1",
                              dispatch_id, unix_time_ms());
            !ok)
          return failed<TransactionEnd>(ok.error());
        // The flag is kept twice: completion and pause read it from the attempt, while
        // turn_processes_stopped reads it from the turn row.
        if (auto ok = execute(c,
                              "UPDATE machine_turns SET processes_stopped=1 WHERE dispatch_id=?1 AND thread_id=?2 AND "
                              "turn_id=?3",
                              dispatch_id, thread_id, turn_id);
            !ok)
          return failed<TransactionEnd>(ok.error());
        auto stopped = reload(c, attempt);
        if (!stopped) return failed<TransactionEnd>(std::move(stopped.error()));
        if (auto seq = machine_event_details(c, *stopped, "machine_processes_stopped", json::object()); !seq)
          return failed<TransactionEnd>(std::move(seq.error()));
        return TransactionEnd::Commit;
      });
}

// Tests the batch size before a transaction is opened, then leaves the work to the overload that
// runs on an open connection.
DbResult<void> record_command_owners(const SessionDb& db, std::string_view dispatch_id,
                                     std::string_view host_generation, std::span<const CommandItem> items) {
  if (items.size() > kMaxCommandOwnerBatch) return refuse("command ownership batch too large");
  return run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        return record_command_owners(c, attempt, items);
      });
}

// Lets a caller store owners inside a transaction it already has. Rows are inserted before they
// are checked, so on an error the caller must roll back, or refused owners would remain stored.
DbResult<TransactionEnd> record_command_owners(sqlite3* c, const MachineAttempt& attempt,
                                               std::span<const CommandItem> items) {
  const auto fail = [](std::string_view message) { return failed<TransactionEnd>(machine_dispatch_error(message)); };
  // Tested again because this overload can be called directly, without passing through the one
  // above.
  if (items.size() > kMaxCommandOwnerBatch) return fail("command ownership batch too large");
  const std::string& dispatch_id = attempt.payload.dispatch_id;
  const std::int64_t now = unix_time_ms();
  // Taken from the snapshot once, which holds for the whole batch because nothing here changes the
  // attempt's phase or turn.
  const bool first_turn_pending = attempt.phase == MachineAttemptPhase::turn_starting && !attempt.turn_id;
  // Each statement is prepared when first needed, so a batch of new commands on one turn never
  // prepares the lookup for known owners.
  ReusedStatement known_query(c, statements::kOwnerKnown), insert(c, statements::kInsertCommandOwner),
      closed_query(c, kTurnClosed), descendant_stop_query(c, kDescendantStopped),
      ambiguity_query(c, kUnownedTurnCommands);

  // A batch reports the commands of one or a few turns, so what an
  // item's turn admits is looked up once per run of items of that
  // turn. The turn rows those checks read do not change within the
  // batch; of the owners it adds, only those on another turn can make
  // a turn's first ownership ambiguous, and every non-descendant
  // owner is added on the turn checked last.
  struct AdmittedTurn {
    // Owned copies of the ids the lookups were made for; both must match for the cached result to
    // be reused.
    std::string thread_id;
    std::string turn_id;
    bool descendant = false;
  };
  std::optional<AdmittedTurn> admitted;
  // Kept apart from the cache above so that a sub-turn in between does not discard it. For items
  // on turns A, A, D, A, where D is a sub-turn, the turn lookup runs three times and the ambiguity
  // query once.
  std::optional<std::string> unambiguous_turn;
  // Checks that the item's turn may own a new command.
  const auto admit = [&](const CommandItem& item) -> DbResult<TransactionEnd> {
    if (!admitted || admitted->thread_id != item.thread_id || admitted->turn_id != item.turn_id) {
      admitted.reset();
      // Comes first, so a command for a turn that has ended is refused even when the remaining
      // tests would have let it in.
      auto closed = closed_query.query_bool(dispatch_id, item.turn_id);
      if (!closed) return failed<TransactionEnd>(std::move(closed.error()));
      if (*closed) return fail("new command belongs to a closed historical turn");
      // Liveness is not required: a sub-turn that has finished may still report commands until its
      // processes are confirmed stopped, which the next query tests.
      auto descendant = dispatch_has_native_turn(c, attempt, item.thread_id, item.turn_id, false);
      if (!descendant) return failed<TransactionEnd>(std::move(descendant.error()));
      auto descendant_stopped = descendant_stop_query.query_bool(dispatch_id, item.thread_id, item.turn_id);
      if (!descendant_stopped) return failed<TransactionEnd>(std::move(descendant_stopped.error()));
      if (*descendant_stopped) return fail("new command appeared after confirmed descendant stop");
      if (!*descendant) {
        const bool on_thread = attempt.thread_id && *attempt.thread_id == item.thread_id;
        // Before the acknowledgement any turn on the attempt's thread may claim commands, since
        // its id is not known yet. If the attempt is running on A, an item on B is refused unless
        // B is a sub-turn.
        const bool on_turn = first_turn_pending || (attempt.turn_id && *attempt.turn_id == item.turn_id);
        if (!on_thread || !on_turn) return fail("command belongs to another turn");
      }
      admitted = AdmittedTurn{item.thread_id, item.turn_id, *descendant};
    }
    // An empty optional differs from any string, so the query always runs for the first item that
    // is not on a sub-turn.
    if (!admitted->descendant && unambiguous_turn != item.turn_id) {
      // Runs after the item's own insert, yet that row does not count against it because the query
      // skips owners on the turn being asked about. A first batch with items on unrecorded turns A
      // and B therefore fails at B, where A's row is found.
      auto ambiguous = ambiguity_query.query_bool(dispatch_id, item.turn_id);
      if (!ambiguous) return failed<TransactionEnd>(std::move(ambiguous.error()));
      if (*ambiguous) return fail("initial turn ownership is ambiguous");
      unambiguous_turn = item.turn_id;
    }
    // Means no more than admitted; the callers test for an error and ignore the value.
    return TransactionEnd::Commit;
  };

  std::size_t stored = 0;
  for (const auto& item : items) {
    if (!is_native_identity(item.item_id)) return fail("invalid identity");
    // After a confirmed stop the batch may only repeat what is stored. A known command is skipped,
    // while one new command fails the whole batch, since it contradicts the stop.
    if (attempt.processes_stopped) {
      auto known = known_query.query_bool(dispatch_id, item.thread_id, item.turn_id, item.item_id);
      if (!known) return failed<TransactionEnd>(std::move(known.error()));
      if (!*known) return fail("new command appeared after confirmed process stop");
      continue;
    }
    // The insert comes first: a failure of any check below rolls the
    // whole batch back, so the order of the writes cannot be seen.
    if (auto ok = insert.execute(dispatch_id, item.thread_id, item.turn_id, item.item_id, now); !ok)
      return failed<TransactionEnd>(ok.error());
    // sqlite3_changes reports the latest completed write on the connection, so it has to be read
    // directly after the insert, before anything else writes.
    if (sqlite3_changes(c) == 0) {
      // The (thread, item) command was owned already: this dispatch's
      // same turn is a repeat; anyone else is a collision, once the
      // item's turn would have admitted it.
      auto known = known_query.query_bool(dispatch_id, item.thread_id, item.turn_id, item.item_id);
      if (!known) return failed<TransactionEnd>(std::move(known.error()));
      if (*known) continue;
      if (auto ok = admit(item); !ok) return ok;
      return fail("command identity collision");
    }
    if (auto ok = admit(item); !ok) return ok;
    // Counts new owners that passed the checks, not items seen: ten items of which seven were
    // known leave it at 3. Zero is what turns the commit into a rollback at the end.
    ++stored;
#if defined(VORLITH_TEST_SEAMS)
    if (auto seam = g_owner_seam.load(); seam && stored == g_owner_seam_after.load()) seam();
#endif
  }
  // A batch that added no owner (none given, or every one known) wrote
  // nothing to commit.
  return stored > 0 ? TransactionEnd::Commit : TransactionEnd::Rollback;
}

// Finishes the current turn and returns true once the attempt is terminal. False is not a failure:
// a follow-up or cancellation is still open, nothing was written, and the caller can try again
// once it is settled.
DbResult<bool> complete_machine_attempt(const SessionDb& db, std::string_view dispatch_id,
                                        std::string_view host_generation, std::string_view thread_id,
                                        std::string_view turn_id, MachineTurnStatus status, std::string_view summary,
                                        std::optional<std::string_view> reason) {
  bool terminal = false;
  auto done = run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        // Starts each run of the callback from false, so the result reflects the run that actually
        // ended the transaction.
        terminal = false;
        if (!on_current_turn(attempt, thread_id, turn_id))
          return failed<TransactionEnd>(machine_dispatch_error("completion belongs to another turn"));
        // Repeating the same completion returns true without writing. A terminal attempt reported
        // with another status goes on to the running-phase test instead of being overwritten.
        if (attempt.phase == MachineAttemptPhase::terminal && attempt.turn_status == status) {
          terminal = true;
          return TransactionEnd::Rollback;
        }
        if (auto ok = require_running_phase(attempt.phase); !ok) return failed<TransactionEnd>(ok.error());
        if (!attempt.processes_stopped)
          return failed<TransactionEnd>(machine_dispatch_error("owned processes have not confirmed stop"));
        // Read in the same transaction as the writes below, so the attempt is not closed while a
        // control job for it is pending or leased.
        auto pending = query_bool(c, kPendingControl, dispatch_id);
        if (!pending) return failed<TransactionEnd>(std::move(pending.error()));
        if (*pending) return TransactionEnd::Rollback;
        // Refuses a status that differs from one already recorded, and does so before the phase is
        // touched.
        if (auto ok = record_machine_turn_end(c, attempt, status); !ok) return failed<TransactionEnd>(ok.error());
        const std::int64_t now = unix_time_ms();
        if (auto ok = execute(c, "UPDATE machine_attempts SET phase='terminal',turn_status=?2,updated_at=?3 WHERE "
                                 "dispatch_id=?1",
                              dispatch_id, vorlith_supervisor::native_turn_status_value(status), now);
            !ok)
          return failed<TransactionEnd>(ok.error());
        // A reason passed with any other status is dropped, so a completed or interrupted attempt
        // does not gain an error text here.
        if (reason && status == MachineTurnStatus::failed) {
          if (auto ok = execute(c, "UPDATE machine_attempts SET error_text=?2 WHERE dispatch_id=?1", dispatch_id,
                                cut(*reason, kMaxReasonChars));
              !ok)
            return failed<TransactionEnd>(ok.error());
        }
        if (auto ok = vorlith_supervisor::record_fork_summary(c, dispatch_id, cut(summary, kMaxResponseChars)); !ok)
          return failed<TransactionEnd>(ok.error());
        // The branch state knows fewer outcomes than the turn: an interrupted turn is stored as
        // interrupted in both turn tables but shown as failed here.
        const std::string_view watcher = status == MachineTurnStatus::completed ? "completed" : "failed";
        // The older snapshot is enough, because only the tile id is taken from it and the status,
        // thread and time are passed in.
        if (auto ok = record_state_change(c, attempt, watcher, std::string(thread_id), now); !ok)
          return failed<TransactionEnd>(ok.error());
        auto finished = reload(c, attempt);
        if (!finished) return failed<TransactionEnd>(std::move(finished.error()));
        if (auto seq = machine_event_details(
                c, *finished, "machine_turn_finished",
                json{{"status", std::string(vorlith_supervisor::native_turn_status_value(status))}});
            !seq)
          return failed<TransactionEnd>(std::move(seq.error()));
        // Set after the last step that can fail, so true is never prepared for a transaction that
        // ends in an error.
        terminal = true;
        return TransactionEnd::Commit;
      });
  if (!done) return failed<bool>(std::move(done.error()));
  return terminal;
}

// Closes an attempt whose server has ended, without asking for the thread or turn from the caller.
// It returns true when it closed the attempt and false when there was nothing open to close, which
// makes a second call harmless.
DbResult<bool> fail_ended_machine_attempt(const SessionDb& db, std::string_view dispatch_id,
                                          std::string_view host_generation, std::string_view reason) {
  bool failed_now = false;
  auto done = run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        failed_now = false;
        const bool open = attempt.phase == MachineAttemptPhase::uncertain || attempt.phase == MachineAttemptPhase::running;
        // Without a thread and a turn there is no turn row to end, so such an attempt is left
        // untouched and the result is false.
        if (!open || !attempt.thread_id || !attempt.turn_id) return TransactionEnd::Rollback;
        const std::int64_t now = unix_time_ms();
        // Its server's whole tree is gone: the turn and every sub-turn under
        // it have stopped with it.
        if (auto ok = execute(c,
                              "UPDATE machine_native_turns SET processes_stopped=1 WHERE dispatch_id=?1 AND "
                              "root_turn_id=?2 AND processes_stopped=0",
                              dispatch_id, *attempt.turn_id);
            !ok)
          return failed<TransactionEnd>(ok.error());
        // A local copy that can be replaced after the stop is written; record_machine_turn_end
        // reads the flag from what it is given and would refuse the original.
        MachineAttempt stopped = attempt;
        // When a stop receipt came earlier, the update and its event are skipped, so the stop is
        // announced once.
        if (!attempt.processes_stopped) {
          if (auto ok = execute(c, "UPDATE machine_attempts SET processes_stopped=1,updated_at=?2 WHERE dispatch_id=?1",
                                dispatch_id, now);
              !ok)
            return failed<TransactionEnd>(ok.error());
          auto reloaded = reload(c, attempt);
          if (!reloaded) return failed<TransactionEnd>(std::move(reloaded.error()));
          if (auto seq = machine_event_details(c, *reloaded, "machine_processes_stopped", json::object()); !seq)
            return failed<TransactionEnd>(std::move(seq.error()));
          stopped = std::move(*reloaded);
        }
        // A status the turn already recorded stands; else it failed.
        const MachineTurnStatus status = stopped.turn_status.value_or(MachineTurnStatus::failed);
        // If the turn had already recorded completed, it stays completed and the branch shows
        // completed too, although the reason is still stored as error text below.
        if (auto ok = record_machine_turn_end(c, stopped, status); !ok) return failed<TransactionEnd>(ok.error());
        // Shortened once, so the attempt row and the event hold exactly the same text.
        const std::string stored_reason = cut(reason, kMaxReasonChars);
        if (auto ok = execute(c,
                              "UPDATE machine_attempts SET phase='terminal',error_text=?2,updated_at=?3 WHERE "
                              "dispatch_id=?1",
                              dispatch_id, stored_reason, now);
            !ok)
          return failed<TransactionEnd>(ok.error());
        const std::string_view watcher = status == MachineTurnStatus::completed ? "completed" : "failed";
        if (auto ok = record_state_change(c, stopped, watcher, stopped.thread_id, now); !ok)
          return failed<TransactionEnd>(ok.error());
        auto finished = reload(c, stopped);
        if (!finished) return failed<TransactionEnd>(std::move(finished.error()));
        if (auto seq = machine_event_details(
                c, *finished, "machine_turn_finished",
                json{{"status", std::string(vorlith_supervisor::native_turn_status_value(status))},
                     {"reason", stored_reason}});
            !seq)
          return failed<TransactionEnd>(std::move(seq.error()));
        failed_now = true;
        return TransactionEnd::Commit;
      });
  if (!done) return failed<bool>(std::move(done.error()));
  return failed_now;
}

// Ends the current turn and parks the attempt as paused, with the branch shown as waiting and not
// as failed. Pausing twice succeeds without writing.
DbResult<void> pause_machine_attempt(const SessionDb& db, std::string_view dispatch_id,
                                     std::string_view host_generation) {
  return run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        if (attempt.phase == MachineAttemptPhase::paused) return TransactionEnd::Rollback;
        if (auto ok = require_running_phase(attempt.phase); !ok) return failed<TransactionEnd>(ok.error());
        // Asked for before the turn is ended, so a pause cannot hide processes that may still be
        // running.
        if (!attempt.processes_stopped)
          return failed<TransactionEnd>(machine_dispatch_error("pause requires verified process stop"));
        // A turn without a status becomes interrupted, and one that already has completed keeps
        // it. Either way ended_at is set, so new commands for that turn are refused from then on.
        if (auto ok = record_machine_turn_end(c, attempt, attempt.turn_status.value_or(MachineTurnStatus::interrupted));
            !ok)
          return failed<TransactionEnd>(ok.error());
        const std::int64_t now = unix_time_ms();
        if (auto ok = execute(c, "UPDATE machine_attempts SET phase='paused',updated_at=?2 WHERE dispatch_id=?1",
                              dispatch_id, now);
            !ok)
          return failed<TransactionEnd>(ok.error());
        if (auto ok = record_state_change(c, attempt, "waiting", attempt.thread_id, now); !ok)
          return failed<TransactionEnd>(ok.error());
        auto paused = reload(c, attempt);
        if (!paused) return failed<TransactionEnd>(std::move(paused.error()));
        if (auto seq = machine_event_details(c, *paused, "machine_task_paused", json{{"reason", "Host shutdown"}});
            !seq)
          return failed<TransactionEnd>(std::move(seq.error()));
        return TransactionEnd::Commit;
      });
}

// Can be applied in any phase that is not finished, and again to an attempt already uncertain, in
// which case the newer reason replaces the older one. Thread, turn and stop flag stay as they were
// for the later reconciliation.
DbResult<void> mark_machine_attempt_uncertain(const SessionDb& db, std::string_view dispatch_id,
                                              std::string_view host_generation, std::string_view reason) {
  return run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        if (is_finished(attempt.phase))
          return failed<TransactionEnd>(machine_dispatch_error("terminal receipt cannot become uncertain"));
        const std::string stored_reason = cut(reason, kMaxReasonChars);
        if (auto ok = execute(c,
                              "UPDATE machine_attempts SET phase='uncertain',error_text=?2,updated_at=?3 WHERE "
                              "dispatch_id=?1",
                              dispatch_id, stored_reason, unix_time_ms());
            !ok)
          return failed<TransactionEnd>(ok.error());
        auto uncertain = reload(c, attempt);
        if (!uncertain) return failed<TransactionEnd>(std::move(uncertain.error()));
        // The two copies serve different ends here: the old snapshot supplies previous_phase,
        // while the event itself describes the reloaded uncertain row.
        auto seq = machine_event_details(
            c, *uncertain, "machine_reconciliation_required",
            json{{"previous_phase", std::string(as_str(attempt.phase))}, {"reason", stored_reason}});
        if (!seq) return failed<TransactionEnd>(std::move(seq.error()));
        // A failed wake-up fails the transaction as well, so the attempt is not left uncertain
        // without the parent being told when the run still serves it.
        if (auto ok = wake_parent_if_current(c, *uncertain, *seq); !ok) return failed<TransactionEnd>(ok.error());
        return TransactionEnd::Commit;
      });
}

// Returns the complete list or an error, not the part read so far. A dispatch without owners gives
// an empty list.
DbResult<std::vector<CommandOwner>> list_command_owners(const SessionDb& db, std::string_view dispatch_id) {
  using Owners = std::vector<CommandOwner>;
  // Declared before the statement, so it is destroyed after it and the connection is still locked
  // when the statement is finished.
  auto locked = db.lock_connection();
  Statement read;
  if (auto ok = prepare_bound(read, locked.db(), kListOwners, dispatch_id); !ok) return failed<Owners>(ok.error());
  Owners owners;
  for (;;) {
    auto row = read.step();
    if (!row) return failed<Owners>(std::move(row.error()));
    if (!*row) break;
    Row columns(read);
    // Braced initialisers are evaluated from left to right, and the three columns are checked
    // together by take_error before the owner is kept.
    CommandOwner owner{columns.expect<std::string>(0, "thread_id"), columns.expect<std::string>(1, "turn_id"),
                       columns.expect<std::string>(2, "item_id")};
    if (auto error = columns.take_error()) return failed<Owners>(std::move(*error));
    owners.push_back(std::move(owner));
  }
  return owners;
}

#if defined(VORLITH_TEST_SEAMS)
// Passing null removes the hook. It stays in place across acknowledgements until replaced, so a
// test has to clear what it sets.
void set_acknowledge_seam_for_tests(AcknowledgeSeam where, void (*seam)()) {
  g_ack_seams[static_cast<int>(where)].store(seam);
}

void set_command_owner_seam_for_tests(std::size_t after_items, void (*seam)()) {
  // The count is stored before the pointer, so a batch that already sees the new hook also sees
  // the count meant for it.
  g_owner_seam_after.store(after_items);
  g_owner_seam.store(seam);
}
#endif

}  // namespace vorlith_machine::machine_attempts
