#include "vorlith_machine/machine_runtime/blocking_pool.hpp"

#include <exception>

#include <fmt/format.h>

namespace vorlith_machine::machine_runtime {

namespace {

// Not "vorlith-machine-…": the kernel keeps 15 bytes of a thread name.
constexpr const char* kBlockingThreadName = "machine-block";

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string panicked_task_text(std::uint64_t id, std::string_view message) {
  return fmt::format("task {} panicked with message \"{}\"", id, message);
}

std::string cancelled_task_text(std::uint64_t id) { return fmt::format("task {} was cancelled", id); }

std::string BlockingFailure::display() const {
  switch (kind) {
    case Kind::panicked:
      return panicked_task_text(id, message);
    case Kind::cancelled:
      return cancelled_task_text(id);
    case Kind::unavailable:
      break;
  }
  return fmt::format("blocking thread unavailable: {}", message);
}

BlockingPool::BlockingPool(std::size_t thread_limit) : limit_(thread_limit == 0 ? 1 : thread_limit) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::spawn(std::function<void()> work, Done done) {
  std::unique_lock lock(mutex_);
  const std::uint64_t id = next_id_++;
  if (stopping_) {
    lock.unlock();
    done(BlockingFailure{id, BlockingFailure::Kind::cancelled, {}});
    return;
  }
  queue_.push_back(Job{id, std::move(work), std::move(done)});
  if (idle_ >= queue_.size()) {
    lock.unlock();
    ready_.notify_one();
    return;
  }
  if (threads_.size() >= limit_) return;
  auto thread = vorlith_platform::spawn_named_thread(kBlockingThreadName, [this] { serve(); });
  if (thread) {
    threads_.push_back(std::move(*thread));
    return;
  }
  // With a thread of its own the work waits for it; without any it cannot
  // run at all.
  if (!threads_.empty()) return;
  Job job = std::move(queue_.back());
  queue_.pop_back();
  lock.unlock();
  job.done(BlockingFailure{job.id, BlockingFailure::Kind::unavailable, thread.error().message()});
}

void BlockingPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    std::optional<BlockingFailure> failure;
    try {
      job.work();
    } catch (...) {
      failure = BlockingFailure{job.id, BlockingFailure::Kind::panicked, exception_text(std::current_exception())};
    }
    // What the work holds goes on this thread, before the waiter hears of
    // it, and before the runtime it may point into can end.
    job.work = nullptr;
    job.done(std::move(failure));
    job.done = nullptr;
    lock.lock();
    --running_;
  }
}

void BlockingPool::shutdown() {
  std::deque<Job> unstarted;
  std::vector<vorlith_platform::ThreadHandle> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    unstarted.swap(queue_);
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& job : unstarted) {
    job.work = nullptr;
    job.done(BlockingFailure{job.id, BlockingFailure::Kind::cancelled, {}});
    job.done = nullptr;
  }
  for (auto& thread : threads) thread.join();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace vorlith_machine::machine_runtime
