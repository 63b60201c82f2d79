/*
 * Carries supervisor control jobs (steer, continue, cancel) to a machine attempt and journals how
 * each one ended. Dispatch takes one due job, leases it, inserts a control row and returns the
 * loaded control; a later acknowledgement, rejection or uncertain mark settles that row together
 * with its job and, where needed, the attempt. Loading a control checks it again against its job,
 * so dispatch and acknowledgement share one set of validity rules. The functions that take a raw
 * sqlite3 pointer open no transaction themselves, so a caller that needs their several writes to
 * land together must already hold one.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_machine/machine_controls.hpp"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "journal_sql.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_machine/machine_history.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_supervisor/claims/control_jobs.hpp"
#include "vorlith_supervisor/dispatch/machine_dispatch_rows.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/queue/events.hpp"

namespace vorlith_machine::machine_attempts {

using namespace vorlith_persistence::session_db;
using nlohmann::json;

namespace {

constexpr std::string_view kRejectControl =
    "UPDATE machine_controls SET "
    "state='rejected',receipt_json=?2,updated_at=?3 WHERE id=?1";
// Thread and turn ids stay as they are, which matters because dispatch_body still accepts an
// uncertain attempt, provided both ids are present.
constexpr std::string_view kUncertainAttempt =
    "UPDATE machine_attempts SET phase='uncertain',error_text=?2,updated_at=?3 "
    "WHERE dispatch_id=?1";

// Blanks the turn fields so that the acknowledgement can require turn_starting with no turn_id.
// The stop flag is cleared too, because it described the ended turn; the evidence for that turn is
// read from machine_turns instead.
constexpr std::string_view kStartContinuation =
    "UPDATE machine_attempts SET phase='turn_starting',turn_id=NULL,turn_status=NULL,error_text=NULL,"
    "processes_stopped=0,updated_at=?2 WHERE dispatch_id=?1";
constexpr std::string_view kStoredReceipt = "SELECT receipt_json FROM machine_controls WHERE id=?1";
constexpr std::string_view kTurnExists =
    "SELECT EXISTS(SELECT 1 FROM machine_turns WHERE dispatch_id=?1 AND thread_id=?2 AND turn_id=?3)";
// A cancel settled after a restart finishes an attempt the takeover left
// uncertain: the takeover's warning no longer applies to it.
constexpr std::string_view kTerminalAttempt =
    "UPDATE machine_attempts SET phase='terminal',error_text=NULL,updated_at=?2 WHERE dispatch_id=?1";
// Parameter 2 is the cancel's own id, which keeps its row out of the sweep. Acknowledged and
// rejected rows are not matched and keep their receipts.
constexpr std::string_view kSupersedeOthers =
    "UPDATE machine_controls SET state='superseded',receipt_json=?3,updated_at=?4 WHERE dispatch_id=?1 AND id<>?2 "
    "AND state IN ('sent','uncertain')";
constexpr std::string_view kResumeJob =
    "SELECT j.run_id,j.fork_id,q.dispatch_id,q.through_seq FROM machine_resume_jobs q JOIN supervisor_jobs j ON "
    "j.id=q.job_id WHERE q.job_id=?1";
// Matches a follow-up job that failed with exactly this error text while its fork still has the
// same attempt, dispatch and tile. A cancel_branch job for that dispatch must also exist and be
// pending, leased or complete, so a failed cancel does not count. The text is compared literally
// and has to stay equal to what is stored on the job.
constexpr std::string_view kCancelledFollowup =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs j JOIN ensemble_forks f ON f.run_id=j.run_id AND f.id=j.fork_id "
    "WHERE j.id=?1 AND j.run_id=?2 AND j.fork_id=?3 AND j.status='failed' AND j.error_text='cancelled by "
    "supervisor' AND f.attempt=?4 AND f.dispatch_id=?5 AND f.tile_id=?6 AND EXISTS(SELECT 1 FROM supervisor_jobs c "
    "WHERE c.run_id=j.run_id AND c.fork_id=j.fork_id AND c.kind='cancel_branch' AND "
    "json_extract(c.payload_json,'$.dispatch_id')=?5 AND c.status IN ('pending','leased','complete')))";
// control_history unpacks these eight columns by position, so a change of order here must be made
// there as well. The two kinds differ: the control's own kind comes fourth, the job's kind sixth.
constexpr std::string_view kHistoryRow =
    "SELECT c.dispatch_id,c.thread_id,c.expected_turn_id,c.kind,c.receipt_json,j.kind,j.run_id,j.fork_id FROM "
    "machine_controls c JOIN supervisor_jobs j ON j.id=c.job_id WHERE c.id=?1 AND c.state='acknowledged' AND "
    "j.status='complete' AND c.payload_json=j.payload_json";
// A turn counts as stopped when it has both an end status and the processes_stopped flag; either
// one alone gives false.
constexpr std::string_view kTurnStopped =
    "SELECT EXISTS(SELECT 1 FROM machine_turns WHERE dispatch_id=?1 AND thread_id=?2 AND turn_id=?3 AND status IS "
    "NOT NULL AND processes_stopped=1)";

#if defined(VORLITH_TEST_SEAMS)
// Indexed by the numeric value of ControlSeam, so the array must be long enough for the largest
// one. An empty slot makes the seam do nothing.
std::atomic<void (*)()> g_seams[3] = {};
void seam(ControlSeam where) {
  if (auto call = g_seams[static_cast<int>(where)].load()) call();
}
#else
void seam(ControlSeam) {}
#endif

using journal_sql::failed;
using journal_sql::refused;
using journal_sql::execute;
using journal_sql::query_bool;

// Leaves the enclosing function with the error and drops any success value, so it suits calls
// where success is all that matters. The do/while wrapper makes it a single statement, which lets
// it follow an if without braces, and gives the result variable its own scope so that repeated
// uses do not clash.
#define CONTROL_TRY(T, expr)                                          \
  do {                                                                \
    if (auto control_result_ = (expr); !control_result_)              \
      return failed<T>(std::move(control_result_.error()));           \
  } while (false)

// The pointer refers into the payload and is null for the other kind of payload, so it must not
// outlive its argument.
const vorlith_supervisor::ControlBranchFollowup* followup_of(const SupervisorControlPayload& payload) {
  return std::get_if<vorlith_supervisor::ControlBranchFollowup>(&payload.value);
}

// Whatever is not a follow-up is labelled cancel_branch, so a further payload alternative would
// need its own case here.
std::string_view job_kind_of(const SupervisorControlPayload& payload) {
  return followup_of(payload) ? "branch_followup" : "cancel_branch";
}

// The identity fields every control payload carries.
struct PayloadIdentity {
  std::int64_t schema_version;
  // These views borrow from the payload, which must stay alive and unchanged while the identity is
  // in use.
  std::string_view run_id, fork_id, dispatch_id, tile_id;
  std::int64_t attempt;
};

// The generic lambda is compiled for each alternative of the payload, so one that lacks any of
// these fields fails to build.
PayloadIdentity identity_of(const SupervisorControlPayload& payload) {
  return std::visit(
      [](const auto& p) {
        return PayloadIdentity{p.schema_version, p.run_id, p.fork_id, p.dispatch_id, p.tile_id, p.attempt};
      },
      payload.value);
}

// Selects, leases and records the next control inside the caller's transaction. Rollback as a
// result means there is nothing to send now and leaves out empty; a refusal means the stored data
// is inconsistent. Only the path that ends in Commit fills out.
DbResult<TransactionEnd> dispatch_body(sqlite3* db, const MachineAttempt& attempt, std::string_view host_generation,
                                       bool cancel_only, std::optional<MachineControl>& out) {
  // A started continuation puts the attempt in turn_starting, which fails this test, so no second
  // control goes out while the new turn is awaited. Both ids are required because they are
  // dereferenced for the insert below.
  const bool controllable =
      attempt.phase == MachineAttemptPhase::running || attempt.phase == MachineAttemptPhase::uncertain;
  if (!controllable || !attempt.thread_id || !attempt.turn_id) return TransactionEnd::Rollback;
  const std::string& dispatch_id = attempt.payload.dispatch_id;
  auto active = query_bool(db, statements::kOpenControlExists, dispatch_id);
  if (!active) return failed<TransactionEnd>(std::move(active.error()));
  // One clock reading serves the due check, the lease and the new rows, so their times agree.
  const std::int64_t now = unix_time_ms();

  // The columns are moved into these strings so that nothing depends on the statement once the
  // block has ended.
  std::string job_id, job_kind, payload_text;
  {
    Statement statement;
    // The open-control flag, the phase and cancel_only are bound as values, so the rules for which
    // job may go next live in the query and not in this function.
    CONTROL_TRY(TransactionEnd,
                prepare_cached_bound(statement, db, statements::kNextDueControlJob, dispatch_id, now,
                                     std::int64_t{*active ? 1 : 0}, std::string_view(as_str(attempt.phase)),
                                     std::int64_t{cancel_only ? 1 : 0}));
    auto row = statement.step();
    if (!row) return failed<TransactionEnd>(std::move(row.error()));
    if (!*row) return TransactionEnd::Rollback;
    auto id = statement.required_text(0);
    auto kind = statement.required_text(1);
    auto text = statement.required_text(2);
    if (!id) return failed<TransactionEnd>(std::move(id.error()));
    if (!kind) return failed<TransactionEnd>(std::move(kind.error()));
    if (!text) return failed<TransactionEnd>(std::move(text.error()));
    job_id = std::move(*id);
    job_kind = std::move(*kind);
    payload_text = std::move(*text);
  }
  auto payload = vorlith_supervisor::load_control_payload(payload_text);
  if (!payload) return refused<TransactionEnd>("invalid control payload");
  // Three outcomes are kept apart: a database error is passed on, a false answer refuses the job
  // as stale, and true lets it proceed.
  auto current = vorlith_supervisor::load_control_job_identity(db, job_id, *payload);
  if (!current) return failed<TransactionEnd>(std::move(current.error()));
  if (!*current) return refused<TransactionEnd>("stale machine control");

  // Cancel is the default, so a job of any kind other than branch_followup is sent as a cancel.
  MachineControlKind kind = MachineControlKind::cancel;
  if (job_kind == "branch_followup") {
    auto launched = vorlith_supervisor::has_control_for_launch(db, job_id);
    if (!launched) return failed<TransactionEnd>(std::move(launched.error()));
    // Nothing has been written yet, so the follow-up job stays as it was and can be picked by a
    // later call.
    if (!*launched) return TransactionEnd::Rollback;
    // The state of the current turn decides how the follow-up travels. With no turn_status the
    // turn is still open and the input steers it; with a status and stopped processes a new turn
    // is started; with a status but processes not known to be stopped the dispatch is refused, so
    // that old and new work cannot overlap.
    if (!attempt.turn_status) {
      kind = MachineControlKind::steer;
    } else {
      if (!attempt.processes_stopped) return refused<TransactionEnd>("continuation requires old process stop");
      kind = MachineControlKind::continue_;
    }
  }

  // The lease, the control row, the phase change and the event belong to one transaction, so a
  // failure part way leaves no leased job without its control.
  CONTROL_TRY(TransactionEnd,
              vorlith_supervisor::lease_control_job(db, job_id, host_generation, now + kControlLeaseMs, now));
  seam(ControlSeam::dispatch_after_job_lease);
  const std::string control_id = "machine-control-" + vorlith_core::hex_lower(new_row_id());
  // Stores the thread and turn as they are at dispatch. The acknowledgement later compares its
  // result with this expected turn.
  CONTROL_TRY(TransactionEnd, execute(db, statements::kInsertControl, control_id, job_id, dispatch_id, host_generation,
                                      *attempt.thread_id, *attempt.turn_id, as_str(kind), payload_text, now));
  seam(ControlSeam::dispatch_after_control_insert);
  // The attempt row loses its turn_id here, but the ended turn remains on the control row just
  // inserted as its expected turn.
  if (kind == MachineControlKind::continue_) CONTROL_TRY(TransactionEnd, execute(db, kStartContinuation, dispatch_id, now));
  CONTROL_TRY(TransactionEnd,
              machine_event_details(db, attempt, "machine_control_dispatch_started",
                                    json{{"control_id", control_id}, {"job_id", job_id}, {"kind", as_str(kind)}}));
  // Reading the row back applies the full load checks before the commit, so a control that could
  // not be loaded is not committed.
  auto loaded = load_machine_control(db, control_id, host_generation);
  if (!loaded) return failed<TransactionEnd>(std::move(loaded.error()));
  out = std::move(*loaded);
  return TransactionEnd::Commit;
}

}  // namespace

// The text is stored in the control row and parsed by read_control_kind, so both must change
// together. The return after the switch covers values outside the enumerators.
std::string_view as_str(MachineControlKind kind) {
  switch (kind) {
    case MachineControlKind::steer:
      return "steer";
    case MachineControlKind::continue_:
      return "continue";
    case MachineControlKind::cancel:
      return "cancel";
  }
  return "steer";
}

// The same words appear as literals in the SQL of this namespace, for example 'sent' and
// 'uncertain' in kSupersedeOthers, so renaming one here alone would stop those queries from
// matching.
std::string_view as_str(MachineControlState state) {
  switch (state) {
    case MachineControlState::sent:
      return "sent";
    case MachineControlState::acknowledged:
      return "acknowledged";
    case MachineControlState::rejected:
      return "rejected";
    case MachineControlState::uncertain:
      return "uncertain";
    case MachineControlState::superseded:
      return "superseded";
  }
  return "sent";
}

// Unknown text is refused instead of falling back to a default, unlike as_str.
DbResult<MachineControlKind> read_control_kind(std::string_view text) {
  if (text == "steer") return MachineControlKind::steer;
  if (text == "continue") return MachineControlKind::continue_;
  if (text == "cancel") return MachineControlKind::cancel;
  return refused<MachineControlKind>("invalid control kind");
}

// Replay detection compares this text byte for byte. The JSON library keeps object keys sorted, so
// the same ids give the same string, such as {"thread_id":"t1","turn_id":"u1"}.
std::string control_turn_receipt(std::string_view thread_id, std::string_view turn_id) {
  return json{{"thread_id", thread_id}, {"turn_id", turn_id}}.dump();
}

// An empty optional is a success with nothing to send, not an error.
DbResult<std::optional<MachineControl>> dispatch_machine_control(const SessionDb& db, std::string_view dispatch_id,
                                                                 std::string_view host_generation, bool cancel_only) {
  std::optional<MachineControl> out;
  auto done = run_journal_transaction(db, dispatch_id, host_generation,
                                      [&](sqlite3* connection, const MachineAttempt& attempt) {
                                        // Cleared at the start of the body so that, should it run
                                        // again, a control from an earlier run cannot be returned.
                                        out.reset();
                                        return dispatch_body(connection, attempt, host_generation, cancel_only, out);
                                      });
  if (!done) return failed<std::optional<MachineControl>>(std::move(done.error()));
  return out;
}

// Loads one control and confirms that it still belongs to its job. After the generation and
// payload checks, one of three proofs is enough, tried in this order: the job identity is current,
// the follow-up was cancelled by the supervisor, or the acknowledged history agrees. A missing row
// is an error.
DbResult<MachineControl> load_machine_control(sqlite3* db, std::string_view control_id,
                                              std::string_view host_generation) {
  Statement statement;
  CONTROL_TRY(MachineControl, prepare_cached_bound(statement, db, statements::kLoadControl, control_id));
  auto row = statement.step();
  if (!row) return failed<MachineControl>(std::move(row.error()));
  if (!*row) return failed<MachineControl>(no_row_error());
  MachineControl control;
  control.id = std::string(control_id);
  std::string kind_text, payload_text;
  // The order must match columns 0 to 7 of kLoadControl. Kind and payload land in local strings
  // because they still have to be parsed, while the state stays as text.
  std::string* texts[] = {&control.job_id,           &control.dispatch_id, &control.host_generation,
                          &control.thread_id,        &control.expected_turn_id, &kind_text,
                          &control.state,            &payload_text};
  for (int i = 0; i < 8; ++i) {
    auto text = statement.required_text(i);
    if (!text) return failed<MachineControl>(std::move(text.error()));
    *texts[i] = std::move(*text);
  }
  // The client message id may be null; the acknowledgement then uses the control id in its place.
  auto client = statement.optional_text(8);
  if (!client) return failed<MachineControl>(std::move(client.error()));
  control.client_message_id = std::move(*client);
  statement.reset();

  // A control sent under one host generation cannot be loaded by another.
  if (control.host_generation != host_generation) return refused<MachineControl>("control Host generation changed");
  auto payload = vorlith_supervisor::load_control_payload(payload_text);
  if (!payload) return refused<MachineControl>("invalid stored control");
  control.payload = std::move(*payload);
  // The control row holds its own copy of the payload, and this checks that the job still carries
  // the same text.
  auto carried = query_bool(db, statements::kJobPayloadUnchanged, control.job_id, payload_text);
  if (!carried) return failed<MachineControl>(std::move(carried.error()));
  if (!*carried) return refused<MachineControl>("control payload changed");
  auto confirmed = vorlith_supervisor::load_control_job_identity(db, control.job_id, control.payload);
  if (!confirmed) return failed<MachineControl>(std::move(confirmed.error()));
  // A job cancelled while its control was in flight is no longer current, yet the control must
  // still load so that its late receipt can be recorded as superseded.
  if (!*confirmed) {
    confirmed = followup_cancelled_by_supervisor(db, control.job_id, control.payload);
    if (!confirmed) return failed<MachineControl>(std::move(confirmed.error()));
  }
  if (!*confirmed) {
    confirmed = control_history(db, control_id, control.payload);
    if (!confirmed) return failed<MachineControl>(std::move(confirmed.error()));
  }
  if (!*confirmed) return refused<MachineControl>("control payload changed");
  auto kind = read_control_kind(kind_text);
  if (!kind) return failed<MachineControl>(std::move(kind.error()));
  control.kind = *kind;
  return control;
}

// Settles a sent control with the turn it produced. Repeating the call with the same ids succeeds
// without writing again. Several rows change in sequence, so on an error the caller must roll back
// its transaction.
DbResult<void> acknowledge_machine_control(sqlite3* db, std::string_view control_id, std::string_view host_generation,
                                           std::string_view thread_id, std::string_view result_turn_id) {
  if (result_turn_id.empty() || result_turn_id.size() > kMaxNativeIdentityBytes)
    return refused<void>("invalid control turn receipt");
  auto loaded = load_machine_control(db, control_id, host_generation);
  if (!loaded) return failed<void>(std::move(loaded.error()));
  const MachineControl& control = *loaded;
  const std::string receipt = control_turn_receipt(thread_id, result_turn_id);
  // Replay case: if the stored receipt names t1 and u1, a second call with t1 and u1 returns
  // success, while t1 and u2 is refused.
  if (control.state == as_str(MachineControlState::acknowledged)) {
    Statement statement;
    CONTROL_TRY(void, prepare_cached_bound(statement, db, kStoredReceipt, control_id));
    auto row = statement.step();
    if (!row) return failed<void>(std::move(row.error()));
    if (!*row) return failed<void>(no_row_error());
    auto stored = statement.optional_text(0);
    if (!stored) return failed<void>(std::move(stored.error()));
    if (*stored == receipt) return {};
    return refused<void>("control replay receipt changed");
  }
  // Only a control in state sent may be settled here, so a receipt for an uncertain, rejected or
  // superseded one is turned away.
  if (control.state != as_str(MachineControlState::sent) || control.thread_id != thread_id)
    return refused<void>("control acknowledgement is stale");
  auto attempt = vorlith_supervisor::verify_native_launch_current(db, control.dispatch_id, host_generation);
  if (!attempt) return failed<void>(std::move(attempt.error()));
  if (attempt->thread_id != std::optional<std::string>(std::string(thread_id)))
    return refused<void>("control thread changed");
  const std::int64_t now = unix_time_ms();

  switch (control.kind) {
    case MachineControlKind::continue_: {
      // Expects the state that dispatch left behind: turn_starting with no turn. If the ended turn
      // was u1, a receipt naming u1 is refused and one naming u2 can go on.
      if (attempt->phase != MachineAttemptPhase::turn_starting || attempt->turn_id ||
          result_turn_id == control.expected_turn_id)
        return refused<void>("continuation did not create an exact new turn");
      auto conflict = has_unrecorded_command_turn(db, control.dispatch_id, result_turn_id);
      if (!conflict) return failed<void>(std::move(conflict.error()));
      if (*conflict) return refused<void>("continuation receipt conflicts with command evidence");
      CONTROL_TRY(void, insert_machine_turn(db, *attempt, result_turn_id));
      CONTROL_TRY(void, execute(db, statements::kAttemptRunningTurn, control.dispatch_id, result_turn_id, now));
      break;
    }
    case MachineControlKind::steer:
      // Steering adds input to an open turn, so the receipt must name the turn it was sent to, and
      // the attempt must still be on that turn.
      if (result_turn_id != control.expected_turn_id || attempt->turn_id != std::optional<std::string>(std::string(result_turn_id)))
        return refused<void>("control targeted another turn");
      break;
    case MachineControlKind::cancel:
      // Both the turn's end and the process stop must already be on the attempt, because the next
      // write makes it terminal.
      if (!attempt->processes_stopped || !attempt->turn_status)
        return refused<void>("cancellation is missing verified process stop");
      CONTROL_TRY(void, execute(db, kTerminalAttempt, control.dispatch_id, now));
      break;
  }

  // The supervisor may have failed the follow-up while it was in flight. Its job is then left
  // alone and the control ends as superseded, but the receipt and the accepted input are still
  // recorded below. For a cancel this is false, as its payload is not a follow-up.
  auto superseded = followup_cancelled_by_supervisor(db, control.job_id, control.payload);
  if (!superseded) return failed<void>(std::move(superseded.error()));
  if (!*superseded) {
    CONTROL_TRY(void, vorlith_supervisor::complete_control_job_dispatch(
                          db, control.job_id, host_generation,
                          control.kind == MachineControlKind::cancel ? "cancel_branch" : "branch_followup", now));
    seam(ControlSeam::acknowledge_after_job_completion);
    // A continuation may stand for a resume job that took in earlier follow-ups, and those are
    // completed with it.
    if (control.kind == MachineControlKind::continue_) CONTROL_TRY(void, complete_machine_resume_job(db, control.job_id, now));
  }
  const auto state = *superseded ? MachineControlState::superseded : MachineControlState::acknowledged;
  CONTROL_TRY(void, execute(db, statements::kSettleControl, control_id, as_str(state), receipt, now));
  if (control.kind == MachineControlKind::cancel) {
    // Closes the controls on this dispatch that are still sent or uncertain and points their
    // receipts at this cancel. A steer awaiting its answer thus becomes superseded, and a later
    // receipt for it is stale.
    const std::string cancel_receipt = json{{"cancel_control_id", control_id}}.dump();
    CONTROL_TRY(void, execute(db, kSupersedeOthers, control.dispatch_id, control_id, cancel_receipt, now));
  }
  if (const auto* followup = followup_of(control.payload)) {
    // The id is built from stored values: client id c7 gives input:c7, and without one the control
    // id is used.
    const std::string message_id = "input:" + control.client_message_id.value_or(control.id);
    CONTROL_TRY(void, machine_history::record_history_message(db, *attempt, thread_id, result_turn_id, message_id, "user",
                                             followup->instruction, "accepted_input"));
  }
  CONTROL_TRY(void, machine_event_details(db, *attempt,
                                          *superseded ? "machine_control_superseded" : "machine_control_acknowledged",
                                          json{{"control_id", control.id},
                                               {"job_id", control.job_id},
                                               {"kind", as_str(control.kind)},
                                               {"result_turn_id", result_turn_id}}));
  return {};
}

DbResult<void> record_steer_control(const SessionDb& db, std::string_view control_id,
                                    std::string_view host_generation, std::string_view thread_id,
                                    std::string_view result_turn_id) {
  // Checked before the lock is taken, so a malformed id is refused without waiting for the
  // connection.
  if (result_turn_id.empty() || result_turn_id.size() > kMaxNativeIdentityBytes)
    return refused<void>("invalid control turn receipt");
  auto locked = db.lock_connection();
  sqlite3* connection = locked.db();
  // An immediate transaction claims the write lock at the start, so no other writer can change the
  // rows between the checks and the updates.
  return run_in_transaction(connection, TransactionKind::Immediate, [&]() -> DbResult<void> {
    return acknowledge_machine_control(connection, control_id, host_generation, thread_id, result_turn_id);
  });
}

// False covers an unknown turn as well as one that has not ended or whose processes are not
// stopped.
DbResult<bool> check_turn_stopped_for_control(const SessionDb& db, std::string_view dispatch_id,
                                              std::string_view thread_id, std::string_view turn_id) {
  auto locked = db.lock_connection();
  return query_bool(locked.db(), kTurnStopped, dispatch_id, thread_id, turn_id);
}

DbResult<void> record_turn_end(const SessionDb& db, std::string_view dispatch_id, std::string_view host_generation,
                               std::string_view thread_id, std::string_view turn_id,
                               vorlith_supervisor::MachineTurnStatus status) {
  return run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* connection, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        // The end must name the attempt's current turn. Once a continuation has cleared turn_id, a
        // late end for the previous turn is refused and cannot touch the new one.
        if (!attempt.thread_id || !attempt.turn_id || *attempt.thread_id != thread_id || *attempt.turn_id != turn_id)
          return refused<TransactionEnd>("turn end identity changed");
        CONTROL_TRY(TransactionEnd, record_machine_turn_end(connection, attempt, status));
        return TransactionEnd::Commit;
      });
}

// Completes the follow-up jobs that a resume already included, using the sequence number stored
// with the resume job as the bound of the listing.
DbResult<void> complete_machine_resume_job(sqlite3* db, std::string_view job_id, std::int64_t now) {
  std::string run_id, fork_id, dispatch_id;
  std::int64_t through_seq = 0;
  {
    Statement statement;
    CONTROL_TRY(void, prepare_bound(statement, db, kResumeJob, job_id));
    auto row = statement.step();
    if (!row) return failed<void>(std::move(row.error()));
    // An ordinary continuation has no resume row, so this is a normal, successful exit.
    if (!*row) return {};
    auto run = statement.required_text(0);
    auto fork = statement.required_text(1);
    auto dispatch = statement.required_text(2);
    auto seq = statement.required_int64(3);
    if (!run) return failed<void>(std::move(run.error()));
    if (!fork) return failed<void>(std::move(fork.error()));
    if (!dispatch) return failed<void>(std::move(dispatch.error()));
    if (!seq) return failed<void>(std::move(seq.error()));
    run_id = std::move(*run);
    fork_id = std::move(*fork);
    dispatch_id = std::move(*dispatch);
    through_seq = *seq;
  }
  auto included = vorlith_supervisor::list_included_steer_jobs(db, run_id, through_seq, fork_id);
  if (!included) return failed<void>(std::move(included.error()));
  for (const auto& [request_id, included_job] : *included) {
    auto changed = vorlith_supervisor::complete_included_followup(db, included_job, dispatch_id, now);
    if (!changed) return failed<void>(std::move(changed.error()));
    // A job that was not changed gets no event, which keeps a repeated call from logging the same
    // inclusion twice.
    if (*changed == 0) continue;
    const std::string payload =
        json{{"job_id", included_job}, {"requirements_seq", through_seq}, {"resume_job_id", job_id}}.dump();
    CONTROL_TRY(void, vorlith_supervisor::append_supervisor_event(db, run_id, fork_id,
                                                                  "branch_followup_included_in_resume", payload, now));
  }
  return {};
}

// Tells whether a follow-up lost to a supervisor cancel. Cancel payloads and schema versions other
// than 1 give false without a query.
DbResult<bool> followup_cancelled_by_supervisor(sqlite3* db, std::string_view job_id,
                                                const SupervisorControlPayload& payload) {
  const auto* followup = followup_of(payload);
  if (!followup || followup->schema_version != 1) return false;
  return query_bool(db, kCancelledFollowup, job_id, followup->run_id, followup->fork_id, followup->attempt,
                    followup->dispatch_id, followup->tile_id);
}

// Proves from stored rows that an acknowledged control was genuine, for use once its job is no
// longer current. Control, job, launch, payload, receipt and turn records must all agree. A
// mismatch gives false; an error is kept for database failures and a receipt that is not JSON.
DbResult<bool> control_history(sqlite3* db, std::string_view control_id, const SupervisorControlPayload& payload) {
  std::string texts[8];
  {
    Statement statement;
    CONTROL_TRY(bool, prepare_bound(statement, db, kHistoryRow, control_id));
    auto row = statement.step();
    if (!row) return failed<bool>(std::move(row.error()));
    if (!*row) return false;
    for (int i = 0; i < 8; ++i) {
      if (statement.column_is_null(i)) return false;
      texts[i] = statement.column_text(i);
    }
  }
  const auto& [dispatch_id, thread_id, expected_turn_id, kind, receipt_text, job_kind, job_run, job_fork] = texts;
  auto launch = vorlith_supervisor::load_persisted_machine_launch(db, dispatch_id);
  if (!launch) return failed<bool>(std::move(launch.error()));
  const PayloadIdentity identity = identity_of(payload);
  const auto& lp = launch->payload;
  // Run and fork are compared with both the job and the launch, so a payload that agrees with just
  // one of them is not accepted.
  if (identity.schema_version != 1 || identity.run_id != job_run || identity.fork_id != job_fork ||
      identity.run_id != lp.run_id || identity.fork_id != lp.fork_id || job_kind_of(payload) != job_kind ||
      identity.attempt != lp.attempt || identity.tile_id != lp.tile_id || identity.dispatch_id != dispatch_id)
    return false;
  if (const auto* followup = followup_of(payload); followup && followup->agent_type != lp.agent_type) return false;
  if (!launch->thread_id || *launch->thread_id != thread_id) return false;

  // With exceptions turned off, bad text yields a discarded value. That is refused as an error,
  // while valid JSON of the wrong shape merely fails to prove the history.
  json receipt = json::parse(receipt_text, nullptr, false);
  if (receipt.is_discarded()) return refused<bool>("invalid historical control receipt");
  if (!receipt.is_object() || !receipt.contains("turn_id") || !receipt["turn_id"].is_string()) return false;
  const std::string turn = receipt["turn_id"].get<std::string>();
  // Comparing the whole object also rejects receipts with additional keys, or with another thread.
  if (receipt != json{{"thread_id", thread_id}, {"turn_id", turn}}) return false;
  auto exists = machine_turn_exists(db, dispatch_id, thread_id, turn);
  if (!exists) return failed<bool>(std::move(exists.error()));
  if (!*exists) return false;
  // The kinds repeat the turn rules of the acknowledgement: a steer stays on the expected turn, a
  // continue must have moved to another one with the old turn stopped, and a cancel needs the
  // expected turn stopped and the attempt terminal. Other pairs of control and job kind, such as
  // cancel with branch_followup, prove nothing.
  if (kind == "steer" && job_kind == "branch_followup") return turn == expected_turn_id;
  if (kind == "continue" && job_kind == "branch_followup") {
    if (turn == expected_turn_id) return false;
    return turn_processes_stopped(db, dispatch_id, thread_id, expected_turn_id);
  }
  if (kind == "cancel" && job_kind == "cancel_branch") {
    if (turn != expected_turn_id || launch->phase != MachineAttemptPhase::terminal || !launch->processes_stopped)
      return false;
    return turn_processes_stopped(db, dispatch_id, thread_id, turn);
  }
  return false;
}

DbResult<bool> has_unrecorded_command_turn(sqlite3* db, std::string_view dispatch_id, std::string_view turn_id) {
  return query_bool(db, statements::kUnrecordedCommandTurn, dispatch_id, turn_id);
}

DbResult<bool> machine_turn_exists(sqlite3* db, std::string_view dispatch_id, std::string_view thread_id,
                                   std::string_view turn_id) {
  return query_bool(db, kTurnExists, dispatch_id, thread_id, turn_id);
}

// Ends the control and requeues its job, so the input can be sent again under a new control. Both
// steps need the caller's transaction, or a failed requeue would leave a rejected control without
// it.
DbResult<void> reject_sent_steer(sqlite3* db, std::string_view control_id, std::string_view job_id,
                                 std::string_view receipt_json, std::string_view host_generation) {
  if (auto ok = execute(db, kRejectControl, control_id, receipt_json, unix_time_ms()); !ok)
    return failed<void>(std::move(ok.error()));
  // A lease that went elsewhere is left to its holder.
  if (auto ok = vorlith_supervisor::requeue_rejected_steer_job(db, job_id, unix_time_ms(), host_generation); !ok)
    return failed<void>(std::move(ok.error()));
  return {};
}

// For a control whose outcome is unknown. The job is failed, not requeued as after a rejection,
// since sending it again could deliver the same input twice. The reason is written to the control
// receipt, the job and the attempt.
DbResult<void> mark_control_uncertain(sqlite3* db, std::string_view control_id, std::string_view job_id,
                                      std::string_view dispatch_id, std::string_view reason) {
  if (auto ok = execute(db, statements::kUncertainControl, control_id, json{{"reason", reason}}.dump(), unix_time_ms());
      !ok)
    return failed<void>(std::move(ok.error()));
  if (auto ok = vorlith_supervisor::fail_control_job(db, job_id, reason, unix_time_ms()); !ok)
    return failed<void>(std::move(ok.error()));
  if (auto ok = execute(db, kUncertainAttempt, dispatch_id, reason, unix_time_ms()); !ok)
    return failed<void>(std::move(ok.error()));
  return {};
}

#if defined(VORLITH_TEST_SEAMS)
// Passing null clears the hook, because seam skips an empty slot.
void set_control_seam_for_tests(ControlSeam where, void (*call)()) { g_seams[static_cast<int>(where)].store(call); }
#endif

}  // namespace vorlith_machine::machine_attempts
