#pragma once
// One waiting caller's answer: filled at most once by the reader, or
// settled otherwise first (the reader ended or the entry was replaced, or
// the request's deadline passed). The first outcome stays.
#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app_server/wakeup.hpp"
#include "vorlith_codex/app_server/connection.hpp"

namespace vorlith_codex::app_server {

class AnswerSlot {
 public:
  enum class Outcome {
    // Still open; what a wait that was called off returns.
    Waiting,
    Answered,
    // Dropped unanswered: the reader ended, or the entry was replaced.
    Dropped,
    TimedOut,
  };

  explicit AnswerSlot(const boost::asio::any_io_executor& executor) : wakeup_(executor) {}

  // The reader's side. A caller waiting on the reader's executor resumes
  // inside the call.
  void fill(AppServerResponse response) { settle(Outcome::Answered, &response); }
  void drop() { settle(Outcome::Dropped, nullptr); }
  // The connection's deadline watch.
  void time_out() { settle(Outcome::TimedOut, nullptr); }

  // The caller's side: waits for the outcome.
  boost::asio::awaitable<Outcome> wait();
  // The answer, once wait() said Answered.
  AppServerResponse take_response() {
    std::lock_guard lock(mutex_);
    return std::move(response_);
  }

  // The caller has gone away; a later registration sweeps the entry out.
  void abandon() { waiting_.store(false, std::memory_order_release); }
  bool abandoned() const { return !waiting_.load(std::memory_order_acquire); }

 private:
  void settle(Outcome outcome, AppServerResponse* response) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_ != Outcome::Waiting) return;
      outcome_ = outcome;
      if (response) response_ = std::move(*response);
    }
    wakeup_.ring();
  }

  std::mutex mutex_;
  Outcome outcome_ = Outcome::Waiting;
  AppServerResponse response_;
  detail::Wakeup wakeup_;
  std::atomic<bool> waiting_{true};
};

}  // namespace vorlith_codex::app_server
