#pragma once
// A coroutine running on its own beside its owner: the transport and the
// reader of a connection. Its owner can wait for it with a bound, and abort
// it: the operation it is waiting on is cancelled and it ends there.
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vorlith_codex::app_server {

class BackgroundTask {
 public:
  struct State;

  // A slot without a task.
  BackgroundTask() = default;
  // Dropping the handle leaves the task running.
  ~BackgroundTask() = default;
  BackgroundTask(BackgroundTask&&) noexcept = default;
  BackgroundTask& operator=(BackgroundTask&&) noexcept = default;
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  static BackgroundTask spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);

  bool empty() const { return state_ == nullptr; }
  bool finished() const;
  // Asks the task to stop at its current wait; returns at once.
  void abort() const;
  // Until the task has ended: true when its body returned, false when it
  // threw or was aborted.
  boost::asio::awaitable<bool> wait() const;

 private:
  std::shared_ptr<State> state_;
};

// Gives the task 300 milliseconds; then aborts it and waits for its end.
// True only when it ended on its own, normally, in time.
boost::asio::awaitable<bool> stop_background_task(BackgroundTask task);

}  // namespace vorlith_codex::app_server
