/*
 * Polls registered Git workspaces on one thread and hands changed statuses through a bounded queue
 * to a second thread, which calls the caller's sink. Leases decide what is watched: a workspace
 * stays in the shared state while its lease count is above zero, and each pass of the poller reads
 * at most one of them. The poller, the writer and the clients hold the same shared block. Shutdown
 * runs in one direction: stop() ends the poller, the poller closes the queue, and the closed queue
 * ends the writer once it is empty.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_git/git_watcher.hpp"

#include <atomic>
#include <utility>

#include "platform/build_deadline.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/uuid.hpp"

namespace vorlith_git {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "vorlith_git::watcher";
constexpr auto kReadingBound = 250ms;
constexpr auto kBusyWait = 100ms;  // with two workspaces or more
constexpr auto kIdleWait = 250ms;
constexpr auto kWatcherStopBound = 2'500ms;
constexpr auto kWriterDrainBound = 100ms;

#ifdef VORLITH_TEST_SEAMS
// Atomic because a test may change the bound while the poller reads it. Relaxed order is enough,
// as no other data is published with the value.
std::atomic<std::chrono::milliseconds::rep> g_reading_bound_ms{kReadingBound.count()};
std::atomic<std::size_t> g_queue_limit{kGitEventQueueLimit};
#endif

std::chrono::milliseconds reading_bound() {
#ifdef VORLITH_TEST_SEAMS
  return std::chrono::milliseconds(g_reading_bound_ms.load(std::memory_order_relaxed));
#else
  return kReadingBound;
#endif
}

std::size_t queue_limit() {
#ifdef VORLITH_TEST_SEAMS
  return g_queue_limit.load(std::memory_order_relaxed);
#else
  return kGitEventQueueLimit;
#endif
}

// Empty when no random bytes could be had, so callers must refuse the request rather than go on
// without an id.
std::optional<std::string> new_id() {
  auto bytes = vorlith_core::uuid::new_v4();
  if (!bytes) return std::nullopt;
  return vorlith_core::uuid::format_hyphenated(*bytes);
}

}  // namespace

// The bounded queue between the two threads. Outside the anonymous namespace,
// as GitWatcherShared (declared in the header) holds one.
class GitWatcherQueue {
 public:
  enum class Offer : std::uint8_t { Taken, Full, Closed };

  // Never waits for room, which lets the poller call it while holding state_mutex. With a limit of
  // 2, a third event gets Full if none was taken meanwhile. The event is passed by value, so on
  // Full or Closed it is gone and the caller has to build a new one.
  Offer offer(GitStatusEvent event) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Offer::Closed;
      if (events_.size() >= queue_limit()) return Offer::Full;
      events_.push_back(std::move(event));
    }
    cv_.notify_one();
    return Offer::Taken;
  }
  // The next event, waiting as long as needed; none once closed and empty.
  std::optional<GitStatusEvent> take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !events_.empty(); });
    // The wait ends on an event or on closing, so an empty queue here means closed. Events queued
    // before close() are still handed out first.
    if (events_.empty()) return std::nullopt;
    GitStatusEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<GitStatusEvent> events_;
  bool closed_ = false;
};

// Held by shared_ptr in both threads and in clients, so it outlives the GitWatcher if a thread is
// left running. state is touched only under state_mutex; running and cancel are read without it.
struct GitWatcherShared {
  std::mutex state_mutex;
  GitWatchState state;
  std::atomic<bool> running{true};
  std::atomic<bool> cancel{false};
  SignalSlot wake;
  SignalSlot watcher_done;
  SignalSlot writer_done;
  GitWatcherQueue queue;
};

namespace {

void run_watcher(const std::shared_ptr<GitWatcherShared>& shared, const std::shared_ptr<const SafeGit>& git) {
  while (shared->running.load(std::memory_order_acquire)) {
    // The size is copied out so that the lock is not held during the wait. Since a pass serves one
    // workspace, five of them at 100 ms each come round about every 500 ms, plus reading time.
    std::size_t watched = 0;
    {
      std::lock_guard lock(shared->state_mutex);
      watched = shared->state.workspaces.size();
    }
    (void)shared->wake.wait_for(watched >= 2 ? kBusyWait : kIdleWait);
    if (!shared->running.load(std::memory_order_acquire)) break;

    // Holds copies of the id and record, so the slow reading below runs without the lock and
    // leases can change meanwhile.
    std::optional<std::pair<std::string, vorlith_persistence::profile::RegisteredGitWorkspace>> turn;
    {
      std::lock_guard lock(shared->state_mutex);
      turn = take_turn(shared->state);
    }
    if (!turn) continue;
    auto snapshot = host_git::inspect_status(*git, turn->second, Clock::now() + reading_bound(), shared->cancel);
    if (!snapshot) {
      if (snapshot.error() == host_git::SafeGitError::DeadlineReached &&
          shared->cancel.load(std::memory_order_acquire))
        break;
      // Tried again at its next turn; a rejected repository stays silent.
      continue;
    }
    std::lock_guard lock(shared->state_mutex);
    auto it = shared->state.workspaces.find(turn->first);
    // The last lease may have been released during the reading, so the entry is looked up again. A
    // new entry has no hash, so its first successful reading always counts as a change.
    if (it == shared->state.workspaces.end() || it->second.last_hash == snapshot->state_hash) continue;
    // Copied before the snapshot is moved into the event.
    std::string hash = snapshot->state_hash;
    auto offered = shared->queue.offer(GitStatusEvent{turn->first, std::move(*snapshot)});
    // The hash moves on only with a queued event, so a dropped change is
    // offered again.
    if (offered == GitWatcherQueue::Offer::Taken) it->second.last_hash = std::move(hash);
    else vorlith_core::log::warn(kTarget, "bounded Git watcher event queue overflowed; retry pending");
  }
  shared->watcher_done.send();
  shared->queue.close();
}

void emit_git_status(const std::shared_ptr<GitWatcherShared>& shared, const std::string& watcher_id,
                     const GitEventSink& sink) {
  while (auto event = shared->queue.take()) {
    auto written = sink(watcher_id, *event);
    if (!written) vorlith_core::log::error(kTarget, "failed to emit bounded Git event frame: {}", written.error());
  }
  shared->writer_done.send();
}

}  // namespace

// ------------------------------------------------------------ signals

void SignalSlot::send() {
  {
    std::lock_guard lock(mutex_);
    full_ = true;
  }
  cv_.notify_all();
}

// A send() made before the wait is not lost, because full_ stays set until a wait consumes it.
// Several sends before one wait count as one.
bool SignalSlot::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return full_; })) return false;
  full_ = false;
  return true;
}

// ------------------------------------------------------------ events

std::string git_status_stream(std::string_view watcher_id, std::string_view workspace_id) {
  std::string stream = "git:";
  stream += watcher_id;
  stream += ':';
  stream += workspace_id;
  return stream;
}

nlohmann::json git_status_payload(std::string_view watcher_id, const GitStatusEvent& event) {
  return nlohmann::json{
      {"runId", watcher_id}, {"status", event.snapshot.to_json()}, {"workspaceId", event.workspace_id}};
}

std::optional<std::pair<std::string, vorlith_persistence::profile::RegisteredGitWorkspace>> take_turn(
    GitWatchState& state) {
  if (state.workspaces.empty()) return std::nullopt;
  // The cursor is a position, not a key, and the set may have shrunk since the last turn: cursor 4
  // with 3 workspaces gives position 1, and the next cursor is 2.
  std::size_t position = state.cursor % state.workspaces.size();
  auto it = std::next(state.workspaces.begin(), static_cast<std::ptrdiff_t>(position));
  state.cursor = position + 1 == state.workspaces.size() ? 0 : position + 1;
  return std::pair{it->first, it->second.record};
}

// ------------------------------------------------------------ the watcher

std::expected<std::unique_ptr<GitWatcher>, std::string> GitWatcher::start(std::shared_ptr<const SafeGit> git,
                                                                         GitEventSink sink) {
  auto id = new_id();
  if (!id) return std::unexpected("no random watcher id");
  std::unique_ptr<GitWatcher> watcher(new GitWatcher());
  watcher->id_ = std::move(*id);
  watcher->shared_ = std::make_shared<GitWatcherShared>();

  // Both threads capture the shared block and never the GitWatcher itself, so neither depends on
  // its lifetime.
  auto writer = vorlith_platform::spawn_named_thread(
      "vorlith-git-event-writer", [shared = watcher->shared_, watcher_id = watcher->id_, sink = std::move(sink)] {
        emit_git_status(shared, watcher_id, sink);
      });
  if (!writer) return std::unexpected("failed to start vorlith-git-event-writer: " + writer.error().message());
  watcher->writer_ = std::move(*writer);

  auto poller = vorlith_platform::spawn_named_thread(
      "vorlith-git-watcher", [shared = watcher->shared_, git = std::move(git)] { run_watcher(shared, git); });
  if (!poller) {
    // The writer ends by itself once the queue is closed.
    watcher->shared_->running.store(false, std::memory_order_release);
    watcher->shared_->queue.close();
    watcher->writer_ = vorlith_platform::ThreadHandle();
    watcher->stopped_ = true;
    return std::unexpected("failed to start vorlith-git-watcher: " + poller.error().message());
  }
  watcher->watcher_ = std::move(*poller);
  return watcher;
}

GitWatcherClient GitWatcher::client() const { return GitWatcherClient{shared_, id_}; }

std::expected<std::string, LeaseRefusal> GitWatcher::register_lease(
    const GitWatcherClient& client, const std::string& workspace_id,
    const vorlith_persistence::profile::RegisteredGitWorkspace& record) {
  auto& shared = *client.shared;
  if (!shared.running.load(std::memory_order_acquire)) return std::unexpected(LeaseRefusal::Stopping);
  auto lease = new_id();
  if (!lease) return std::unexpected(LeaseRefusal::NoRandom);
  {
    std::lock_guard lock(shared.state_mutex);
    // Asked again because stopping may have begun while this call waited for the lock.
    if (!shared.running.load(std::memory_order_acquire)) return std::unexpected(LeaseRefusal::Stopping);
    auto& state = shared.state;
    if (state.leases.size() >= kWatchLeaseLimit) return std::unexpected(LeaseRefusal::LeaseLimit);
    auto it = state.workspaces.find(workspace_id);
    if (it == state.workspaces.end()) {
      if (state.workspaces.size() >= kWatchedWorkspaceLimit) return std::unexpected(LeaseRefusal::WorkspaceLimit);
      // Starts at zero and is raised just below. A further lease on the same id keeps the record
      // given first.
      it = state.workspaces.emplace(workspace_id, WatchedWorkspace{record, std::nullopt, 0}).first;
    }
    if (it->second.lease_count != UINT32_MAX) ++it->second.lease_count;
    state.leases.emplace(*lease, workspace_id);
  }
  // Cuts the poller's current wait short. Sent after the lock is released, as the poller takes
  // that lock on waking.
  shared.wake.send();
  return *lease;
}

void GitWatcher::release_lease(std::string_view lease_id) {
  std::lock_guard lock(shared_->state_mutex);
  auto& state = shared_->state;
  auto lease = state.leases.find(std::string(lease_id));
  // An unknown or already released id changes nothing, so a second release cannot lower another
  // lease's count.
  if (lease == state.leases.end()) return;
  // Looked up before the erase, which destroys the workspace id held in the lease.
  auto workspace = state.workspaces.find(lease->second);
  state.leases.erase(lease);
  if (workspace == state.workspaces.end()) return;
  // With two leases the first release leaves a count of 1, and the second removes the entry along
  // with its last hash.
  if (workspace->second.lease_count <= 1) state.workspaces.erase(workspace);
  else --workspace->second.lease_count;
}

std::size_t GitWatcher::watched_workspaces() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->state.workspaces.size();
}

// On false the poller has not finished in time and stopped_ stays unset, so a later call waits
// again. True speaks for the poller alone: the writer may have been let go undrained.
bool GitWatcher::stop() {
  if (stopped_) return true;
  shared_->running.store(false, std::memory_order_release);
  // The reading in progress is given this flag, and the wake below ends an idle wait.
  shared_->cancel.store(true, std::memory_order_release);
  shared_->wake.send();
  if (!shared_->watcher_done.wait_for(
          vorlith_platform::build_deadline(kWatcherStopBound, "VORLITH_TEST_GIT_WATCHER_STOP_MS")))
    return false;
  watcher_.join();
  // Waited for second, since the writer cannot finish before the poller closes the queue. A sink
  // that blocks would otherwise hold up shutdown in join().
  if (shared_->writer_done.wait_for(kWriterDrainBound)) {
    writer_.join();
  } else {
    writer_ = vorlith_platform::ThreadHandle();
    vorlith_core::log::warn(kTarget, "Git event writer did not drain before shutdown");
  }
  stopped_ = true;
  return true;
}

GitWatcher::~GitWatcher() {
  // After a stop() that timed out, running is already false, so destruction does not wait through
  // the bound again.
  if (stopped_ || !shared_ || !shared_->running.load(std::memory_order_acquire)) return;
  if (!stop())
    vorlith_core::log::error(kTarget, "Git watcher exceeded aggregate shutdown bound and was detached");
}

#ifdef VORLITH_TEST_SEAMS
void test_seams::set_watch_reading_bound(std::chrono::milliseconds bound) {
  g_reading_bound_ms.store(bound.count(), std::memory_order_relaxed);
}
void test_seams::reset_watch_reading_bound() { set_watch_reading_bound(kReadingBound); }
void test_seams::set_watch_queue_limit(std::size_t events) { g_queue_limit.store(events, std::memory_order_relaxed); }
void test_seams::reset_watch_queue_limit() { set_watch_queue_limit(kGitEventQueueLimit); }
#endif

}  // namespace vorlith_git
