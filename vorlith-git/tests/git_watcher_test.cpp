// The workspace git watcher with a sink that records what it is handed:
// leases and their limits, the rotation, events on change only, the full
// queue, silent refusals and the bounded stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host_git_support.hpp"
#include "vorlith_git/git_watcher.hpp"
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using namespace host_git_test;
using namespace std::chrono_literals;
using vorlith_git::GitStatusEvent;
using vorlith_git::GitWatcher;
using vorlith_git::LeaseRefusal;
using vorlith_testkit::kLongWait;
using vorlith_testkit::TempDir;

// Records every event; can be held shut so that events pile up. The sink
// shares its state, so a writer let go while held outlives the test safely.
class RecordingSink {
 public:
  vorlith_git::GitEventSink sink() {
    return [s = s_](std::string_view watcher_id, const GitStatusEvent& event) -> std::expected<void, std::string> {
      std::unique_lock lock(s->mutex);
      s->entered = true;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return !s->held; });
      s->events.push_back({std::string(watcher_id), event});
      s->cv.notify_all();
      return {};
    };
  }
  void hold() {
    std::lock_guard lock(s_->mutex);
    s_->held = true;
  }
  void release() {
    {
      std::lock_guard lock(s_->mutex);
      s_->held = false;
    }
    s_->cv.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lock(s_->mutex);
    return s_->cv.wait_for(lock, kLongWait, [&] { return s_->entered; });
  }
  // Waits until `count` events have arrived; all of them.
  std::vector<std::pair<std::string, GitStatusEvent>> wait_for(std::size_t count) {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait_for(lock, kLongWait, [&] { return s_->events.size() >= count; });
    return s_->events;
  }
  std::size_t size() {
    std::lock_guard lock(s_->mutex);
    return s_->events.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false;
    bool entered = false;
    std::vector<std::pair<std::string, GitStatusEvent>> events;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

std::string id_of(int n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064d", n);
  return text;
}

std::unique_ptr<GitWatcher> start(std::shared_ptr<const vorlith_git::SafeGit> git, RecordingSink& sink) {
  // No test here is about the reading's own bound; under ASan on a loaded
  // machine two git runs can outlast 250 ms every turn and nothing is seen.
  vorlith_git::test_seams::set_watch_reading_bound(std::chrono::seconds(30));
  auto watcher = GitWatcher::start(std::move(git), sink.sink());
  EXPECT_TRUE(watcher) << watcher.error();
  return std::move(*watcher);
}

TEST(GitWatcherRotation, TakesTheWorkspacesInAscendingIdOrderAndStartsAgain) {
  vorlith_git::GitWatchState state;
  EXPECT_FALSE(vorlith_git::take_turn(state));
  for (const char* id : {"c", "a", "b"}) state.workspaces[id].record.path = std::string("/") + id;
  std::vector<std::string> order;
  for (int i = 0; i < 7; ++i) order.push_back(vorlith_git::take_turn(state)->first);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "a", "b", "c", "a"}));
  // A workspace gone from the middle: the cursor goes on from where it is.
  state.workspaces.erase("b");
  EXPECT_EQ(vorlith_git::take_turn(state)->first, "c");
  EXPECT_EQ(vorlith_git::take_turn(state)->first, "a");
}

TEST(GitWatcher, ReportsTheFirstStateAndThenOnlyChanges) {
  TempDir tmp;
  RecordingSink sink;
  auto watcher = start(pin_copy_of_git(tmp), sink);
  EXPECT_EQ(watcher->id().size(), 36u);
  const std::string repo = make_repo(tmp / "repo");
  write_file(repo + "/README", "changed once\n");
  write_file(repo + "/other", "x");
  ASSERT_EQ(sh("git -C '" + repo + "' add other && git -C '" + repo + "' commit -q -m other"), 0);
  write_file(repo + "/other", "changed\n");
  auto workspace = workspace_of(repo);

  auto lease = GitWatcher::register_lease(watcher->client(), workspace.workspace_id, workspace);
  ASSERT_TRUE(lease);
  auto first = sink.wait_for(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, watcher->id());
  EXPECT_EQ(first[0].second.workspace_id, workspace.workspace_id);
  EXPECT_EQ(first[0].second.snapshot.changed_count, 2u);
  EXPECT_EQ(vorlith_git::git_status_payload(watcher->id(), first[0].second).dump(),
            R"({"runId":")" + watcher->id() + R"(","status":)" + first[0].second.snapshot.to_json().dump() +
                R"(,"workspaceId":")" + workspace.workspace_id + R"("})");
  EXPECT_EQ(vorlith_git::git_status_stream("r", "w"), "git:r:w");

  // A second edit of a modified file: the same count, nothing staged, the
  // same state; several turns pass without an event.
  write_file(repo + "/other", "changed again\n");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sink.size(), 1u);
  write_file(repo + "/new", "n");
  auto second = sink.wait_for(2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].second.snapshot.changed_count, 3u);
  EXPECT_TRUE(watcher->stop());
}

TEST(GitWatcher, LeasesShareAWorkspaceAndAreBounded) {
  TempDir tmp;
  RecordingSink sink;
  // Readings of these made-up workspaces fail quietly.
  auto watcher = start(pin_script(tmp, "exit 1\n"), sink);
  auto client = watcher->client();
  vorlith_persistence::profile::RegisteredGitWorkspace record;
  record.path = tmp / "missing";

  auto a = GitWatcher::register_lease(client, id_of(0), record);
  auto b = GitWatcher::register_lease(client, id_of(0), record);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(watcher->watched_workspaces(), 1u);
  watcher->release_lease(*a);
  EXPECT_EQ(watcher->watched_workspaces(), 1u);
  watcher->release_lease("00000000-0000-4000-8000-000000000000");
  watcher->release_lease(*a);
  EXPECT_EQ(watcher->watched_workspaces(), 1u);
  watcher->release_lease(*b);
  EXPECT_EQ(watcher->watched_workspaces(), 0u);

  std::vector<std::string> leases;
  for (int i = 0; i < 128; ++i) {
    auto lease = GitWatcher::register_lease(client, id_of(i), record);
    ASSERT_TRUE(lease) << i;
    leases.push_back(*lease);
  }
  EXPECT_EQ(watcher->watched_workspaces(), 128u);
  EXPECT_EQ(GitWatcher::register_lease(client, id_of(128), record), std::unexpected(LeaseRefusal::LeaseLimit));
  EXPECT_EQ(GitWatcher::register_lease(client, id_of(5), record), std::unexpected(LeaseRefusal::LeaseLimit));
  // One lease back: a lease on a watched workspace fits; a new workspace
  // would not, the lease limit standing before the workspace limit.
  watcher->release_lease(leases[0]);
  ASSERT_TRUE(GitWatcher::register_lease(client, id_of(5), record));
  EXPECT_EQ(watcher->watched_workspaces(), 127u);
  EXPECT_EQ(GitWatcher::register_lease(client, id_of(200), record), std::unexpected(LeaseRefusal::LeaseLimit));

  EXPECT_TRUE(watcher->stop());
  EXPECT_TRUE(watcher->stop());
  EXPECT_EQ(GitWatcher::register_lease(client, id_of(7), record), std::unexpected(LeaseRefusal::Stopping));
}

// A repository whose configuration is refused is never reported, and
// nothing is logged about it; the workspace beside it is.
TEST(GitWatcher, ARefusedRepositoryStaysSilent) {
  auto* log = vorlith_testkit::captured_log();
  ASSERT_NE(log, nullptr);
  log->take();
  TempDir tmp;
  RecordingSink sink;
  auto watcher = start(pin_copy_of_git(tmp), sink);
  const std::string refused = make_repo(tmp / "refused");
  write_file(refused + "/.git/config.worktree", "[core]\n\tfsmonitor = true\n");
  const std::string fine = make_repo(tmp / "fine");
  auto bad = workspace_of(refused);
  auto good = workspace_of(fine);
  ASSERT_TRUE(GitWatcher::register_lease(watcher->client(), bad.workspace_id, bad));
  ASSERT_TRUE(GitWatcher::register_lease(watcher->client(), good.workspace_id, good));
  auto events = sink.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.workspace_id, good.workspace_id);
  // Both have had several turns.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sink.size(), 1u);
  EXPECT_TRUE(watcher->stop());
  EXPECT_EQ(log->take(), std::vector<vorlith_testkit::LogLine>{});
}

// With the writer held, the queue fills (one more event waits in the
// writer); the next change is dropped with a warning and arrives once the
// writer goes on. The queue is made small: at its real size the test spent
// some sixty watcher turns filling it.
TEST(GitWatcher, AFullQueueDropsTheChangeAndOffersItAgain) {
  auto* log = vorlith_testkit::captured_log();
  ASSERT_NE(log, nullptr);
  log->take();
  constexpr int kQueued = 4;
  vorlith_git::test_seams::set_watch_queue_limit(kQueued);
  struct LimitReset {
    ~LimitReset() { vorlith_git::test_seams::reset_watch_queue_limit(); }
  } limit_reset;
  TempDir tmp;
  RecordingSink sink;
  sink.hold();
  auto watcher = start(pin_copy_of_git(tmp), sink);
  const std::string repo = make_repo(tmp / "repo");
  auto workspace = workspace_of(repo);
  // One repository under many ids: each id's first reading is an event.
  constexpr int kIds = kQueued + 2;
  for (int i = 0; i < kIds; ++i) ASSERT_TRUE(GitWatcher::register_lease(watcher->client(), id_of(i), workspace));
  ASSERT_TRUE(sink.wait_entered());
  ASSERT_TRUE(log->wait_for(
      [](const vorlith_testkit::LogLine& line) {
        return line.message == "bounded Git watcher event queue overflowed; retry pending";
      },
      kLongWait));
  sink.release();
  auto events = sink.wait_for(kIds);
  std::set<std::string> reported;
  for (const auto& [run, event] : events) reported.insert(event.workspace_id);
  EXPECT_EQ(reported.size(), static_cast<std::size_t>(kIds));
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kIds));
  EXPECT_TRUE(watcher->stop());
}

TEST(GitWatcher, StopEndsAReadingUnderWayAndLetsAStuckWriterGo) {
  auto* log = vorlith_testkit::captured_log();
  ASSERT_NE(log, nullptr);
  log->take();
  TempDir tmp;
  const std::string repo = make_repo(tmp / "repo");
  auto workspace = workspace_of(repo);

  // A reading that would take five minutes, with a bound longer still, so
  // only the stop can end it within a minute.
  const std::string started = tmp / "started";
  {
    RecordingSink sink;
    auto watcher = start(pin_script(tmp, "touch '" + started + "'\nexec sleep 300\n", "slow-git"), sink);
    vorlith_git::test_seams::set_watch_reading_bound(std::chrono::minutes(10));
    ASSERT_TRUE(GitWatcher::register_lease(watcher->client(), workspace.workspace_id, workspace));
    ASSERT_TRUE(vorlith_testkit::wait_until([&] { return fs::exists(started); }));
    auto before = Clock::now();
    EXPECT_TRUE(watcher->stop());
    EXPECT_LT(Clock::now() - before, vorlith_testkit::kLongWait);
    vorlith_git::test_seams::set_watch_reading_bound(std::chrono::seconds(30));
  }

  // A writer that never comes back from the sink.
  RecordingSink stuck;
  stuck.hold();
  auto watcher = start(pin_copy_of_git(tmp), stuck);
  ASSERT_TRUE(GitWatcher::register_lease(watcher->client(), workspace.workspace_id, workspace));
  ASSERT_TRUE(stuck.wait_entered());
  EXPECT_TRUE(watcher->stop());
  EXPECT_TRUE(log->wait_for(
      [](const vorlith_testkit::LogLine& line) { return line.message == "Git event writer did not drain before shutdown"; },
      kLongWait));
  watcher.reset();
  stuck.release();  // the let-go writer ends on its own
}

}  // namespace
