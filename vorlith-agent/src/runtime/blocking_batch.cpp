#include "runtime/blocking_batch.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>

#include "vorlith_agent/background.hpp"

namespace vorlith_agent::runtime::agent_loop {
namespace {

namespace asio = boost::asio;

// Owned by the tasks together; the awaiting side gets the results through
// the completion, so nothing of its frame is touched by a task.
struct Batch {
  std::vector<BlockingTask> tasks;
  std::vector<tools::ToolResult> results;
  std::string failure_format;
  std::atomic<std::size_t> remaining{0};

  // Completes the await once: with the results when the last task is done,
  // or with none when the await is cancelled first.
  void finish(std::vector<tools::ToolResult> handed) {
    std::function<void(std::vector<tools::ToolResult>)> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(complete);
    }
    if (taken) taken(std::move(handed));
  }

  std::mutex mutex;
  std::function<void(std::vector<tools::ToolResult>)> complete;
};

void run_one(const std::shared_ptr<Batch>& batch, std::size_t index) {
  auto& task = batch->tasks[index];
  try {
    batch->results[index] = task.body();
  } catch (const std::exception& e) {
    batch->results[index] =
        tools::ToolResult::error(task.call_id, fmt::format(fmt::runtime(batch->failure_format), e.what()));
  } catch (...) {
    batch->results[index] =
        tools::ToolResult::error(task.call_id, fmt::format(fmt::runtime(batch->failure_format), "unknown exception"));
  }
  // The last task hands the results over; acq_rel orders every task's
  // result before it.
  if (batch->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) batch->finish(std::move(batch->results));
}

}  // namespace

asio::awaitable<std::vector<tools::ToolResult>> run_blocking_batch(std::vector<BlockingTask> tasks,
                                                                   std::string_view failure_format) {
  if (tasks.empty()) co_return std::vector<tools::ToolResult>{};
  auto batch = std::make_shared<Batch>();
  batch->tasks = std::move(tasks);
  batch->results.resize(batch->tasks.size());
  batch->failure_format = std::string(failure_format);
  batch->remaining.store(batch->tasks.size(), std::memory_order_relaxed);

  auto initiate = [batch](auto handler) {
    using Handler = decltype(handler);
    // Tracked, so the awaiting executor's run() waits for the results.
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto holder = std::make_shared<Handler>(std::move(handler));
    batch->complete = [executor, holder](std::vector<tools::ToolResult> results) mutable {
      asio::post(executor, [holder = std::move(holder), results = std::move(results)]() mutable {
        std::move (*holder)(std::move(results));
      });
    };
    if (slot.is_connected()) {
      slot.assign([batch](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) batch->finish({});
      });
    }
    for (std::size_t i = 0; i < batch->tasks.size(); ++i)
      background::spawn_blocking("tool call", [batch, i] { run_one(batch, i); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::vector<tools::ToolResult>)>(
      initiate, asio::use_awaitable);
}

}  // namespace vorlith_agent::runtime::agent_loop
