/*
 * Runs a coroutine in the background and lets its holder ask whether it ended, wait for it or
 * cancel it. The handle and the completion handler share one state, so the body runs on when the
 * handle is dropped. The handler records the result first and then signals the channel, which
 * wait() relies on when it checks the flag before it sleeps.
 */
#include "vorlith_codex/app_server/task.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorlith_codex::app_server {

namespace asio = boost::asio;

struct BackgroundTask::State {
  explicit State(const asio::any_io_executor& ex) : executor(ex), ended(ex, 1) {}

  asio::any_io_executor executor;
  // Touched on the task's executor only.
  asio::cancellation_signal signal;
  // Guards done and ok, which may be read from threads other than the executor's.
  std::mutex mutex;
  bool done = false;
  bool ok = false;
  // Carries the one "ended" to a waiter.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

BackgroundTask BackgroundTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  BackgroundTask task;
  auto state = std::make_shared<State>(executor);
  task.state_ = state;
  asio::co_spawn(executor, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                   {
                     std::lock_guard lock(state->mutex);
                     state->done = true;
                     // An exception, including one raised by cancellation, makes the result false.
                     state->ok = error == nullptr;
                   }
                   // Sent after done is set, and buffered, so an end that falls between a waiter's
                   // check and its receive still wakes it.
                   state->ended.try_send(boost::system::error_code());
                 }));
  return task;
}

bool BackgroundTask::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

void BackgroundTask::abort() const {
  if (!state_) return;
  // Posted because the signal may only be emitted on the executor; the captured state outlives the
  // handle until then.
  asio::post(state_->executor, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<bool> BackgroundTask::wait() const {
  auto state = state_;
  if (!state) co_return false;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->done) co_return state->ok;
    }
    auto [ec] = co_await state->ended.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

asio::awaitable<bool> stop_background_task(BackgroundTask task) {
  using namespace asio::experimental::awaitable_operators;
  if (task.empty()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::milliseconds(300));
  // The body gets 300 ms to end by itself. When the timer wins, only this wait is cancelled, not
  // the body.
  auto first = co_await (task.wait() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(first);
  // The wait that follows has no time limit, so a body slow to react to cancellation holds up the
  // caller.
  task.abort();
  (void)co_await task.wait();
  co_return false;
}

}  // namespace vorlith_codex::app_server
