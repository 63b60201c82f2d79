#pragma once
// The router's stop paths as tables: prepare_shutdown, the stop after the
// transport closed, the router's teardown, and the reap that starts every
// request. Each row names its target (a worker family, a subsystem or a
// router flag), its action, its bound and poll interval, and what its
// failure does on that path. One list cannot give these orders (the
// backend is flagged early and awaited late; the companion stops before the
// agent watcher on one path and after it on another), so each path keeps
// its own table. No row waits for a worker family without a bound: a
// worker that does not end within it is left running, and the teardown's
// last step lets go of what still runs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vorlith_host/families.hpp"
#include "vorlith_host/frame.hpp"

namespace vorlith_host::router {

struct RouterState;

enum class StopAction : std::uint8_t {
  // On the row's family.
  FlagWorkers,          // set every stop flag
  BoundedWait,          // set every stop flag, then reap every poll until empty or the bound
  ReapUntilEmpty,       // reap every poll until empty or the bound
  JoinEndedReleaseRest, // join the ended workers, let the others run on unowned
  // On subsystems.
  PersistenceFlush,     // wait until the persistence worker has answered every accepted job
  PersistenceClose,     // close its queue and join it after it answered what waits
  NativeShutdown,       // ask the native execution service to shut down
  NativeAwaitExit,      // wait until the native execution service has exited
  AgentWatcherDropLeases,
  AgentWatcherStop,     // the watcher's own bounded stop
  CompanionStop,
  SupervisedShutdown,   // cancel supervised terminals and record the stop of supervised work
  TerminalsDetachAll,
  PanesDrain,           // every pane start reservation, every pane run and its poller
  RoutedPtyClear,
  GitWatcherShutdown,   // bounded stop of the git watcher; it stays held
  GitWatcherTakeShutdown,  // take the git watcher out, stop it within its bound, release it
  GitCancel,            // kill the git runs of the git workers
  VoiceStop,            // send the voice worker Shutdown, release the shortcuts
  SessionDbClose,       // checkpoint the log into the database file and close it, within the bound
  // On router flags.
  SetStopRequested,
  SetShuttingDown,
  ReleaseRemainingWorkers,
#ifdef VORLITH_TEST_SEAMS
  OpenTestLatch,
#endif
};

// What a failed step does.
struct StepFailure {
  // Answer: the step built its own answer (its catalogue's texts).
  enum class Kind : std::uint8_t { Ignore, Respond, Warn, Error, Answer };
  enum class Details : std::uint8_t { None, Operation, OperationStopping };
  Kind kind = Kind::Ignore;
  std::string_view code;  // Respond
  // Respond: the message. Warn and Error: the log line, "{}" filled with the
  // failure's cause.
  std::string_view text;
  bool retryable = true;
  Details details = Details::None;
  // Respond: a line also logged at error level, "{}" filled with the cause.
  std::string_view log = {};
};

struct StopStep {
  std::string_view label;
  StopAction action;
  Family family = Family::Sync;
  std::chrono::milliseconds bound{0};
  std::chrono::milliseconds poll{0};
  StepFailure failure = {};
};

std::span<const StopStep> prepare_shutdown_steps();
std::span<const StopStep> transport_closed_steps();
std::span<const StopStep> router_drop_steps();

// Runs the steps in order. On a Respond failure it stops and returns that
// response for `request_id`; every other failure is logged (or ignored) and
// the next step runs.
std::optional<HostResponse> run_stop_steps(RouterState& state, std::span<const StopStep> steps,
                                           const std::string& request_id = {});

// Joins the ended workers of every family and the agent watcher, in the
// order every request starts with.
void reap_before_request(RouterState& state);

}  // namespace vorlith_host::router
