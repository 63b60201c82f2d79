#pragma once
// The host's one workspace git watcher: a thread that reads the state of
// one leased workspace per turn and queues the states that changed, and a
// writer thread that hands them to an event sink. A full queue never stops
// the reader: the change is offered again at that workspace's next turn.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/thread.hpp"
#include "vorlith_git/host_git.hpp"
#include "vorlith_git/safe_git.hpp"
#include "vorlith_persistence/profile/git_records.hpp"

namespace vorlith_git {

inline constexpr std::size_t kWatchedWorkspaceLimit = 128;
inline constexpr std::size_t kWatchLeaseLimit = 128;
inline constexpr std::size_t kGitEventQueueLimit = 64;

struct GitStatusEvent {
  std::string workspace_id;
  host_git::GitStatusSnapshot snapshot;
};

// "git:{watcher id}:{workspace id}", and the "git.status" payload
// {runId, status, workspaceId}.
std::string git_status_stream(std::string_view watcher_id, std::string_view workspace_id);
nlohmann::json git_status_payload(std::string_view watcher_id, const GitStatusEvent& event);

// Where the writer thread puts each event; the error text is logged and the
// event dropped.
using GitEventSink = std::function<std::expected<void, std::string>(std::string_view watcher_id, const GitStatusEvent&)>;

// A signal channel of one slot: a send while it is full is dropped, so
// signals coalesce. Carries no data.
class SignalSlot {
 public:
  void send();
  // True when a signal came before `timeout` passed; takes it.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool full_ = false;
};

struct WatchedWorkspace {
  vorlith_persistence::profile::RegisteredGitWorkspace record;
  std::optional<std::string> last_hash;
  std::uint32_t lease_count = 0;
};

struct GitWatchState {
  std::map<std::string, WatchedWorkspace> workspaces;  // by workspace id, so in ascending byte order
  std::map<std::string, std::string> leases;           // lease id → workspace id
  std::size_t cursor = 0;
};

// The workspace whose turn it is (the rotation over the ids in ascending
// order) with a copy of its record; moves the cursor on. None when nothing
// is watched.
std::optional<std::pair<std::string, vorlith_persistence::profile::RegisteredGitWorkspace>> take_turn(
    GitWatchState& state);

struct GitWatcherShared;

// What a registration worker holds of the running watcher.
struct GitWatcherClient {
  std::shared_ptr<GitWatcherShared> shared;
  std::string watcher_id;
};

enum class LeaseRefusal : std::uint8_t { Stopping, LeaseLimit, WorkspaceLimit, NoRandom };

class GitWatcher {
 public:
  // Starts "vorlith-git-event-writer", then "vorlith-git-watcher"; the text
  // says what could not start.
  static std::expected<std::unique_ptr<GitWatcher>, std::string> start(std::shared_ptr<const SafeGit> git,
                                                                      GitEventSink sink);
  GitWatcher(const GitWatcher&) = delete;
  GitWatcher& operator=(const GitWatcher&) = delete;
  // Stops first when still running; what does not end in time is let go.
  ~GitWatcher();

  const std::string& id() const { return id_; }
  GitWatcherClient client() const;

  // A new lease on `workspace_id`; the workspace is watched with `record`
  // from its first lease on.
  static std::expected<std::string, LeaseRefusal> register_lease(
      const GitWatcherClient& client, const std::string& workspace_id,
      const vorlith_persistence::profile::RegisteredGitWorkspace& record);
  // Gives a lease back; an unknown id changes nothing.
  void release_lease(std::string_view lease_id);
  // How many workspaces are watched now.
  std::size_t watched_workspaces() const;

  // Ends both threads within their bounds: true once the watcher thread has
  // ended (the writer may have been let go with a warning), false when it
  // did not end in time. Asked again after success, true at once.
  bool stop();

 private:
  GitWatcher() = default;

  std::string id_;
  std::shared_ptr<GitWatcherShared> shared_;
  vorlith_platform::ThreadHandle watcher_;
  vorlith_platform::ThreadHandle writer_;
  bool stopped_ = false;
};

namespace test_seams {
// The time a watcher gives one reading (250 ms unless set). Tests whose
// subject is not that bound lengthen it, so a loaded machine cannot turn
// every reading into a missed one.
void set_watch_reading_bound(std::chrono::milliseconds bound);
void reset_watch_reading_bound();
// How many events the queue holds (kGitEventQueueLimit unless set). A test
// of what a full queue does sets it low, so that it fills the queue with a
// few readings where the real limit takes some sixty, each a turn of the
// watcher's.
void set_watch_queue_limit(std::size_t events);
void reset_watch_queue_limit();
}  // namespace test_seams

}  // namespace vorlith_git
