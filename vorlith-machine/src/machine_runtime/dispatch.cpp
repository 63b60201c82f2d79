#include "vorlith_machine/machine_runtime/dispatch.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorlith_codex/controller.hpp"
#include "vorlith_codex/controller/turns.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_controls.hpp"
#include "vorlith_machine/machine_descendants.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_recovery.hpp"
#include "vorlith_machine/machine_runtime/checks.hpp"
#include "vorlith_machine/machine_runtime/controls.hpp"
#include "vorlith_machine/machine_runtime/descendants.hpp"
#include "vorlith_machine/machine_runtime/event_stream.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/reconnect.hpp"
#include "vorlith_machine/machine_runtime/recovery.hpp"
#include "vorlith_machine/machine_runtime/thread_run.hpp"

namespace vorlith_machine::machine_runtime {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
using machine_attempts::MachineAttempt;
using machine_attempts::MachineAttemptPhase;
using machine_attempts::MachineTurnStatus;
using machine_attempts::SessionDb;
using vorlith_codex::controller::CodexTaskIdentity;

namespace {

using Outcome = std::expected<void, std::string>;

enum class DispatchPath { fresh, reconnect, recovery };

DispatchPath path_of(MachineAttemptPhase phase) {
  if (phase == MachineAttemptPhase::paused) return DispatchPath::recovery;
  if (phase == MachineAttemptPhase::uncertain) return DispatchPath::reconnect;
  return DispatchPath::fresh;
}

app_server::TurnStatus wire_status(MachineTurnStatus status) {
  switch (status) {
    case MachineTurnStatus::completed:
      return app_server::TurnStatus::Completed;
    case MachineTurnStatus::interrupted:
      return app_server::TurnStatus::Interrupted;
    case MachineTurnStatus::failed:
      break;
  }
  return app_server::TurnStatus::Failed;
}

// A recovered or reconnected attempt's server is awaited against the stop
// signal alone: a stop seen at any point, even beside a finished launch,
// wins (the launch's lease then lets its own server go).
asio::awaitable<NativeServerResult> launch_until_stop(HostStopWatcher& stop,
                                                      asio::awaitable<NativeServerResult> launch) {
  auto stopped = [] { return NativeServerResult(std::unexpect, std::string(recovery::kHostStoppedText)); };
  if (stop.value()) co_return stopped();
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (stop.changed() || std::move(launch));
  if (first.index() == 0 || stop.has_changed()) {
    stop.mark_seen();
    co_return stopped();
  }
  co_return std::move(std::get<1>(first));
}

// A fresh attempt's server is awaited while the stop signal and a waiting
// cancellation are looked at every 100 ms.
asio::awaitable<NativeServerResult> launch_guarded(const SessionDb& db, std::string_view dispatch_id,
                                                   std::string_view host_generation, HostStopWatcher& stop,
                                                   asio::awaitable<NativeServerResult> launch) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (prestart_stop_guard(db, dispatch_id, host_generation, stop) || std::move(launch));
  if (first.index() == 0) co_return NativeServerResult(std::unexpect, std::move(std::get<0>(first)));
  co_return std::move(std::get<1>(first));
}

// The lease's connection must be the dispatch's one open connection in
// the journal, identical in every recorded field.
Outcome check_ownership(const SessionDb& db, std::string_view dispatch_id, std::string_view host_generation,
                        const machine_attempts::MachineConnection& leased) {
  auto open = machine_attempts::load_native_connection(db, dispatch_id, host_generation);
  if (!open) return Outcome(std::unexpect, open.error().display());
  if (!*open || **open != leased) return Outcome(std::unexpect, std::string(kControllerMismatchText));
  return {};
}

class DispatchRun {
 public:
  explicit DispatchRun(DispatchTask task)
      : db_(std::move(task.db)),
        generation_(std::move(task.host_generation)),
        attempt_(std::move(task.attempt)),
        dispatch_(attempt_.payload.dispatch_id),
        stop_(std::move(task.stop)),
        launcher_(std::move(task.launcher)),
        pool_(task.blocking ? std::move(task.blocking) : std::make_shared<BlockingPool>()),
        path_(path_of(attempt_.phase)) {}

  asio::awaitable<void> run() {
    if (auto previous = check_previous_connection(db_, dispatch_, generation_); !previous) {
      record_unsettled(previous.error());
      co_return;
    }

    auto launched = co_await launch();
    if (!launched) {
      launch_failed(launched.error());
      co_return;
    }
    server_.emplace(std::move(*launched));

    if (auto owned = check_ownership(db_, dispatch_, generation_, server_->lease.connection); !owned) {
      co_await native_connection::manage_retention(take_server());
      record_unsettled(owned.error());
      co_return;
    }

    Outcome outcome = co_await main_work();
    if (outcome) {
      co_await finish();
      co_return;
    }
    co_await handle_failure(std::move(outcome.error()));
  }

 private:
  // Before any server is known: recovery waits for a paused attempt; any
  // other becomes uncertain. Nothing is left to report a failed write to.
  void record_unsettled(const std::string& text) {
    if (attempt_.phase == MachineAttemptPhase::paused)
      (void)machine_attempts::record_machine_recovery_waiting(db_, dispatch_, generation_, text);
    else
      (void)machine_attempts::mark_machine_attempt_uncertain(db_, dispatch_, generation_, text);
  }

  asio::awaitable<NativeServerResult> open_server() {
    NativeLaunchSettings settings{attempt_.payload.cwd};
    return (*launcher_)(std::move(settings), command_owner_recorder(db_, dispatch_, generation_),
                        descendant_recorder(db_, dispatch_, generation_), attempt_);
  }

  // A fresh attempt's server is started again after a failed start, a
  // bounded number of times with a growing pause, while neither a stop
  // nor a cancel has come and the failed server is off the record.
  asio::awaitable<NativeServerResult> launch() {
    if (path_ != DispatchPath::fresh) {
      co_return co_await launch_until_stop(stop_, open_server());
    }
    for (int start = 1;; ++start) {
      auto result = co_await launch_guarded(db_, dispatch_, generation_, stop_, open_server());
      starts_ = start;
      if (result || start >= kServerStarts || !may_start_again()) co_return result;
      vorlith_core::log::warn(kDispatchLogTarget, "native server start {} of {} for {} failed: {}", start,
                              kServerStarts, dispatch_, result.error());
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer pause(executor, kServerStartBackoff * (1 << (start - 1)));
      using namespace asio::experimental::awaitable_operators;
      auto waited = co_await (prestart_stop_guard(db_, dispatch_, generation_, stop_) ||
                              pause.async_wait(asio::use_awaitable));
      if (waited.index() == 0) co_return NativeServerResult(std::unexpect, std::move(std::get<0>(waited)));
    }
  }

  bool may_start_again() {
    if (stop_.value()) return false;
    auto cancel = machine_attempts::check_prestart_cancellation(db_, dispatch_, generation_);
    if (!cancel || *cancel) return false;
    auto open = machine_attempts::load_native_connection(db_, dispatch_, generation_);
    return open && !open->has_value();
  }

  void launch_failed(const std::string& text) {
    if (attempt_.phase == MachineAttemptPhase::paused) {
      (void)machine_attempts::record_machine_recovery_waiting(db_, dispatch_, generation_, text);
      return;
    }
    // Every start failed: the attempt ends before its start with the
    // reason, and is not started again by itself.
    if (path_ == DispatchPath::fresh && starts_ >= kServerStarts && !stop_.value()) {
      auto closed = machine_attempts::close_failed_start(db_, dispatch_, generation_, text, starts_);
      if (closed && *closed) return;
    }
    close_before_start(text);
    if (path_ == DispatchPath::reconnect) settle_if_server_gone(text);
  }

  // An uncertain attempt whose server is gone (it died, or was ended for
  // not answering) can never be reattached, and nothing of its turn runs:
  // it fails with the reason rather than come back uncertain at every
  // recovery.
  void settle_if_server_gone(const std::string& text) {
    auto open = machine_attempts::load_native_connection(db_, dispatch_, generation_);
    if (!open || open->has_value()) return;
    (void)machine_attempts::fail_ended_machine_attempt(db_, dispatch_, generation_, text);
  }

  // Closes an attempt that never reached its first turn (paused before
  // start while the host stops, aborted for a waiting cancel); an attempt
  // it does not apply to becomes uncertain.
  void close_before_start(const std::string& text) {
    auto closed = machine_attempts::prestart_machine_attempt(db_, dispatch_, generation_, stop_.value());
    if (closed && *closed) return;
    (void)machine_attempts::mark_machine_attempt_uncertain(db_, dispatch_, generation_, text);
  }

  NativeServerHandle take_server() {
    NativeServerHandle handle = std::move(*server_);
    server_.reset();
    return handle;
  }

  app_server::CodexController& controller() { return server_->controller; }

  asio::awaitable<Outcome> main_work() {
    switch (path_) {
      case DispatchPath::fresh: {
        auto scope = dispatch_scope(attempt_.payload.cwd);
        co_return co_await run_native_thread(db_, dispatch_, generation_, attempt_, std::move(scope), controller(),
                                             stop_, *pool_);
      }
      case DispatchPath::reconnect: {
        NativeLaunchSettings settings{attempt_.payload.cwd};
        co_return co_await reconnect::replay_controls(db_, generation_, attempt_, std::move(settings), *server_, stop_,
                                                      *pool_);
      }
      case DispatchPath::recovery:
        break;
    }
    co_return co_await recover();
  }

  // The paused thread is checked where the journal left it, its
  // descendants are reattached, and only then is the attempt running again
  // with its continuation queued for the stream to deliver.
  asio::awaitable<Outcome> recover() {
    if (!attempt_.thread_id) co_return Outcome(std::unexpect, std::string(kPausedNoThreadText));
    const std::string thread_id = *attempt_.thread_id;
    auto initialized = co_await recovery::initialize_until_stop(stop_, controller());
    if (!initialized) co_return Outcome(std::unexpect, std::move(initialized.error()));
    auto history = co_await recovery::read_history_until_stop(stop_, controller(), thread_id);
    if (!history) co_return Outcome(std::unexpect, std::move(history.error()));
    if (auto checked = check_recovery_history(*history, attempt_); !checked)
      co_return Outcome(std::unexpect, std::move(checked.error()));

    const descendants::RootTask root{thread_id, *attempt_.turn_id};
    auto inspection = co_await descendants::inspect_descendants(db_, generation_, dispatch_, controller(), root);
    if (!inspection) co_return Outcome(std::unexpect, std::move(inspection.error()));
    auto subscription = co_await descendants::subscribe_descendants(db_, generation_, dispatch_, controller(), root);
    if (!subscription) co_return Outcome(std::unexpect, std::move(subscription.error()));

    auto scope = dispatch_scope(attempt_.payload.cwd);
    auto resumed = co_await recovery::resume_thread_until_stop(stop_, controller(), thread_id, std::move(scope));
    if (!resumed) co_return Outcome(std::unexpect, std::move(resumed.error()));
    auto status = check_recovery_history(*resumed, attempt_);
    if (!status) co_return Outcome(std::unexpect, std::move(status.error()));

    if (auto ok = restore_command_ledger(db_, dispatch_, controller()); !ok)
      co_return Outcome(std::unexpect, std::move(ok.error()));
    if (stop_.value()) co_return Outcome(std::unexpect, std::string(kStoppedBeforeActivationText));
    auto active = machine_attempts::activate_machine_recovery(db_, dispatch_, generation_);
    if (!active) co_return Outcome(std::unexpect, active.error().display());
    if (!active->thread_id) co_return Outcome(std::unexpect, std::string(kRecoveredThreadMissingText));
    if (!active->turn_id) co_return Outcome(std::unexpect, std::string(kRecoveredTurnMissingText));
    co_return co_await run_event_stream(db_, generation_, dispatch_, controller(), stop_, *active->thread_id,
                                        *active->turn_id, std::string(), wire_status(*status));
  }

  // The journal, read afresh before each test, decides how a failure
  // closes.
  asio::awaitable<void> handle_failure(std::string text) {
    // A server that did not answer the stop is asked nothing more: each
    // request would wait its full time for nothing.
    if (text == kStopNotAnsweredText) reach_ = native_connection::Reach::lost;
    auto now = machine_attempts::load_machine_attempt(db_, dispatch_);
    if (now && path_ == DispatchPath::reconnect && now->phase == MachineAttemptPhase::uncertain) {
      co_await retire();
      (void)machine_attempts::mark_machine_attempt_uncertain(db_, dispatch_, generation_, text);
      settle_ended_turn(text);
      co_return;
    }
    now = machine_attempts::load_machine_attempt(db_, dispatch_);
    if (now && now->host_generation == generation_ && now->phase == MachineAttemptPhase::paused) {
      co_await retire();
      (void)machine_attempts::record_machine_recovery_waiting(db_, dispatch_, generation_, text);
      co_return;
    }
    now = machine_attempts::load_machine_attempt(db_, dispatch_);
    if (now && now->host_generation == generation_ &&
        (now->phase == MachineAttemptPhase::preparing || now->phase == MachineAttemptPhase::thread_ready)) {
      co_await retire();
      close_before_start(text);
      co_return;
    }

    // A cancel that waits is delivered first: it may settle what failed.
    if (reach_ != native_connection::Reach::lost) {
      auto cancel = machine_attempts::dispatch_machine_control(db_, dispatch_, generation_, true);
      if (cancel && *cancel) {
        machine_attempts::MachineControl control = std::move(**cancel);
        ControlResult delivered = co_await fail_control(db_, generation_, controller(), std::move(control));
        if (!std::holds_alternative<control_result::Failed>(delivered)) {
          co_await retire();
          co_return;
        }
      }
    }
    co_await close_unsettled(text);
    co_await finish();
    settle_ended_turn(text);
  }

  // A turn whose server was ended with everything it started has nothing
  // left to reconcile: no reattachment can reach it again, and nothing of
  // it still runs. Left uncertain it would hold its branch, and the run,
  // for good; it fails with the reason instead, as a failed turn does.
  void settle_ended_turn(const std::string& text) {
    if (!server_ended_) return;
    (void)machine_attempts::fail_ended_machine_attempt(db_, dispatch_, generation_, text);
  }

  // The turn still owned by this generation is stopped with everything it
  // started; the stop is receipted only when no descendant of it may still
  // run. The attempt ends uncertain with the failure either way.
  asio::awaitable<void> close_unsettled(const std::string& text) {
    auto now = machine_attempts::load_machine_attempt(db_, dispatch_);
    if (reach_ != native_connection::Reach::lost && now && now->host_generation == generation_ && now->thread_id &&
        now->turn_id) {
      CodexTaskIdentity identity{*now->thread_id, *now->turn_id};
      auto interrupted = co_await controller().interrupt_turn(identity);
      if (interrupted) {
        (void)co_await descendants::stop_descendants(db_, generation_, dispatch_, controller(), identity, true);
        auto listed = machine_descendants::list_native_descendants(db_, dispatch_, generation_);
        if (listed) {
          bool running = false;
          for (const auto& child : *listed)
            if (child.root_turn_id == identity.turn_id && !child.processes_stopped) running = true;
          if (!running)
            (void)machine_attempts::record_machine_stop_receipt(db_, dispatch_, generation_, identity.thread_id,
                                                                identity.turn_id);
        }
      }
    }
    (void)machine_attempts::mark_machine_attempt_uncertain(db_, dispatch_, generation_, text);
  }

  asio::awaitable<void> finish() {
    co_await retire();
    (void)machine_interactions::stale_generation_interactions(db_, dispatch_, generation_);
  }

  asio::awaitable<void> retire() {
    if (!server_) co_return;
    std::optional<machine_attempts::MachineConnection> connection = server_->lease.connection;
    auto retention = native_connection::manage_retention(take_server(), reach_);
    const auto retained = co_await connections::finish_native_server(db_, dispatch_, generation_,
                                                                     std::move(connection), std::move(retention));
    server_ended_ = retained.server_ended;
  }

  SessionDb db_;
  std::string generation_;
  MachineAttempt attempt_;
  std::string dispatch_;
  HostStopWatcher stop_;
  SharedLauncher launcher_;
  std::shared_ptr<BlockingPool> pool_;
  DispatchPath path_;
  int starts_ = 0;
  std::optional<NativeServerHandle> server_;
  native_connection::Reach reach_ = native_connection::Reach::unknown;
  bool server_ended_ = false;
};

}  // namespace

NativeCommandObserver command_owner_recorder(SessionDb db, std::string dispatch_id, std::string host_generation) {
  return [db = std::move(db), dispatch_id = std::move(dispatch_id), host_generation = std::move(host_generation)](
             const std::string& thread, const std::string& turn, const std::string& item) -> Outcome {
    const machine_attempts::CommandItem one{thread, turn, item};
    if (auto ok = machine_attempts::record_command_owners(db, dispatch_id, host_generation, {&one, 1}); !ok)
      return Outcome(std::unexpect, ok.error().display());
    return {};
  };
}

NativeDescendantObserver descendant_recorder(SessionDb db, std::string dispatch_id, std::string host_generation) {
  return [db = std::move(db), dispatch_id = std::move(dispatch_id), host_generation = std::move(host_generation)](
             const std::string& method, const nlohmann::json& params) -> Outcome {
    if (auto ok = machine_descendants::record_native_descendants(db, dispatch_id, host_generation, method, params); !ok)
      return Outcome(std::unexpect, ok.error().display());
    return {};
  };
}

asio::awaitable<void> run_dispatch(DispatchTask task) {
  DispatchRun run(std::move(task));
  co_await run.run();
}

}  // namespace vorlith_machine::machine_runtime
