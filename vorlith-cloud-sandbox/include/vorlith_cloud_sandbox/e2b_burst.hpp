#pragma once
// Cloud bursts: a flow branch whose agent runs in a cloud sandbox instead of
// a local terminal. The branch worktree, the launch prompt and the fork's
// validation plan travel to an agent session as one envelope; the burst
// follows the run, applies the returned patch onto the worktree, keeps the
// sandbox's validation report for the fork's validation, and records the
// outcome on the fork. The front end hears of it through
// "e2b-branch-progress" events; the fork's state moves only through the
// observations the supervisor store applies.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlith_cloud_sandbox/endpoint.hpp"
#include "vorlith_core/event_sink.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/dispatch/flow_checkout.hpp"

namespace boost::asio {
class io_context;
}

namespace vorlith_cloud_sandbox::e2b_burst {

inline constexpr std::string_view kBurstThreadName = "vorlith-e2b-burst";
inline constexpr int kBurstWorkerThreads = 2;
inline constexpr std::string_view kBranchProgressEvent = "e2b-branch-progress";
// A delta is reported only this long after the branch's last progress event.
inline constexpr std::chrono::seconds kDeltaProgressInterval{20};

inline constexpr std::string_view kStartedSummary = "Provisioned E2B Firecracker sandbox";
inline constexpr std::string_view kDefaultActionSummary = "Running sandbox tool";
inline constexpr std::string_view kDeltaSummary = "Streaming cloud sandbox response";
inline constexpr std::string_view kCompletedSummary = "Cloud sandbox finished";
inline constexpr std::string_view kPatchFailedSummary = "Failed to apply cloud sandbox patch onto worktree.";
inline constexpr std::string_view kBlankReplySummary = "Completed cloud sandbox exploration.";

// The process's burst run time: two worker threads for the bursts' tasks and
// a pool of threads for their blocking work (git), all of the burst's name.
// Made on first use and never shut down.
class BurstRuntime {
 public:
  virtual ~BurstRuntime() = default;
  virtual boost::asio::io_context& context() = 0;
};

// The run time, made now when it does not exist yet. A failure to make it
// is "E2B cloud burst runtime: {}" with the cause; the next call tries again.
std::expected<BurstRuntime*, std::string> start_e2b_burst_runtime();

// Where a branch's progress goes.
struct BranchProgressContext {
  vorlith_core::SharedEventSink events;  // may be null
  std::string run_id;
  std::string fork_id;
  std::string tile_id;
  vorlith_persistence::session_db::SessionDb db;
  // The observed-at time of the branch's last observation. Each one is
  // stamped at least a millisecond after the one before, so the store,
  // which passes over evidence not newer than what it holds, never drops
  // a completion that follows a progress event within the same millisecond.
  std::shared_ptr<std::atomic<std::int64_t>> last_observed_at = std::make_shared<std::atomic<std::int64_t>>(0);
};

// Records the branch's observation (status, optional thread id) through the
// supervisor store; its failure is ignored.
void record_branch_observation(const BranchProgressContext& context, std::string_view status,
                               std::optional<std::string_view> thread_id);

// {"cloud_session_id":…,"fork_id":…,"kind":…,"run_id":…,"summary":…,"tile_id":…}
std::string branch_progress_json(const BranchProgressContext& context, std::string_view cloud_session_id,
                                  std::string_view kind, std::string_view summary);

// Emits one progress event, then records the "working" observation with the
// session id; the observation's failure is ignored.
void emit_e2b_branch_progress(const BranchProgressContext& context, std::string_view cloud_session_id,
                              std::string_view kind, std::string_view summary);

// The monotonic clock the delta limit reads; tests move it.
using BurstClock = std::function<std::chrono::steady_clock::time_point()>;

// One branch, from the check that it still runs to its completion. All its
// effects are in the session database, the worktree, the progress events
// and the sandbox report map; nothing it meets ends it with an exception.
// Blocking work runs on the burst run time's pool. `clock` defaults to the
// steady clock.
boost::asio::awaitable<void> run_e2b_burst_branch(vorlith_core::types::LaunchBranchPayload payload,
                                                  CloudEndpoint endpoint,
                                                  vorlith_persistence::session_db::SessionDb db,
                                                  vorlith_core::SharedEventSink events, BurstClock clock = {});

inline constexpr std::string_view kE2BAgentType = "e2b-sandbox";

// What a cloud branch's launch hands its burst.
struct PreparedLaunch {
  vorlith_core::types::LaunchBranchPayload payload;
  CloudEndpoint endpoint;
};

// Blocking. A leased launch of a cloud branch up to its burst: the endpoint
// (blank overrides count as not given), the refusal of any other agent type
// before the dispatch is marked begun, the checkout of the launch's inputs,
// and the launch's completion together with the branch's first observation,
// so that a burst which never begins leaves the branch to the stale scan.
// The error is the failing step's own text. `cancelled` stops the checkout,
// whose git checks `verifier` runs.
std::expected<PreparedLaunch, std::string> prepare_e2b_launch(const vorlith_persistence::session_db::SessionDb& db,
                                                              const vorlith_supervisor::FlowCheckoutVerifier& verifier,
                                                              std::string_view job_id, std::string_view lease_owner,
                                                              std::optional<std::string_view> cloud_base_url,
                                                              std::optional<std::string_view> cloud_api_key,
                                                              std::function<bool()> cancelled);

// Starts the branch's burst on the burst run time and returns at once;
// the run time's failure is the one error.
std::expected<void, std::string> spawn_e2b_burst(vorlith_core::types::LaunchBranchPayload payload,
                                                 CloudEndpoint endpoint,
                                                 vorlith_persistence::session_db::SessionDb db,
                                                 vorlith_core::SharedEventSink events, BurstClock clock = {});

namespace test_seams {
// While set, making the run time fails with this cause; empty clears it.
void set_burst_runtime_failure(std::string cause);
}  // namespace test_seams

}  // namespace vorlith_cloud_sandbox::e2b_burst
