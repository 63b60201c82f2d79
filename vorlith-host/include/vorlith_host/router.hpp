#pragma once
// The protocol thread's state and the path every request takes: reap
// finished workers, check the envelope, then answer synchronously or hand
// the request to a bounded family of worker threads.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorlith_host/families.hpp"
#include "vorlith_host/persistence.hpp"
#include "vorlith_host/router_setup.hpp"
#include "vorlith_host/services.hpp"
#include "vorlith_host/voice_hot_keys.hpp"
#include "vorlith_persistence/profile/grants.hpp"
#include "vorlith_host/frame.hpp"

namespace vorlith_host::router {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// One running (or finished, not yet reaped) family worker.
struct WorkerEntry {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
  StopFlag stop;                // families whose workers poll a stop flag
  std::shared_ptr<void> data;   // per-request data some families keep

  bool has_finished() const { return finished->load(std::memory_order_acquire); }
};

// What a family worker gets: never the router, only clones of shared state.
struct WorkerContext {
  std::string request_id;
  std::string method;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  StopFlag stop;  // null for families without one
  SharedOutput output;

  bool stop_requested() const { return stop && stop->load(std::memory_order_acquire); }
  bool past_deadline() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
};

// The operation of a worker: the response it writes.
using WorkerBody = std::function<HostResponse(const WorkerContext&)>;

// The state the handshake attaches. Its presence means the handshake has
// completed.
struct ProfileSession {
  std::shared_ptr<vorlith_persistence::profile::WorkspaceAuthority> workspace;
  // The shared profile authority the persistence worker also holds.
  std::shared_ptr<const vorlith_persistence::profile::ProfileLayout> profile_authority;
  // The handle through which the cloud account methods reach the profile.
  std::shared_ptr<const vorlith_persistence::profile::ProfileLayout> cloud_profile;
  vorlith_persistence::profile::SharedRuntimeLock runtime_lock;
};

#ifdef VORLITH_TEST_SEAMS
// A gate that test workers wait on until a test request opens it.
struct TestLatch {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
};
#endif

class HostRouter {
 public:
  explicit HostRouter(SharedOutput output);
  ~HostRouter();
  HostRouter(const HostRouter&) = delete;
  HostRouter& operator=(const HostRouter&) = delete;

  std::vector<WorkerEntry>& workers(Family family) { return worker_lists_[static_cast<std::size_t>(family)]; }

  // Joins the finished workers of a family and keeps the others in order.
  void reap_workers(Family family);
  // Sets every stop flag of a family, then joins every worker.
  void stop_workers(Family family);
  // Sets every stop flag of a family, then reaps it every 5 ms for at most
  // 500 ms. True when every worker ended in time; the rest stay listed.
  bool bounded_stop(Family family);

  void reap_claude_workers() { reap_workers(Family::Claude); }
  void reap_backend_workers() { reap_workers(Family::Backend); }
  void reap_agent_insight_workers() { reap_workers(Family::AgentInsight); }
  void reap_feedback_workers() { reap_workers(Family::Feedback); }
  void reap_project_memory_workers() { reap_workers(Family::ProjectMemory); }
  void stop_team_state_workers() { stop_workers(Family::TeamState); }
  void stop_terminal_read_workers() { stop_workers(Family::TerminalRead); }
  void stop_session_search_workers() { stop_workers(Family::SessionSearch); }

  // Recorded outcomes of the checks made while building the router; the
  // methods that need one report its failure when called.
  bool tmux_available = false;
  CloudOrigin cloud_origin;
  bool cli_discovery_enabled = false;
  CliHome cli_home;
  FixedTmuxOutcome fixed_tmux;
  PortProbesOutcome port_probes;
  std::shared_ptr<const SafeGit> safe_git;

  SharedOutput output;
  std::shared_ptr<VoiceRuntime> voice = std::make_shared<VoiceRuntime>();
  VoiceShortcutsGuard voice_shortcuts;
  std::shared_ptr<PaneRegistry> pane_registry = std::make_shared<PaneRegistry>();
  AgentWatcher agent_watcher;
  std::set<std::string> agent_watcher_leases;
  std::set<std::string> routed_pty_sessions;
  std::unique_ptr<PersistenceWorkerHandle> persistence;
  std::shared_ptr<CompanionSlot> companion = std::make_shared<CompanionSlot>();
  std::shared_ptr<ProfileSession> profile;
  std::optional<std::string> claude_executable;
  StopFlag stop_requested = std::make_shared<std::atomic<bool>>(false);
  bool shutting_down = false;
#ifdef VORLITH_TEST_SEAMS
  std::shared_ptr<TestLatch> test_latch = std::make_shared<TestLatch>();
#endif

 private:
  std::array<std::vector<WorkerEntry>, kWorkerListCount> worker_lists_;
  std::thread voice_worker_;
};

// The response to write now, or none when a worker writes it later.
std::optional<HostResponse> dispatch_request(HostRouter& router, RequestFrame request);

// None when the envelope is acceptable, else the refusal to send.
std::optional<HostResponse> validate_request_envelope(const HostRouter& router, const RequestFrame& request);

bool is_valid_method_name(std::string_view method);

// Admits a request into its family: the busy response when the family is
// full, else starts the worker (named after the family and operation) and
// returns none. The worker writes exactly one response; if its body throws,
// the family's error answers the request and the cause is logged.
std::optional<HostResponse> start_family_worker(HostRouter& router, const AsyncMethod& method,
                                                const RequestFrame& request, WorkerBody body,
                                                std::shared_ptr<void> data = nullptr,
                                                std::string_view backend_command = {});

// Methods answered on the protocol thread.
HostResponse handle_sync_request(HostRouter& router, const RequestFrame& request);

}  // namespace vorlith_host::router
