#include "off_executor.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/thread.hpp"

namespace vorlith_cloud_sandbox::detail {
namespace {

constexpr std::string_view kTransferThreadName = "vorlith-e2b-http";

// Threads are kept once started: starting one costs more than most of the
// exchanges it runs. Never destroyed, so no thread ever waits on a lock
// that static destruction has taken away.
class TransferPool {
 public:
  bool run(std::function<void()> task, std::string& reason) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
      lock.unlock();
      ready_.notify_one();
      return true;
    }
    auto spawned = vorlith_platform::spawn_named_thread(std::string(kTransferThreadName), [this] { serve(); });
    if (!spawned) {
      reason = spawned.error().message();
      tasks_.pop_back();
      return false;
    }
    // The thread lives as long as the process; its handle is not needed.
    return true;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !tasks_.empty(); });
      --idle_;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
};

}  // namespace

bool run_on_transfer_pool(std::function<void()> task, std::string& reason) {
  static auto* pool = new TransferPool;
  return pool->run(std::move(task), reason);
}

}  // namespace vorlith_cloud_sandbox::detail
