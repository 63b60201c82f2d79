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
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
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
    // What the pool thread and the posted completion share; the last of
    // them to let go destroys it. The awaiting run time keeps running until
    // the result is in and the pool thread has let go: a post wakes the run
    // time's thread before it returns, and the run time must not be
    // destroyed while the pool thread still holds one of its executors. A
    // strand's executor touches its run time when it is destroyed, so the
    // members go in reverse order and the guard on the run time's own
    // executor, which does not, goes last.
    struct Shared {
      std::optional<asio::executor_work_guard<asio::io_context::executor_type>> context_work;
      std::optional<asio::executor_work_guard<decltype(executor)>> work;
      decltype(executor) completion_executor;
      std::optional<Handler> handler;
    };
    auto shared = std::make_shared<Shared>();
    if constexpr (std::is_same_v<decltype(executor), asio::any_io_executor>) {
      using Base = asio::io_context::executor_type;
      if (const auto* strand = executor.template target<asio::strand<Base>>())
        shared->context_work.emplace(asio::make_work_guard(strand->get_inner_executor()));
      else if (const auto* base = executor.template target<Base>())
        shared->context_work.emplace(asio::make_work_guard(*base));
    }
    shared->work.emplace(asio::make_work_guard(executor));
    shared->completion_executor = executor;
    shared->handler.emplace(std::move(handler));
    auto complete = [shared](R result) {
      asio::post(shared->completion_executor, [shared, result = std::move(result)]() mutable {
        auto h = std::move(*shared->handler);
        shared->handler.reset();
        std::move(h)(std::move(result));
      });
    };
    std::string reason;
    if (!run([body = std::move(body), complete = std::move(complete)]() mutable { complete(body()); }, reason))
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
