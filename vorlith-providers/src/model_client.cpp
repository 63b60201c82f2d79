#include "vorlith_providers/model_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>

#include "platform/thread.hpp"
#include "vorlith_providers/dispatch.hpp"
#include "vorlith_providers/cancel_watch.hpp"

namespace vorlith_providers {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kCallThreadName = "vorlith-model-call";

// The thread of one call. It borrows the request from the awaiting
// coroutine's frame, which cannot go before it: the completion handler owns
// that coroutine, and the thread holds the handler until its last step,
// the post of the result.
struct CallThread {
  std::mutex mutex;
  vorlith_platform::ThreadHandle handle;
};

ProviderResult run_dispatch(const CallContext& ctx, const ProviderRequest& request) {
  try {
    return send_request(ctx, request);
  } catch (const std::exception& e) {
    return std::unexpected(ProviderError::network(fmt::format("Model call failed: {}", e.what())));
  } catch (...) {
    return std::unexpected(ProviderError::network("Model call failed"));
  }
}

// Runs the blocking dispatch on a thread of its own and completes on the
// awaiting coroutine's executor. The coroutine's cancellation sets the
// call's own flag, which the transfer watches.
asio::awaitable<ProviderResult> call_on_thread(const CallContext& ctx, const ProviderRequest& request) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  CallThread thread;
  const CallContext call_ctx{cancel.get(), ctx.regional_scope};

  auto initiate = [&](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancel](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) cancel->store(true, std::memory_order_release);
      });
    }
    // Tracked, so the executor's run() waits for the result.
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto holder = std::make_shared<Handler>(std::move(handler));
    // Everything of the awaiting side leaves the call thread through the
    // post, so none of it is destroyed there.
    auto complete = [](auto& executor, std::shared_ptr<Handler>& holder, ProviderResult result) {
      asio::post(executor, [holder = std::move(holder), result = std::move(result)]() mutable {
        std::move (*holder)(std::move(result));
      });
      executor = {};
    };
    auto body = [call_ctx, &request, executor, holder, complete]() mutable {
      complete(executor, holder, run_dispatch(call_ctx, request));
    };

    std::lock_guard lock(thread.mutex);
    auto spawned = vorlith_platform::spawn_named_thread(std::string(kCallThreadName), std::move(body));
    if (!spawned) {
      auto error = fmt::format("Model call failed: cannot start a thread: {}", spawned.error().message());
      complete(executor, holder, std::unexpected(ProviderError::network(std::move(error))));
      return;
    }
    thread.handle = std::move(*spawned);
  };
  auto result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(ProviderResult)>(initiate, asio::use_awaitable);
  // The result is in, so the thread has only to return.
  std::lock_guard lock(thread.mutex);
  if (thread.handle.joinable()) thread.handle.join();
  co_return result;
}

class DispatchModelClient final : public ModelClient {
 public:
  asio::awaitable<ProviderResult> chat(CallContext ctx, const AgentApiConfig& config, std::string_view system,
                                       std::span<const nlohmann::json> messages,
                                       std::optional<std::span<const nlohmann::json>> tools, std::uint32_t max_tokens,
                                       TokenSink sink) override {
    const ProviderRequest request{config, system, messages, tools, std::nullopt, max_tokens, sink ? &sink : nullptr};
    if (ctx.cancel == nullptr) {
      co_return co_await call_on_thread(ctx, request);
    }
    // The caller's flag wins the race by cancelling the call, which then
    // ends with its transfer; its result is no longer wanted.
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (call_on_thread(ctx, request) || cancel_flag_set(ctx.cancel));
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return std::unexpected(ProviderError::network("Request cancelled"));
  }
};

}  // namespace

std::shared_ptr<ModelClient> dispatch_model_client() {
  static const auto client = std::make_shared<DispatchModelClient>();
  return client;
}

}  // namespace vorlith_providers
