#pragma once
// One piece of asynchronous work raced against a point on the monotonic
// clock: its result when it finishes first, nothing when the deadline
// passes first, in which case the work is cancelled where it waits (a
// request it had outstanding is dropped).
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorlith_machine::machine_runtime::detail {

template <class T>
boost::asio::awaitable<std::optional<T>> before_deadline(std::chrono::steady_clock::time_point deadline,
                                                         boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, deadline);
  auto elapsed = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto raced = co_await (std::move(work) || std::move(elapsed));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(raced)));
}

// The same for work without a result: whether it finished first.
inline boost::asio::awaitable<bool> before_deadline(std::chrono::steady_clock::time_point deadline,
                                                   boost::asio::awaitable<void> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, deadline);
  auto elapsed = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto raced = co_await (std::move(work) || std::move(elapsed));
  co_return raced.index() == 0;
}

}  // namespace vorlith_machine::machine_runtime::detail
