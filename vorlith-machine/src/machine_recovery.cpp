/*
 * Closes machine attempts that never dispatched a turn and brings paused ones back to life. The
 * changing operations each run a lambda inside run_journal_transaction, which supplies the current
 * attempt and receives commit, rollback or an error. Both closing paths share close_before_start,
 * where a pending cancel outranks a pause. Activation first checks stop receipts, authorization
 * and outstanding controls, then either restarts the launch or queues a follow-up on the same
 * thread. The attempt, its jobs, its fork and the event log have to agree, so their changes belong
 * in one transaction.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_machine/machine_recovery.hpp"

#include <sqlite3.h>

#include <atomic>
#include <utility>

#include "journal_sql.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_supervisor/claims/control_jobs.hpp"
#include "vorlith_supervisor/dispatch/machine_dispatch_rows.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

namespace vorlith_machine::machine_attempts {

using namespace vorlith_persistence::session_db;
using nlohmann::json;

namespace {

// A row in one of the three tables is enough to count as evidence, whatever its status.
constexpr std::string_view kExecutionEvidence =
    "SELECT EXISTS(SELECT 1 FROM machine_turns WHERE dispatch_id=?1) OR EXISTS(SELECT 1 FROM machine_command_owners "
    "WHERE dispatch_id=?1) OR EXISTS(SELECT 1 FROM machine_controls WHERE dispatch_id=?1)";
// The event log is the proof here: an admission without a later dispatch-started event means that
// no turn dispatch was recorded for ?2.
constexpr std::string_view kAdmittedWithoutDispatch =
    "SELECT EXISTS(SELECT 1 FROM supervisor_events WHERE run_id=?1 AND kind='machine_launch_admitted' AND "
    "json_extract(payload_json,'$.dispatch_id')=?2) AND NOT EXISTS(SELECT 1 FROM supervisor_events WHERE run_id=?1 "
    "AND kind='machine_turn_dispatch_started' AND json_extract(payload_json,'$.dispatch_id')=?2)";
// A leased job with a NULL owner makes the comparison NULL, and COALESCE turns that into 0,
// meaning not held.
constexpr std::string_view kLaunchLeaseHeld =
    "SELECT COALESCE(status='leased' AND lease_owner=?2,0) FROM supervisor_jobs WHERE id=?1";
// Sets the stop receipt that check_recovery_receipts later demands. It also clears error_text, so
// a reason worth keeping must be written after this statement.
constexpr std::string_view kCloseAttempt =
    "UPDATE machine_attempts SET phase=?2,processes_stopped=1,error_text=NULL,updated_at=?3 WHERE dispatch_id=?1";
constexpr std::string_view kStoppedTurn =
    "SELECT EXISTS(SELECT 1 FROM machine_turns WHERE dispatch_id=?1 AND thread_id=?2 AND turn_id=?3 AND status IS "
    "NOT NULL AND processes_stopped=1)";
// The run must be running and the fork must still be bound to this very dispatch. A cancel job
// blocks recovery while pending and also while leased, since a leased one is still being worked
// on.
constexpr std::string_view kAuthorized =
    "SELECT EXISTS(SELECT 1 FROM ensemble_runs r JOIN ensemble_forks f ON f.run_id=r.id WHERE r.id=?1 AND "
    "r.status='running' AND f.id=?2 AND f.dispatch_id=?3 AND f.status IN ('running','waiting','stuck')) AND NOT "
    "EXISTS(SELECT 1 FROM supervisor_jobs WHERE kind='cancel_branch' AND status IN ('pending','leased') AND "
    "json_extract(payload_json,'$.dispatch_id')=?3)";
// IS NOT compares NULL as a value, so a NULL cwd counts as different from a source_cwd that is
// set.
constexpr std::string_view kWorktreeSource =
    "SELECT source_cwd,git_common_dir FROM ensemble_forks WHERE dispatch_id=?1 AND worktree_materialized_at IS NOT "
    "NULL AND base_oid IS NOT NULL AND cwd IS NOT source_cwd LIMIT 1";
constexpr std::string_view kResumeJobExists = "SELECT EXISTS(SELECT 1 FROM machine_resume_jobs WHERE job_id=?1)";
// Without a steer event MAX yields NULL, and COALESCE makes the sequence 0.
constexpr std::string_view kLatestSteer =
    "SELECT COALESCE(MAX(seq),0) FROM supervisor_events WHERE run_id=?1 AND kind='user_command_accepted' AND "
    "json_extract(payload_json,'$.direction.operation')='steer'";
// Records which turn the job continues and up to which event its instruction was composed.
constexpr std::string_view kInsertResumeRow =
    "INSERT INTO machine_resume_jobs(job_id,dispatch_id,prior_turn_id,through_seq) VALUES(?1,?2,?3,?4)";

#if defined(VORLITH_TEST_SEAMS)
// Indexed by the RecoverySeam value, so the array must grow when the enum does. An empty slot is
// skipped.
std::atomic<void (*)()> g_seams[6] = {};
void seam(RecoverySeam where) {
  if (auto call = g_seams[static_cast<int>(where)].load()) call();
}
#else
// The empty version lets the call sites stay free of conditional compilation.
void seam(RecoverySeam) {}
#endif

using journal_sql::failed;
using journal_sql::refused;
using journal_sql::execute;
using journal_sql::query_bool;

// Turns a failed step into the transaction's failure.
#define JOURNAL_TRY(expr)                                                         \
  do {                                                                            \
    if (auto journal_result_ = (expr); !journal_result_)                          \
      return failed<TransactionEnd>(std::move(journal_result_.error()));          \
  } while (false)

// Runs inside the caller's transaction and decides how an unstarted attempt ends. A pending cancel
// gives aborted whatever pause says; no cancel with pause true gives paused_before_start; no
// cancel with pause false gives Rollback, before anything is written. The caller must already have
// checked that the phase allows closing.
DbResult<TransactionEnd> close_before_start(sqlite3* db, const MachineAttempt& attempt,
                                            std::string_view host_generation, bool pause, bool was_uncertain) {
  auto evidence = dispatch_has_execution_evidence(db, attempt.payload.dispatch_id);
  if (!evidence) return failed<TransactionEnd>(std::move(evidence.error()));
  // The phase alone is not believed: a known turn or an execution row contradicts "never started",
  // and closing would then mark running work as stopped.
  if (*evidence || attempt.turn_id) return refused<TransactionEnd>("prestart closure conflicts with execution evidence");
  auto cancel = pending_cancel_jobs(db, attempt);
  if (!cancel) return failed<TransactionEnd>(std::move(cancel.error()));
  if (!*cancel && !pause) return TransactionEnd::Rollback;
  // An uncertain attempt may only be paused by the generation that still holds its launch lease. A
  // cancel skips this check, because the attempt ends either way.
  if (!*cancel && was_uncertain) {
    auto held = launch_lease_held(db, attempt.launch_job_id, host_generation);
    if (!held) return failed<TransactionEnd>(std::move(held.error()));
    if (!*held) return refused<TransactionEnd>("unstarted recovery launch lease changed");
  }
  const bool aborted = cancel->has_value();
  const std::int64_t now = unix_time_ms();
  JOURNAL_TRY(execute(db, kCloseAttempt, attempt.payload.dispatch_id,
                      std::string_view(aborted ? "aborted" : "paused_before_start"), now));
  seam(RecoverySeam::prestart_after_attempt);
  // The text stored here matters later: restart_launch passes the same kPausedBeforeDispatch when
  // it takes the failed job back, so both places must keep using one constant.
  JOURNAL_TRY(vorlith_supervisor::fail_leased_launch_job(
      db, attempt.launch_job_id, host_generation, aborted ? kCancelledBySupervisor : kPausedBeforeDispatch, now));
  seam(RecoverySeam::prestart_after_launch_job);
  // Reloaded so that the events below are built from the closed attempt, not from the copy read
  // before the update.
  auto closed = vorlith_supervisor::load_persisted_machine_launch(db, attempt.payload.dispatch_id);
  if (!closed) return failed<TransactionEnd>(std::move(closed.error()));
  // The do/while in JOURNAL_TRY makes it a single statement, which is what allows an if without
  // braces here. The commas of the json literal sit inside the call's parentheses, so the macro
  // still sees one argument.
  if (was_uncertain)
    JOURNAL_TRY(machine_event_details(
        db, *closed, "machine_prestart_reconciled",
        json{{"native_connections_closed", true}, {"proof", "admitted_without_turn_dispatch"}}));
  seam(RecoverySeam::prestart_between_events);
  if (aborted) {
    JOURNAL_TRY(machine_event_details(db, *closed, "machine_launch_aborted",
                                      json{{"cancel_job_id", **cancel}, {"turn_dispatched", false}}));
    // The cancel job is leased to this generation first and then completed under the same owner.
    // Both happen in this transaction, so the job is not left leased if a later step fails.
    JOURNAL_TRY(vorlith_supervisor::lease_control_job(db, **cancel, host_generation, now + kRecoveryLeaseMs, now));
    seam(RecoverySeam::prestart_after_cancel_lease);
    JOURNAL_TRY(vorlith_supervisor::complete_control_job_dispatch(db, **cancel, host_generation, "cancel_branch", now));
  } else {
    JOURNAL_TRY(machine_event_details(db, *closed, "machine_launch_paused_before_start",
                                      json{{"cancel_job_id", nullptr}, {"turn_dispatched", false}}));
    // Waiting is one of the fork states that recovery_authorized accepts, so a paused launch can
    // be activated again later.
    JOURNAL_TRY(vorlith_supervisor::mark_fork_waiting(db, attempt.payload.run_id, attempt.payload.fork_id,
                                                      attempt.payload.dispatch_id, now));
  }
  return TransactionEnd::Commit;
}

// Back to the start of the thread flow with the launch job held again.
DbResult<void> restart_launch(sqlite3* db, const MachineAttempt& attempt, std::string_view host_generation,
                              std::int64_t now) {
  auto released = vorlith_supervisor::release_failed_launch_job(db, attempt.launch_job_id, host_generation,
                                                                now + kRecoveryLeaseMs, now, kPausedBeforeDispatch);
  if (!released) return failed<void>(std::move(released.error()));
  // Exactly one job must be released. Any other count means the job is no longer the one that was
  // paused, and the refusal keeps the attempt from restarting without a held launch.
  if (*released != 1) return refused<void>("paused launch receipt changed");
  // The payload is read after this step, so whatever the freeze changes in the job is part of the
  // copy stored on the attempt.
  if (auto ok = vorlith_supervisor::freeze_launch_requirements(db, attempt.launch_job_id, now, true); !ok) return ok;
  auto payload_json = job_payload_json(db, attempt.launch_job_id);
  if (!payload_json) return failed<void>(std::move(payload_json.error()));
  auto payload = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(*payload_json);
  if (!payload) return refused<void>(payload.error().display());
  const std::string prompt_sha256 = vorlith_core::sha256_hex(payload->prompt);
  std::optional<std::string> client_message_id = attempt.client_message_id;
  // The message id belongs to one prompt text. With an unchanged hash the old id is kept and the
  // same input goes out under the same identity; with a changed prompt, or no earlier id, a new
  // one is made below.
  if (prompt_sha256 != attempt.prompt_sha256) client_message_id.reset();
  if (!client_message_id) {
    const auto id = new_row_id();
    client_message_id = "machine-input-" + vorlith_core::hex_lower(id);
  }
  // Undoes what the closing wrote: the stop receipt goes back to 0 and the error text is cleared.
  // With a thread already created the attempt returns to thread_ready, otherwise to preparing, so
  // an existing thread is not made twice.
  auto updated = execute(db,
                         "UPDATE machine_attempts SET payload_json=?2,prompt_sha256=?3,client_message_id=?4,phase=?5,"
                         "processes_stopped=0,error_text=NULL,updated_at=?6 WHERE dispatch_id=?1",
                         attempt.payload.dispatch_id, *payload_json, prompt_sha256, client_message_id,
                         std::string_view(attempt.thread_id ? "thread_ready" : "preparing"), now);
  if (!updated) return failed<void>(std::move(updated.error()));
  return {};
}

// Same thread: one resume job per paused turn, then the attempt runs.
DbResult<void> resume_thread(sqlite3* db, const MachineAttempt& attempt, std::int64_t now) {
  // Both optionals are read unchecked. That holds because activation reaches this only in the
  // paused phase, where check_recovery_receipts has required a thread and a turn.
  const std::string job_id = resume_job_id(attempt.payload.dispatch_id, *attempt.thread_id, *attempt.turn_id);
  auto exists = resume_job_exists(db, job_id);
  if (!exists) return failed<void>(std::move(exists.error()));
  // The id is derived from the paused turn, so a second activation for that turn finds the job and
  // does not queue the instruction twice. The attempt is still set running below.
  if (!*exists) {
    // The sequence is read once and used both to bound the prompt and as through_seq in the resume
    // row. Reading it again later could record steering that the instruction does not contain.
    auto through_seq = latest_steer_seq(db, attempt.payload.run_id);
    if (!through_seq) return failed<void>(std::move(through_seq.error()));
    auto instruction = vorlith_supervisor::compose_effective_launch_prompt(
        db, attempt.payload.run_id, attempt.payload.fork_id, kContinuationInstruction, *through_seq);
    if (!instruction) return failed<void>(std::move(instruction.error()));
    vorlith_supervisor::SupervisorControlPayload control{vorlith_supervisor::ControlBranchFollowup{
        1, attempt.payload.run_id, attempt.payload.fork_id, attempt.payload.attempt, attempt.payload.dispatch_id,
        attempt.payload.tile_id, "codex", std::move(*instruction)}};
    auto inserted = vorlith_supervisor::insert_resume_followup_job(db, job_id, attempt.payload.run_id,
                                                                   attempt.payload.fork_id, control.serialize(), now);
    if (!inserted) return failed<void>(std::move(inserted.error()));
    seam(RecoverySeam::activation_after_resume_job);
    // Job and resume row go together; if this insert fails, the error ends the transaction and the
    // job must not survive alone.
    auto recorded = execute(db, kInsertResumeRow, job_id, attempt.payload.dispatch_id, *attempt.turn_id, *through_seq);
    if (!recorded) return failed<void>(std::move(recorded.error()));
  }
  auto updated = execute(db, statements::kAttemptRunningAgain, attempt.payload.dispatch_id, now);
  if (!updated) return failed<void>(std::move(updated.error()));
  return {};
}

}  // namespace

// ------------------------------------------------------------------ helpers

DbResult<bool> dispatch_has_execution_evidence(sqlite3* db, std::string_view dispatch_id) {
  // A false result only says that no row exists. The closing and recovery paths combine it with
  // the phase and the missing turn_id.
  return query_bool(db, kExecutionEvidence, dispatch_id);
}

DbResult<bool> launch_lease_held(sqlite3* db, std::string_view job_id, std::string_view owner) {
  return query_bool(db, kLaunchLeaseHeld, job_id, owner);
}

// Accepts two cases: a paused attempt whose exact turn is recorded as finished and stopped, and an
// unstarted one with no trace of execution. Each needs processes_stopped as well. It only reads,
// so the answer is good for as long as the caller's transaction lasts.
DbResult<void> check_recovery_receipts(sqlite3* db, const MachineAttempt& attempt) {
  if (!attempt.processes_stopped) return refused<void>("recovery has no process stop receipt");
  if (attempt.phase == MachineAttemptPhase::paused) {
    // Checked before the query, which dereferences both optionals.
    if (!attempt.thread_id || !attempt.turn_id) return refused<void>("recovery has no exact stopped turn receipt");
    auto stopped = query_bool(db, kStoppedTurn, attempt.payload.dispatch_id, *attempt.thread_id, *attempt.turn_id);
    if (!stopped) return failed<void>(std::move(stopped.error()));
    if (!*stopped) return refused<void>("recovery has no exact stopped turn receipt");
    return {};
  }
  // An unstarted phase that nevertheless has a turn_id fails this condition and falls through to
  // the refusal at the end.
  if (attempt.phase == MachineAttemptPhase::paused_before_start && !attempt.turn_id) {
    auto evidence = dispatch_has_execution_evidence(db, attempt.payload.dispatch_id);
    if (!evidence) return failed<void>(std::move(evidence.error()));
    if (*evidence) return refused<void>("prestart recovery conflicts with execution evidence");
    return {};
  }
  return refused<void>("task is not paused for recovery");
}

// Call it in the transaction that acts on the answer; a cancel job inserted in between would
// otherwise go unnoticed.
DbResult<bool> recovery_authorized(sqlite3* db, const MachineAttempt& attempt) {
  return query_bool(db, kAuthorized, attempt.payload.run_id, attempt.payload.fork_id, attempt.payload.dispatch_id);
}

// A fork that is not materialized, has no base or runs in its source directory gives a no-row
// error, not an empty pair. The result holds source_cwd first and git_common_dir second.
DbResult<std::pair<std::string, std::string>> materialized_worktree_source(sqlite3* db,
                                                                           std::string_view dispatch_id) {
  using Source = std::pair<std::string, std::string>;
  Statement read;
  if (auto ok = prepare_bound(read, db, kWorktreeSource, dispatch_id); !ok) return failed<Source>(std::move(ok.error()));
  auto row = read.step();
  if (!row) return failed<Source>(std::move(row.error()));
  if (!*row) return failed<Source>(no_row_error());
  auto source = read.required_text(0);
  if (!source) return failed<Source>(std::move(source.error()));
  auto common = read.required_text(1);
  if (!common) return failed<Source>(std::move(common.error()));
  return Source{std::move(*source), std::move(*common)};
}

DbResult<bool> resume_job_exists(sqlite3* db, std::string_view job_id) {
  return query_bool(db, kResumeJobExists, job_id);
}

DbResult<std::int64_t> latest_steer_seq(sqlite3* db, std::string_view run_id) {
  Statement read;
  if (auto ok = prepare_bound(read, db, kLatestSteer, run_id); !ok) return failed<std::int64_t>(std::move(ok.error()));
  auto row = read.step();
  if (!row) return failed<std::int64_t>(std::move(row.error()));
  // An aggregate query returns one row even when nothing matches, so this guards against the
  // unexpected; no steering gives 0, not an error.
  if (!*row) return failed<std::int64_t>(no_row_error());
  return read.required_int64(0);
}

// An unknown job id is reported as an error, so callers never parse an empty payload by mistake.
DbResult<std::string> job_payload_json(sqlite3* db, std::string_view job_id) {
  Statement read;
  if (auto ok = prepare_bound(read, db, "SELECT payload_json FROM supervisor_jobs WHERE id=?1", job_id); !ok)
    return failed<std::string>(std::move(ok.error()));
  auto row = read.step();
  if (!row) return failed<std::string>(std::move(row.error()));
  if (!*row) return failed<std::string>(no_row_error());
  return read.required_text(0);
}

// Same inputs give the same id, which is what makes resume_thread repeatable. Hashing a JSON array
// keeps the borders between parts: "ab","c" and "a","bc" give different keys, while plain joining
// would make them equal. Changing this format would hide jobs that are already stored.
std::string resume_job_id(std::string_view dispatch_id, std::string_view thread_id, std::string_view turn_id) {
  const json key = json::array({dispatch_id, thread_id, turn_id});
  return "machine-resume-" + vorlith_core::sha256_hex(key.dump());
}

// ---------------------------------------------------------------- operations

DbResult<bool> prestart_machine_attempt(const SessionDb& db, std::string_view dispatch_id,
                                        std::string_view host_generation, bool pause) {
  // Returns true when the attempt is closed as unstarted, whether by this call or earlier, and
  // false when it was left alone.
  bool closed = false;
  auto done = run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        bool was_uncertain = false;
        switch (attempt.phase) {
          case MachineAttemptPhase::aborted:
          case MachineAttemptPhase::paused_before_start:
            // Already closed, so repeating the call succeeds; Rollback is right because there is
            // nothing to write.
            closed = true;
            return TransactionEnd::Rollback;
          case MachineAttemptPhase::preparing:
          case MachineAttemptPhase::thread_ready:
            break;
          case MachineAttemptPhase::uncertain: {
            // Uncertain means the start may or may not have happened. Only an admission without a
            // dispatch record, and no connection still on record, lets it be treated as unstarted;
            // otherwise it stays as it is.
            auto admitted = query_bool(c, kAdmittedWithoutDispatch, attempt.payload.run_id, dispatch_id);
            if (!admitted) return failed<TransactionEnd>(std::move(admitted.error()));
            if (!*admitted) return TransactionEnd::Rollback;
            auto open = load_machine_connection(c, attempt);
            if (!open) return failed<TransactionEnd>(std::move(open.error()));
            if (*open) return TransactionEnd::Rollback;
            was_uncertain = true;
            break;
          }
          // Running, paused, finished and other phases are past the point where a prestart closure
          // applies.
          default:
            return TransactionEnd::Rollback;
        }
        auto end = close_before_start(c, attempt, host_generation, pause, was_uncertain);
        // Set only for a commit. If the transaction itself then fails, the error is returned below
        // and this flag is not looked at.
        if (end && *end == TransactionEnd::Commit) closed = true;
        return end;
      });
  if (!done) return failed<bool>(std::move(done.error()));
  return closed;
}

DbResult<bool> check_prestart_cancellation(const SessionDb& db, std::string_view dispatch_id,
                                           std::string_view host_generation) {
  // The lock is held to the end of the function, so the attempt and its cancel jobs are read under
  // one hold of the connection. Nothing is changed here; closing is left to
  // prestart_machine_attempt.
  auto locked = db.lock_connection();
  auto attempt = vorlith_supervisor::verify_native_launch_current(locked.db(), dispatch_id, host_generation);
  if (!attempt) return failed<bool>(std::move(attempt.error()));
  // Past these two phases a cancel concerns a turn, so the caller gets a refusal instead of a
  // misleading yes or no.
  if (attempt->phase != MachineAttemptPhase::preparing && attempt->phase != MachineAttemptPhase::thread_ready)
    return refused<bool>("prestart cancellation check crossed turn boundary");
  auto cancel = pending_cancel_jobs(locked.db(), *attempt);
  if (!cancel) return failed<bool>(std::move(cancel.error()));
  return cancel->has_value();
}

DbResult<MachineAttempt> activate_machine_recovery(const SessionDb& db, std::string_view dispatch_id,
                                                   std::string_view host_generation) {
  std::optional<MachineAttempt> activated;
  auto done = run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        // The checks all come before the first write, and their order decides which refusal a
        // caller sees when several apply.
        JOURNAL_TRY(check_recovery_receipts(c, attempt));
        auto authorized = recovery_authorized(c, attempt);
        if (!authorized) return failed<TransactionEnd>(std::move(authorized.error()));
        if (!*authorized) return refused<TransactionEnd>("task no longer authorizes recovery");
        auto awaiting = controls_await_receipt(c, dispatch_id);
        if (!awaiting) return failed<TransactionEnd>(std::move(awaiting.error()));
        // A control that still awaits its receipt could be settled for the old turn after a new
        // one has begun, so it has to be reconciled first.
        if (*awaiting) return refused<TransactionEnd>("recovery must reconcile pending protocol receipts first");
        const std::int64_t now = unix_time_ms();
        JOURNAL_TRY(vorlith_supervisor::mark_fork_running(c, attempt.payload.run_id, attempt.payload.fork_id,
                                                          dispatch_id, now));
        seam(RecoverySeam::activation_after_fork);
        // With no turn ever dispatched there is nothing to continue, so the launch itself is
        // repeated; a paused turn is continued on its thread.
        if (attempt.phase == MachineAttemptPhase::paused_before_start) {
          JOURNAL_TRY(restart_launch(c, attempt, host_generation, now));
        } else {
          JOURNAL_TRY(resume_thread(c, attempt, now));
        }
        auto reloaded = vorlith_supervisor::load_persisted_machine_launch(c, dispatch_id);
        if (!reloaded) return failed<TransactionEnd>(std::move(reloaded.error()));
        // The previous values come from the attempt as read before the changes, since
        // restart_launch may have replaced the message id and the prompt hash. The event itself is
        // built from the reloaded attempt.
        JOURNAL_TRY(machine_event_details(
            c, *reloaded, "machine_recovery_activated",
            json{{"previous_client_message_id",
                  attempt.client_message_id ? json(*attempt.client_message_id) : json(nullptr)},
                 {"previous_phase", std::string(as_str(attempt.phase))},
                 {"previous_prompt_sha256", attempt.prompt_sha256}}));
        activated = std::move(*reloaded);
        return TransactionEnd::Commit;
      });
  if (!done) return failed<MachineAttempt>(std::move(done.error()));
  // The lambda's only Commit comes right after activated is filled, and its other exits are
  // errors.
  return std::move(*activated);
}

DbResult<void> record_machine_recovery_waiting(const SessionDb& db, std::string_view dispatch_id,
                                               std::string_view host_generation, std::string_view reason) {
  return run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        JOURNAL_TRY(check_recovery_receipts(c, attempt));
        // Cut once, so the column and the event carry the same text.
        const std::string stored(vorlith_core::utf8::first_chars(reason, kMaxReasonChars));
        // The phase stays paused, but the text has an effect: an unstarted attempt with an
        // error_text is skipped by resumable_attempts until something clears it.
        JOURNAL_TRY(execute(c, "UPDATE machine_attempts SET error_text=?2,updated_at=?3 WHERE dispatch_id=?1",
                            dispatch_id, stored, unix_time_ms()));
        JOURNAL_TRY(machine_event_details(c, attempt, "machine_recovery_waiting", json{{"reason", stored}}));
        return TransactionEnd::Commit;
      });
}

// Returns true once the attempt is closed, for the failure or for a cancel, and false when the
// phase has moved on or a connection is still on record. The starts count only goes into the
// event.
DbResult<bool> close_failed_start(const SessionDb& db, std::string_view dispatch_id, std::string_view host_generation,
                                  std::string_view reason, int starts) {
  bool closed = false;
  auto done = run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        if (attempt.phase != MachineAttemptPhase::preparing && attempt.phase != MachineAttemptPhase::thread_ready)
          return TransactionEnd::Rollback;
        // A server still on record may yet be reached: not a failed start.
        auto open = load_machine_connection(c, attempt);
        if (!open) return failed<TransactionEnd>(std::move(open.error()));
        if (*open) return TransactionEnd::Rollback;
        // With pause true there is always a reason to close, and with was_uncertain false the
        // separate lease check and the reconciled event are skipped.
        auto end = close_before_start(c, attempt, host_generation, true, false);
        if (!end) return end;
        if (*end != TransactionEnd::Commit) return end;
        // Read again because close_before_start does not tell its caller whether a cancel or the
        // pause decided the outcome; the new phase does.
        auto now = vorlith_supervisor::load_persisted_machine_launch(c, dispatch_id);
        if (!now) return failed<TransactionEnd>(std::move(now.error()));
        // Closed for a cancel: the cancel, not the failure, is its end.
        if (now->phase != MachineAttemptPhase::paused_before_start) {
          closed = true;
          return TransactionEnd::Commit;
        }
        const std::string stored(vorlith_core::utf8::first_chars(reason, kMaxReasonChars));
        // Has to follow close_before_start, whose update sets error_text to NULL. The stored
        // reason also keeps resumable_attempts from retrying this start by itself.
        JOURNAL_TRY(execute(c, "UPDATE machine_attempts SET error_text=?2 WHERE dispatch_id=?1", dispatch_id, stored));
        JOURNAL_TRY(machine_event_details(c, *now, "machine_launch_start_failed",
                                          json{{"reason", stored}, {"starts", starts}}));
        closed = true;
        return TransactionEnd::Commit;
      });
  if (!done) return failed<bool>(std::move(done.error()));
  return closed;
}

#if defined(VORLITH_TEST_SEAMS)
// Passing a null function switches the seam off again.
void set_recovery_seam_for_tests(RecoverySeam where, void (*call)()) { g_seams[static_cast<int>(where)].store(call); }
#endif

}  // namespace vorlith_machine::machine_attempts
