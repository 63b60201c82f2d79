// An exchange awaited from a coroutine resumes it with the pool thread's result.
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
