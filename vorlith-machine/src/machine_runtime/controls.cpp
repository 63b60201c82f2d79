/*
 * Delivers one steer, continue or cancel control to Codex and journals how it ended. steer_turn
 * chooses the path by the control's kind; the path calls Codex first and writes the journal after
 * an answer, a receipt or a finished cleanup. When a steer or continue request fails, a receipt
 * for the control's client message id is looked up before the failure is reported, because the
 * message may have arrived all the same. fail_control runs steer_turn and journals a Failed result
 * as an uncertain delivery. Rejections and uncertain deliveries go through control_transaction,
 * which judges the stored row and not the caller's copy.
 */
#include "vorlith_machine/machine_runtime/controls.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "journal_sql.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_codex/controller/turns.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/idle_cleanup.hpp"
#include "vorlith_machine/machine_runtime/receipts.hpp"

namespace vorlith_machine::machine_runtime {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
namespace sdb = vorlith_persistence::session_db;
using app_server::CodexController;
using app_server::CodexError;
using app_server::TurnSnapshot;
using app_server::TurnStatus;
using journal_sql::failed;
using journal_sql::refused;
using machine_attempts::DbResult;
using machine_attempts::MachineControl;
using machine_attempts::MachineControlKind;
using machine_attempts::SessionDb;
using nlohmann::json;
using vorlith_codex::controller::CodexTaskIdentity;

namespace {

ControlResult failed_with(std::string reason) { return control_result::Failed{std::move(reason)}; }

// The reason is cut before the JSON is built, so the limit counts the reason's own characters and
// not the key, quotes or escapes around them.
std::string reason_receipt(std::string_view reason) { return json{{"reason", cut_control_reason(reason)}}.dump(); }

// The control's input: a follow-up's instruction; a cancel has none.
std::string control_input(const MachineControl& control) {
  if (const auto* followup = std::get_if<vorlith_supervisor::ControlBranchFollowup>(&control.payload.value))
    return followup->instruction;
  return {};
}

// One transaction over the control as stored: loaded for the generation,
// its launch verified, then `body`; anything failing rolls it all back.
template <class Body>
DbResult<void> control_transaction(const SessionDb& db, std::string_view control_id, std::string_view host_generation,
                                   Body&& body) {
  // The connection pointer is borrowed from this lock, so the lock has to stay in scope until the
  // transaction has ended.
  auto locked = db.lock_connection();
  sqlite3* c = locked.db();
  // Immediate takes SQLite's write lock at the start, so no other writer can change the control
  // between the checks in body and its updates.
  return sdb::run_in_transaction(c, sdb::TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto stored = machine_attempts::load_machine_control(c, control_id, host_generation);
    if (!stored) return failed<void>(std::move(stored.error()));
    auto attempt = vorlith_supervisor::verify_native_launch_current(c, stored->dispatch_id, host_generation);
    if (!attempt) return failed<void>(std::move(attempt.error()));
    return body(c, *stored, *attempt);
  });
}

// The turn's end proven, with its processes stopped, while the control
// still waits: the control is rejected and its job is due again.
DbResult<void> record_rejected_steer(const SessionDb& db, std::string_view host_generation,
                                     const MachineControl& control, std::string_view reason) {
  return control_transaction(
      db, control.id, host_generation,
      [&](sqlite3* c, const MachineControl& stored, const machine_attempts::MachineAttempt& attempt) -> DbResult<void> {
        // Time has passed in awaits since the caller got its control, so the conditions are tested
        // again on the stored rows. A control that expects turn t1 is refused if the attempt has
        // moved on to t2, and also if t1 has no recorded end or its processes are not marked
        // stopped. The test for a missing turn_id comes before the dereference.
        if (stored.state != "sent" || stored.kind != MachineControlKind::steer || !attempt.turn_id ||
            *attempt.turn_id != stored.expected_turn_id || !attempt.turn_status || !attempt.processes_stopped)
          return refused<void>(kNoContinuationPointText);
        if (auto ok = machine_attempts::reject_sent_steer(c, stored.id, stored.job_id, reason_receipt(reason),
                                                          host_generation);
            !ok)
          return ok;
        // The event shares the transaction with the rejection: if it cannot be written, the
        // control goes back to "sent".
        if (auto seq =
                machine_attempts::machine_event_details(c, attempt, "machine_steer_rejected_after_turn_end",
                                                        json{{"control_id", stored.id}, {"job_id", stored.job_id}});
            !seq)
          return failed<void>(std::move(seq.error()));
        return {};
      });
}

// Marks a control whose delivery is unknown, records the event and wakes the parent, all or
// nothing. A control that is no longer "sent" has been settled by someone else and is refused, so
// a late failure cannot overwrite that result.
DbResult<void> record_uncertain_control(const SessionDb& db, std::string_view host_generation,
                                        const MachineControl& control, std::string_view reason) {
  return control_transaction(
      db, control.id, host_generation,
      [&](sqlite3* c, const MachineControl& stored, const machine_attempts::MachineAttempt& attempt) -> DbResult<void> {
        if (stored.state != "sent") return refused<void>(kControlFailureStaleText);
        const std::string cut = cut_control_reason(reason);
        if (auto ok = machine_attempts::mark_control_uncertain(c, stored.id, stored.job_id, stored.dispatch_id, cut);
            !ok)
          return ok;
        // The event comes before the wake-up because its sequence number is what the parent is
        // woken with.
        auto seq = machine_attempts::machine_event_details(c, attempt, "machine_control_delivery_uncertain",
                                                           json{{"control_id", stored.id}, {"job_id", stored.job_id}});
        if (!seq) return failed<void>(std::move(seq.error()));
        if (auto ok = machine_attempts::wake_parent_if_current(c, attempt, *seq); !ok)
          return failed<void>(std::move(ok.error()));
        // Still inside the transaction: the three writes above become visible to others after this
        // body returns.
        machine_seam("control_failure.before_commit");
        return {};
      });
}

// The acknowledged (or found) turn journalled for the control, then read
// back into the journal; a continue's turn that reports nothing yet is
// the new running turn.
asio::awaitable<ControlResult> settle_with_turn(const SessionDb& db, const std::string& host_generation,
                                                CodexController& controller, const MachineControl& control,
                                                TurnSnapshot turn, bool report_new_turn) {
  // The turn is journalled for the control before its history is reconciled, so a failure further
  // down does not lose which turn took the message.
  if (auto ok = machine_attempts::record_steer_control(db, control.id, host_generation, control.thread_id, turn.id);
      !ok)
    co_return failed_with(ok.error().display());
  const CodexTaskIdentity owned{control.thread_id, turn.id};
  // Copied now because turn is moved into the reconciliation, while both results below still need
  // its id.
  std::string turn_id = turn.id;
  auto reconciled = co_await receipts::reconcile_turn_history(db, host_generation, control.dispatch_id, controller,
                                                              owned, std::move(turn));
  if (!reconciled) co_return failed_with(std::move(reconciled.error()));
  auto& [status, excerpt] = *reconciled;
  // Both parts must be empty for a NewTurn. A turn that already has a status, or has an excerpt
  // but no status, is returned as ReconciledTurn, and so is any turn when the caller passed false
  // for report_new_turn.
  if (report_new_turn && !status && !excerpt) co_return control_result::NewTurn{control.thread_id, std::move(turn_id)};
  co_return control_result::ReconciledTurn{control.thread_id, std::move(turn_id), status, std::move(excerpt)};
}

// Codex refused the steer and holds no receipt of it: rejected only when
// the saved thread shows its turn ended and the journal proves the turn's
// processes stopped.
asio::awaitable<ControlResult> reject_steer(const SessionDb& db, const std::string& host_generation,
                                            CodexController& controller, const MachineControl& control,
                                            std::string reason) {
  auto history = co_await controller.read_history(control.thread_id);
  if (!history) co_return failed_with(history.error().display());
  const auto& turns = history->turns;
  auto target = std::find_if(turns.begin(), turns.end(),
                             [&](const TurnSnapshot& turn) { return turn.id == control.expected_turn_id; });
  // A missing turn proves nothing about its end, so this is a failure and not a rejection.
  if (target == turns.end()) co_return failed_with(std::string(kSteerTargetMissingText));
  const TurnStatus ended = target->status;
  // While the turn still runs, the refusal is passed on as a plain failure with Codex's own
  // reason, and the control is not rejected.
  if (ended == TurnStatus::InProgress) co_return failed_with(std::move(reason));
  CodexTaskIdentity owned{control.thread_id, control.expected_turn_id};
  // The cleanup has to come before the rejection: record_rejected_steer refuses unless the journal
  // shows the turn's end and its processes stopped. The status just read is handed over as the
  // known end.
  auto cleaned = co_await cleanup_idle(db, host_generation, control.dispatch_id, controller, std::move(owned), ended);
  if (!cleaned) co_return failed_with(std::move(cleaned.error()));
  if (auto ok = record_rejected_steer(db, host_generation, control, reason); !ok)
    co_return failed_with(ok.error().display());
  co_return control_result::Status{*cleaned};
}

// Sends the input into the expected running turn. Success is journalled at once; an error leads to
// the receipt lookup, and then to a possible rejection if no receipt is found.
asio::awaitable<ControlResult> deliver_steer(const SessionDb& db, const std::string& host_generation,
                                             CodexController& controller, const MachineControl& control,
                                             const std::string& input) {
  machine_seam("steer.before_request");
  // Named, not braced inside the co_await: g++ 12 destroys such a
  // temporary twice.
  CodexTaskIdentity owned{control.thread_id, control.expected_turn_id};
  // The same client message id goes with the request and into the receipt lookup below, which is
  // what ties a found message to this control.
  auto steered =
      co_await vorlith_codex::controller::steer_turn(controller, std::move(owned), input, control.client_message_id);
  if (steered) {
    machine_seam("steer.after_acknowledgement");
    if (auto ok = machine_attempts::record_steer_control(db, control.id, host_generation, control.thread_id,
                                                         control.expected_turn_id);
        !ok)
      co_return failed_with(ok.error().display());
    co_return control_result::Status{};
  }
  // Kept aside because the lookup below may itself succeed without finding anything, and then this
  // first error is the one to report.
  const CodexError failure = std::move(steered.error());
  receipts::TurnBoundary same = receipts::Same{control.expected_turn_id};
  auto receipt =
      co_await receipts::inspect_receipt(db, host_generation, control.dispatch_id, controller, control.thread_id, input,
                                         control.client_message_id, std::move(same));
  if (!receipt) co_return failed_with(client_error_text(receipt.error()));
  // Under the Same boundary the receipt turn is the expected one.
  if (*receipt)
    co_return co_await settle_with_turn(db, host_generation, controller, control, std::move(**receipt), false);
  // A JSON-RPC error is an answer from the server, so the steer was really refused and the turn
  // may be examined for a rejection. Other kinds, such as a broken connection, leave open what
  // happened and stay failures.
  if (failure.kind() == CodexError::Kind::JsonRpc)
    co_return co_await reject_steer(db, host_generation, controller, control, failure.display());
  co_return failed_with(failure.display());
}

// Starts a new turn on the thread with the input. Unlike a steer it has no rejection path: without
// an acknowledgement or a receipt it ends as Failed.
asio::awaitable<ControlResult> deliver_continue(const SessionDb& db, const std::string& host_generation,
                                                CodexController& controller, const MachineControl& control,
                                                const std::string& input) {
  auto started = co_await controller.start_turn(control.thread_id, input, control.client_message_id);
  if (started) {
    co_return co_await settle_with_turn(db, host_generation, controller, control, std::move(*started), true);
  }
  const std::string failure = started.error().display();
  // A continue opens a turn of its own, so its receipt is sought after the expected turn, where a
  // steer looks within that same turn.
  receipts::TurnBoundary after = receipts::After{control.expected_turn_id};
  auto receipt =
      co_await receipts::inspect_receipt(db, host_generation, control.dispatch_id, controller, control.thread_id, input,
                                         control.client_message_id, std::move(after));
  if (!receipt) co_return failed_with(receipt.error().display());
  if (!*receipt) co_return failed_with(failure);
  // A found receipt is treated just like an acknowledgement, including the possible NewTurn
  // result.
  co_return co_await settle_with_turn(db, host_generation, controller, control, std::move(**receipt), true);
}

// Cancels by cleaning up the expected turn, and sends no message, so there is no receipt to look
// for.
asio::awaitable<ControlResult> deliver_cancel(const SessionDb& db, const std::string& host_generation,
                                              CodexController& controller, const MachineControl& control) {
  machine_seam("cancel.before_cleanup");
  CodexTaskIdentity owned{control.thread_id, control.expected_turn_id};
  // No status is passed because no end of the turn has been read here, in contrast to
  // reject_steer.
  auto cleaned =
      co_await cleanup_idle(db, host_generation, control.dispatch_id, controller, std::move(owned), std::nullopt);
  if (!cleaned) co_return failed_with(std::move(cleaned.error()));
  // Recorded after the cleanup has succeeded; an earlier record would show the cancel as done
  // while the turn might still run.
  if (auto ok = machine_attempts::record_steer_control(db, control.id, host_generation, control.thread_id,
                                                       control.expected_turn_id);
      !ok)
    co_return failed_with(ok.error().display());
  co_return control_result::Finished{};
}

}  // namespace

// Counts characters and not bytes, so a two-byte "é" uses up one place and is not split in the
// middle.
std::string cut_control_reason(std::string_view reason) {
  return std::string(vorlith_core::utf8::first_chars(reason, kControlReasonChars));
}

// The generation and the control are taken by value so that they live in this coroutine's frame;
// the deliver functions hold references to them across their awaits. The database and the
// controller are references that the caller must keep alive until the result is there.
asio::awaitable<ControlResult> steer_turn(const SessionDb& db, std::string host_generation, CodexController& controller,
                                          MachineControl control) {
  const std::string input = control_input(control);
  switch (control.kind) {
    case MachineControlKind::steer:
      co_return co_await deliver_steer(db, host_generation, controller, control, input);
    case MachineControlKind::continue_:
      co_return co_await deliver_continue(db, host_generation, controller, control, input);
    case MachineControlKind::cancel:
      co_return co_await deliver_cancel(db, host_generation, controller, control);
  }
  // Reached if kind holds a value outside the three enumerators.
  co_return failed_with("invalid control kind");
}

asio::awaitable<ControlResult> fail_control(const SessionDb& db, std::string host_generation,
                                            CodexController& controller, MachineControl control) {
  // The control is copied into the call because it is needed again for the journal if the delivery
  // fails.
  ControlResult result = co_await steer_turn(db, host_generation, controller, control);
  if (const auto* failure = std::get_if<control_result::Failed>(&result))
    // The failure stands whether or not it could be journalled: a control
    // settled meanwhile, or a journal that refuses, leaves the rows as
    // they are for recovery to read.
    (void)record_uncertain_control(db, host_generation, control, failure->reason);
  co_return result;
}

}  // namespace vorlith_machine::machine_runtime
