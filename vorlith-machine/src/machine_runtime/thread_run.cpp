/*
 * Carries one launch from a fresh server connection to the end of its event stream: initialize,
 * start or resume the thread, wait for flow verification, start the first turn, reconcile its
 * history, then follow events. Until the thread is ready, each server request races a guard that
 * watches the host stop and the journal's cancellation. A new thread is bound in the journal
 * before its turn may start. The first failure ends the run and comes back as text. Recording the
 * server leader's exit is a separate step with its own entry point.
 */
#include "vorlith_machine/machine_runtime/thread_run.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "journal_sql.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_recovery.hpp"
#include "vorlith_machine/machine_runtime/event_stream.hpp"
#include "vorlith_machine/machine_runtime/first_turn.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/receipts.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"

namespace vorlith_machine::machine_runtime {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
namespace scope = vorlith_codex::controller::scope;
namespace sdb = vorlith_persistence::session_db;
using app_server::CodexController;
using app_server::CodexError;
using journal_sql::failed;
using journal_sql::refused;
using machine_attempts::DbResult;
using machine_attempts::MachineAttempt;
using machine_attempts::SessionDb;
using machine_attempts::TransactionEnd;
using nlohmann::json;

namespace {

using Outcome = std::expected<void, std::string>;

// `step` under the stop guard: its value, or the guard's or its own
// failure as text. A guard that fires abandons the step.
template <class T>
asio::awaitable<std::expected<T, std::string>> guarded(const SessionDb& db, std::string_view dispatch_id,
                                                       std::string_view host_generation, HostStopWatcher& host_stop,
                                                       asio::awaitable<std::expected<T, CodexError>> step) {
  using namespace asio::experimental::awaitable_operators;
  // A step that returns an error has completed as well, so it ends the race just as a value does.
  // Index 0 is the step, index 1 the guard; the loser is cancelled.
  auto outcome = co_await (std::move(step) || prestart_stop_guard(db, dispatch_id, host_generation, host_stop));
  if (outcome.index() == 1) co_return std::unexpected(std::move(std::get<1>(outcome)));
  auto& done = std::get<0>(outcome);
  if (!done) co_return std::unexpected(done.error().display());
  // An expected<void> holds nothing to move out, so the void case needs its own return.
  if constexpr (std::is_void_v<T>)
    co_return std::expected<void, std::string>();
  else
    co_return std::move(*done);
}

// Null, arrays and plain values are refused, not only oversized objects. The limit counts bytes of
// the serialized text and includes the limit itself; an object that cannot be serialized does not
// fit either.
bool receipt_fits(const json& configuration) {
  if (!configuration.is_object()) return false;
  auto text = machine_attempts::dump_journal_json(configuration);
  return text && text->size() <= kMaxConfigurationReceiptBytes;
}

}  // namespace

// Has no successful end: it returns only with a reason to abandon the step it races. It keeps
// views and references, so it must be awaited while the caller's strings and watcher live.
asio::awaitable<std::string> prestart_stop_guard(const SessionDb& db, std::string_view dispatch_id,
                                               std::string_view host_generation, HostStopWatcher& host_stop) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  for (;;) {
    // The host stop is read before the journal, so its text wins when a cancel is pending too.
    if (host_stop.value()) co_return std::string(kStoppedBeforeTurnText);
    auto pending = machine_attempts::check_prestart_cancellation(db, dispatch_id, host_generation);
    // A journal that cannot be read ends the guard as well, since a cancel could then no longer be
    // noticed.
    if (!pending) co_return pending.error().display();
    if (*pending) co_return std::string(kCancelledBeforeTurnText);
    // A cancel shows only in the journal and wakes nobody, so the tick bounds how long it goes
    // unseen; a host stop wakes the loop at once. Whichever wakes it, both conditions are read
    // afresh.
    tick.expires_after(kStopGuardInterval);
    using namespace asio::experimental::awaitable_operators;
    // With the sender gone no change can come, only ticks.
    if (host_stop.sender_gone())
      co_await tick.async_wait(asio::use_awaitable);
    else
      co_await (host_stop.changed() || tick.async_wait(asio::use_awaitable));
  }
}

// Only the directory varies between dispatches. It is not checked here; run_native_thread does
// that before it starts a new thread.
scope::ThreadScope dispatch_scope(std::string project_cwd) {
  return scope::ThreadScope{std::move(project_cwd), std::nullopt, true, scope::ApprovalPolicy::OnRequest};
}

// Moves a launch from preparing to thread_ready under the given thread id and configuration.
// Identity and receipt are checked before the transaction opens, so bad input never reaches the
// journal.
DbResult<void> bind_native_thread(const SessionDb& db, std::string_view dispatch_id, std::string_view host_generation,
                                  std::string_view thread_id, const json& configuration) {
  if (auto ok = machine_attempts::check_native_identities({thread_id}); !ok) return ok;
  if (!receipt_fits(configuration)) return refused<void>("invalid configuration receipt");
  auto text = machine_attempts::dump_journal_json(configuration);
  if (!text) return failed<void>(std::move(text.error()));
  return machine_attempts::run_journal_transaction(
      db, dispatch_id, host_generation,
      [&](sqlite3* connection, const MachineAttempt& launch) -> DbResult<TransactionEnd> {
        // Repeating the same binding is harmless. If the launch is ready with t1, binding t1 with
        // the same configuration rolls back without writing again, while t2 or another
        // configuration falls through to the phase test and is refused.
        if (launch.phase == sdb::MachineAttemptPhase::thread_ready && launch.thread_id == thread_id &&
            launch.configuration == configuration)
          return TransactionEnd::Rollback;
        if (launch.phase != sdb::MachineAttemptPhase::preparing)
          return refused<TransactionEnd>("operation is not admissible in this phase");
        if (auto ok =
                machine_attempts::record_thread_ready(connection, dispatch_id, thread_id, *text, sdb::unix_time_ms());
            !ok)
          return failed<TransactionEnd>(std::move(ok.error()));
        // Loaded again on the same connection because launch was read before the write above; the
        // event must be made from the row that now holds the thread.
        auto bound = vorlith_supervisor::load_persisted_machine_launch(connection, dispatch_id);
        if (!bound) return failed<TransactionEnd>(std::move(bound.error()));
        if (auto event =
                machine_attempts::machine_event_details(connection, *bound, "machine_thread_bound", json::object());
            !event)
          return failed<TransactionEnd>(std::move(event.error()));
        // Reached only when both the thread record and the event step succeeded, so the two are
        // committed together.
        return TransactionEnd::Commit;
      });
}

// The strings, launch and scope are held by value across the suspensions; db, controller,
// host_stop and pool are references and must outlive the run.
asio::awaitable<Outcome> run_native_thread(const SessionDb& db, std::string dispatch_id, std::string host_generation,
                                           MachineAttempt launch, scope::ThreadScope thread_scope,
                                           CodexController& controller, HostStopWatcher& host_stop,
                                           BlockingPool& pool) {
  if (host_stop.value()) co_return std::unexpected(std::string(kStoppedBeforeThreadText));

  auto initialized = co_await guarded<void>(db, dispatch_id, host_generation, host_stop, controller.initialize());
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));

  std::string thread_id;
  if (!launch.thread_id) {
    // Only a new thread has its directory checked here; the resume path passes the scope on as it
    // is.
    if (!scope::check_scope_cwd(thread_scope.cwd)) co_return std::unexpected(std::string(scope::kInvalidCwdText));
    auto started = co_await guarded<app_server::ThreadSnapshot>(db, dispatch_id, host_generation, host_stop,
                                                                controller.start_thread(thread_scope));
    if (!started) co_return std::unexpected(std::move(started.error()));
    machine_seam("thread.after_start");
    // Until this commits, the new thread's id is held only in memory. A failure here must end the
    // run, or a turn would start on a thread the journal does not know.
    if (auto bound = bind_native_thread(db, dispatch_id, host_generation, started->id, started->acknowledgement);
        !bound)
      co_return std::unexpected(bound.error().display());
    thread_id = std::move(started->id);
  } else {
    thread_id = *launch.thread_id;
    auto resumed = co_await guarded<app_server::ThreadSnapshot>(db, dispatch_id, host_generation, host_stop,
                                                                controller.resume_thread(thread_id, thread_scope));
    if (!resumed) co_return std::unexpected(std::move(resumed.error()));
    // No turn has been started for this launch yet, so the saved thread must be empty. A snapshot
    // that is not fully hydrated cannot prove that, and is refused like one with turns.
    if (!resumed->fully_hydrated || !resumed->turns.empty())
      co_return std::unexpected(std::string(kPrestartHistoryText));
  }

  // The guard ended with the last request, so a stop that came during the binding is caught here.
  if (host_stop.value()) co_return std::unexpected(std::string(kStoppedBeforeTurnText));
  auto dispatched = co_await await_flow_verification(pool, db, dispatch_id, host_generation, host_stop);
  if (!dispatched) co_return std::unexpected(std::move(dispatched.error()));

  // Not wrapped in guarded: a cancel or host stop does not drop the turn request halfway from
  // here.
  auto turn =
      co_await start_first_turn(db, host_generation, dispatch_id, controller, thread_id, std::move(*dispatched));
  if (!turn) co_return std::unexpected(std::move(turn.error()));

  vorlith_codex::controller::CodexTaskIdentity owned{thread_id, turn->id};
  // Copied now because the turn itself is moved into the reconciliation below, and the event
  // stream still needs its id.
  const std::string turn_id = turn->id;
  auto reconciled = co_await receipts::reconcile_turn_history(db, host_generation, dispatch_id, controller,
                                                              std::move(owned), std::move(*turn));
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  auto [status, excerpt] = std::move(*reconciled);
  // The stream starts from the reconciled status and excerpt; a missing excerpt becomes an empty
  // string.
  co_return co_await run_event_stream(db, host_generation, dispatch_id, controller, host_stop, thread_id, turn_id,
                                      excerpt.value_or(std::string()), status);
}

namespace connections {

asio::awaitable<native_connection::RetentionResult> finish_native_server(
    const SessionDb& db, std::string dispatch_id, std::string host_generation,
    std::optional<machine_attempts::MachineConnection> connection,
    asio::awaitable<native_connection::RetentionResult> retention) {
  // The retention work begins only at this await, and its result is returned unchanged on both
  // paths.
  const auto result = co_await std::move(retention);
  // Without a known connection there is nothing to record the exit against, and a leader still
  // running has no exit to record.
  if (!result.leader_exited || !connection) co_return result;
  // The exit is a fact for a later generation to find; failing to record
  // it now changes nothing this one can act on.
  (void)machine_attempts::record_native_leader_exit(db, dispatch_id, host_generation, *connection, "child_wait",
                                                    result.io_drained);
  co_return result;
}

}  // namespace connections

}  // namespace vorlith_machine::machine_runtime
