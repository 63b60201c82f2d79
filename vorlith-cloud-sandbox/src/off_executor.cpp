#include "off_executor.hpp"

#include "platform/thread.hpp"

namespace vorlith_cloud_sandbox::detail {

KeptThreadPool::KeptThreadPool(std::string thread_name) : thread_name_(std::move(thread_name)) {}

bool KeptThreadPool::run(std::function<void()> task, std::string& reason) {
  std::unique_lock lock(mutex_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    lock.unlock();
    ready_.notify_one();
    return true;
  }
  auto spawned = vorlith_platform::spawn_named_thread(thread_name_, [this] { serve(); });
  if (!spawned) {
    reason = spawned.error().message();
    tasks_.pop_back();
    return false;
  }
  // The thread lives as long as the process; its handle is not needed.
  return true;
}

void KeptThreadPool::serve() {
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

bool run_on_transfer_pool(std::function<void()> task, std::string& reason) {
  static auto* pool = new KeptThreadPool("vorlith-e2b-http");
  return pool->run(std::move(task), reason);
}

}  // namespace vorlith_cloud_sandbox::detail
