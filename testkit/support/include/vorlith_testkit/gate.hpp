#pragma once
// Holds the threads that reach it (a fake server's handler, a hook inside
// the code under test) until the test opens it, counting them, so a test
// can wait until the work it races against is parked in a known place.
#include <condition_variable>
#include <mutex>

#include "vorlith_testkit/waits.hpp"

namespace vorlith_testkit {

class Gate {
 public:
  // Counts the caller in and waits until the gate opens; false when it
  // stayed shut for the long wait.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, kLongWait, [&] { return open_; });
  }
  // True once `count` callers have arrived.
  bool wait_arrived(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLongWait, [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

}  // namespace vorlith_testkit
