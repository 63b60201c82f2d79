/*
 * Wraps a blocking function as an awaitable: the coroutine suspends, the function runs in the
 * background, and a post resumes the coroutine.
 */
#include "routing/off_thread.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>

#include "vorlith_agent/background.hpp"
#include "vorlith_agent/routing.hpp"
#include "vorlith_core/log.hpp"

namespace vorlith_agent::routing {

namespace asio = boost::asio;
namespace log = vorlith_core::log;

asio::awaitable<void> off_thread(std::string what, std::function<void()> body) {
  auto initiate = [what = std::move(what), body = std::move(body)](auto handler) mutable {
    using Handler = decltype(handler);
    // Tracked work keeps the coroutine's execution context from running out of work and stopping
    // while only the background task is pending.
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // The completion handler can only be moved, while the closures around it may need to be
    // copied, so it is held through a shared pointer.
    auto holder = std::make_shared<Handler>(std::move(handler));
    background::spawn_blocking(what, [what, executor, holder, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        log::warn(kLogTarget, "[agent-api] Routing: {} failed: {}", what, e.what());
      } catch (...) {
        log::warn(kLogTarget, "[agent-api] Routing: {} failed", what);
      }
      // Reached after a throw as well, or the coroutine would stay suspended forever. Posting
      // avoids resuming it on the background thread.
      asio::post(executor, [holder] { std::move (*holder)(); });
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
}

}  // namespace vorlith_agent::routing
