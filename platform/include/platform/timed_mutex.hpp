#pragma once
// A mutex that can be waited for until a deadline, usable with
// std::unique_lock(mutex, time_point) and std::lock_guard.
//
// std::timed_mutex would do, but libstdc++ takes it with
// pthread_mutex_clocklock, which GCC 12's thread sanitizer does not see, so
// every timed lock is reported as an unlock of an unlocked mutex. This one
// is a flag under a plain mutex and a condition variable, which it sees.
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
    std::unique_lock guard(mutex_);
    released_.wait(guard, [&] { return !held_; });
    held_ = true;
  }

  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock guard(mutex_);
    if (!released_.wait_until(guard, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

}  // namespace vorlith_platform
