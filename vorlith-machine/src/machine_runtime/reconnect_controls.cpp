#include "machine_runtime/reconnect_controls.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "vorlith_codex/controller/history.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_control_recovery.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/checks.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/idle_cleanup.hpp"
#include "vorlith_machine/machine_runtime/reconnect.hpp"
#include "vorlith_machine/machine_runtime/recovery.hpp"
#include "vorlith_machine/machine_runtime/thread_run.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"
#include "vorlith_supervisor/queue/events.hpp"

namespace vorlith_machine::machine_runtime::reconnect_controls {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
using app_server::CodexController;
using app_server::ThreadSnapshot;
using app_server::TurnSnapshot;
using machine_attempts::MachineAttempt;
using machine_attempts::MachineConnection;
using machine_attempts::MachineControl;
using machine_attempts::MachineControlKind;
using machine_attempts::SessionDb;
using vorlith_persistence::profile::same_path;

namespace {

using Result = std::expected<Settled, std::string>;

Result fail(std::string_view text) { return Result(std::unexpect, std::string(text)); }

std::string refusal(std::string_view reason) { return machine_attempts::machine_dispatch_error(reason).display(); }

// The text a follow-up froze; a cancel has none.
std::string control_input(const MachineControl& control) {
  if (const auto* followup = std::get_if<vorlith_supervisor::ControlBranchFollowup>(&control.payload.value))
    return followup->instruction;
  return {};
}

// The cancel is settled only after the server itself shows the turn's
// work stopped: the thread is resumed (it must still end with the same
// turn), the ledger and the turn's commands are owned again, idle cleanup
// stops the turn and journals the stop, and then the cancel is taken over
// and acknowledged.
asio::awaitable<Result> settle_cancel(const SessionDb& db, const std::string& host_generation,
                                      const std::string& dispatch_id, const NativeLaunchSettings& settings,
                                      NativeServerHandle& server, HostStopWatcher& host_stop,
                                      const ThreadSnapshot& history, const TurnSnapshot& target,
                                      const MachineControl& cancel) {
  CodexController& controller = server.controller;
  const std::string thread_id = history.id;
  auto scope = dispatch_scope(settings.cwd);
  auto resumed = co_await recovery::resume_thread_until_stop(host_stop, controller, thread_id, std::move(scope));
  if (!resumed) co_return fail(resumed.error());
  if (!resumed->fully_hydrated || resumed->id != thread_id || !same_path(resumed->cwd, settings.cwd) ||
      resumed->turns.empty() || resumed->turns.back().id != target.id)
    co_return fail(reconnect::kCancelTargetChangedText);

  if (auto ok = restore_command_ledger(db, dispatch_id, controller); !ok) co_return fail(ok.error());
  if (auto ok = adopt_command_owners(db, host_generation, dispatch_id, controller, thread_id, resumed->turns.back());
      !ok)
    co_return fail(ok.error().display());

  // Named, not braced inside the co_await: g++ 12 destroys such a
  // temporary twice.
  vorlith_codex::controller::CodexTaskIdentity owned{thread_id, target.id};
  auto cleaned = co_await cleanup_idle(db, host_generation, dispatch_id, controller, std::move(owned), std::nullopt);
  if (!cleaned) co_return fail(cleaned.error());
  if (auto ok = machine_attempts::reconcile_uncertain_controls(db, dispatch_id, host_generation,
                                                               server.lease.connection, cancel, thread_id, target.id);
      !ok)
    co_return fail(ok.error().display());
  co_return Settled::Finished;
}

// A single steer or continue is settled only by its receipt, sitting
// exactly where its frozen turn boundary says; it is never sent again.
Result settle_one(const SessionDb& db, const std::string& host_generation, const MachineAttempt& attempt,
                  const MachineConnection& connection, const ThreadSnapshot& history, const MachineControl& control,
                  bool no_cancel) {
  if (control.kind == MachineControlKind::cancel) return fail(reconnect::kCancelMismatchText);
  if (!control.client_message_id) return fail(reconnect::kNoInputIdentityText);
  auto receipt =
      vorlith_codex::controller::user_message_receipt(history, *control.client_message_id, control_input(control));
  if (!receipt) return fail(receipt.error().display());
  if (!*receipt) return fail(reconnect::kControlReceiptUnobservableText);

  // A receipt lies in one of the turns, so there is a last one.
  const auto& turns = history.turns;
  const TurnSnapshot& last = turns.back();
  if (control.thread_id != history.id || (*receipt)->turn_id != last.id) return fail(reconnect::kReceiptOtherTurnText);
  const bool fits =
      control.kind == MachineControlKind::steer
          ? control.expected_turn_id == last.id && no_cancel
          : !attempt.turn_id && turns.size() >= 2 && turns[turns.size() - 2].id == control.expected_turn_id;
  if (!fits) return fail(reconnect::kReceiptBoundaryText);

  if (auto ok = machine_attempts::reconcile_uncertain_controls(db, attempt.payload.dispatch_id, host_generation,
                                                               connection, control, history.id, last.id);
      !ok)
    return fail(ok.error().display());
  machine_seam("reconnect.after_control_reconciliation");
  return Settled::Observe;
}

}  // namespace

std::expected<std::vector<MachineControl>, std::string> inspect_unresolved_controls(
    const SessionDb& db, std::string_view dispatch_id, std::string_view host_generation,
    const MachineConnection& connection) {
  using Out = std::expected<std::vector<MachineControl>, std::string>;
  // One look under the lock; it writes nothing, so it needs no
  // transaction.
  auto locked = db.lock_connection();
  sqlite3* c = locked.db();
  auto launch = vorlith_supervisor::verify_native_launch_current(c, dispatch_id, host_generation);
  if (!launch) return Out(std::unexpect, launch.error().display());
  if (launch->phase != machine_attempts::MachineAttemptPhase::uncertain)
    return Out(std::unexpect, refusal(reconnect::kRequiresUncertainText));
  if (auto ok = machine_attempts::verify_socket_attachment(c, *launch, connection, host_generation); !ok)
    return Out(std::unexpect, ok.error().display());

  // One row beyond those that may be settled, fetched only to tell that
  // there are more.
  auto rows = machine_attempts::unresolved_control_ids(
      c, dispatch_id, static_cast<std::int64_t>(reconnect::kMaxUnresolvedControls) + 1);
  if (!rows) return Out(std::unexpect, rows.error().display());
  if (rows->size() > reconnect::kMaxUnresolvedControls)
    return Out(std::unexpect, refusal(reconnect::kTooManyControlsText));
  auto controls = machine_attempts::load_machine_controls(c, *rows);
  if (!controls) return Out(std::unexpect, controls.error().display());
  return std::move(*controls);
}

asio::awaitable<Result> settle_controls(const SessionDb& db, const std::string& host_generation,
                                        const MachineAttempt& attempt, const NativeLaunchSettings& settings,
                                        NativeServerHandle& server, HostStopWatcher& host_stop,
                                        const ThreadSnapshot& history) {
  const std::string dispatch_id = attempt.payload.dispatch_id;
  auto unresolved = inspect_unresolved_controls(db, dispatch_id, host_generation, server.lease.connection);
  if (!unresolved) co_return fail(unresolved.error());

  // A cancel counts only for the turn the attempt owns, and only while
  // that turn is still the thread's last.
  const TurnSnapshot* last = history.turns.empty() ? nullptr : &history.turns.back();
  bool no_cancel = false;
  std::optional<MachineControl> cancel;
  if (last && attempt.turn_id == last->id) {
    for (const auto& control : *unresolved) {
      if (control.kind == MachineControlKind::cancel && control.expected_turn_id == last->id &&
          control.thread_id == history.id) {
        cancel = control;
        break;
      }
    }
    if (!cancel) {
      auto claimed = machine_attempts::dispatch_machine_control(db, dispatch_id, host_generation, true);
      if (!claimed) co_return fail(claimed.error().display());
      if (*claimed)
        cancel = std::move(**claimed);
      else
        no_cancel = true;
    }
  }
  if (cancel)
    co_return co_await settle_cancel(db, host_generation, dispatch_id, settings, server, host_stop, history, *last,
                                     *cancel);

  if (unresolved->empty()) co_return Settled::Observe;
  // Several inputs have no proven order between them: none is settled.
  if (unresolved->size() > 1) co_return fail(reconnect::kOrderedReconciliationText);
  co_return settle_one(db, host_generation, attempt, server.lease.connection, history, unresolved->front(), no_cancel);
}

}  // namespace vorlith_machine::machine_runtime::reconnect_controls
