/*
 * Settles controls whose outcome was left open, once the caller has found the turn that proves
 * their receipt. Callers list unresolved ids with their host generations, load them as snapshots
 * and pass one to reconcile_uncertain_controls. That checks the attempt and its socket, and
 * resend_machine_control then compares the snapshot with the stored row, moves the control to the
 * current generation, acknowledges it and settles the attempt's phase. The checks and writes share
 * one transaction, and the small queries at the end take a handle whose locking is the caller's
 * concern.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_machine/machine_control_recovery.hpp"

#include <sqlite3.h>

#include <atomic>
#include <utility>

#include "vorlith_machine/machine_lifecycle.hpp"
#include "journal_sql.hpp"
#include "vorlith_supervisor/dispatch/machine_dispatch_rows.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_supervisor/queue/events.hpp"

namespace vorlith_machine::machine_attempts {

using namespace vorlith_persistence::session_db;
using nlohmann::json;

namespace {

// Oldest first, with the id breaking ties between equal times, so a limited read returns the same
// controls each time while the rows stay unchanged.
constexpr std::string_view kUnresolvedControls =
    "SELECT id,host_generation FROM machine_controls\n"
    "  WHERE dispatch_id=?1 AND state IN ('sent','uncertain') ORDER BY created_at,id LIMIT ?2";
constexpr std::string_view kRestartContinuation = "UPDATE machine_attempts SET phase='turn_starting' WHERE dispatch_id=?1";
constexpr std::string_view kSettleAttempt =
    "UPDATE machine_attempts SET phase=?2,error_text=NULL,updated_at=?3 WHERE dispatch_id=?1";
constexpr std::string_view kTurnStoppedWithStatus =
    "SELECT EXISTS(SELECT 1 FROM machine_turns WHERE dispatch_id=?1 AND thread_id=?2 AND turn_id=?3 AND "
    "processes_stopped=1 AND status=?4)";
// The turn is part of the match, so a cancel aimed at an earlier turn of the same thread is not
// picked up.
constexpr std::string_view kOpenCancel =
    "SELECT id,host_generation FROM machine_controls WHERE dispatch_id=?1 AND kind='cancel' AND state IN "
    "('sent','uncertain') AND thread_id=?2 AND expected_turn_id=?3 ORDER BY created_at,id LIMIT 1";

#if defined(VORLITH_TEST_SEAMS)
// One slot for each seam, indexed by the enum's value; a new ReconcileSeam value needs a larger
// array. An empty slot means no call.
std::atomic<void (*)()> g_seams[2] = {};
void seam(ReconcileSeam where) {
  if (auto call = g_seams[static_cast<int>(where)].load()) call();
}
#else
void seam(ReconcileSeam) {}
#endif

using journal_sql::failed;
using journal_sql::refused;
using journal_sql::execute;
using journal_sql::query_bool;

// Evaluates expr once and returns its error from the enclosing function, with T as that function's
// result type; a success value is dropped. The do-while makes it a single statement, so it can
// follow an if without braces, as it does in resend_machine_control.
#define RECOVERY_TRY(T, expr)                                         \
  do {                                                                \
    if (auto recovery_result_ = (expr); !recovery_result_)            \
      return failed<T>(std::move(recovery_result_.error()));          \
  } while (false)

}  // namespace

// resend_machine_control also uses this form to compare a snapshot with the stored control. A
// field left out here could change during inspection without being noticed.
json serialize_machine_control(const MachineControl& control) {
  return json{{"id", control.id},
              {"job_id", control.job_id},
              {"dispatch_id", control.dispatch_id},
              {"host_generation", control.host_generation},
              {"thread_id", control.thread_id},
              {"expected_turn_id", control.expected_turn_id},
              {"kind", as_str(control.kind)},
              {"state", control.state},
              // The payload's one writer gives every member, nulls included.
              {"payload", json::parse(control.payload.serialize())},
              {"client_message_id", control.client_message_id ? json(*control.client_message_id) : json(nullptr)}};
}

// Needs a caller's transaction, since it spreads its checks and several updates over separate
// statements. result_turn_id is the turn in which the control's receipt was found.
DbResult<void> resend_machine_control(sqlite3* db, const MachineAttempt& attempt, std::string_view host_generation,
                                      const MachineControl& snapshot, std::string_view thread_id,
                                      std::string_view result_turn_id) {
  std::string previous;
  {
    // The block ends the read statement's life before any update runs. The generation comes from
    // the row itself, so a control that has since moved to another generation still loads and is
    // then caught by the comparison below.
    Statement statement;
    RECOVERY_TRY(void, prepare_bound(statement, db, statements::kControlHostGeneration, snapshot.id));
    auto row = statement.step();
    if (!row) return failed<void>(std::move(row.error()));
    if (!*row) return failed<void>(no_row_error());
    auto text = statement.required_text(0);
    if (!text) return failed<void>(std::move(text.error()));
    previous = std::move(*text);
  }
  auto current = load_machine_control(db, snapshot.id, previous);
  if (!current) return failed<void>(std::move(current.error()));
  if (serialize_machine_control(*current) != serialize_machine_control(snapshot))
    return refused<void>("native control changed during receipt inspection");
  const std::string& dispatch_id = attempt.payload.dispatch_id;
  if (current->dispatch_id != dispatch_id || current->thread_id != thread_id || !attempt.thread_id ||
      *attempt.thread_id != thread_id || (current->state != "uncertain" && current->state != "sent"))
    return refused<void>("native control receipt changed its dispatch or state");
  // A continuation starts a new turn: its expected turn is the old one, which must have stopped,
  // and the attempt may not have a current turn yet. With expected t1 and result t2, t1 must be
  // stopped. For the other kinds the expected, current and result turns must be the same.
  if (current->kind == MachineControlKind::continue_) {
    if (attempt.turn_id) return refused<void>("continuation already has a different current turn");
    auto stopped = turn_processes_stopped(db, dispatch_id, *attempt.thread_id, current->expected_turn_id);
    if (!stopped) return failed<void>(std::move(stopped.error()));
    if (!*stopped) return refused<void>("continuation has no original stopped turn");
  } else if (!attempt.turn_id || *attempt.turn_id != result_turn_id || current->expected_turn_id != result_turn_id) {
    return refused<void>("native control receipt targets another turn");
  }
  // One reading of the clock serves the lease and the updates below, so their times agree.
  const std::int64_t now = unix_time_ms();
  auto cancelled = followup_cancelled_by_supervisor(db, current->job_id, current->payload);
  if (!cancelled) return failed<void>(std::move(cancelled.error()));
  // A follow-up cancelled by the supervisor has no job lease to take over, so that step is skipped
  // and the control itself is still settled.
  if (!*cancelled) {
    auto changed = vorlith_supervisor::release_control_job(db, current->job_id, host_generation, now + kControlLeaseMs,
                                                           now, previous, current->state, current->id);
    if (!changed) return failed<void>(std::move(changed.error()));
    // The old generation, state and control id go in with the request. A count other than one
    // means the job no longer matches them, and continuing would settle work held by someone else.
    if (*changed != 1) return refused<void>("native control lease was reassigned or its receipt changed");
    seam(ReconcileSeam::after_job_lease);
  }
  // The control is moved to this host generation first, because the acknowledgement below is made
  // under that generation.
  RECOVERY_TRY(void, execute(db, statements::kResendControl, current->id, host_generation, now));
  seam(ReconcileSeam::after_control_update);
  // The attempt is put in turn_starting before the acknowledgement brings in the new turn. The
  // phase is overwritten again at the end.
  if (current->kind == MachineControlKind::continue_) RECOVERY_TRY(void, execute(db, kRestartContinuation, dispatch_id));
  RECOVERY_TRY(void, acknowledge_machine_control(db, current->id, host_generation, thread_id, result_turn_id));
  // A cancel returns here, leaving the phase as the acknowledgement left it; writing running would
  // contradict a turn that is being stopped.
  if (current->kind == MachineControlKind::cancel) return {};
  auto open = controls_await_receipt(db, dispatch_id);
  if (!open) return failed<void>(std::move(open.error()));
  // Asked after this control is acknowledged, so it counts the others. With two open controls,
  // settling the first keeps the attempt uncertain and settling the second makes it running.
  RECOVERY_TRY(void, execute(db, kSettleAttempt, dispatch_id, *open ? "uncertain" : "running", now));
  return {};
}

DbResult<void> reconcile_uncertain_controls(const SessionDb& db, std::string_view dispatch_id,
                                            std::string_view host_generation, const MachineConnection& connection,
                                            const MachineControl& snapshot, std::string_view thread_id,
                                            std::string_view result_turn_id) {
  return run_journal_transaction(
      db, dispatch_id, host_generation,
      [&](sqlite3* connection_db, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        // Tested inside the transaction, so a reconciliation that lost the race to another one is
        // refused before it touches the control.
        if (attempt.phase != MachineAttemptPhase::uncertain)
          return refused<TransactionEnd>("native receipt reconciliation no longer owns uncertain execution");
        RECOVERY_TRY(TransactionEnd, verify_socket_attachment(connection_db, attempt, connection, host_generation));
        RECOVERY_TRY(TransactionEnd,
                     resend_machine_control(connection_db, attempt, host_generation, snapshot, thread_id, result_turn_id));
        // The generation is taken from the snapshot because the control's row has already been
        // moved to the new one; this event keeps the earlier value.
        RECOVERY_TRY(TransactionEnd, machine_event_details(connection_db, attempt, "machine_control_receipt_reconciled",
                                                           json{{"control_id", snapshot.id},
                                                                {"previous_host_generation", snapshot.host_generation},
                                                                {"connection_id", connection.connection_id},
                                                                {"thread_id", thread_id},
                                                                {"turn_id", result_turn_id},
                                                                {"kind", as_str(snapshot.kind)}}));
        return TransactionEnd::Commit;
      });
}

// Each pair is an id and its host generation, the two keys load_machine_controls needs. No match
// gives an empty list.
DbResult<std::vector<std::pair<std::string, std::string>>> unresolved_control_ids(sqlite3* db,
                                                                                   std::string_view dispatch_id,
                                                                                   std::int64_t limit) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  Statement statement;
  if (auto ok = prepare_bound(statement, db, kUnresolvedControls, dispatch_id, limit); !ok)
    return failed<Rows>(std::move(ok.error()));
  Rows rows;
  for (;;) {
    auto row = vorlith_supervisor::text_pair_row_reader(statement);
    if (!row) return failed<Rows>(std::move(row.error()));
    if (!*row) return rows;
    rows.push_back(std::move(**row));
  }
}

// Keeps the order of the input and stops at the first control that fails to load, so a caller does
// not work from a partial list.
DbResult<std::vector<MachineControl>> load_machine_controls(
    sqlite3* db, const std::vector<std::pair<std::string, std::string>>& controls) {
  std::vector<MachineControl> out;
  out.reserve(controls.size());
  for (const auto& [id, generation] : controls) {
    auto control = load_machine_control(db, id, generation);
    if (!control) return failed<std::vector<MachineControl>>(std::move(control.error()));
    out.push_back(std::move(*control));
  }
  return out;
}

// The status must match along with the stopped flag; false therefore also covers a turn that is
// unknown, still running or stopped with another status.
DbResult<bool> turn_stopped_with_status(sqlite3* db, std::string_view dispatch_id, std::string_view thread_id,
                                        std::string_view turn_id, std::string_view status) {
  return query_bool(db, kTurnStoppedWithStatus, dispatch_id, thread_id, turn_id, status);
}

// Returns at most one control, the oldest, as an id and host generation. An empty optional means
// no open cancel targets this turn.
DbResult<std::optional<std::pair<std::string, std::string>>> open_cancel_controls(sqlite3* db,
                                                                                  std::string_view dispatch_id,
                                                                                  std::string_view thread_id,
                                                                                  std::string_view turn_id) {
  using Out = std::optional<std::pair<std::string, std::string>>;
  Statement statement;
  RECOVERY_TRY(Out, prepare_bound(statement, db, kOpenCancel, dispatch_id, thread_id, turn_id));
  auto row = statement.step();
  if (!row) return failed<Out>(std::move(row.error()));
  if (!*row) return Out{};
  auto id = statement.required_text(0);
  auto generation = statement.required_text(1);
  if (!id) return failed<Out>(std::move(id.error()));
  if (!generation) return failed<Out>(std::move(generation.error()));
  return Out{std::pair{std::move(*id), std::move(*generation)}};
}

#if defined(VORLITH_TEST_SEAMS)
// The hook stays set until it is replaced; storing a null pointer turns it off.
void set_reconcile_seam_for_tests(ReconcileSeam where, void (*call)()) { g_seams[static_cast<int>(where)].store(call); }
#endif

}  // namespace vorlith_machine::machine_attempts
