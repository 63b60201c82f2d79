#include "vorlith_build/seams.hpp"
#include "vorlith_agent/runtime/terminal_action.hpp"

#include <fmt/format.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "vorlith_cli_agents/jsonl.hpp"
#include "runtime/terminal_action_services.hpp"
#include "vorlith_agent/background.hpp"
#include "vorlith_agent/delivery/action_receipt.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"

namespace vorlith_agent::runtime::agent_loop {

namespace action_receipt = delivery::action_receipt;
namespace asio = boost::asio;
using delivery::result_generation_for;
using delivery::task_delivery_baselines;
using tools::ToolResult;
using vorlith_core::types::TerminalActionReceipt;

namespace {

constexpr std::string_view kForkExploreAccepted =
    "accepted: durable run {} exists for this request. Acceptance does not prove execution: the run may still be "
    "queued, running, or already complete, and only its own receipts show which. This request is already "
    "dispatched. Do not call start_workflow or fork_explore again for it; report the state the receipts show and "
    "end the turn.";

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool action_is(const nlohmann::json& action, std::string_view kind) {
  const std::string* value = string_member(action, "__action");
  return value != nullptr && *value == kind;
}

// Database statements and transcript reads block: they run on the agent's
// background executor while the turn's own executor goes on. What `fn`
// throws is thrown here.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_executor(F fn) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [&fn](auto handler) {
    using Handler = decltype(handler);
    // Tracked, so the turn's executor waits for the result.
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto holder = std::make_shared<Handler>(std::move(handler));
    asio::post(background::context(), [fn = std::move(fn), executor, holder]() mutable {
      std::exception_ptr thrown;
      R result{};
      try {
        result = fn();
      } catch (...) {
        thrown = std::current_exception();
      }
      asio::post(executor, [holder = std::move(holder), thrown, result = std::move(result)]() mutable {
        std::move (*holder)(thrown, std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
      initiate, asio::use_awaitable);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + timeout;
}

bool proves_success(const TerminalActionReceipt& receipt) {
  return receipt.status == "completed" && receipt.delivery == "confirmed" && receipt.postcondition == "satisfied";
}

}  // namespace

const DispatchServices& process_dispatch_services() {
  static const DispatchServices services{
      [](const nlohmann::json& action, std::string_view action_id) {
        return vorlith_cli_agents::jsonl::capture_target_transcripts(action, action_id);
      },
      &task_delivery_baselines()};
  return services;
}

std::string encode_action_receipt(const TerminalActionReceipt& receipt) { return receipt.to_json_text(); }

namespace {
std::atomic<std::chrono::steady_clock::rep> receipt_timeout_ticks{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kActionReceiptTimeout).count()};
}  // namespace

std::chrono::steady_clock::duration action_receipt_timeout() {
  return std::chrono::steady_clock::duration(receipt_timeout_ticks.load(std::memory_order_relaxed));
}

#ifdef VORLITH_TEST_SEAMS
void set_action_receipt_timeout_for_tests(std::chrono::steady_clock::duration timeout) {
  receipt_timeout_ticks.store(timeout.count(), std::memory_order_relaxed);
}
#endif

asio::awaitable<ToolResult> dispatch_terminal_action(ToolResult result, std::chrono::steady_clock::duration timeout,
                                                     const vorlith_providers::ToolCall& call, ActionSink sink) {
  return dispatch_terminal_action(std::move(result), timeout, call, std::move(sink), process_dispatch_services());
}

asio::awaitable<ToolResult> dispatch_terminal_action(ToolResult result, std::chrono::steady_clock::duration timeout,
                                                     const vorlith_providers::ToolCall& call, ActionSink sink,
                                                     const DispatchServices& services) {
  if (result.is_error) co_return result;
  auto action = nlohmann::json::parse(result.content, nullptr, false);
  if (action.is_discarded()) {
    if (sink) sink(result.content);
    co_return result;
  }
  const auto required = action.is_object() ? action.find("__receipt_required") : action.end();
  if (!action.is_object() || required == action.end() || *required != true) {
    if (sink) sink(result.content);
    if (action_is(action, "fork_explore")) {
      const std::string* run_id = string_member(action, "run_id");
      result.content = fmt::format(fmt::runtime(kForkExploreAccepted), run_id ? std::string_view(*run_id) : "unknown");
    }
    co_return result;
  }
  if (!sink) {
    co_return ToolResult::error(std::move(result.call_id),
                                "Terminal action could not be dispatched: renderer is unavailable");
  }

  std::string action_id = action_receipt::next_action_id(call.id);
  action["action_id"] = action_id;
  const bool worker = action_is(action, "dispatch_codex");
  const std::string* tile_member = string_member(action, "tile_id");
  const std::string tile_id = tile_member ? *tile_member : std::string();

  if (worker) {
    if (auto db = vorlith_persistence::session_db::process_session_db()) {
      // Named: g++ 12 destroys a temporary with a non-trivial destructor
      // inside a co_await expression wrongly.
      auto bind = [db, tile_id, action_id] {
        return vorlith_persistence::session_db::bind_worker_dispatch(*db, tile_id, action_id);
      };
      auto bound = co_await off_executor(std::move(bind));
      if (!bound) {
        co_return ToolResult::error(std::move(result.call_id),
                                    fmt::format("Could not persist worker dispatch: {}", bound.error().display()));
      }
    }
  }
  auto capture = [&services, &action, &action_id] { return services.capture(action, action_id); };
  auto captures = co_await off_executor(std::move(capture));
  auto receiver = action_receipt::prepare_action(action_id, action);
  sink(vorlith_core::json::dump_compact(action));

  std::optional<TerminalActionReceipt> receipt;
  {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline_after(timeout));
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) {
      receipt = std::move(std::get<0>(raced));
      if (!receipt) {
        co_return ToolResult::error(std::move(result.call_id),
                                    fmt::format("Terminal action '{}' receipt channel closed", action_id));
      }
    } else {
      action_receipt::unregister_waiter(action_id);
      // A receipt handed over just as the wait ran out was told it was
      // taken: it is used, not dropped.
      receipt = receiver.close();
      if (!receipt) {
        co_return ToolResult::error(std::move(result.call_id),
                                    fmt::format("Terminal action '{}' timed out without a receipt", action_id));
      }
    }
  }

  const bool success = proves_success(*receipt);
  if (worker && success) {
    if (auto db = vorlith_persistence::session_db::process_session_db()) {
      std::optional<std::string> failure;
      if (auto generation = result_generation_for(*receipt, tile_id)) {
        auto confirm = [db, tile_id, action_id, generation = *generation] {
          return vorlith_persistence::session_db::confirm_worker_dispatch(*db, tile_id, action_id, generation);
        };
        auto confirmed = co_await off_executor(std::move(confirm));
        if (!confirmed) failure = confirmed.error().display();
      } else {
        failure = "worker receipt lacks its target generation";
      }
      if (failure) {
        co_return ToolResult::error(
            std::move(result.call_id),
            fmt::format("Worker may have launched, but durable delivery confirmation failed: {}. Collect this exact "
                        "worker; do not redispatch it.",
                        *failure));
      }
    }
  }
  if (receipt->completion_scope == "dispatch_only" && services.baselines != nullptr) {
    services.baselines->record(*receipt, captures);
  }
  co_return ToolResult{std::move(result.call_id), encode_action_receipt(*receipt), !success};
}

}  // namespace vorlith_agent::runtime::agent_loop
