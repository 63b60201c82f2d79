#pragma once
// A wake-up for one waiter at a time. Ringing it resumes the waiter at once,
// on the ringer's own stack, when the ringer already runs on the waiter's
// executor; from anywhere else the waiter is posted there. A round trip
// passes a text and an answer between four coroutines of one executor, and a
// posted wake-up costs the executor a turn of its reactor (a system call)
// before the woken side runs; resuming in place costs neither, and the text
// reaches the socket before the reader asks it for more.
//
// Whoever rings must hold no lock and have no state half-changed: the waiter
// may run, and ring again, before ring() returns.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace vorlith_codex::app_server::detail {

class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

  // Wakes the waiter, or, without one, lets the next wait complete at once.
  void ring() { finish(false); }
  // Forgets a ring nobody has waited for yet: the waiter is about to look
  // for itself.
  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->rung = false;
  }
  // Calls off the current wait (it completes with operation_aborted, posted).
  void cancel() { finish(true); }

  // Completes with no error once rung (also by a ring before the wait), with
  // operation_aborted when called off or cancelled through the handler's
  // cancellation slot.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(Initiate{state_}, token);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : executor(executor) {}
    boost::asio::any_io_executor executor;
    std::mutex mutex;
    bool rung = false;
    // Kept in an optional: this Asio's move assignment of the handler
    // wraps the handler in itself without end, so it is only ever
    // constructed and destroyed.
    std::optional<Handler> waiter;
    // The waiter's executor, and the same tracking outstanding work so the
    // run loop does not stop under a waiting caller.
    boost::asio::any_io_executor waiter_executor;
    boost::asio::any_io_executor work;
  };

  struct Waiting {
    explicit Waiting(State& state)
        : handler(std::move(*state.waiter)),
          executor(std::move(state.waiter_executor)),
          work(std::move(state.work)) {
      state.waiter.reset();
      state.waiter_executor = {};
      state.work = {};
    }
    Waiting(Waiting&&) = default;
    Handler handler;
    boost::asio::any_io_executor executor;
    boost::asio::any_io_executor work;
  };

  static void complete(Waiting waiting, boost::system::error_code ec, bool posted) {
    auto executor = waiting.executor;
    auto run = [waiting = std::move(waiting), ec]() mutable {
      Handler handler(std::move(waiting.handler));
      // The canceller in the slot goes before the handler runs; the slot
      // may only be touched on the waiter's executor.
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec);
    };
    if (posted)
      boost::asio::post(executor, std::move(run));
    else
      boost::asio::dispatch(executor, std::move(run));
  }

  void finish(bool cancelled) {
    std::optional<Waiting> waiting;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->waiter) {
        if (!cancelled) state_->rung = true;
        return;
      }
      waiting.emplace(*state_);
    }
    complete(std::move(*waiting), cancelled ? boost::asio::error::operation_aborted : boost::system::error_code(),
             cancelled);
  }

  // Installed in the waiter's cancellation slot; called on its executor by
  // whoever cancels the operation.
  struct Canceller {
    std::weak_ptr<State> state;
    void operator()(boost::asio::cancellation_type_t) {
      auto locked = state.lock();
      if (!locked) return;
      std::optional<Waiting> waiting;
      {
        std::lock_guard lock(locked->mutex);
        if (!locked->waiter) return;
        waiting.emplace(*locked);
      }
      // Posted: the slot that holds this canceller is cleared before the
      // handler runs, which must not happen while the canceller runs.
      complete(std::move(*waiting), boost::asio::error::operation_aborted, true);
    }
  };

  struct Initiate {
    std::shared_ptr<State> state;
    template <class Handler>
    void operator()(Handler&& handler) const {
      boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler, state->executor);
      std::unique_lock lock(state->mutex);
      if (state->rung) {
        state->rung = false;
        lock.unlock();
        // Never inside the initiation itself.
        boost::asio::post(executor, [handler = std::forward<Handler>(handler)]() mutable {
          std::move(handler)(boost::system::error_code());
        });
        return;
      }
      state->work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
      state->waiter_executor = std::move(executor);
      state->waiter.emplace(std::forward<Handler>(handler));
      // The wrapped handler has its own slot, fed by the handler's.
      auto slot = state->waiter->get_cancellation_slot();
      if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{state});
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace vorlith_codex::app_server::detail
