// Each command reads its arguments, takes the database and calls the
// component that owns the work; every lease check and every refusal's text
// are the component's. Git and cloud work runs on a blocking task of the
// command, which the command awaits; a task that throws answers the
// command's own "… worker failed" text.
#include "vorlith_build/seams.hpp"
#include "backend/supervisor_worker_commands.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "backend/params.hpp"
#include "vorlith_agent/backend/supervisor_args.hpp"
#include "vorlith_agent/chat/supervisor_wake.hpp"
#include "vorlith_cloud_sandbox/e2b_burst.hpp"
#include "vorlith_cloud_sandbox/remote_validation.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_host/runtime.hpp"
#include "vorlith_host/services.hpp"
#include "vorlith_supervised_runs/flow_checkout.hpp"
#include "vorlith_supervised_runs/launch_worktree.hpp"
#include "vorlith_supervised_runs/worktree_retirement.hpp"
#include "vorlith_supervisor/queue/job_leases.hpp"
#include "vorlith_validator/validation_job.hpp"
#ifdef VORLITH_TEST_SEAMS
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#endif

namespace vorlith_host::router {
namespace {

namespace backend = vorlith_agent::backend;
namespace runs = vorlith_supervised_runs;
namespace e2b = vorlith_cloud_sandbox::e2b_burst;
namespace supervisor = vorlith_supervisor;
using boost::asio::awaitable;
using nlohmann::json;

constexpr std::string_view kWakeReportEvent = "supervisor-wake-report";

#ifdef VORLITH_TEST_SEAMS
// A test's wake error with this prefix, colon included, is a refusal.
constexpr std::string_view kInvalidWake = "invalid_wake:";

std::string_view test_variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// VORLITH_TEST_WORKTREE_SEAM: "throw" makes materialisation throw once the
// source identity is established; "hold" keeps the first one there for a
// few seconds, so a short deadline ends the command inside it.
void install_worktree_seam() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (test_variable("VORLITH_TEST_WORKTREE_SEAM").empty()) return;
    runs::set_launch_identity_seam_for_tests([](std::string_view) {
      const auto seam = test_variable("VORLITH_TEST_WORKTREE_SEAM");
      if (seam == "throw") throw std::runtime_error("test worktree failure");
      static std::atomic<bool> held{false};
      if (seam == "hold" && !held.exchange(true)) std::this_thread::sleep_for(std::chrono::seconds(3));
    });
  });
}
#endif

// Runs `work` on a blocking task of the command; what it throws becomes
// `failure` filled with its text.
awaitable<BackendOutcome> on_blocking_task(BackendContext& ctx, std::function<BackendOutcome()> work,
                                           std::string_view failure) {
  std::string what;
  try {
    co_return co_await ctx.tasks->run(std::move(work));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  co_return std::unexpected(fmt::format(fmt::runtime(failure), what));
}

json wake_report(const std::string& job_id, const vorlith_agent::chat::WakeOutcome& outcome) {
  json report = json::object();
  report["job_id"] = job_id;
  report["report"] = outcome.report;
  report["seq"] = outcome.assistant_seq ? json(*outcome.assistant_seq) : json(nullptr);
  report["session_id"] = outcome.session_id;
  report["workspace_path"] = outcome.workspace_path;
  return report;
}

}  // namespace

awaitable<BackendOutcome> supervisor_materialize_launch_worktree(BackendContext& ctx, backend::JobArgs args) {
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
#ifdef VORLITH_TEST_SEAMS
  install_worktree_seam();
#endif
  std::function<BackendOutcome()> work = [db = std::move(*db), args = std::move(args), profile = ctx.profile_root,
                                          cancel = ctx.cancel]() -> BackendOutcome {
    auto payload = runs::materialize_launch_worktree(db, args.job_id, args.lease_owner, profile, cancel);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // Parsed into the dispatcher's ordered object, so its keys go out in
    // byte order whatever order the component wrote them in.
    auto value = json::parse(*payload, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("launch payload is not valid JSON"));
    return value;
  };
  co_return co_await on_blocking_task(ctx, std::move(work), "worktree worker failed: {}");
}

awaitable<BackendOutcome> supervisor_retire_worktree(BackendContext& ctx, backend::JobArgs args) {
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  std::function<BackendOutcome()> work = [db = std::move(*db), args = std::move(args), profile = ctx.profile_root,
                                          cancel = ctx.cancel]() -> BackendOutcome {
    auto retired = runs::retire_worktree_job(db, args.job_id, args.lease_owner, profile, cancel);
    if (!retired) return std::unexpected(std::move(retired.error()));
    return json(nullptr);
  };
  co_return co_await on_blocking_task(ctx, std::move(work), "retirement worker failed: {}");
}

// Runs on the worker thread itself: the validation keeps its job's lease
// alive from a thread of its own while it waits and works.
awaitable<BackendOutcome> supervisor_validate_branch(BackendContext& ctx, backend::JobArgs args) {
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto evidence =
      vorlith_validator::run_validation_job(*db, e2b::SandboxRemoteValidation{}, args.job_id, args.lease_owner,
                                            ctx.profile_root.string(), ctx.cancel);
  if (!evidence) co_return std::unexpected(std::move(evidence.error()));
  BackendOutcome outcome = vorlith_core::types::ValidationEvidence::to_value(*evidence);
  co_return outcome;
}

// The launch is prepared on a blocking task (store and checkout); its burst
// then runs on the burst run time, which the command does not wait for.
awaitable<BackendOutcome> supervisor_start_e2b_launch(BackendContext& ctx, backend::StartE2BLaunchArgs args) {
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  using Started = std::expected<e2b::PreparedLaunch, std::string>;
  std::function<Started()> start = [db = *db, args = std::move(args), cancel = ctx.cancel]() -> Started {
    return e2b::prepare_e2b_launch(db, vorlith_supervised_runs::GitFlowCheckoutVerifier{}, args.job_id,
                                   args.lease_owner, args.cloud_base_url, args.cloud_api_key,
                                   [cancel] { return cancel->load(std::memory_order_acquire); });
  };
  std::string failure;
  std::optional<Started> started;
  try {
    started = co_await ctx.tasks->run(std::move(start));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!started) co_return std::unexpected(fmt::format("E2B launch worker failed: {}", failure));
  if (!*started) co_return std::unexpected(std::move(started->error()));
  auto& [payload, endpoint] = **started;
  const std::string dispatch_id = payload.dispatch_id;
  // The branch runs on the burst run time from here on; its progress and
  // its outcome reach the front end through its own events and the store.
  if (auto spawned = e2b::spawn_e2b_burst(std::move(payload), std::move(endpoint), std::move(*db),
                                          terminal_event_sink(ctx.events));
      !spawned)
    co_return std::unexpected(std::move(spawned.error()));
  BackendOutcome outcome = json::object();
  (*outcome)["backend"] = e2b::kE2BAgentType;
  (*outcome)["dispatch_id"] = dispatch_id;
  (*outcome)["phase"] = "running";
  co_return outcome;
}

// The wake turn runs as blocking work and is awaited, as a chat turn is, so
// the deadline answers while it runs; its model call sees the command's
// cancel flag (the deadline, the host's stop) and the answer waits for the
// turn to end on it. It renews the job's lease from a thread of its own
// while the model decides.
awaitable<BackendOutcome> supervisor_invoke_wake(BackendContext& ctx, backend::WakeArgs args) {
  using vorlith_agent::chat::WakeError;
  using WakeResult = std::expected<vorlith_agent::chat::WakeOutcome, WakeError>;
  auto wake = std::make_shared<const vorlith_agent::chat::WakeArgs>(
      vorlith_agent::chat::WakeArgs{.job_id = args.job_id,
                                    .lease_owner = args.lease_owner,
                                    .config = std::move(args.config),
                                    .workspace = std::move(args.workspace),
                                    .startup_pending_input = args.startup_pending_input,
                                    .cancel = ctx.cancel});
  // A named function handed over whole: g++ 12 destroys a temporary made
  // inside a co_await expression twice, which here released the wake's
  // arguments while the turn still held them.
  std::function<WakeResult()> turn = [wake] { return vorlith_agent::chat::run_supervisor_wake(*wake); };
#ifdef VORLITH_TEST_SEAMS
  // VORLITH_TEST_WAKE_ERROR: the wake's error text, in place of a turn.
  if (const auto error = test_variable("VORLITH_TEST_WAKE_ERROR"); !error.empty()) {
    const auto code = error.starts_with(kInvalidWake) ? WakeError::Code::InvalidWake : WakeError::Code::Other;
    turn = [failure = WakeError{code, std::string(error)}]() -> WakeResult { return std::unexpected(failure); };
  }
#endif
  auto outcome = co_await ctx.tasks->run(std::move(turn));
  if (outcome) {
    json report = wake_report(args.job_id, *outcome);
    if (outcome->assistant_seq) {
      auto text = vorlith_core::json::dump_compact_strict(report);
      if (text) runtime::emit_host_event(*ctx.events, kWakeReportEvent, std::move(*text));
    }
    BackendOutcome answer = std::move(report);
    co_return answer;
  }
  if (outcome.error().code != WakeError::Code::InvalidWake)
    co_return std::unexpected(std::move(outcome.error().message));
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  if (auto failed =
          supervisor::finish_wake_job(*db, args.job_id, args.lease_owner, "failed", 0, outcome.error().display());
      !failed)
    co_return std::unexpected(failed.error().display());
  co_return std::unexpected(std::move(outcome.error().message));
}

}  // namespace vorlith_host::router
