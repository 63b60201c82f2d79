#pragma once
// The router's stop paths as tables: prepare_shutdown, the stop after the
// transport closed, the router's teardown, and the reap that starts every
// request. Each row names its target (a worker family, a registered
// subsystem's step or a router flag), its action, its bound and poll
// interval, and what its failure does on that path. One list cannot give
// these orders (the backend is flagged early and awaited late; the
// companion stops before the agent watcher on one path and after it on
// another), so each path keeps its own table. No row waits for a worker
// family without a bound: a worker that does not end within it is left
// running, and the teardown's last step lets go of what still runs.
#include "vorlith_build/seams.hpp"
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorlith_host/families.hpp"
#include "host/subsystem.hpp"
#include "vorlith_host/frame.hpp"

namespace vorlith_host::router {

struct RouterState;

enum class StopAction : std::uint8_t {
  // On the row's family.
  FlagWorkers,          // set every stop flag
  BoundedWait,          // set every stop flag, then reap every poll until empty or the bound
  ReapUntilEmpty,       // reap every poll until empty or the bound
  JoinEndedReleaseRest, // join the ended workers, let the others run on unowned
  // The row's step of a registered subsystem.
  OnSubsystem,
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
  // OnSubsystem: the subsystem's name and its step's, the label's two
  // words ("companion.stop").
  std::string_view subsystem = {};
  std::string_view step = {};
};

std::span<const StopStep> prepare_shutdown_steps();
std::span<const StopStep> transport_closed_steps();
std::span<const StopStep> router_drop_steps();

// The registered step `subsystem.step`; null when `subsystems` has none.
const Subsystem::Step* find_subsystem_step(const std::vector<Subsystem>& subsystems, std::string_view subsystem,
                                           std::string_view step);

// Runs the steps in order. On a Respond failure it stops and returns that
// response for `request_id`; every other failure is logged (or ignored) and
// the next step runs.
std::optional<HostResponse> run_stop_steps(RouterState& state, std::span<const StopStep> steps,
                                           const std::string& request_id = {});

// Joins the ended workers of every family and runs the subsystems' "reap"
// steps (the agent watcher's thread), in the order every request starts
// with.
void reap_before_request(RouterState& state);

}  // namespace vorlith_host::router
