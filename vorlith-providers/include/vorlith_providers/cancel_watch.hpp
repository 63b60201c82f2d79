#pragma once
// The one watcher of a turn's cancel flag. Every long wait of a turn (the
// model call, compaction, the budget wrap-up, the verifier) races against
// it, so a set flag is noticed within one poll interval wherever the turn
// is waiting.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace vorlith_providers {

inline constexpr std::chrono::milliseconds kCancelPollInterval{25};

// Completes once `*flag` is set: read at once, then every 25 ms.
boost::asio::awaitable<void> cancel_flag_set(const std::atomic<bool>* flag);

inline bool is_cancelled(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

// Runs `operation` against the flag. None when the flag was seen set, while
// the operation ran (it is then dropped) or right after it finished (its
// result is then discarded). Without a flag the operation is simply awaited.
template <class T>
boost::asio::awaitable<std::optional<T>> race_cancel(boost::asio::awaitable<T> operation,
                                                     const std::atomic<bool>* flag) {
  if (flag == nullptr) {
    auto result = co_await std::move(operation);
    co_return std::optional<T>(std::move(result));
  }
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(operation) || cancel_flag_set(flag));
  if (raced.index() != 0 || is_cancelled(flag)) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(raced)));
}

}  // namespace vorlith_providers
