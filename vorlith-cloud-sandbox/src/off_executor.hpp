#pragma once
// A blocking HTTP exchange awaited from a coroutine: the exchange runs on a
// thread of its own and the coroutine resumes on its own executor with the
// result, so the executor never waits on the network. The thread is joined
// before the await returns, so nothing of it outlives the awaiting frame.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/thread.hpp"

namespace vorlith_cloud_sandbox::detail {

inline constexpr std::string_view kTransferThreadName = "vorlith-e2b-http";

// `body` must not throw; `on_no_thread` makes the result when no thread
// could be started, from the reason.
template <class R>
boost::asio::awaitable<R> off_executor(std::function<R()> body, std::function<R(const std::string&)> on_no_thread) {
  namespace asio = boost::asio;
  struct Slot {
    std::mutex mutex;
    vorlith_platform::ThreadHandle handle;
  };
  auto slot = std::make_shared<Slot>();
  auto initiate = [&](auto handler) {
    using Handler = decltype(handler);
    // Tracked, so the executor's run() waits for the result.
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto holder = std::make_shared<std::optional<Handler>>(std::move(handler));
    // Everything of the awaiting side leaves the thread through the post,
    // so none of it is destroyed there.
    auto complete = [](auto& executor, std::shared_ptr<std::optional<Handler>>& holder, R result) {
      asio::post(executor, [holder = std::move(holder), result = std::move(result)]() mutable {
        auto h = std::move(**holder);
        holder->reset();
        std::move(h)(std::move(result));
      });
      executor = {};
    };
    std::lock_guard lock(slot->mutex);
    auto spawned = vorlith_platform::spawn_named_thread(
        std::string(kTransferThreadName),
        [body = std::move(body), executor, holder, complete]() mutable { complete(executor, holder, body()); });
    if (!spawned) {
      complete(executor, holder, on_no_thread(spawned.error().message()));
      return;
    }
    slot->handle = std::move(*spawned);
  };
  R result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(initiate, asio::use_awaitable);
  // The result is in, so the thread has only to return.
  std::lock_guard lock(slot->mutex);
  if (slot->handle.joinable()) slot->handle.join();
  co_return result;
}

}  // namespace vorlith_cloud_sandbox::detail
