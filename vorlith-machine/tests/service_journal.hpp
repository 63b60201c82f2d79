#pragma once
// What a machine service's bodies and passes did, in order, for a test to
// wait on; and a body that waits for the host to stop, as the service's does.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_testkit/waits.hpp"

namespace machine_test {

class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t count(const std::string& entry) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
  }
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vorlith_testkit::kLongWait, [&] { return done(entries_); });
  }
  bool wait_count(const std::string& entry, std::size_t n) {
    return wait_for([&](const auto& all) { return static_cast<std::size_t>(std::count(all.begin(), all.end(), entry)) >= n; });
  }
  bool wait_entry(const std::string& entry) {
    return wait_for([&](const auto& all) { return std::find(all.begin(), all.end(), entry) != all.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

inline boost::asio::awaitable<void> until_stopped(vorlith_machine::machine_runtime::HostStopWatcher& stop) {
  while (!stop.value() && !stop.sender_gone()) co_await stop.changed();
}

}  // namespace machine_test
