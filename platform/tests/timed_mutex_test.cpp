/*
 * Exercises the mutex through std::unique_lock, both waiting without limit and with a steady_clock
 * deadline. One test sets a holder against tasks on other threads; the other has several threads
 * contend for plain counters that would show a lost or shared turn.
 */
#include "platform/timed_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "vorlith_testkit/waits.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TimedMutex, ADeadlinePassesWhileAnotherHoldsItAndIsMetOnceReleased) {
  vorlith_platform::TimedMutex mutex;
  std::unique_lock held(mutex);
  // Each attempt locks on a new thread, since the test's own thread may be the holder. The result
  // is read before the lock's destructor releases the mutex.
  auto attempt = [&](Clock::duration wait) {
    return std::async(std::launch::async, [&mutex, wait] {
      std::unique_lock lock(mutex, Clock::now() + wait);
      return lock.owns_lock();
    });
  };
  EXPECT_FALSE(attempt(20ms).get()) << "taken while held";
  // The task may reach the mutex before or after the unlock below; it must get it either way.
  auto waiting = attempt(vorlith_testkit::kLongWait);
  held.unlock();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(mutex.try_lock()) << "released by the waiter's lock";
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
}

// Threads that take it in turn, waiting with and without a deadline, each
// get it every time, and never two at once: a release while others wait
// wakes one of them.
TEST(TimedMutex, ThreadsTakingItInTurnAllGetItAndNeverTogether) {
  vorlith_platform::TimedMutex mutex;
  constexpr int kThreads = 4, kRounds = 2'000;
  // These three are plain variables guarded only by the mutex under test.
  int count = 0;
  int inside = 0;
  bool overlapped = false;
  int missed = 0;
  std::mutex missed_mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock<vorlith_platform::TimedMutex> lock;
        // Thread 0 starts without a deadline, thread 1 with one, and each switches every round.
        if ((i + t) % 2 == 0) {
          lock = std::unique_lock(mutex);
        } else {
          lock = std::unique_lock(mutex, Clock::now() + vorlith_testkit::kLongWait);
          if (!lock) {
            // The timed mutex was not obtained here, so the miss count needs a lock of its own.
            std::lock_guard guard(missed_mutex);
            ++missed;
            continue;
          }
        }
        if (++inside != 1) overlapped = true;
        ++count;
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(missed, 0);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(count, kThreads * kRounds);
}

}  // namespace
