#pragma once
// The machine runtime's pool for blocking work (git checks, journal steps
// that must not hold up the runtime's two workers or the actor). Threads
// are started as work finds none idle, up to 512, and kept until the
// runtime ends; work beyond that waits for the first thread to come free.
// A task awaits its work and resumes on its own executor; a task that is
// cancelled stops waiting at once while the work goes on and its result is
// discarded. When the runtime ends, work not yet started is cancelled and
// the end waits for the work that is running.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/thread.hpp"

namespace vorlith_machine::machine_runtime {

inline constexpr std::size_t kBlockingThreadLimit = 512;

// How a task that threw or never ran is told, for blocking work and actor
// tasks alike: "task {id} panicked with message \"…\"", "task {id} was cancelled".
std::string panicked_task_text(std::uint64_t id, std::string_view message);
std::string cancelled_task_text(std::uint64_t id);

// Why a piece of blocking work gave no result.
struct BlockingFailure {
  enum class Kind {
    // It threw.
    panicked,
    // The runtime ended before it started.
    cancelled,
    // No thread could be started for it and the pool had none.
    unavailable,
  };
  std::uint64_t id = 0;
  Kind kind = Kind::cancelled;
  // What it threw, or the system's text for a thread that could not start.
  std::string message;
  // "task {id} panicked with message \"…\"", "task {id} was cancelled",
  // "blocking thread unavailable: …".
  std::string display() const;
};

class BlockingPool {
 public:
  using Done = std::function<void(std::optional<BlockingFailure>)>;

  explicit BlockingPool(std::size_t thread_limit = kBlockingThreadLimit);
  // Shuts the pool down.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work` on an idle thread, else on a new one while fewer than the
  // limit exist, else on the first to come free. `done` is called once:
  // on the pool's thread when `work` has returned (nothing) or thrown; or
  // with the cancellation when the pool is shut down before `work` starts,
  // here when it already is; or here when no thread could be had.
  void spawn(std::function<void()> work, Done done);

  // From now on nothing starts: work still queued is cancelled, the work
  // that runs is waited for and every thread joined. Must not be called
  // from the pool's own threads.
  void shutdown();

  std::size_t thread_limit() const { return limit_; }
  // Threads started and not yet ended.
  std::size_t threads() const;
  // Work running now.
  std::size_t running() const;
  // Work waiting for a thread.
  std::size_t queued() const;

 private:
  struct Job {
    std::uint64_t id;
    std::function<void()> work;
    Done done;
  };
  void serve();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::vector<vorlith_platform::ThreadHandle> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
};

// Runs `work` on `pool` and waits for it without holding up the caller's
// executor: its value, or why there is none. Cancelling the wait (as the
// actor does with a task past its stop bound) ends it at once with
// operation_aborted; the work itself is left to finish and its value is
// dropped.
template <class R>
boost::asio::awaitable<std::expected<R, BlockingFailure>> run_blocking(BlockingPool& pool, std::function<R()> work) {
  namespace asio = boost::asio;
  // The channel carries no copy of the waiter's executor (the receive
  // resumes on the waiter's own): the pool's thread may drop the last hold
  // on it, and a shared erased strand released there and on the strand's
  // thread is a hand-over the thread sanitizer cannot follow.
  using Wake = asio::experimental::basic_concurrent_channel<asio::system_executor, asio::experimental::channel_traits<>,
                                                            void(boost::system::error_code)>;
  // Shared by the pool's thread and the waiter; the result is written
  // before the wake is sent and read after it is received, so the
  // channel's own lock orders the two.
  struct Shared {
    Shared() : wake(asio::system_executor(), 1) {}
    Wake wake;
    std::optional<std::expected<R, BlockingFailure>> result;
  };
  auto shared = std::make_shared<Shared>();
  pool.spawn([shared, work = std::move(work)] { shared->result.emplace(work()); },
             [shared](std::optional<BlockingFailure> failure) {
               if (failure) shared->result.emplace(std::unexpected(std::move(*failure)));
               shared->wake.try_send(boost::system::error_code());
             });
  auto [ec] = co_await shared->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  co_return std::move(*shared->result);
}

}  // namespace vorlith_machine::machine_runtime
