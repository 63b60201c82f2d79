// An exchange awaited from a run time that is stopped and destroyed before
// the exchange ends (a command abandoned at its deadline): the pool thread
// finishing later must not touch the run time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "off_executor.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
};

// Runs one exchange on `executor`'s run time: the body waits for `release`,
// then reports that it returned through `finished`.
template <class Executor>
void await_blocked_exchange(Executor executor, Latch& started, Latch& release, std::promise<void>& finished,
                            std::atomic<bool>& resumed) {
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        auto body = [&]() -> int {
          started.release();
          release.wait();
          return 7;
        };
        auto result = co_await vorlith_cloud_sandbox::detail::off_executor<int>(
            std::function<int()>([&finished, body]() mutable {
              int r = body();
              finished.set_value();
              return r;
            }),
            [](const std::string&) { return -1; });
        resumed = result == 7;
      },
      asio::detached);
}

TEST(OffExecutor, ARunTimeDestroyedMidExchangeIsNotTouchedWhenTheExchangeEnds) {
  for (bool through_strand : {false, true}) {
    SCOPED_TRACE(through_strand ? "strand" : "plain executor");
    Latch started, release;
    std::promise<void> finished;
    std::atomic<bool> resumed{false};
    {
      std::optional<asio::io_context> io(std::in_place, 1);
      if (through_strand)
        await_blocked_exchange(asio::make_strand(*io), started, release, finished, resumed);
      else
        await_blocked_exchange(io->get_executor(), started, release, finished, resumed);
      std::thread runner([&] { io->run(); });
      started.wait();
      io->stop();
      runner.join();
      io.reset();
    }
    // The run time is gone; the exchange ends now and its completion is dropped.
    release.release();
    ASSERT_EQ(finished.get_future().wait_for(60s), std::future_status::ready);
    // A later exchange on a new run time still completes, on the same pool thread.
    asio::io_context next(1);
    std::optional<int> got;
    asio::co_spawn(
        next,
        [&]() -> asio::awaitable<void> {
          got = co_await vorlith_cloud_sandbox::detail::off_executor<int>(std::function<int()>([] { return 3; }),
                                                                         [](const std::string&) { return -1; });
        },
        asio::detached);
    next.run();
    EXPECT_EQ(got, 3);
    EXPECT_FALSE(resumed);
  }
}

TEST(OffExecutor, AnExchangeThatEndsFirstResumesItsCoroutine) {
  asio::io_context io(1);
  Latch started, release;
  std::promise<void> finished;
  std::atomic<bool> resumed{false};
  await_blocked_exchange(asio::make_strand(io), started, release, finished, resumed);
  release.release();
  io.run();
  EXPECT_TRUE(resumed);
}

}  // namespace
