#include "vorlith_build/seams.hpp"
#include "vorlith_cloud_sandbox/e2b_burst.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "off_executor.hpp"
#include "platform/thread.hpp"
#include "vorlith_cloud_sandbox/agent_session.hpp"
#include "vorlith_cloud_sandbox/cloud_chat.hpp"
#include "vorlith_cloud_sandbox/envelope.hpp"
#include "vorlith_cloud_sandbox/remote_validation.hpp"
#include "vorlith_cloud_sandbox/sandbox_reports.hpp"
#include "vorlith_cloud_sandbox/snapshot.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/commands/tile_activity.hpp"
#include "vorlith_supervisor/dispatch/flow_checkout.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_cloud_sandbox::e2b_burst {
namespace {

namespace asio = boost::asio;
namespace sdb = vorlith_persistence::session_db;
namespace sup = vorlith_supervisor;
using vorlith_core::types::LaunchBranchPayload;

constexpr std::string_view kTarget = "vorlith_host::e2b_burst";

// ------------------------------------------------------------ the run time

// The bursts' blocking work, apart from the transfers.
bool run_on_burst_pool(std::function<void()> task, std::string& reason) {
  static auto* pool = new detail::KeptThreadPool(std::string(kBurstThreadName));
  return pool->run(std::move(task), reason);
}

// A blocking step awaited from a burst: `body` runs on the pool; what it
// throws, or a pool that cannot start a thread, becomes `failure` filled
// with the reason.
template <class T>
asio::awaitable<std::expected<T, std::string>> on_blocking_pool(std::function<std::expected<T, std::string>()> body,
                                                                std::string_view failure) {
  using R = std::expected<T, std::string>;
  const std::string pattern(failure);
  std::function<R()> guarded = [body = std::move(body), pattern]() -> R {
    try {
      return body();
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format(fmt::runtime(pattern), fmt::format("task failed: {}", e.what())));
    } catch (...) {
      return std::unexpected(fmt::format(fmt::runtime(pattern), "task failed"));
    }
  };
  return detail::off_executor_on<R>(&run_on_burst_pool, std::move(guarded), [pattern](const std::string& reason) -> R {
    return std::unexpected(fmt::format(fmt::runtime(pattern), fmt::format("cannot start a thread: {}", reason)));
  });
}

class Runtime final : public BurstRuntime {
 public:
  asio::io_context& context() override { return context_; }

  // Both workers running, or the cause; on failure the object is left to
  // the threads that did start, which end once the context stops.
  std::expected<void, std::string> start() {
    for (int i = 0; i < kBurstWorkerThreads; ++i) {
      auto thread = vorlith_platform::spawn_named_thread(std::string(kBurstThreadName), [this] { context_.run(); });
      if (!thread) {
        work_.reset();
        context_.stop();
        return std::unexpected(thread.error().message());
      }
      threads_.push_back(std::move(*thread));
    }
    return {};
  }

 private:
  asio::io_context context_{kBurstWorkerThreads};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::vector<vorlith_platform::ThreadHandle> threads_;
};

struct RuntimeCell {
  std::mutex mutex;
  Runtime* runtime = nullptr;
#ifdef VORLITH_TEST_SEAMS
  std::string failure_for_tests;
#endif
};

RuntimeCell& runtime_cell() {
  static auto* cell = new RuntimeCell;
  return *cell;
}

// ------------------------------------------------------------ the branch

// The store's answer to "does the branch still run"; a lookup that fails
// or throws counts as no.
bool branch_still_running(const sdb::SessionDb& db, const LaunchBranchPayload& payload,
                          std::string* label = nullptr) {
  try {
    auto source = sup::load_e2b_branch_source(db, payload.run_id, payload.fork_id, payload.attempt);
    if (!source || !*source) return false;
    if (label) *label = std::move((*source)->first);
    return true;
  } catch (...) {
    return false;
  }
}

void set_summary(const sdb::SessionDb& db, const LaunchBranchPayload& payload, std::string_view summary) {
  try {
    (void)sup::set_fork_summary(db, payload.run_id, payload.fork_id, payload.attempt, summary);
  } catch (...) {
  }
}

void observe(const BranchProgressContext& context, std::string_view status,
             std::optional<std::string_view> thread_id) {
  record_branch_observation(context, status, thread_id);
}

void emit_event(const BranchProgressContext& context, std::string_view cloud_session_id, std::string_view kind,
                std::string_view summary) {
  if (!context.events) return;
  context.events->emit(kBranchProgressEvent, branch_progress_json(context, cloud_session_id, kind, summary));
}

// The fork's plan as stored and as the sandbox receives it; either may be
// missing, and then the burst goes on without it.
struct BranchPlans {
  std::optional<sup::ProjectValidationPlan> project;
  std::optional<SandboxValidationPlan> sandbox;
};

// The canonical text of the fork's plan.
std::optional<std::string> stored_plan_text(const sdb::SessionDb& db, const LaunchBranchPayload& payload) {
  auto plan = sup::load_e2b_branch_plan(db, payload.run_id, payload.fork_id);
  if (!plan || !*plan) return std::nullopt;
  auto text = (*plan)->serialize();
  if (!text) return std::nullopt;
  return std::move(*text);
}

// When the branch was last observed (its launch's completion marks it), or
// 0. The burst stamps its own observations after it: the store passes over
// evidence that is not newer than what it holds.
std::int64_t fork_observed_at(const sdb::SessionDb& db, const LaunchBranchPayload& payload) try {
  auto observed = sup::load_fork_last_observed_at(db, payload.run_id, payload.fork_id);
  if (!observed || !*observed) return 0;
  return **observed;
} catch (...) {
  return 0;
}

BranchPlans load_branch_plans(const sdb::SessionDb& db, const LaunchBranchPayload& payload) {
  std::optional<std::string> text;
  try {
    text = stored_plan_text(db, payload);
  } catch (...) {
    return {};
  }
  if (!text) return {};
  BranchPlans plans;
  auto project = sup::ProjectValidationPlan::decode_canonical(*text);
  if (!project) return {};
  plans.project = std::move(*project);
  auto value = serialize_sandbox_validation_plan(*plans.project);
  if (!value) return plans;
  if (auto sandbox = read_sandbox_validation_plan(*value)) plans.sandbox = std::move(*sandbox);
  return plans;
}

// Keeps the sandbox's report for the fork's validation when it belongs to
// the plan; anything unusable is passed over.
void register_sandbox_report(const LaunchBranchPayload& payload, const sup::ProjectValidationPlan& plan,
                             const nlohmann::json& value) try {
  auto report = read_sandbox_validation_report(value);
  if (!report || report->validate(plan)) return;
  auto digest = sup::encode_validation_plan(plan);
  if (!digest) return;
  (void)SandboxValidationReports::process().insert(
      SandboxReportKey{payload.run_id, payload.fork_id, std::move(*digest), payload.attempt}, std::move(*report));
} catch (...) {
  // A report the host cannot take is passed over like one that does not fit.
}

std::string action_summary(const nlohmann::json& payload) {
  if (payload.is_object()) {
    auto action = payload.find("action");
    if (action != payload.end() && action->is_object()) {
      auto summary = action->find("summary");
      if (summary != action->end() && summary->is_string()) return summary->get<std::string>();
    }
  }
  return std::string(kDefaultActionSummary);
}

asio::awaitable<void> run_branch(LaunchBranchPayload payload, CloudEndpoint endpoint, sdb::SessionDb db,
                                 vorlith_core::SharedEventSink events, BurstClock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };

  // 1. Nothing happens for a branch that no longer runs.
  std::string label;
  if (!branch_still_running(db, payload, &label)) co_return;

  // 2. The plan, when the fork has a usable one.
  BranchPlans plans = load_branch_plans(db, payload);

  const BranchProgressContext progress{events, payload.run_id, payload.fork_id, payload.tile_id, db};
  progress.last_observed_at->store(fork_observed_at(db, payload));

  // 3. The worktree as the sandbox receives it.
  const std::filesystem::path worktree(payload.cwd);
  // Each awaited step is built before its co_await: g++ 12 destroys a
  // temporary with a destructor inside a co_await expression twice.
  auto snapshot_task = on_blocking_pool<RepositorySnapshot>(
      [worktree] { return snapshot_repository_for_cloud(worktree); }, "archive export join error: {}");
  auto snapshot = co_await std::move(snapshot_task);
  if (!snapshot) {
    vorlith_core::log::error(kTarget, "[e2b-burst] failed to export git archive for {}/{}: {}", payload.run_id,
                             payload.fork_id, snapshot.error());
    observe(progress, "failed", std::nullopt);
    co_return;
  }

  // 4. The envelope.
  CloudForkEnvelope envelope;
  envelope.fork_id = payload.fork_id;
  envelope.approach_name = label;
  envelope.prompt = payload.prompt;
  envelope.base_archive_tgz_b64 = std::move(snapshot->archive);
  envelope.base_patch = std::move(snapshot->patch);
  envelope.validation_plan = std::move(plans.sandbox);
  const std::string title = fmt::format("Ensemble {} · {}", label, payload.fork_id);

  // 5. The session, its progress reported as it comes.
  auto last_progress = clock();
  auto report_progress = [&](const SessionProgress& p) {
    switch (p.kind) {
      case SessionProgressKind::Accepted:
        emit_e2b_branch_progress(progress, p.session_id, "started", kStartedSummary);
        break;
      case SessionProgressKind::AgentAction:
        emit_e2b_branch_progress(progress, p.session_id, "action", action_summary(p.payload));
        break;
      case SessionProgressKind::AssistantDelta:
        if (std::chrono::duration_cast<std::chrono::seconds>(clock() - last_progress) < kDeltaProgressInterval)
          return;
        emit_e2b_branch_progress(progress, p.session_id, "delta", kDeltaSummary);
        break;
    }
    last_progress = clock();
  };
  // Called inside the conversation, which must still revoke its session
  // whatever happens here: nothing leaves it.
  SessionProgressObserver observer = [&report_progress](const SessionProgress& p) {
    try {
      report_progress(p);
    } catch (...) {
    }
  };
  SessionStopCheck stop = [&db, &payload] { return !branch_still_running(db, payload); };
  auto session = run_cloud_agent_session(endpoint.base_url, endpoint.credential, title, std::move(stop), envelope,
                                         std::move(observer));
  auto outcome = co_await std::move(session);
  if (!outcome) {
    if (outcome.error().code == SessionFailure::Code::Cancelled) co_return;
    const std::string& failure = outcome.error().display();
    vorlith_core::log::warn(kTarget, "[e2b-burst] branch {}/{} failed: {}", payload.run_id, payload.fork_id, failure);
    set_summary(db, payload, fmt::format("E2B cloud sandbox failed: {}", failure));
    observe(progress, "failed", std::nullopt);
    emit_event(progress, "", "failed", failure);
    co_return;
  }
  const std::string& session_id = outcome->session_id;

  // 6. The sandbox's changes onto the worktree.
  if (outcome->patch && !outcome->patch->empty()) {
    std::function<std::expected<std::monostate, std::string>()> apply =
        [worktree, patch = std::move(*outcome->patch)]() -> std::expected<std::monostate, std::string> {
      auto done = cloud_chat::apply_patch_locally(worktree, patch);
      if (!done) return std::unexpected(std::move(done.error()));
      return std::monostate{};
    };
    auto apply_task = on_blocking_pool<std::monostate>(std::move(apply), "patch apply join error: {}");
    auto applied = co_await std::move(apply_task);
    if (!applied) {
      vorlith_core::log::error(kTarget, "[e2b-burst] failed to apply E2B workspace patch onto {}", payload.cwd);
      set_summary(db, payload, kPatchFailedSummary);
      observe(progress, "failed", session_id);
      emit_event(progress, session_id, "failed", kPatchFailedSummary);
      co_return;
    }
  }

  // 7. The sandbox's report, kept for the fork's validation.
  if (plans.project && outcome->report) register_sandbox_report(payload, *plans.project, *outcome->report);

  // 8. The agent's reply as the fork's summary.
  const bool blank = vorlith_core::utf8::trim_white_space(outcome->text).empty();
  set_summary(db, payload, blank ? std::string_view(kBlankReplySummary) : std::string_view(outcome->text));

  // 9. Done.
  observe(progress, "completed", session_id);
  emit_event(progress, session_id, "completed", kCompletedSummary);
}

}  // namespace

std::expected<BurstRuntime*, std::string> start_e2b_burst_runtime() {
  auto& cell = runtime_cell();
  std::lock_guard lock(cell.mutex);
#ifdef VORLITH_TEST_SEAMS
  if (!cell.failure_for_tests.empty())
    return std::unexpected(fmt::format("E2B cloud burst runtime: {}", cell.failure_for_tests));
#endif
  if (cell.runtime) return cell.runtime;
  // Never destroyed, whether it started or not: its threads may still be
  // inside it.
  auto* runtime = new Runtime;
  if (auto started = runtime->start(); !started)
    return std::unexpected(fmt::format("E2B cloud burst runtime: {}", started.error()));
  cell.runtime = runtime;
  return cell.runtime;
}

std::string branch_progress_json(const BranchProgressContext& context, std::string_view cloud_session_id,
                                 std::string_view kind, std::string_view summary) {
  std::string out;
  auto member = [&out](std::string_view key, std::string_view value) {
    out += out.empty() ? '{' : ',';
    vorlith_core::json::append_string(out, key);
    out += ':';
    vorlith_core::json::append_string(out, value);
  };
  member("cloud_session_id", cloud_session_id);
  member("fork_id", context.fork_id);
  member("kind", kind);
  member("run_id", context.run_id);
  member("summary", summary);
  member("tile_id", context.tile_id);
  out += '}';
  return out;
}

void emit_e2b_branch_progress(const BranchProgressContext& context, std::string_view cloud_session_id,
                              std::string_view kind, std::string_view summary) {
  emit_event(context, cloud_session_id, kind, summary);
  record_branch_observation(context, "working", cloud_session_id);
}

void record_branch_observation(const BranchProgressContext& context, std::string_view status,
                               std::optional<std::string_view> thread_id) {
  std::int64_t observed_at = sdb::unix_time_ms();
  std::int64_t last = context.last_observed_at->load();
  do {
    observed_at = std::max(observed_at, last + 1);
  } while (!context.last_observed_at->compare_exchange_weak(last, observed_at));
  try {
    (void)sup::record_tile_activity(
        context.db, sup::TileActivity{context.tile_id, std::string(status),
                                      thread_id ? std::optional<std::string>(*thread_id) : std::nullopt,
                                      observed_at});
  } catch (...) {
    // Observations are best effort: the run goes on as if it was written.
  }
}

asio::awaitable<void> run_e2b_burst_branch(LaunchBranchPayload payload, CloudEndpoint endpoint, sdb::SessionDb db,
                                           vorlith_core::SharedEventSink events, BurstClock clock) {
  return run_branch(std::move(payload), std::move(endpoint), std::move(db), std::move(events), std::move(clock));
}

std::expected<PreparedLaunch, std::string> prepare_e2b_launch(const sdb::SessionDb& db,
                                                              const sup::FlowCheckoutVerifier& verifier,
                                                              std::string_view job_id,
                                                              std::string_view lease_owner,
                                                              std::optional<std::string_view> cloud_base_url,
                                                              std::optional<std::string_view> cloud_api_key,
                                                              std::function<bool()> cancelled) {
  auto refused = [](std::string_view agent_type) {
    return fmt::format("supervisor_start_e2b_launch requires e2b-sandbox branch, got {}", agent_type);
  };
  auto endpoint = resolve_cloud_endpoint(cloud_base_url, cloud_api_key);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  // Read under the owner's lease before the checkout marks the dispatch
  // begun: a launch that is not a cloud branch stays, unchanged, for its
  // own terminal. The checkout's payload is checked again, as it is the
  // one that is started.
  if (auto leased = sup::load_launch_job(db, job_id, lease_owner); leased && leased->agent_type != kE2BAgentType)
    return std::unexpected(refused(leased->agent_type));
  auto payload = sup::checkout_flow_inputs(db, verifier, job_id, lease_owner, std::move(cancelled));
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (payload->agent_type != kE2BAgentType) return std::unexpected(refused(payload->agent_type));
  if (auto completed = sup::complete_cloud_launch_job(db, job_id, lease_owner); !completed)
    return std::unexpected(completed.error().display());
#ifdef VORLITH_TEST_SEAMS
  sdb::test_seams::crash_point("supervisor_start_e2b_launch.completed");
#endif
  return PreparedLaunch{std::move(*payload), std::move(*endpoint)};
}

std::expected<void, std::string> spawn_e2b_burst(LaunchBranchPayload payload, CloudEndpoint endpoint,
                                                 sdb::SessionDb db, vorlith_core::SharedEventSink events,
                                                 BurstClock clock) {
  auto runtime = start_e2b_burst_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  std::string run_id = payload.run_id;
  std::string fork_id = payload.fork_id;
  asio::co_spawn((*runtime)->context(),
                 run_branch(std::move(payload), std::move(endpoint), std::move(db), std::move(events),
                            std::move(clock)),
                 [run_id = std::move(run_id), fork_id = std::move(fork_id)](std::exception_ptr failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     vorlith_core::log::error(kTarget, "[e2b-burst] branch {}/{} stopped: {}", run_id, fork_id,
                                              e.what());
                   } catch (...) {
                     vorlith_core::log::error(kTarget, "[e2b-burst] branch {}/{} stopped", run_id, fork_id);
                   }
                 });
  return {};
}

#ifdef VORLITH_TEST_SEAMS
namespace test_seams {
void set_burst_runtime_failure(std::string cause) {
  auto& cell = runtime_cell();
  std::lock_guard lock(cell.mutex);
  cell.failure_for_tests = std::move(cause);
}
}  // namespace test_seams
#endif

}  // namespace vorlith_cloud_sandbox::e2b_burst
