#pragma once
// A mutex that can be waited for until a deadline, usable with
// std::unique_lock(mutex, time_point) and std::lock_guard.
//
// std::timed_mutex would do, but libstdc++ takes it with
// pthread_mutex_clocklock, which GCC 12's thread sanitizer does not see, so
// every timed lock is reported as an unlock of an unlocked mutex. This one
// is a state word that an uncontended lock and unlock change with one
// atomic operation each (the host's output takes it for every answer), and
// a plain mutex and a condition variable, which the sanitizer sees, that
// only a thread that has to wait uses.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorlith_platform {

class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() {
    if (try_lock()) return;
    std::unique_lock guard(waiters_);
    while (!take_contended()) released_.wait(guard);
  }

  bool try_lock() {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }

  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    if (try_lock()) return true;
    std::unique_lock guard(waiters_);
    while (!take_contended()) {
      // A wake that comes with the deadline may be the release's own: the
      // lock is tried once more so that it is not lost to every waiter.
      if (released_.wait_until(guard, deadline) == std::cv_status::timeout) return take_contended();
    }
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) != kContended) return;
    // A waiter marks the word under the waiters' mutex and waits without
    // letting go of it in between, so taking it here means the waiter is
    // either waiting already or has not looked yet: the wake is not lost.
    { std::lock_guard guard(waiters_); }
    released_.notify_one();
  }

 private:
  static constexpr int kFree = 0, kHeld = 1, kContended = 2;

  // Under the waiters' mutex: takes the lock if it is free, and either way
  // leaves the word saying that someone may wait, so that whoever releases
  // it next wakes a waiter.
  bool take_contended() { return state_.exchange(kContended, std::memory_order_acquire) == kFree; }

  std::atomic<int> state_{kFree};
  std::mutex waiters_;
  std::condition_variable released_;
};

}  // namespace vorlith_platform
