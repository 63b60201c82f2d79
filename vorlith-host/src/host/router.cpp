/*
 * Takes a request through the registry lookup, the envelope check and the method's handler, which
 * reaches host state through a context that checks each service against the method's row. A
 * handler either returns its answer or starts a worker thread, which writes the answer to the
 * shared output itself. Workers are kept in one list per family; that list sets the busy limit and
 * is what stopping and joining work on. Costly startup checks run step by step on a background
 * thread, and a caller that needs them early runs the remaining steps itself. Closing the
 * transport and destroying the router each run their own table of stop steps.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_host/router.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/environment.hpp"
#include "platform/thread.hpp"
#include "platform/thread_beside.hpp"
#include "host/router_state.hpp"
#include "host/stop_tables.hpp"
#include "terminals/cloud_runtime.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/stderr_writer.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_git/safe_git.hpp"
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {
namespace {

constexpr std::string_view kTarget = "vorlith_host::router";
// Inclusive: 660000 passes, 660001 is refused.
constexpr std::uint64_t kMaxDeadlineMs = 660'000;

// None when the envelope is acceptable, else the refusal to send.
// `registered`: the method is a registry row's exact name, which is a valid
// method name by itself (every row's is), so its letters need no look.
std::optional<HostResponse> validate_request_envelope(const RouterState& state, const RequestFrame& request,
                                                      bool registered) {
  // The first rule broken decides the answer. This refusal and the next echo an id that has not
  // passed the UUID check.
  if (request.v != kProtocolVersion)
    return HostResponse::make_error(request.id, "protocol_version_mismatch", "Host protocol version is incompatible",
                                    false, nlohmann::json{{"expected", kProtocolVersion}, {"received", request.v}});
  if (!vorlith_core::uuid::is_uuid(request.id))
    return HostResponse::make_error(request.id, "invalid_request_id", "Request id must be a UUID", false);
  if (request.deadlineMs < 1 || request.deadlineMs > kMaxDeadlineMs)
    return HostResponse::make_error(request.id, "invalid_deadline",
                                    "deadlineMs must be a positive relative timeout within the host limit", false,
                                    nlohmann::json{{"maximumMs", kMaxDeadlineMs}});
  // A well-formed but unknown name passes here; once the handshake is done, dispatch answers it
  // with method_not_found.
  if (!registered && !is_valid_method_name(request.method))
    return HostResponse::make_error(request.id, "invalid_method", "Method name is invalid", false);
  if (!state.profile && request.method != "handshake")
    return HostResponse::make_error(request.id, "handshake_required",
                                    "The first request must complete the host handshake", false);
  // A handshake is refused too from here on.
  if (state.shutting_down && request.method != "host_status")
    return HostResponse::make_error(request.id, "host_shutting_down", "Host is shutting down", true);
  return std::nullopt;
}

}  // namespace

void log_panic(std::string_view thread_name, std::string_view what) {
  vorlith_core::log::error(kTarget, "thread {} failed: {}", thread_name, what);
}

// ---------------------------------------------------------------- state

RouterState::RouterState(SharedOutput out) : output(std::move(out)), pty(cloud_pty_runtime()) {
  // Without the thread the checks are made on first use.
  if (auto started = vorlith_platform::spawn_named_thread(
          "vorlith-checks", [this] { while (make_next_check()) {} }, log_panic))
    checks_thread.handle = std::move(*started);
  // abort runs no destructors, so none of the router's stop steps happen on this path.
  if (!voice.start(output)) {
    vorlith_core::write_stderr_line("failed to spawn vorlith-voice worker thread");
    std::abort();
  }
}

namespace {
using CheckStep = void (*)(ConstructionChecks&);
// Steps run one at a time in this order, each at most once. The count is taken from the array, so
// a new step needs just its entry here.
constexpr CheckStep kCheckSteps[] = {
    // The crypto library loads its configuration and providers on first
    // use, which costs milliseconds; paying it first here keeps it out of
    // the first request that needs a digest (the handshake).
    [](ConstructionChecks&) { EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr)); },
    [](ConstructionChecks& c) { c.tmux_available = probe_tmux_available(); },
    [](ConstructionChecks& c) { c.cloud_origin = vorlith_cloud_session::pin_cloud_origin(); },
    [](ConstructionChecks& c) {
      c.cli_discovery_enabled = cli_discovery_enabled_from_env();
      c.cli_home = resolve_cli_home();
    },
    [](ConstructionChecks& c) { c.team_authority = build_team_authority(); },
    [](ConstructionChecks& c) { c.port_probes = pin_port_probes(); },
    [](ConstructionChecks& c) {
      // A failed pin leaves safe_git as it was, and the step still counts as done; it is not tried
      // again.
      if (auto git = vorlith_git::pin_safe_git())
        c.safe_git = std::make_shared<const vorlith_git::SafeGit>(std::move(*git));
    },
};
}  // namespace

// Runs at most one step and returns whether more remain: of seven steps, the seventh call runs the
// last and returns false. The lock is released between steps, so the background thread and a
// waiting caller can take turns. The counter moves before the step runs, so a step that throws is
// not repeated.
bool RouterState::make_next_check() const {
  std::lock_guard lock(checks_mutex);
  if (checks_next < std::size(kCheckSteps)) kCheckSteps[checks_next++](checks_made);
  if (checks_next < std::size(kCheckSteps)) return true;
  // Pairs with the acquire load in checks(): a thread that sees true also sees the results,
  // without taking the mutex.
  checks_complete.store(true, std::memory_order_release);
  return false;
}

// The loop body is empty because the condition does the work. After it no step is left to write
// the results, so the reference can be read without the lock.
const ConstructionChecks& RouterState::checks() const {
  while (!checks_complete.load(std::memory_order_acquire) && make_next_check()) {
  }
  return checks_made;
}

// Joins ended workers and closes the gaps in order: with A and C ended, B moves to place 0, D to
// place 1, and the list shrinks to two.
void WorkerLists::reap(Family family) {
  auto& list = of(family);
  if (list.empty()) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].has_finished()) {
      list[i].thread.join();
      continue;
    }
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
}

void WorkerLists::flag(Family family) {
  for (auto& entry : of(family))
    if (entry.stop) entry.stop->store(true, std::memory_order_release);
}

// Every flag is set before the first join, so the workers wind down side by side: three that need
// 100 ms each take about 100 ms, not 300. There is no time limit, and a worker without a flag is
// waited for until it ends by itself.
void WorkerLists::stop_and_join(Family family) {
  auto list = std::move(of(family));
  of(family).clear();
  for (auto& entry : list)
    if (entry.stop) entry.stop->store(true, std::memory_order_release);
  for (auto& entry : list) entry.thread.join();
}

// Reaps at least once, even with a zero bound, and may overrun by about one poll: bound 100 and
// poll 30 look at 0, 30, 60, 90 and 120 ms. On false the remaining workers stay in the list.
bool WorkerLists::reap_until_empty(Family family, std::chrono::milliseconds bound, std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    reap(family);
    if (of(family).empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

void WorkerLists::join_ended_release_rest(Family family) {
  // Dropping a handle joins a thread that has ended and lets a running one
  // finish on its own.
  of(family).clear();
}

// The cast relies on the families that have lists being numbered from zero without gaps.
void WorkerLists::release_all() {
  for (std::size_t i = 0; i < kWorkerListCount; ++i) join_ended_release_rest(static_cast<Family>(i));
}

// ---------------------------------------------------------------- router

HostRouter::HostRouter(SharedOutput output) : state_(std::make_unique<RouterState>(std::move(output))) {}

// Runs in the destructor body, while state_ is still whole.
HostRouter::~HostRouter() { run_stop_steps(*state_, router_drop_steps()); }

std::optional<HostResponse> HostRouter::check_envelope(const RequestFrame& request) const {
  return validate_request_envelope(*state_, request, find_method(request.method) != nullptr);
}

bool HostRouter::shutting_down() const { return state_->shutting_down; }
const SharedOutput& HostRouter::output() const { return state_->output; }

// Before a handshake has set a profile this does nothing; the drop steps still run in the
// destructor.
void HostRouter::shutdown_after_transport_closed() {
  if (!state_->profile) return;
  run_stop_steps(*state_, transport_closed_steps());
}

#ifdef VORLITH_TEST_SEAMS
void HostRouter::presume_handshake_for_tests() { state_->profile = std::make_shared<ProfileSession>(); }
void HostRouter::trace_stop_steps(std::shared_ptr<std::vector<std::string>> trace) {
  state_->stop_trace = std::move(trace);
}
#endif

// An empty result means that no answer is to be written by the caller, as when a started worker
// will write its own. The row is looked up ahead of the envelope check, which needs to know
// whether the name is registered.
std::optional<HostResponse> HostRouter::dispatch(RequestFrame& request) {
  auto& state = *state_;
  reap_before_request(state);
  const MethodRow* row = find_method(request.method);
  if (auto refusal = validate_request_envelope(state, request, row != nullptr)) return refusal;
  if (!row)
    return HostResponse::make_error(request.id, "method_not_found", "Host method is not available", false,
                                    nlohmann::json{{"method", request.method}});
  if (!row->binding.handler) return HostResponse::from_error(request.id, not_built_error(*row));
  MethodContext ctx(state, *row, request);
  return row->binding.handler(ctx);
}

bool is_valid_method_name(std::string_view method) {
  if (method.empty() || method.size() > 64) return false;
  for (char c : method)
    if (c != '_' && (c < 'a' || c > 'z')) return false;
  return true;
}

// ---------------------------------------------------------------- context

std::string_view MethodContext::operation() const { return row_.operation; }
const SharedOutput& MethodContext::output() const { return state_.output; }

// dispatch does not catch this exception, so unless the handler does, it leaves the request loop.
void MethodContext::require(Service service) const {
  if (!(row_.services & service))
    throw std::logic_error(fmt::format("{} reached a service its row does not declare", row_.name));
}

const std::shared_ptr<ProfileSession>& MethodContext::profile() const {
  require(kProfile);
  return state_.profile;
}

PersistenceWorkerHandle* MethodContext::persistence() const {
  require(kPersistence);
  return state_.persistence.get();
}

const ConstructionChecks& MethodContext::checks() const {
  require(kChecks);
  return state_.checks();
}

// Hands out the whole state, past the checks of the other accessors.
RouterState& MethodContext::router() const {
  require(kRouter);
  return state_;
}

const std::shared_ptr<vorlith_pane::PaneRegistry>& MethodContext::pane_registry() const {
  require(kPanes);
  return state_.pane_registry;
}

const vorlith_persistence::session_db::SessionDb* MethodContext::session_db() const {
  require(kSessionDb);
  const auto& handle = state_.session_db.handle();
  return handle ? &*handle : nullptr;
}

#ifdef VORLITH_TEST_SEAMS
std::shared_ptr<TestLatch>& MethodContext::test_latch() const {
  require(kTestSeams);
  return state_.test_latch;
}
#endif

#ifdef VORLITH_TEST_SEAMS
namespace {
// Keeps a worker alive after its answer for the milliseconds the
// environment names, as a busy machine may.
void linger_after_answer_for_tests() {
  static const long ms = [] {
    auto text = vorlith_platform::process_environment()("VORLITH_TEST_WORKER_LINGER_MS");
    return text ? std::strtol(text->c_str(), nullptr, 10) : 0L;
  }();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
}  // namespace
#endif

// Returns a refusal if the family is full or the thread does not start, and nothing once the
// worker runs. The thread captures no reference to this context or its request, because both may
// be gone or reused while it works.
std::optional<HostResponse> MethodContext::start_worker(WorkerBody body, std::shared_ptr<void> data,
                                                        std::string_view backend_command,
                                                        std::shared_ptr<std::atomic<bool>> stop,
                                                        std::function<void()> on_unwritten) {
  require(kWorkers);
  const auto& info = family_info(row_.family);
  auto& list = state_.workers.of(row_.family);
  if (auto busy = refuse_if_busy(backend_command)) return busy;

  WorkerContext ctx;
  ctx.request_id = request_.id;
  ctx.method = request_.method;
  ctx.dispatched = std::chrono::steady_clock::now();
  ctx.deadline = family_deadline(row_.family, ctx.dispatched, request_.deadlineMs);
  // The caller's own flag wins. A family without flags leaves this null, and the stop functions
  // skip such entries.
  if (stop) ctx.stop = std::move(stop);
  else if (info.has_stop_flag) ctx.stop = std::make_shared<std::atomic<bool>>(false);
  ctx.output = state_.output;

  WorkerEntry entry;
  // Shared with the worker's context, which is how flag() and stop_and_join() reach a running
  // body.
  entry.stop = ctx.stop;
  entry.data = std::move(data);
  entry.answered = std::make_shared<std::atomic<bool>>(false);
  std::string thread_name = worker_thread_name(row_);
  auto failure = catalogue_error(info.catalogue, row_.operation);
  // The protocol thread goes back to its input once the worker has started:
  // the worker starts on its processor, not on one it has to wait for.
  auto thread = vorlith_platform::spawn_named_thread_beside_caller(
      thread_name, [ctx = std::move(ctx), body = std::move(body), failure = std::move(failure),
                    write_failure_log = info.write_failure_log, answered = entry.answered,
                    on_unwritten = std::move(on_unwritten)]() {
        // A failing operation is logged and its request still gets the
        // family's failure answer.
        std::optional<HostResponse> response;
        try {
          response = body(ctx);
        } catch (const std::exception& e) {
          vorlith_core::log::error(kTarget, "{} worker failed: {}", ctx.method, e.what());
        } catch (...) {
          vorlith_core::log::error(kTarget, "{} worker failed", ctx.method);
        }
        // Covers a body that threw as well as one that returned nothing.
        if (!response) response = HostResponse::from_error(ctx.request_id, failure);
        // Set before the write, so the flag is already true when the front end can see the answer;
        // it stays true if the write fails.
        answered->store(true, std::memory_order_release);
        if (auto w = write_response_or_refusal(*ctx.output, *response, ctx.method); !w) {
          // A family's own text is a format string read at run time with one argument, the error;
          // a malformed one throws.
          if (write_failure_log.empty())
            vorlith_core::log::error(kTarget, "{} response could not be written: {}", ctx.method, w.error().display());
          else
            vorlith_core::log::write(vorlith_core::log::Level::Warn, kTarget,
                                     fmt::format(fmt::runtime(write_failure_log), w.error().display()));
          if (on_unwritten) on_unwritten();
        }
#ifdef VORLITH_TEST_SEAMS
        linger_after_answer_for_tests();
#endif
      },
      log_panic);
  // The body, context and failure answer were moved into the closure, so the refusal is built
  // anew. The list has not been touched yet.
  if (!thread) {
    vorlith_core::log::error(kTarget, "failed to start {}: {}", thread_name, thread.error().message());
    // A method with a thread of its own answers in its own word.
    auto operation =
        info.unstarted_operation.empty() || !row_.thread_name.empty() ? row_.operation : info.unstarted_operation;
    auto refusal = catalogue_error(info.catalogue, operation);
    refusal.retryable = info.unstarted_retryable;
    return fail(std::move(refusal));
  }
  // The worker may have answered already; its entry is added all the same, so that a later reap
  // joins it.
  entry.thread = std::move(*thread);
  list.push_back(std::move(entry));
  return std::nullopt;
}

// Ended workers count until they are reaped. With a limit of 1, a single entry is enough to
// refuse.
std::optional<HostResponse> MethodContext::refuse_if_busy(std::string_view backend_command) const {
  require(kWorkers);
  if (state_.workers.of(row_.family).size() >= family_info(row_.family).limit)
    return fail(busy_error(row_, backend_command));
  return std::nullopt;
}

}  // namespace vorlith_host::router
