#include "vorlith_providers/cancel_watch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorlith_providers {

namespace asio = boost::asio;

asio::awaitable<void> cancel_flag_set(const std::atomic<bool>* flag) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (!flag->load(std::memory_order_acquire)) {
    timer.expires_after(kCancelPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace vorlith_providers
