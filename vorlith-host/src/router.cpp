/*
 * Runs the host's requests on worker threads kept in one list per family. dispatch_request reaps
 * finished workers, validates the envelope, then answers through the synchronous handler or passes
 * the request to its family. When start_family_worker returns an empty optional, a thread has
 * taken the request and writes the answer to the shared output itself. List entry and worker share
 * a finished flag and, for some families, a stop flag; reaping, bounded stops and the destructor
 * use these to decide whether to join, wait or detach.
 */
#include "vorlith_host/router.hpp"

#include <openssl/evp.h>

#include <exception>
#include <stdexcept>
#include <system_error>

#include "platform/thread.hpp"
#include "vorlith_core/analytics.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/stderr_writer.hpp"
#include "vorlith_host/runtime.hpp"
#include "vorlith_core/uuid.hpp"

namespace vorlith_host::router {
namespace {

constexpr std::string_view kTarget = "vorlith_host::router";
// Eleven minutes, and inclusive: 660000 is accepted, 660001 is refused.
constexpr std::uint64_t kMaxDeadlineMs = 660'000;
// bounded_stop looks again about every 5 ms until 500 ms have passed, so a stuck family costs
// roughly a hundred passes before the caller moves on.
constexpr auto kBoundedWait = std::chrono::milliseconds(500);
constexpr auto kBoundedPoll = std::chrono::milliseconds(5);

// Waits without a limit and sets no stop flag, so a worker that never ends would hang the caller.
// The joinable test is needed because joining an empty thread handle throws.
void join_all(HostRouter& router, Family family) {
  for (auto& entry : router.workers(family))
    if (entry.thread.joinable()) entry.thread.join();
  router.workers(family).clear();
}

// Does not wait for a worker that is still running. Such a thread has to be detached before the
// list is cleared, because destroying a joinable std::thread calls std::terminate. It then runs on
// by itself, so its body must not rely on the router staying alive.
void join_finished_detach_rest(HostRouter& router, Family family) {
  for (auto& entry : router.workers(family)) {
    if (!entry.thread.joinable()) continue;
    if (entry.has_finished()) entry.thread.join();
    else entry.thread.detach();
  }
  router.workers(family).clear();
}

// Reap order at the start of every request; the agent watcher's thread is
// reaped between the two groups.
constexpr Family kReapFirst[] = {Family::CloudSessionRefresh, Family::CloudAuth, Family::CliInventory};
constexpr Family kReapThen[] = {
    Family::Git,          Family::CompanionPairing, Family::Pane,          Family::SessionSearch,
    Family::TeamDiscovery, Family::TeamState,       Family::TerminalRead,  Family::AgentInsight,
    Family::Claude,       Family::ProjectMemory,    Family::Feedback,      Family::Backend,
#ifdef VORLITH_TEST_SEAMS
    Family::TestLatch,
#endif
};

}  // namespace

HostRouter::HostRouter(SharedOutput out)
    : tmux_available(probe_tmux_available()),
      cloud_origin(pin_cloud_origin()),
      output(std::move(out)) {
  // The crypto library loads its providers on first use, which costs about
  // a millisecond; paying it here keeps it out of the first request that
  // needs a digest (the handshake).
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  // Only a failure to create the thread, reported as std::system_error, ends the process here;
  // other exceptions leave the constructor.
  try {
    voice_worker_ = start_voice_worker(voice, output);
  } catch (const std::system_error&) {
    vorlith_core::write_stderr_line("failed to spawn vorlith-voice worker thread");
    std::abort();
  }
  voice_shortcuts = attach_voice_shortcuts(output);
  cli_discovery_enabled = cli_discovery_enabled_from_env();
  cli_home = resolve_cli_home();
  // A failed pin is kept as an error value and does not stop construction, so the host also starts
  // without a usable tmux.
  fixed_tmux = pin_fixed_tmux();
  port_probes = pin_port_probes();
  // Assigned only when the pin succeeds; readers must allow for it being unset.
  if (auto git = pin_safe_git()) safe_git = std::make_shared<const SafeGit>(std::move(*git));
}

HostRouter::~HostRouter() {
  // Teardown of the worker families: stop flags first, bounded waits where
  // a worker may be slow to notice, unbounded joins only for workers that
  // end on their own, and detach what is still running after its bound.
#ifdef VORLITH_TEST_SEAMS
  {
    // The flag changes under the mutex that the waiting worker holds while testing it, so the
    // change cannot slip in between its test and its wait.
    std::lock_guard lock(test_latch->mutex);
    test_latch->open = true;
  }
  test_latch->cv.notify_all();
#endif
  persistence.reset();  // answers what is still queued, then ends
  stop_requested->store(true, std::memory_order_release);
  for (auto& entry : workers(Family::Backend))
    if (entry.stop) entry.stop->store(true, std::memory_order_release);
  stop_workers(Family::SessionSearch);
  bounded_stop(Family::Claude);
  bounded_stop(Family::ProjectMemory);
  bounded_stop(Family::Feedback);
  stop_workers(Family::TeamState);
  stop_workers(Family::TerminalRead);
  agent_watcher_leases.clear();
  agent_watcher.stop();
  // Flagged here but collected only after the unbounded joins below, which gives these workers
  // that time to finish before they are detached.
  for (auto& entry : workers(Family::AgentInsight))
    if (entry.stop) entry.stop->store(true, std::memory_order_release);
  for (Family f : {Family::CloudSessionRefresh, Family::CloudAuth, Family::CliInventory, Family::CompanionPairing,
                   Family::TeamDiscovery, Family::Pane})
    join_all(*this, f);
  join_finished_detach_rest(*this, Family::AgentInsight);
  for (auto& entry : workers(Family::Claude))
    if (entry.stop) entry.stop->store(true, std::memory_order_release);
  join_finished_detach_rest(*this, Family::Claude);
  join_finished_detach_rest(*this, Family::Backend);
  join_all(*this, Family::Git);
  pane_registry->release_all();
  // The channel is closed before the join, because the join itself has no time limit.
  voice->close_channel();
  if (voice_worker_.joinable()) voice_worker_.join();
#ifdef VORLITH_TEST_SEAMS
  stop_workers(Family::TestLatch);
#endif
  // Whatever remains is detached with its handle.
  for (auto& list : worker_lists_) {
    // Claude and Backend lists are already empty by now, but ProjectMemory and Feedback workers
    // that outlasted their bounded stop are still listed and are dealt with here.
    for (auto& entry : list) {
      if (!entry.thread.joinable()) continue;
      if (entry.has_finished()) entry.thread.join();
      else entry.thread.detach();
    }
    list.clear();
  }
}

// Removes finished workers without waiting for running ones, and keeps the order of the rest. The
// join is short because a worker started by start_family_worker sets its finished flag as its last
// step.
void HostRouter::reap_workers(Family family) {
  auto& list = workers(family);
  if (list.empty()) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].has_finished()) {
      if (list[i].thread.joinable()) list[i].thread.join();
      continue;
    }
    // Closes gaps in place: for running, finished, running, the third entry moves to slot 1 and
    // the list shrinks to 2. The target slot was joined or moved from earlier, which matters
    // because assigning over a joinable std::thread calls std::terminate.
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
}

// Returns true once the family has no workers left, at once if it had none. On false the remaining
// entries stay listed with their stop flags set, so a later reap or stop can still collect them.
bool HostRouter::bounded_stop(Family family) {
  for (auto& entry : workers(family))
    if (entry.stop) entry.stop->store(true, std::memory_order_release);
  auto deadline = std::chrono::steady_clock::now() + kBoundedWait;
  for (;;) {
    // Reaping comes before the deadline test, so a worker that finishes during the last sleep
    // still counts as stopped.
    reap_workers(family);
    if (workers(family).empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kBoundedPoll);
  }
}

// Unlike bounded_stop this waits as long as it takes. All flags are set before the first join, so
// the workers wind down side by side and not one after another.
void HostRouter::stop_workers(Family family) {
  auto list = std::move(workers(family));
  workers(family).clear();
  for (auto& entry : list)
    if (entry.stop) entry.stop->store(true, std::memory_order_release);
  for (auto& entry : list)
    if (entry.thread.joinable()) entry.thread.join();
}

// Accepts 1 to 64 characters from a to z and underscore. For example, host_status passes, while
// hostStatus fails at the capital S; digits fail too.
bool is_valid_method_name(std::string_view method) {
  if (method.empty() || method.size() > 64) return false;
  for (char c : method)
    if (c != '_' && (c < 'a' || c > 'z')) return false;
  return true;
}

// Returns the refusal, or nothing when the request may go on. The first failing check decides the
// error: without a profile, host_status gets handshake_required even if the host is also shutting
// down.
std::optional<HostResponse> validate_request_envelope(const HostRouter& router, const RequestFrame& request) {
  if (request.v != kProtocolVersion)
    return HostResponse::make_error(request.id, "protocol_version_mismatch", "Host protocol version is incompatible",
                                    false, nlohmann::json{{"expected", kProtocolVersion}, {"received", request.v}});
  if (!vorlith_core::uuid::parse(request.id))
    return HostResponse::make_error(request.id, "invalid_request_id", "Request id must be a UUID", false);
  if (request.deadlineMs < 1 || request.deadlineMs > kMaxDeadlineMs)
    return HostResponse::make_error(request.id, "invalid_deadline",
                                    "deadlineMs must be a positive relative timeout within the host limit", false,
                                    nlohmann::json{{"maximumMs", kMaxDeadlineMs}});
  if (!is_valid_method_name(request.method))
    return HostResponse::make_error(request.id, "invalid_method", "Method name is invalid", false);
  if (!router.profile && request.method != "handshake")
    return HostResponse::make_error(request.id, "handshake_required",
                                    "The first request must complete the host handshake", false);
  if (router.shutting_down && request.method != "host_status")
    return HostResponse::make_error(request.id, "host_shutting_down", "Host is shutting down", true);
  return std::nullopt;
}

// Nothing returned means the worker now owes the response; a returned value means no thread runs
// and the caller must send it. The lambda keeps method by reference, so the method row must
// outlive the worker, whereas the request's id and name are copied into ctx and the request may go
// away.
std::optional<HostResponse> start_family_worker(HostRouter& router, const AsyncMethod& method,
                                                const RequestFrame& request, WorkerBody body,
                                                std::shared_ptr<void> data, std::string_view backend_command) {
  const auto& info = family_info(method.family);
  auto& list = router.workers(method.family);
  // Finished workers count until they are reaped, which is why dispatch_request reaps first. With
  // a limit of 2 and two entries listed, a third request is answered as busy.
  if (list.size() >= info.limit) return HostResponse::from_error(request.id, busy_error(method, backend_command));

  WorkerContext ctx;
  ctx.request_id = request.id;
  ctx.method = request.method;
  ctx.deadline = worker_deadline(method, std::chrono::steady_clock::now(), request.deadlineMs);
  if (info.has_stop_flag) ctx.stop = std::make_shared<std::atomic<bool>>(false);
  ctx.output = router.output;

  WorkerEntry entry;
  entry.finished = std::make_shared<std::atomic<bool>>(false);
  // Entry and worker hold the same flag, so setting it through the list reaches the running body.
  // For a family without a stop flag both are null, hence the null tests wherever flags are set.
  entry.stop = ctx.stop;
  entry.data = std::move(data);
  std::string thread_name = worker_thread_name(method);
  try {
    entry.thread = std::thread([ctx = std::move(ctx), body = std::move(body), finished = entry.finished, &method,
                                thread_name]() {
      vorlith_platform::set_current_thread_name(thread_name);
      std::optional<HostResponse> response;
      // An exception leaving a thread function would terminate the process. Caught here, it leaves
      // response empty, and the caller gets the method's failure error instead.
      try {
        response = body(ctx);
      } catch (const std::exception& e) {
        vorlith_core::log::error(kTarget, "{} worker failed: {}", ctx.method, e.what());
      } catch (...) {
        vorlith_core::log::error(kTarget, "{} worker failed", ctx.method);
      }
      if (!response) response = HostResponse::from_error(ctx.request_id, failure_error(method));
      if (auto w = write_response_or_refusal(*ctx.output, *response, ctx.method); !w)
        vorlith_core::log::error(kTarget, "{} response could not be written: {}", ctx.method, w.error().display());
      // Must stay last: once it is set, another thread may join this one and expects no further
      // work, least of all a pending write.
      finished->store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    vorlith_core::log::error(kTarget, "failed to start {}: {}", thread_name, e.what());
    // Answers from request and not from ctx, which was already moved into the lambda.
    return HostResponse::from_error(request.id, failure_error(method));
  }
  list.push_back(std::move(entry));
  return std::nullopt;
}

namespace {

#ifdef VORLITH_TEST_SEAMS
std::optional<HostResponse> handle_test_latch_wait(HostRouter& router, const AsyncMethod& method,
                                                   const RequestFrame& request) {
  if (auto err = invalid_params_error(request.params)) return HostResponse::from_error(request.id, *err);
  auto latch = router.test_latch;
  return start_family_worker(router, method, request, [latch](const WorkerContext& ctx) {
    // Wakes every 5 ms even without a notification, so a stop request is noticed too; released is
    // then false if the latch was never opened.
    std::unique_lock lock(latch->mutex);
    while (!latch->open && !ctx.stop_requested())
      latch->cv.wait_for(lock, std::chrono::milliseconds(5));
    return HostResponse::make_success(ctx.request_id, nlohmann::json{{"released", latch->open}});
  });
}
#endif

// The handler of each family. Families whose subsystem is not part of this
// host yet answer that their authority is unavailable.
std::optional<HostResponse> handle_family(HostRouter& router, const AsyncMethod& method, const RequestFrame& request) {
#ifdef VORLITH_TEST_SEAMS
  // Tested by name, ahead of the family checks. The lambda spells out its return type because a
  // body that only throws would otherwise be deduced as void.
  if (method.method == "test_worker_throw")
    return start_family_worker(router, method, request, [](const WorkerContext&) -> HostResponse {
      throw std::runtime_error("test worker failure");
    });
  if (method.family == Family::TestLatch) return handle_test_latch_wait(router, method, request);
#endif
  if (method.family == Family::Persistence) return handle_persistence_request(router, method, request);
  return HostResponse::from_error(request.id, unavailable_error(method));
}

}  // namespace

std::optional<HostResponse> dispatch_request(HostRouter& router, RequestFrame request) {
  // Reaping runs before validation, so even a refused request frees the slots of finished workers.
  for (Family f : kReapFirst) router.reap_workers(f);
  router.agent_watcher.reap_finished();
  for (Family f : kReapThen) router.reap_workers(f);
  const AsyncMethod* async = find_async_method(request.method);
  if (auto refusal = validate_request_envelope(router, request)) return refusal;
  // The envelope has passed by now, so a well-formed but unknown name also arrives here, and
  // handle_sync_request has to answer it.
  if (!async) return handle_sync_request(router, request);
  return handle_family(router, *async, request);
}

}  // namespace vorlith_host::router
