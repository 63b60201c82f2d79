#pragma once
// Everything the router holds, private to the host component: the worker
// lists and the admission they enforce, the subsystem objects in their
// construction order, the profile session and the two shutdown flags. Only
// the protocol thread touches it; workers get clones of shared pieces.
#include "vorlith_build/seams.hpp"
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread.hpp"
#include "vorlith_companion/manager.hpp"
#include "vorlith_cli_agents/claude.hpp"
#include "vorlith_host/families.hpp"
#include "host/subsystem.hpp"
#include "host/test_latch.hpp"
#include "machine/native_execution.hpp"
#include "persistence/persistence.hpp"
#include "vorlith_host/router.hpp"
#include "vorlith_host/router_setup.hpp"
#include "vorlith_host/services.hpp"
#include "persistence/session_database.hpp"
#include "vorlith_pane/registry.hpp"
#include "vorlith_persistence/profile/grants.hpp"

namespace vorlith_cloud_session {
class CloudSessionStore;
}

namespace vorlith_supervised_runs {
class PendingClaudeStops;
}

namespace vorlith_host::router {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// One running (or finished, not yet reaped) family worker.
struct WorkerEntry {
  vorlith_platform::ThreadHandle thread;
  StopFlag stop;               // families whose workers poll a stop flag
  std::shared_ptr<void> data;  // per-request data some families keep
  // Set just before the worker writes its answer: a client that has its
  // answer may send the next request at once, and that request must not
  // find the family still busy with a worker that only has to return.
  std::shared_ptr<std::atomic<bool>> answered;

  bool has_finished() const { return (answered && answered->load(std::memory_order_acquire)) || thread.finished(); }
};

// The state the handshake attaches. Its presence means the handshake has
// completed.
struct ProfileSession {
  std::shared_ptr<vorlith_persistence::profile::WorkspaceAuthority> workspace;
  // The shared profile authority the persistence worker also holds.
  std::shared_ptr<const vorlith_persistence::profile::ProfileLayout> profile_authority;
  // The profile's refresh-token store, shared with the cloud auth workers.
  std::shared_ptr<const vorlith_cloud_session::CloudSessionStore> cloud_store;
  vorlith_persistence::profile::SharedRuntimeLock runtime_lock;
};

// The family worker lists and the operations the stop paths run on them.
class WorkerLists {
 public:
  std::vector<WorkerEntry>& of(Family family) { return lists_[static_cast<std::size_t>(family)]; }
  const std::vector<WorkerEntry>& of(Family family) const { return lists_[static_cast<std::size_t>(family)]; }

  // Whether any family has a worker.
  bool any() const {
    for (const auto& list : lists_)
      if (!list.empty()) return true;
    return false;
  }
  // Joins the ended workers of a family and keeps the others in order.
  void reap(Family family);
  // Sets the stop flag of every worker of the family.
  void flag(Family family);
  // Sets every stop flag, then joins every worker, waiting for each.
  void stop_and_join(Family family);
  // Reaps every `poll` until the list is empty or `bound` has passed; true
  // when it emptied in time.
  bool reap_until_empty(Family family, std::chrono::milliseconds bound, std::chrono::milliseconds poll);
  // Joins the workers that have ended and lets the others run on unowned.
  void join_ended_release_rest(Family family);
  // Every remaining worker of every family, as join_ended_release_rest.
  void release_all();

 private:
  std::array<std::vector<WorkerEntry>, kWorkerListCount> lists_;
};

// How a host thread that failed is reported: one error line in the log.
void log_panic(std::string_view thread_name, std::string_view what);

// What a host_status result is made from.
struct HostStatusValues {
  std::uint64_t agent_insight_workers = 0;
  std::uint64_t lease_count = 0;
  bool team_authority = false;
  std::string_view watcher_state;
  std::uint64_t companion_clients = 0;
  std::uint16_t companion_port = 0;
  std::uint64_t companion_run_id = 0;
  bool companion_running = false;
  bool ready = false;
  std::uint64_t routed_pty_sessions = 0;
  bool shutting_down = false;
  bool operator==(const HostStatusValues&) const = default;
};

struct RouterState {
  explicit RouterState(SharedOutput out);
  RouterState(const RouterState&) = delete;
  RouterState& operator=(const RouterState&) = delete;

  SharedOutput output;
  // The checks are made on a thread of their own, started with the router,
  // so that none of them delays the first answer; a method that needs them
  // sooner makes the rest itself.
  const ConstructionChecks& checks() const;
  // Makes the next check not yet made; false once all are made.
  bool make_next_check() const;

  // Subsystems, in construction order.
  VoiceSubsystem voice;
  std::shared_ptr<vorlith_pane::PaneRegistry> pane_registry = std::make_shared<vorlith_pane::PaneRegistry>();
  AgentWatcherSubsystem agent_watcher;
  vorlith_terminal::TerminalAuthority pty;
  GitWatcherSlot git_watcher;
  std::unique_ptr<PersistenceWorkerHandle> persistence;
  WorkerLists workers;
  // Pairing verification workers work on copies, which share its state.
  vorlith_companion::CompanionManager companion;
  // Before the native execution service, which works on it.
  SessionDatabase session_db;
  // Absent before the handshake and for a profile without a session
  // database.
  std::optional<machine::NativeExecutionHandle> native_execution;
  std::shared_ptr<ProfileSession> profile;
  // The Claude integration's authority, or why building it failed; absent
  // before the handshake.
  std::optional<vorlith_cli_agents::claude::Result<std::shared_ptr<const vorlith_cli_agents::claude::ClaudeHostAuthority>>>
      claude_authority;
  // The Claude Code stops the notification scans look at again; made by
  // the first scan and shared with the scans' workers.
  std::shared_ptr<vorlith_supervised_runs::PendingClaudeStops> claude_pending_stops;

  StopFlag stop_requested = std::make_shared<std::atomic<bool>>(false);
  // Raised once when the host's input ends: every git run of a git worker is
  // killed. Never lowered.
  StopFlag git_cancel = std::make_shared<std::atomic<bool>>(false);
  bool shutting_down = false;
  // The chat started last by invoke_chat_agent: the one a matching
  // cancel_chat cancels and the next chat supersedes. Never cleared.
  struct CurrentChat {
    std::optional<std::string> run_id;
    std::uint64_t generation = 0;
    StopFlag cancel = std::make_shared<std::atomic<bool>>(false);
  } current_chat;
  // The last host_status result and the values it was made from: the text
  // is made again only when one of them changed. Its response refers to
  // the text and is written before the protocol thread reads the next
  // request.
  struct HostStatusResult {
    std::optional<HostStatusValues> values;
    std::string text;
  } host_status;

  mutable std::mutex checks_mutex;
  mutable std::size_t checks_next = 0;  // under checks_mutex
  mutable std::atomic<bool> checks_complete{false};
  mutable ConstructionChecks checks_made;
  // Joined before the members above are gone.
  struct ChecksThread {
    vorlith_platform::ThreadHandle handle;
    ~ChecksThread() {
      if (handle.joinable()) handle.join();
    }
  } checks_thread;

#ifdef VORLITH_TEST_SEAMS
  std::shared_ptr<TestLatch> test_latch = std::make_shared<TestLatch>();
  // Labels of the stop steps run, in order, when a test asked for them.
  std::shared_ptr<std::vector<std::string>> stop_trace;
#endif

  // What the stop paths run, over the members above: made last, gone first.
  std::vector<Subsystem> subsystems = registered_subsystems(*this);
};

}  // namespace vorlith_host::router
