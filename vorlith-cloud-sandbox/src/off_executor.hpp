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
#include <vector>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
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

// The exchanges still in flight for one run time. A run time can be stopped
// and destroyed while a pool thread is still in an exchange (a command
// abandoned at its deadline): the run time's shutdown takes from every one
// of them what touches it (the handler, the executors, the work guards), and
// a pool thread that finishes afterwards drops its result instead of
// posting into a run time that is gone.
struct ExchangeGate {
  struct Entry {
    virtual ~Entry() = default;
    // Hands over, under the gate's lock, whatever holds the run time.
    virtual std::shared_ptr<void> take() = 0;
  };
  std::mutex mutex;
  bool open = true;
  std::vector<Entry*> entries;
};

class ExchangeGateService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ExchangeGateService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), gate_(std::make_shared<ExchangeGate>()) {}

  const std::shared_ptr<ExchangeGate>& gate() const { return gate_; }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<void>> taken;
    {
      std::lock_guard lock(gate_->mutex);
      gate_->open = false;
      for (auto* entry : gate_->entries) taken.push_back(entry->take());
      gate_->entries.clear();
    }
    // Destroyed here, while the run time's scheduler still stands.
    taken.clear();
  }

  std::shared_ptr<ExchangeGate> gate_;
};

// `body` must not throw; `on_no_thread` makes the result when no thread
// of `run` could run it, from the reason.
template <class R>
boost::asio::awaitable<R> off_executor_on(PoolRunner run, std::function<R()> body,
                                          std::function<R(const std::string&)> on_no_thread) {
  namespace asio = boost::asio;
  auto initiate = [&](auto handler) {
    using Handler = decltype(handler);
    auto executor = asio::get_associated_executor(handler);
    using Executor = decltype(executor);
    // What touches the run time: the awaiting run time keeps running until
    // the result is in and the pool thread has let go (a post wakes the run
    // time's thread before it returns). A strand's executor touches its run
    // time when it is destroyed, so the members go in reverse order and the
    // guard on the run time's own executor, which does not, goes last.
    struct Held {
      std::optional<asio::executor_work_guard<asio::io_context::executor_type>> context_work;
      std::optional<asio::executor_work_guard<Executor>> work;
      std::optional<Executor> completion_executor;
      std::optional<Handler> handler;
    };
    // What the pool thread and the posted completion share; the last of
    // them to let go destroys it.
    struct Shared final : ExchangeGate::Entry {
      std::shared_ptr<ExchangeGate> gate;
      std::unique_ptr<Held> held = std::make_unique<Held>();
      std::shared_ptr<void> take() override { return std::shared_ptr<Held>(std::move(held)); }
      ~Shared() override {
        std::lock_guard lock(gate->mutex);
        std::erase(gate->entries, static_cast<ExchangeGate::Entry*>(this));
        // While the gate is open the run time stands: its shutdown waits
        // for this lock.
        held.reset();
      }
    };
    auto shared = std::make_shared<Shared>();
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    shared->gate = asio::use_service<ExchangeGateService>(context).gate();
    auto& held = *shared->held;
    if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
      using Base = asio::io_context::executor_type;
      if (const auto* strand = executor.template target<asio::strand<Base>>())
        held.context_work.emplace(asio::make_work_guard(strand->get_inner_executor()));
      else if (const auto* base = executor.template target<Base>())
        held.context_work.emplace(asio::make_work_guard(*base));
    }
    held.work.emplace(asio::make_work_guard(executor));
    held.completion_executor.emplace(executor);
    held.handler.emplace(std::move(handler));
    {
      std::lock_guard lock(shared->gate->mutex);
      shared->gate->entries.push_back(shared.get());
    }
    auto complete = [shared](R result) {
      std::lock_guard lock(shared->gate->mutex);
      // A run time already shut down took the handler with it.
      if (!shared->gate->open || !shared->held) return;
      asio::post(*shared->held->completion_executor, [shared, result = std::move(result)]() mutable {
        Handler h = [&] {
          std::lock_guard lock(shared->gate->mutex);
          Handler taken = std::move(*shared->held->handler);
          shared->held->handler.reset();
          return taken;
        }();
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
