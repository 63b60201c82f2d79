/*
 * Takes up an attempt again on the server process the journal recorded for it. replay_controls
 * checks the lease, initializes the controller, reads the saved thread, settles open controls and
 * compares the turns with the reloaded attempt, and only then lets the journal resolve an
 * uncertain phase. The resolved phase decides what hand_over does: run the thread if no turn was
 * started, or observe the existing turn until its event stream ends. Saved history is read before
 * the thread is resumed, so observe can tell whether the thread moved in between.
 */
#include "vorlith_machine/machine_runtime/reconnect.hpp"

#include <optional>
#include <utility>

#include "machine_runtime/reconnect_controls.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_codex/controller/history.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/checks.hpp"
#include "vorlith_machine/machine_runtime/descendants.hpp"
#include "vorlith_machine/machine_runtime/event_stream.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/receipts.hpp"
#include "vorlith_machine/machine_runtime/recovery.hpp"
#include "vorlith_machine/machine_runtime/thread_run.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_machine::machine_runtime::reconnect {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
using app_server::CodexController;
using app_server::ThreadSnapshot;
using app_server::TurnSnapshot;
using machine_attempts::MachineAttempt;
using machine_attempts::MachineAttemptPhase;
using machine_attempts::SessionDb;
using vorlith_codex::controller::CodexTaskIdentity;
using vorlith_persistence::profile::same_path;

namespace {

using Outcome = std::expected<void, std::string>;

// Copies the text, so callers may pass a view of an error string that dies with their frame.
Outcome fail(std::string_view text) { return Outcome(std::unexpect, std::string(text)); }

// The turn holding the receipt of the attempt's first input (its prompt
// under its client message id); none without a client message id.
std::expected<std::optional<CodexTaskIdentity>, std::string> initial_receipt(const ThreadSnapshot& history,
                                                                             const MachineAttempt& attempt) {
  using Result = std::expected<std::optional<CodexTaskIdentity>, std::string>;
  // Callers get the same empty result for a missing id and for a message that was not found, and
  // refuse both where a receipt is required.
  if (!attempt.client_message_id) return Result(std::nullopt);
  auto receipt =
      vorlith_codex::controller::user_message_receipt(history, *attempt.client_message_id, attempt.payload.prompt);
  if (!receipt) return Result(std::unexpect, receipt.error().display());
  return Result(std::move(*receipt));
}

// The saved thread must hold exactly what the journal says was started: an
// attempt without a turn at most its first input's own turn, one with a
// turn that turn as the last.
Outcome check_turns(const ThreadSnapshot& history, const MachineAttempt& attempt) {
  // With turn B recorded, a history A, B passes, while A, B, C and an empty one are refused: the
  // first holds newer work, the second has lost the turn.
  if (attempt.turn_id) {
    if (history.turns.empty() || history.turns.back().id != *attempt.turn_id) return fail(kNewerOrMissingText);
    return {};
  }
  // An empty thread agrees with an attempt that has no turn, since its input may never have
  // arrived. The phase decides later whether that is acceptable.
  if (history.turns.empty()) return {};
  auto receipt = initial_receipt(history, attempt);
  if (!receipt) return fail(receipt.error());
  if (!*receipt) return fail(kInitialReceiptMissingText);
  // A receipt in A passes only if A is the sole turn. With A, B it is refused even though the
  // input was found, because nothing in the journal accounts for B.
  if (history.turns.size() != 1 || (*receipt)->turn_id != history.turns.front().id)
    return fail(kInitialReceiptBoundaryText);
  return {};
}

// Observation of a started turn resumes from the thread as the server now
// has it, which must still end where the saved history did; a first turn
// whose acknowledgement was lost is acknowledged by its receipt first.
asio::awaitable<Outcome> observe(const SessionDb& db, const std::string& host_generation,
                                 const std::string& dispatch_id, const MachineAttempt& attempt,
                                 const NativeLaunchSettings& settings, CodexController& controller,
                                 HostStopWatcher& host_stop, const std::optional<ThreadSnapshot>& history) {
  // hand_over comes here only for phases in which a turn was at least being started, and that
  // needs a thread.
  if (!history) co_return fail(kLostThreadText);
  const std::string thread_id = history->id;
  // Stays empty for a thread without turns, so that the comparison after the resume also covers
  // that case.
  std::optional<std::string> last_id;
  if (!history->turns.empty()) last_id = history->turns.back().id;
  // Descendants are inspected and subscribed to before the root thread is resumed, and either
  // failure ends the attempt at observation. Each call consumes its own RootTask, hence the two
  // copies.
  if (last_id) {
    descendants::RootTask inspected{thread_id, *last_id};
    auto inspection = co_await descendants::inspect_descendants(db, host_generation, dispatch_id, controller,
                                                                std::move(inspected));
    if (!inspection) co_return inspection;
    descendants::RootTask subscribed{thread_id, *last_id};
    auto subscription = co_await descendants::subscribe_descendants(db, host_generation, dispatch_id, controller,
                                                                    std::move(subscribed));
    if (!subscription) co_return subscription;
  }

  auto scope = dispatch_scope(settings.cwd);
  auto resumed = co_await recovery::resume_thread_until_stop(host_stop, controller, thread_id, std::move(scope));
  if (!resumed) co_return fail(resumed.error());
  std::optional<std::string> resumed_last;
  if (!resumed->turns.empty()) resumed_last = resumed->turns.back().id;
  // If the saved history ended with B and the resumed thread ends with C, something ran in between
  // and the checks already made no longer apply. Two empty threads compare equal here and are
  // refused by the next test.
  if (!resumed->fully_hydrated || resumed->id != thread_id || !same_path(resumed->cwd, settings.cwd) ||
      resumed_last != last_id)
    co_return fail(kThreadChangedText);
  if (!resumed_last) co_return fail(kReceiptNotYetText);
  const TurnSnapshot turn = resumed->turns.back();

  // In this phase the journal still lacks the server's acknowledgement of the turn. The receipt
  // supplies the turn id, under the same rule as check_turns but applied to the resumed thread:
  // one turn, and the receipt in it.
  if (attempt.phase == MachineAttemptPhase::turn_starting) {
    auto receipt = initial_receipt(*resumed, attempt);
    if (!receipt) co_return fail(receipt.error());
    if (!*receipt) co_return fail(kInitialReceiptAbsentText);
    if (resumed->turns.size() != 1 || (*receipt)->turn_id != turn.id) co_return fail(kInitialDispatchMismatchText);
    if (auto ok = machine_attempts::acknowledge_machine_turn(db, dispatch_id, host_generation, thread_id, turn.id); !ok)
      co_return fail(ok.error().display());
  }

  // The command ledger is restored before the turn's commands are adopted, and both come before
  // reconciling, which may go straight into idle cleanup if the turn has already ended.
  if (auto ok = restore_command_ledger(db, dispatch_id, controller); !ok) co_return fail(ok.error());
  if (auto ok = adopt_command_owners(db, host_generation, dispatch_id, controller, thread_id, turn); !ok)
    co_return fail(ok.error().display());
  CodexTaskIdentity owned{thread_id, turn.id};
  auto reconciled =
      co_await receipts::reconcile_turn_history(db, host_generation, dispatch_id, controller, std::move(owned), turn);
  if (!reconciled) co_return fail(reconciled.error());
  // An empty status means the turn is still in progress; otherwise it is what cleanup reported.
  // The event stream receives it along with the excerpt, or an empty string if there was none.
  auto [status, excerpt] = std::move(*reconciled);
  co_return co_await run_event_stream(db, host_generation, dispatch_id, controller, host_stop, thread_id, turn.id,
                                      excerpt.value_or(std::string()), status);
}

// The work the resolved phase says is left: the thread run for an attempt
// whose first turn never started, observation for one whose turn did.
asio::awaitable<Outcome> hand_over(const SessionDb& db, const std::string& host_generation,
                                   const std::string& dispatch_id, const MachineAttempt& attempt,
                                   const NativeLaunchSettings& settings, NativeServerHandle& server,
                                   HostStopWatcher& host_stop, BlockingPool& pool,
                                   const std::optional<ThreadSnapshot>& history) {
  switch (attempt.phase) {
    case MachineAttemptPhase::preparing:
    case MachineAttemptPhase::thread_ready: {
      // These phases say that no turn was started. Turns in the history contradict that, and
      // running the thread anyway could give the server the same input twice. A missing history is
      // fine here.
      if (history && !history->turns.empty()) co_return fail(kUnstartedInputText);
      auto scope = dispatch_scope(settings.cwd);
      co_return co_await run_native_thread(db, dispatch_id, host_generation, attempt, std::move(scope),
                                           server.controller, host_stop, pool);
    }
    case MachineAttemptPhase::turn_starting:
    case MachineAttemptPhase::running:
      co_return co_await observe(db, host_generation, dispatch_id, attempt, settings, server.controller, host_stop,
                                 history);
    default:
      co_return fail(kUnexpectedPhaseText);
  }
}

}  // namespace

// The attempt and settings are held by value because the coroutine outlives the call expression,
// and attempt is replaced as the journal moves on. The server, host_stop, pool and db are
// references and must outlive the whole run. Errors returned before hand_over leave the phase
// unmarked here.
asio::awaitable<std::expected<void, std::string>> replay_controls(const SessionDb& db, std::string host_generation,
                                                                  MachineAttempt attempt, NativeLaunchSettings settings,
                                                                  NativeServerHandle& server,
                                                                  HostStopWatcher& host_stop, BlockingPool& pool) {
  // Copied rather than referenced, since attempt is overwritten below while this id is still in
  // use.
  const std::string dispatch_id = attempt.payload.dispatch_id;
  // Only the process the journal recorded can hold the work to settle.
  const NativeServerLease& lease = server.lease;
  if (lease.fresh || lease.dispatch_id != dispatch_id || !lease.connection.validate())
    co_return fail(kOriginalEndpointText);

  auto initialized = co_await recovery::initialize_until_stop(host_stop, server.controller);
  if (!initialized) co_return initialized;

  // Without a thread nothing can have reached the server: no history, no
  // controls and no turn to check.
  std::optional<ThreadSnapshot> history;
  if (attempt.thread_id) {
    auto read = co_await recovery::read_history_until_stop(host_stop, server.controller, *attempt.thread_id);
    if (!read) co_return fail(read.error());
    // All later turn checks rest on this snapshot, so it must be complete and belong to the same
    // project directory and thread.
    if (!read->fully_hydrated || !same_path(read->cwd, settings.cwd) || read->id != *attempt.thread_id)
      co_return fail(kSavedProjectText);
    history = std::move(*read);

    auto settled = co_await reconnect_controls::settle_controls(db, host_generation, attempt, settings, server,
                                                                host_stop, *history);
    if (!settled) co_return fail(settled.error());
    // Finished comes from a settled cancel: its turn has been stopped and journaled, so there is
    // nothing left to run or observe.
    if (*settled == reconnect_controls::Settled::Finished) co_return Outcome();

    // Settling controls can change the journal, so the copy passed in may be stale. check_turns
    // and the phase switch must see the current row, and the generation is compared again in case
    // another host took over meanwhile.
    auto reloaded = machine_attempts::load_machine_attempt(db, dispatch_id);
    if (!reloaded) co_return fail(reloaded.error().display());
    if (reloaded->host_generation != host_generation) co_return fail(kOwnerChangedText);
    attempt = std::move(*reloaded);
    if (auto ok = check_turns(*history, attempt); !ok) co_return ok;
  }

  // A running attempt goes on as it is, an uncertain one must first be resolved against this
  // connection, and other phases are refused.
  switch (attempt.phase) {
    case MachineAttemptPhase::running:
      break;
    case MachineAttemptPhase::uncertain: {
      auto resolved =
          machine_attempts::reconcile_native_reconnection(db, dispatch_id, host_generation, lease.connection);
      if (!resolved) co_return fail(resolved.error().display());
      // The phase in the returned attempt, not the uncertain one, selects the branch in hand_over.
      attempt = std::move(*resolved);
      machine_seam("reconnect.after_phase_resolution");
      break;
    }
    default:
      co_return fail(kUnexpectedPhaseText);
  }

  auto outcome =
      co_await hand_over(db, host_generation, dispatch_id, attempt, settings, server, host_stop, pool, history);
  // From here the journal has the attempt back in a working phase; a
  // failure puts it back to uncertain with its text. The mark's own failure
  // changes nothing the outcome does not already say.
  if (!outcome)
    (void)machine_attempts::mark_machine_attempt_uncertain(db, dispatch_id, host_generation, outcome.error());
  co_return outcome;
}

}  // namespace vorlith_machine::machine_runtime::reconnect
