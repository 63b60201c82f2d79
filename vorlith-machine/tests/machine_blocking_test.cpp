// The machine runtime's pool for blocking work: its bound of 512 threads,
// what a task hears when its work throws or never starts, and, through a
// started service on a real session database file, that the work runs
// off the actor and its workers, that a task cancelled at the stop stops
// waiting while the work goes on, and that the generation's end waits for
// that work and leaves no pool thread behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "machine_support.hpp"
#include "service_journal.hpp"
#include "platform/thread.hpp"
#include "vorlith_machine/machine_runtime/blocking_pool.hpp"
#include "vorlith_machine/machine_runtime/service.hpp"
#include "vorlith_testkit/gate.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_runtime;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using vorlith_testkit::kLongWait;
using Rows = std::vector<std::string>;

// Threads of this process the kernel knows as the pool's.
std::size_t pool_threads_alive() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "machine-block") ++count;
  }
  return count;
}

// What the pool's `done` callbacks heard, for the test to wait on.
class Outcomes {
 public:
  BlockingPool::Done recorder(std::string label) {
    return [this, label = std::move(label)](std::optional<BlockingFailure> failure) {
      std::lock_guard lock(mutex_);
      heard_.push_back(label + ": " + (failure ? failure->display() : "ok"));
      changed_.notify_all();
    };
  }
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLongWait, [&] { return heard_.size() >= n; });
  }
  Rows heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Rows heard_;
};

TEST(BlockingPool, AtMost512ThreadsRunWorkAndTheNextWaitsForOneToComeFree) {
  ASSERT_EQ(kBlockingThreadLimit, 512u);
  const std::size_t before = pool_threads_alive();
  vorlith_testkit::Gate gate;
  std::mutex ids_mutex;
  std::set<std::thread::id> ids;
  std::atomic<std::size_t> completed{0};
  Outcomes outcomes;
  {
    BlockingPool pool;
    for (std::size_t k = 0; k <= kBlockingThreadLimit; ++k)
      pool.spawn(
          [&] {
            {
              std::lock_guard lock(ids_mutex);
              ids.insert(std::this_thread::get_id());
            }
            gate.arrive_and_wait();
            ++completed;
          },
          [&](std::optional<BlockingFailure> failure) {
            if (failure) ADD_FAILURE() << failure->display();
          });
    ASSERT_TRUE(gate.wait_arrived(static_cast<int>(kBlockingThreadLimit)));
    // Every thread is held; the 513th work waits, with no thread of its own.
    EXPECT_EQ(pool.threads(), kBlockingThreadLimit);
    EXPECT_EQ(pool.running(), kBlockingThreadLimit);
    EXPECT_EQ(pool.queued(), 1u);
    EXPECT_EQ(pool_threads_alive(), before + kBlockingThreadLimit);
    gate.open();
    ASSERT_TRUE(vorlith_testkit::wait_until([&] { return completed == kBlockingThreadLimit + 1; }));
    // It ran on one of the threads already there.
    EXPECT_EQ(ids.size(), kBlockingThreadLimit);
    EXPECT_EQ(pool.threads(), kBlockingThreadLimit);
    // Idle threads take new work rather than start more.
    pool.spawn([] {}, outcomes.recorder("later"));
    ASSERT_TRUE(outcomes.wait_count(1));
    EXPECT_EQ(pool.threads(), kBlockingThreadLimit);
  }
  // The pool's end joins its threads.
  EXPECT_EQ(pool_threads_alive(), before);
  EXPECT_EQ(outcomes.heard(), Rows{"later: ok"});
}

TEST(BlockingPool, TheEndCancelsWorkNotStartedAndWaitsForWorkThatRuns) {
  Outcomes outcomes;
  vorlith_testkit::Gate gate;
  std::atomic<bool> held_finished{false};
  BlockingPool pool(1);
  pool.spawn([] { throw std::runtime_error("boom"); }, outcomes.recorder("throws"));
  ASSERT_TRUE(outcomes.wait_count(1));
  pool.spawn(
      [&] {
        gate.arrive_and_wait();
        held_finished = true;
      },
      outcomes.recorder("held"));
  pool.spawn([] { ADD_FAILURE() << "work queued at the end ran"; }, outcomes.recorder("queued"));
  ASSERT_TRUE(gate.wait_arrived(1));
  EXPECT_EQ(pool.queued(), 1u);

  auto ended = std::async(std::launch::async, [&] { pool.shutdown(); });
  // The queued work is cancelled at once, while the held one still runs
  // and the end waits for it.
  ASSERT_TRUE(outcomes.wait_count(2));
  EXPECT_EQ(outcomes.heard().at(1), "queued: task 3 was cancelled");
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(held_finished);
  gate.open();
  ASSERT_EQ(ended.wait_for(kLongWait), std::future_status::ready);
  EXPECT_TRUE(held_finished);
  // Work offered after the end never runs.
  pool.spawn([] { ADD_FAILURE() << "work after the end ran"; }, outcomes.recorder("after"));
  EXPECT_EQ(outcomes.heard(), (Rows{"throws: task 1 panicked with message \"boom\"", "queued: task 3 was cancelled",
                                    "held: ok", "after: task 4 was cancelled"}));
  EXPECT_EQ(pool.threads(), 0u);
}

// ------------------------------------------------------------ in a service

class BlockingService : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    add_run("q", 3);
    for (auto d : {"q-d0", "q-d1", "q-d2"}) lease_launch(d);
  }
  void TearDown() override {
    gate.open();
    if (service) service->release();
  }
  void start(ActorSetup setup) {
    auto started = MachineService::start(*db, nullptr, std::move(setup));
    ASSERT_TRUE(started) << started.error();
    service.emplace(std::move(*started));
  }
  std::string admit(const std::string& dispatch_id) {
    auto admitted = service->admit("job-" + dispatch_id, kClaimant);
    return admitted ? admitted->payload.dispatch_id : admitted.error();
  }
  Rows reasons(const std::string& dispatch_id) {
    return rows(*db, "SELECT json_extract(payload_json,'$.details.reason') FROM supervisor_events WHERE "
                     "kind='machine_reconciliation_required' AND json_extract(payload_json,'$.dispatch_id')='" +
                         dispatch_id + "' ORDER BY rowid");
  }

  Journal journal;
  vorlith_testkit::Gate gate;
  std::optional<MachineService> service;
};

TEST_F(BlockingService, BlockingWorkRunsOffTheActorAndItsWorkers) {
  std::atomic<int> receipts{0};
  ActorSetup setup;
  setup.receipt_period = 10ms;
  setup.receipt_pass = [&](MachineActor&) { ++receipts; };
  setup.dispatch = [this](DispatchTask task) -> asio::awaitable<void> {
    const std::string id = task.attempt.payload.dispatch_id;
    if (id == "q-d2") {
      journal.add("q-d2 on " + vorlith_platform::current_thread_name());
    } else {
      auto ran = co_await run_blocking<std::string>(*task.blocking, [this] {
        gate.arrive_and_wait();
        return vorlith_platform::current_thread_name();
      });
      journal.add(id + " ran on " + (ran ? *ran : ran.error().display()) + ", back on " +
                  vorlith_platform::current_thread_name());
    }
    co_await until_stopped(task.stop);
  };
  start(std::move(setup));
  EXPECT_EQ(admit("q-d0"), "q-d0");
  EXPECT_EQ(admit("q-d1"), "q-d1");
  ASSERT_TRUE(gate.wait_arrived(2));
  // Both works are held, yet the actor still runs its passes and admits,
  // and a third task still finds a worker.
  const int seen = receipts;
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return receipts > seen; }));
  EXPECT_EQ(admit("q-d2"), "q-d2");
  ASSERT_TRUE(journal.wait_entry("q-d2 on machine-worker"));
  gate.open();
  for (auto d : {"q-d0", "q-d1"})
    EXPECT_TRUE(journal.wait_entry(std::string(d) + " ran on machine-block, back on machine-worker"));
  service->release();
  EXPECT_EQ(pool_threads_alive(), 0u);
}

TEST_F(BlockingService, ATaskCancelledAtTheStopLeavesItsWorkRunningAndTheEndWaitsForIt) {
  std::atomic<bool> work_finished{false};
  ActorSetup setup;
  setup.drain_bound = 1s;
  setup.dispatch = [&](DispatchTask task) -> asio::awaitable<void> {
    // The work ignores the stop: only the end of the gate ends it.
    auto ran = co_await run_blocking<int>(*task.blocking, [&] {
      gate.arrive_and_wait();
      work_finished = true;
      return 7;
    });
    journal.add("resumed with " + (ran ? std::to_string(*ran) : ran.error().display()));
  };
  start(std::move(setup));
  EXPECT_EQ(admit("q-d0"), "q-d0");
  ASSERT_TRUE(gate.wait_arrived(1));
  auto released = std::async(std::launch::async, [this] { service->release(); });
  // Past the bound the task is cancelled: its wait ends then and there,
  // and it is reaped as any cancelled task.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return reasons("q-d0").size() == 2; }));
  EXPECT_EQ(reasons("q-d0"), (Rows{std::string(kShutdownDeadlineText), std::string(kWorkerStoppedText)}));
  // The generation does not end under work that still runs.
  EXPECT_EQ(released.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(work_finished);
  EXPECT_EQ(pool_threads_alive(), 1u);
  gate.open();
  ASSERT_EQ(released.wait_for(kLongWait), std::future_status::ready);
  EXPECT_TRUE(work_finished);
  // Its value went nowhere, and its thread has ended.
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_EQ(pool_threads_alive(), 0u);
}

}  // namespace
