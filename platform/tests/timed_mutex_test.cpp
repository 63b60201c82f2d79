#include "platform/timed_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "vorlith_testkit/waits.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TimedMutex, ADeadlinePassesWhileAnotherHoldsItAndIsMetOnceReleased) {
  vorlith_platform::TimedMutex mutex;
  std::unique_lock held(mutex);
  auto attempt = [&](Clock::duration wait) {
    return std::async(std::launch::async, [&mutex, wait] {
      std::unique_lock lock(mutex, Clock::now() + wait);
      return lock.owns_lock();
    });
  };
  EXPECT_FALSE(attempt(20ms).get()) << "taken while held";
  auto waiting = attempt(vorlith_testkit::kLongWait);
  held.unlock();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(mutex.try_lock()) << "released by the waiter's lock";
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
