#pragma once
// One Asio thread per test: an io_context kept running on a named thread,
// and a way to run a coroutine on it and wait (bounded) for its result.
#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/thread.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_codex_test {

class AsioThread {
 public:
  AsioThread() : work_(io_.get_executor()) {
    auto thread = vorlith_platform::spawn_named_thread("vorlith-codex-test", [this] { io_.run(); });
    if (!thread) throw std::runtime_error("no Asio thread");
    thread_ = std::move(*thread);
  }
  ~AsioThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  AsioThread(const AsioThread&) = delete;
  AsioThread& operator=(const AsioThread&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `work` on the thread; its result, or a failure when it took longer than `limit`.
  template <class T>
  T run(boost::asio::awaitable<T> work, std::chrono::milliseconds limit = vorlith_testkit::kLongWait) {
    auto done = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return done.get();
  }

  // Starts `work` without waiting; its future.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  vorlith_platform::ThreadHandle thread_;
};

}  // namespace vorlith_codex_test
