// The machine actor of a host generation on a real session database file,
// with task bodies and passes of the test's own: admission through the
// service, the capacity of ten, reaping of failed tasks, the stop with its
// drain bound, the timers' order and missed ticks, and the stop signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "machine_support.hpp"
#include "service_journal.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/service.hpp"
#include "vorlith_testkit/captured_log.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_runtime;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Rows = std::vector<std::string>;

// An upper limit, not a delay: the polling waits return as soon as their condition holds, and
// run_for returns once the io_context has no work left.
constexpr auto kBound = 60s;

// Gives a test eleven leased launches, one more than the actor's capacity of ten. Tests fill the
// capacity from the q and p runs and keep o-d0 as the launch that finds no room.
class Actor : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    add_run("q", 5);
    add_run("p", 5);
    add_run("o", 1);
    // The ids follow the runs added above: five for q, five for p, one for o. A launch must be
    // leased here before a test can admit it as job-<dispatch id>.
    for (auto d : {"q-d0", "q-d1", "q-d2", "q-d3", "q-d4", "p-d0", "p-d1", "p-d2", "p-d3", "p-d4", "o-d0"})
      lease_launch(d);
  }
  // The service is empty in a test that calls MachineService::start itself. Several tests have
  // already released it by this point, so release has to accept a second call.
  void TearDown() override {
    if (service) service->release();
  }

  // Returns void because ASSERT_TRUE can only be used in a function that does. The service is set
  // only after a successful start.
  void start(ActorSetup setup) {
    auto started = MachineService::start(*db, nullptr, std::move(setup));
    ASSERT_TRUE(started) << started.error();
    service.emplace(std::move(*started));
  }
  // Flattens both outcomes into one string that a test can compare: an admitted q-d0 gives "q-d0
  // preparing", a refusal gives the error text alone.
  std::string admit(const std::string& dispatch_id) {
    auto admitted = service->admit("job-" + dispatch_id, kClaimant);
    if (!admitted) return admitted.error();
    return admitted->payload.dispatch_id + " " + std::string(vorlith_machine::machine_attempts::as_str(admitted->phase));
  }
  // Reads the row straight from the database, not through the service, so it also works after a
  // release. A row without an error reads "preparing|-". The COALESCE is needed because joining a
  // NULL with || would make the whole value NULL.
  std::string attempt(const std::string& dispatch_id) {
    auto found = rows(*db, "SELECT phase||'|'||COALESCE(error_text,'-') FROM machine_attempts WHERE dispatch_id='" +
                               dispatch_id + "'");
    return found.empty() ? "absent" : found[0];
  }
  bool wait_for_attempt(const std::string& dispatch_id, const std::string& expected) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      if (attempt(dispatch_id) == expected) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Gives the reasons of the reconciliation events in the order they were written, so a test can
  // check their sequence as well as their presence. A dispatch without such events gives an empty
  // list.
  Rows reasons(const std::string& dispatch_id) {
    return rows(*db, "SELECT json_extract(payload_json,'$.details.reason') FROM supervisor_events WHERE "
                     "kind='machine_reconciliation_required' AND json_extract(payload_json,'$.dispatch_id')='" +
                         dispatch_id + "' ORDER BY rowid");
  }

  // Declared before the service and therefore destroyed after it, since the passes and task bodies
  // that the service runs write to this journal.
  Journal journal;
  std::optional<MachineService> service;
};

TEST_F(Actor, AnAdmittedDispatchRunsItsTaskOnTheCommittedRowAndEndsWithTheHost) {
  ActorSetup setup;
  auto reader = *db;
  setup.dispatch = [this, reader](DispatchTask task) -> asio::awaitable<void> {
    const std::string id = task.attempt.payload.dispatch_id;
    {
      // The lock's block closes before the co_await below. Held across that suspension, the
      // connection would stay locked until the host stops.
      auto locked = reader.lock_connection();
      auto row = vorlith_supervisor::load_persisted_machine_launch(locked.db(), id);
      // A row that is already readable here, with the task's own generation, shows that the
      // attempt was committed before the body ran. A failed load is journaled as its error text,
      // so the wait for "q-d0 preparing ours" would not be met by it.
      journal.add(row ? id + " " + std::string(vorlith_machine::machine_attempts::as_str(row->phase)) +
                            (row->host_generation == task.host_generation ? " ours" : " theirs")
                      : row.error().display());
    }
    co_await until_stopped(task.stop);
  };
  // The thread name in the entry lets the test check that passes run on the actor's own thread.
  setup.receipt_pass = [this](MachineActor&) { journal.add("pass on " + vorlith_platform::current_thread_name()); };
  start(std::move(setup));
  ASSERT_TRUE(journal.wait_count("pass on vorlith-machine", 1));
  // The fixture's own attempt belonged to an earlier generation.
  EXPECT_EQ(attempt("d0"), "uncertain|" + std::string(kTakeoverErrorText));
  EXPECT_EQ(admit("q-d0"), "q-d0 preparing");
  ASSERT_TRUE(journal.wait_count("q-d0 preparing ours", 1));
  service->release();
  // A body that ended within the bound leaves its attempt as it was.
  EXPECT_EQ(attempt("q-d0"), "preparing|-");
  EXPECT_TRUE(reasons("q-d0").empty());
  // The handle still answers after the release: the launch gets the stopped text instead of
  // waiting for an actor that has ended.
  EXPECT_EQ(admit("q-d1"), std::string(kServiceStoppedText));
}

// Each body stays alive until the stop, so no slot is freed while the eleventh launch and the
// repeat are tried.
TEST_F(Actor, TenDispatchesFillTheCapacityAndARepeatStartsNoSecondTask) {
  ActorSetup setup;
  setup.dispatch = [this](DispatchTask task) -> asio::awaitable<void> {
    journal.add("started " + task.attempt.payload.dispatch_id);
    co_await until_stopped(task.stop);
  };
  start(std::move(setup));
  const std::vector<std::string> ten{"q-d0", "q-d1", "q-d2", "q-d3", "q-d4", "p-d0", "p-d1", "p-d2", "p-d3", "p-d4"};
  for (const auto& d : ten) EXPECT_EQ(admit(d), d + " preparing");
  EXPECT_EQ(admit("o-d0"), "integrity: machine dispatch: machine execution capacity reached; launch was not admitted");
  // Repeating an admitted launch while all ten slots are taken returns the existing attempt and
  // not the capacity error.
  EXPECT_EQ(admit("q-d0"), "q-d0 preparing");
  ASSERT_TRUE(journal.wait_for([](const auto& all) { return all.size() >= 10; }));
  // Releasing before counting means that a second start of q-d0 could no longer arrive after the
  // count was taken.
  service->release();
  EXPECT_EQ(journal.count("started q-d0"), 1u);
  EXPECT_EQ(journal.entries().size(), 10u);
  // The capacity refusal comes before any write, so the refused launch has no attempt row.
  EXPECT_EQ(attempt("o-d0"), "absent");
}

TEST_F(Actor, AFailedTaskIsLoggedMarkedUncertainAndFreesItsSlot) {
  auto* log = vorlith_testkit::captured_log();
  ASSERT_NE(log, nullptr);
  log->take();
  // Two separate signals let the test choose when q-d1 returns and when q-d0 throws, and observe
  // each slot being freed on its own.
  HostStopSignal end_normally, fail;
  ActorSetup setup;
  setup.receipt_pass = [this](MachineActor& actor) { journal.add("active " + std::to_string(actor.active_dispatches().size())); };
  setup.dispatch = [this, &end_normally, &fail](DispatchTask task) -> asio::awaitable<void> {
    const std::string id = task.attempt.payload.dispatch_id;
    if (id == "q-d0" || id == "q-d1") {
      // The watch is taken before "armed" is journaled. The test raises a signal only after seeing
      // that entry, so the set always counts as a change for this watcher.
      auto fired = (id == "q-d0" ? fail : end_normally).watch();
      journal.add("armed " + id);
      co_await fired.changed();
      if (id == "q-d0") throw std::runtime_error("boom");
      co_return;
    }
    co_await until_stopped(task.stop);
  };
  // Waits for a receipt pass, after `marker`, that sees `active` dispatches.
  const auto wait_active = [this](const std::string& marker, std::size_t active) {
    // The search starts at the marker because "active 9" may already be in the journal from the
    // time the ten launches were being admitted one by one.
    return journal.wait_for([&](const auto& all) {
      auto from = std::find(all.begin(), all.end(), marker);
      return from != all.end() && std::find(from, all.end(), "active " + std::to_string(active)) != all.end();
    });
  };
  start(std::move(setup));
  for (auto d : {"q-d0", "q-d1", "q-d2", "q-d3", "q-d4", "p-d0", "p-d1", "p-d2", "p-d3", "p-d4"})
    ASSERT_EQ(admit(d), std::string(d) + " preparing");
  ASSERT_TRUE(journal.wait_count("armed q-d0", 1));
  ASSERT_TRUE(journal.wait_count("armed q-d1", 1));
  EXPECT_EQ(admit("o-d0"), "integrity: machine dispatch: machine execution capacity reached; launch was not admitted");

  // A normal end frees its slot and leaves its row alone.
  journal.add("end q-d1");
  end_normally.set(true);
  // Waiting for a pass that counts nine ensures the actor has reaped the task before its row is
  // read and its slot is reused.
  ASSERT_TRUE(wait_active("end q-d1", 9));
  EXPECT_EQ(attempt("q-d1"), "preparing|-");
  EXPECT_EQ(admit("o-d0"), "o-d0 preparing");

  // Admitting o-d0 brought the count back to ten, so a nine after this marker can only come from
  // the slot of q-d0.
  journal.add("fail q-d0");
  fail.set(true);
  ASSERT_TRUE(wait_active("fail q-d0", 9));
  EXPECT_EQ(attempt("q-d0"), "uncertain|" + std::string(kWorkerStoppedText));
  EXPECT_TRUE(log->wait_for(
      [](const vorlith_testkit::LogLine& line) {
        return line.target == "vorlith_host::machine_runtime" && line.level == vorlith_core::log::Level::Error &&
               line.message.starts_with("machine actor failed: task ") &&
               line.message.ends_with(" panicked with message \"boom\"");
      },
      kBound));
  // The failure leaves exactly one reconciliation event, with the same text as the row's error,
  // while the normal end of q-d1 leaves none.
  EXPECT_EQ(reasons("q-d0"), Rows{std::string(kWorkerStoppedText)});
  EXPECT_TRUE(reasons("q-d1").empty());
  // The freed slot admits the next launch.
  add_run("n", 1);
  // This launch is leased while the service is already running, so admission has to read the
  // database at that moment and not a list taken at the start.
  lease_launch("n-d0");
  EXPECT_EQ(admit("n-d0"), "n-d0 preparing");
}

// The receipt pass serves as a gate that parks the actor. Launches can then pile up in the queue,
// and the stop is set before the actor can reach any of them.
TEST_F(Actor, AStopRefusesQueuedLaunchesAndCancelsATaskPastTheBound) {
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool hold = false, entered = false;
  ActorSetup setup;
  // Kept short because q-d1 is meant to overrun it, and the release has to sit out the whole
  // bound.
  setup.drain_bound = 1s;
  setup.receipt_pass = [&](MachineActor&) {
    std::unique_lock lock(gate_mutex);
    if (!hold) return;
    entered = true;
    gate_changed.notify_all();
    // Waiting on the condition gives up the mutex, which the test needs in order to clear hold.
    // The actor's thread itself stays blocked here, so it takes no commands.
    gate_changed.wait(lock, [&] { return !hold; });
  };
  setup.dispatch = [this](DispatchTask task) -> asio::awaitable<void> {
    const std::string id = task.attempt.payload.dispatch_id;
    journal.add("started " + id);
    if (id == "q-d1") {
      // Ignores the stop: only cancellation ends it.
      asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
      co_await forever.async_wait(asio::use_awaitable);
    }
    co_await until_stopped(task.stop);
  };
  start(std::move(setup));
  EXPECT_EQ(admit("q-d0"), "q-d0 preparing");
  EXPECT_EQ(admit("q-d1"), "q-d1 preparing");
  // The body of q-d1 must be running before the stop, or the test would not show the cancellation
  // of a task that ignores it.
  ASSERT_TRUE(journal.wait_count("started q-d1", 1));
  {
    std::unique_lock lock(gate_mutex);
    hold = true;
    // Once entered is set, the actor is parked inside the pass and whatever is sent next stays in
    // the queue.
    ASSERT_TRUE(gate_changed.wait_for(lock, kBound, [&] { return entered; }));
  }
  std::vector<std::future<std::string>> queued;
  // Each admit blocks until the actor answers, so each needs a thread of its own.
  for (auto d : {"p-d0", "p-d1", "p-d2"}) queued.push_back(std::async(std::launch::async, [this, d] { return admit(d); }));
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (service->commands().queued() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(service->commands().queued(), 3u);
  // Set while the actor is still parked: when it wakes, the stop and three queued launches are
  // waiting together, and the stop has to win.
  service->stop_signal().set(true);
  {
    std::lock_guard lock(gate_mutex);
    hold = false;
    gate_changed.notify_all();
  }
  for (auto& answer : queued) EXPECT_EQ(answer.get(), std::string(kStoppingText));
  service->release();
  // The text depends on the moment: launches queued during the stop got the stopping text, while
  // one sent after the release gets the stopped text.
  EXPECT_EQ(admit("p-d3"), std::string(kServiceStoppedText));
  for (auto d : {"p-d0", "p-d1", "p-d2"}) EXPECT_EQ(attempt(d), "absent");
  EXPECT_EQ(attempt("q-d0"), "preparing|-");
  EXPECT_EQ(attempt("q-d1"), "uncertain|" + std::string(kWorkerStoppedText));
  // Two events in this order: first the drain bound passed, then the cancelled task was marked
  // uncertain. q-d0 ended within the bound and has neither.
  EXPECT_EQ(reasons("q-d1"), (Rows{std::string(kShutdownDeadlineText), std::string(kWorkerStoppedText)}));
  EXPECT_TRUE(reasons("q-d0").empty());
}

TEST_F(Actor, TimersRunFirstInOrderAndMissedLeaseTicksAllRun) {
  ActorSetup setup;
  // Counted from the start, the stall of 1050 ms in the first sweep covers the lease ticks at 100,
  // 200 and so on up to 1000 ms, and the receipt ticks at 500 and 1000 ms. The extra 50 ms puts
  // the last of them clearly in the past. With a period of 60 s, the sweep stays out of the burst.
  setup.receipt_period = 500ms;
  setup.lease_period = 100ms;
  setup.sweep_period = 60s;
  setup.receipt_pass = [this](MachineActor& actor) {
    // The two texts show whether the launch had been admitted when the pass ran.
    journal.add(actor.active_dispatches().empty() ? "receipt" : "receipt busy");
  };
  setup.lease_pass = [this](MachineActor&) { journal.add("lease"); };
  bool stalled = false;
  setup.sweep_pass = [this, &stalled](MachineActor&) {
    journal.add("sweep");
    // The actor is busy for ten lease periods and two receipt periods.
    if (!std::exchange(stalled, true)) std::this_thread::sleep_for(1050ms);
  };
  setup.dispatch = [this](DispatchTask task) -> asio::awaitable<void> {
    journal.add("dispatch");
    co_await until_stopped(task.stop);
  };
  start(std::move(setup));
  EXPECT_EQ(admit("q-d0"), "q-d0 preparing");
  // Wait for the receipt tick that follows the burst of lease ticks.
  ASSERT_TRUE(journal.wait_for([](const auto& all) {
    // The first entry comes from the start, the second stands for the ticks missed in the stall,
    // and the third follows the burst. The prefix test counts "receipt busy" as well.
    return std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.starts_with("receipt"); }) >= 3;
  }));
  service->release();
  std::vector<std::string> passes;
  for (const auto& e : journal.entries())
    if (e != "dispatch") passes.push_back(e);
  ASSERT_GE(passes.size(), 5u);
  // All three timers are due at once at the start, which makes their fixed order visible.
  EXPECT_EQ(Rows(passes.begin(), passes.begin() + 3), (Rows{"receipt", "lease", "sweep"}));
  // Two receipt ticks were missed: one pass; then one lease pass per missed tick.
  EXPECT_EQ(passes[3], "receipt");
  // Index 4 is the first pass after the catch-up receipt. Counting stops at the first entry that
  // is not a lease; ordinary ticks that fall due during the burst may extend it, hence at least
  // ten and not exactly ten.
  std::size_t burst = 0;
  while (4 + burst < passes.size() && passes[4 + burst] == "lease") ++burst;
  EXPECT_GE(burst, 10u);
  const auto entries = journal.entries();
  const auto dispatched = std::find(entries.begin(), entries.end(), "dispatch");
  ASSERT_NE(dispatched, entries.end());
  // At least three entries stand before the dispatch, so a launch waiting in the queue does not
  // get ahead of the timers that are due.
  EXPECT_GE(dispatched - entries.begin(), 3);
}

// A caller that stops waiting before the busy actor reached its launch is
// told it was not admitted, and the actor, reaching it later, admits
// nothing: a "too late" is never followed by an attempt. One the actor
// took in time is answered whatever the caller's deadline.
TEST_F(Actor, ALaunchNotReachedByItsDeadlineIsWithdrawnAndNeverAdmitted) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  bool first = true;
  ActorSetup setup;
  setup.receipt_pass = [&](MachineActor&) {
    // Only the first pass blocks. A second set_value on the same promise would throw.
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  };
  setup.dispatch = [](DispatchTask task) -> asio::awaitable<void> { co_await until_stopped(task.stop); };
  start(std::move(setup));
  // The launch is sent only once the actor is inside the blocked pass, so it cannot be taken
  // before its 50 ms are over.
  entered.get_future().wait();
  auto late = MachineService::admit(service->commands(), "job-q-d0", kClaimant,
                                    std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kAdmissionNotReached);
  release.set_value();
  // The actor has passed the withdrawn launch once it answers the next.
  auto taken = MachineService::admit(service->commands(), "job-q-d1", kClaimant,
                                     std::chrono::steady_clock::now() + kBound);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(attempt("q-d0"), "absent");
  EXPECT_EQ(attempt("q-d1"), "preparing|-");
}

// Starts the service thread from its parts instead of through MachineService, because the test
// must own the stop signal to be able to destroy it.
TEST(ActorSignal, ADroppedSenderShutsTheActorDown) {
  vorlith_testkit::TempDir dir("vorlith-machine-signal");
  auto db = sdb::SessionDb::open(dir.path() / "sessions.db");
  ASSERT_TRUE(db) << db.error().display();
  auto runtime = MachineRuntime::build();
  ASSERT_TRUE(runtime) << runtime.error();
  auto [sender, receiver] = make_command_channel();
  // Held in an optional so that reset can destroy the sender in the middle of the test.
  std::optional<HostStopSignal> stop(std::in_place);
  // Atomic because the actor's thread increments it while the test's thread polls it.
  std::atomic<int> receipts{0};
  ActorSetup setup;
  setup.receipt_pass = [&](MachineActor&) { ++receipts; };
  // The runtime sits in a unique_ptr and cannot be copied. Keeping it behind a shared_ptr leaves
  // the thread's lambda copyable, and the optional allows the start data to be filled in
  // afterwards.
  auto handover = std::make_shared<std::pair<std::unique_ptr<MachineRuntime>, std::optional<ActorStart>>>();
  handover->first = std::move(*runtime);
  handover->second.emplace(ActorStart{*db, "machine-host-test", std::move(receiver), stop->watch(), nullptr, setup, {}});
  auto thread = vorlith_platform::spawn_named_thread("vorlith-machine", [handover] {
    run_service_thread(std::move(handover->first), std::move(*handover->second));
  });
  ASSERT_TRUE(thread);
  EXPECT_EQ(stop->watcher_count(), 1u);
  // Waits for a first receipt pass, so that the signal is dropped under a running actor and not
  // during its startup.
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (receipts == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // Its value is still false: only the sender is gone.
  stop.reset();
  EXPECT_TRUE(thread->join_until(std::chrono::steady_clock::now() + kBound));
  // A send after the end fails.
  EXPECT_FALSE(sender.send(AdmissionMessage{"job", "claim", {}, nullptr}));
}

TEST(ActorSignal, TheSignalCountsWatchersAndWakesAWaiter) {
  HostStopSignal signal;
  EXPECT_FALSE(signal.value());
  EXPECT_EQ(signal.version(), 0u);
  auto first = signal.watch();
  {
    // A clone counts as a watcher of its own until it is destroyed at the end of this block.
    auto second = first.clone();
    EXPECT_EQ(signal.watcher_count(), 2u);
  }
  EXPECT_EQ(signal.watcher_count(), 1u);
  EXPECT_FALSE(first.has_changed());

  asio::io_context io;
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await first.changed();
    woke = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // Runs the coroutine up to its suspension in changed() and returns without blocking, so the
  // waiter is in place before the set.
  io.poll();
  EXPECT_FALSE(woke);
  // Sets the value it already had. The version still goes from 0 to 1, and that is what wakes the
  // waiter: a change means a new set, not a different value.
  signal.set(false);
  EXPECT_EQ(signal.version(), 1u);
  io.run_for(kBound);
  EXPECT_TRUE(woke);
  // Returning from changed() has marked version 1 as seen.
  EXPECT_FALSE(first.has_changed());
  EXPECT_FALSE(first.value());
}

// A wait that its time ends calls off the channel's receive; a wake given
// after it, before the next wait, must still end that next wait, or the
// actor's last wait in a stop (which has no time) never ends.
TEST(ActorSignal, AWakeAfterAWaitThatTimedOutEndsTheNextWait) {
  asio::io_context io;
  ActorWake wake(io.get_executor());
  bool timed_out = false, woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await wake.wait(std::chrono::steady_clock::now() + 1ms);
    timed_out = true;
    // Given while nobody is waiting, so the wake has to be kept for the next wait.
    wake.notify();
    // The latest possible time stands for no limit: only the kept wake can end this wait.
    co_await wake.wait(std::chrono::steady_clock::time_point::max());
    woke = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(kBound);
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(woke);

  // Many wakes before a wait end one wait; the next waits for its time.
  io.restart();
  bool second_timed_out = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) wake.notify();
    co_await wake.wait(std::chrono::steady_clock::time_point::max());
    const auto before = std::chrono::steady_clock::now();
    // If the three wakes were kept one by one, the second would end this wait early and the
    // measured time would fall short of 50 ms.
    co_await wake.wait(before + 50ms);
    second_timed_out = std::chrono::steady_clock::now() - before >= 50ms;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(kBound);
  EXPECT_TRUE(second_timed_out);
}

TEST_F(Actor, AStartWhoseTakeoverFailsStartsNothing) {
  // Empties the payload of the fixture's own attempt, the row that a start has to take over from
  // the earlier generation.
  run("UPDATE machine_attempts SET payload_json='{}' WHERE dispatch_id='d0'");
  auto started = MachineService::start(*db, nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "integrity: machine dispatch: corrupt persisted launch");
  // The row still has its old generation and phase, so the failed takeover left no partial change
  // behind.
  EXPECT_EQ(rows(*db, "SELECT host_generation||phase FROM machine_attempts"), Rows{std::string(kGeneration) + "preparing"});
}

}  // namespace
