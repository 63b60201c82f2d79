#pragma once
// A blocking HTTP exchange awaited from a coroutine: the exchange runs on a
// thread of the transfer pool and the coroutine resumes on its own executor
// with the result, so the executor never waits on the network.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorlith_cloud_sandbox::detail {

// Threads named `thread_name`, started as tasks find none idle and kept
// once started: starting one costs more than most of the work it runs.
// Pools are made once and never destroyed, so no thread ever waits on a
// lock that static destruction has taken away.
class KeptThreadPool {
 public:
  explicit KeptThreadPool(std::string thread_name);
  // False when no thread could be started for `task` (it has then not
  // run); `reason` says why.
  bool run(std::function<void()> task, std::string& reason);

 private:
  void serve();

  const std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
};

// Runs `task` on one of the transfer pool's threads, as KeptThreadPool::run.
bool run_on_transfer_pool(std::function<void()> task, std::string& reason);

// Starts a task on a pool's thread, as run_on_transfer_pool does.
using PoolRunner = bool (*)(std::function<void()> task, std::string& reason);

// `body` must not throw; `on_no_thread` makes the result when no thread
// of `run` could run it, from the reason.
template <class R>
boost::asio::awaitable<R> off_executor_on(PoolRunner run, std::function<R()> body,
                                          std::function<R(const std::string&)> on_no_thread) {
  namespace asio = boost::asio;
  auto initiate = [&](auto handler) {
    using Handler = decltype(handler);
    auto executor = asio::get_associated_executor(handler);
    // The guard is shared by the pool thread's task and the posted
    // completion and ends with the last of them, so the awaiting run time
    // keeps running until the result is in and until the pool thread has
    // left the post: a post wakes the run time's thread and only then
    // returns, and the run time must not be destroyed in between.
    auto work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(asio::make_work_guard(executor));
    auto holder = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto complete = [executor, holder, work](R result) {
      asio::post(executor, [holder, work, result = std::move(result)]() mutable {
        auto h = std::move(**holder);
        holder->reset();
        std::move(h)(std::move(result));
      });
    };
    std::string reason;
    if (!run([body = std::move(body), complete]() mutable { complete(body()); }, reason))
      complete(on_no_thread(reason));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(initiate, asio::use_awaitable);
}

// The same on the transfer pool.
template <class R>
boost::asio::awaitable<R> off_executor(std::function<R()> body, std::function<R(const std::string&)> on_no_thread) {
  return off_executor_on<R>(&run_on_transfer_pool, std::move(body), std::move(on_no_thread));
}

}  // namespace vorlith_cloud_sandbox::detail
