/*
 * Runs blocking tasks on a small pool of named threads that share one io_context. The pool starts
 * on first use, grows while tasks outnumber threads, and lives until the process ends. One mutex
 * covers the thread list and the counters, while the tasks themselves run outside it.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_agent/background.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread.hpp"
#include "vorlith_core/log.hpp"

namespace vorlith_agent::background {
namespace {

constexpr std::string_view kTarget = "vorlith_agent::background";

struct Executor {
  boost::asio::io_context context;
  // Keeps run() from returning while the queue is empty; without it idle threads would end. It is
  // built from context, so it must stay declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(context);
  std::vector<vorlith_platform::ThreadHandle> threads;

  std::mutex mutex;
  std::condition_variable idle;
  // Tasks queued or running; it falls only once a task has ended, by return or exception.
  std::size_t outstanding = 0;
  // Counts attempts to start a thread, failed ones included, so each thread name is used once and
  // the maximum bounds the attempts.
  std::size_t started = 0;

  Executor() {
    std::lock_guard lock(mutex);
    for (int i = 0; i < kThreadCount; ++i) add_thread();
  }

  // Called with `mutex` held.
  void add_thread() {
    auto thread = vorlith_platform::spawn_named_thread("vorlith-bg-" + std::to_string(started++),
                                                       [this] { context.run(); });
    if (thread) {
      threads.push_back(std::move(*thread));
    } else {
      vorlith_core::log::warn(kTarget, "background executor thread could not start: {}", thread.error().message());
    }
  }

  void finished() {
    std::lock_guard lock(mutex);
    if (--outstanding == 0) idle.notify_all();
  }
};

// Never destroyed: its threads run until the process ends.
Executor& executor() {
  static auto* instance = new Executor();
  return *instance;
}

}  // namespace

boost::asio::io_context& context() { return executor().context; }

void spawn_blocking(std::string_view what, std::function<void()> task) {
  auto& ex = executor();
  {
    std::lock_guard lock(ex.mutex);
    // Counted before posting, so finished() cannot run first and take the count below zero.
    ++ex.outstanding;
    // This task is already included: with 4 threads and 4 tasks outstanding, a fifth makes 5 > 4
    // and adds a thread, unless the maximum has been reached.
    if (ex.outstanding > ex.threads.size() && ex.started < static_cast<std::size_t>(kMaxThreadCount)) ex.add_thread();
  }
  boost::asio::post(ex.context, [&ex, what = std::string(what), task = std::move(task)] {
    // An exception leaving the handler would escape run() on a pool thread and skip finished(), so
    // it is logged and ends here.
    try {
      task();
    } catch (const std::exception& e) {
      vorlith_core::log::warn(kTarget, "background task {} failed: {}", what, e.what());
    } catch (...) {
      vorlith_core::log::warn(kTarget, "background task {} failed", what);
    }
    ex.finished();
  });
}

#ifdef VORLITH_TEST_SEAMS
bool wait_idle(std::chrono::milliseconds timeout) {
  auto& ex = executor();
  std::unique_lock lock(ex.mutex);
  // True once nothing is queued or running, false if the timeout passes first.
  return ex.idle.wait_for(lock, timeout, [&] { return ex.outstanding == 0; });
}
#endif

}  // namespace vorlith_agent::background
