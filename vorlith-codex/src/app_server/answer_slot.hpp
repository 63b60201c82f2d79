#pragma once
// One waiting caller's answer: filled at most once by the reader, or
// dropped unanswered (the reader ended, the entry was replaced).
#include <atomic>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "vorlith_codex/app_server/connection.hpp"

namespace vorlith_codex::app_server {

class AnswerSlot {
 public:
  explicit AnswerSlot(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

  // The reader's side.
  void fill(AppServerResponse response) { channel_.try_send(boost::system::error_code(), std::move(response)); }
  void drop() { channel_.close(); }

  // The caller's side: none when the slot was dropped unanswered.
  boost::asio::awaitable<std::optional<AppServerResponse>> take();
  // The same as a plain operation, completing with (error, response), for
  // racing against a deadline without a coroutine per side.
  template <class Token>
  auto async_take(Token&& token) {
    return channel_.async_receive(std::forward<Token>(token));
  }
  // The caller has gone away; a later registration sweeps the entry out.
  void abandon() { waiting_.store(false, std::memory_order_release); }
  bool abandoned() const { return !waiting_.load(std::memory_order_acquire); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, AppServerResponse)> channel_;
  std::atomic<bool> waiting_{true};
};

}  // namespace vorlith_codex::app_server
