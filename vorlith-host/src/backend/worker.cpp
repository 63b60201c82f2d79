#include "backend/worker.hpp"

#include <condition_variable>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "platform/thread_beside.hpp"
#include "vorlith_core/log.hpp"

namespace vorlith_host::router {
namespace {

constexpr std::string_view kTarget = "vorlith_host::router";

// The wrapper's one message to the watchdog: stop, the command is done.
struct StopChannel {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
};

// Waits for the stop message until the deadline; without it, hands the
// deadline to the run time, which abandons the command there, and sets the
// cancel flag. The run time outlives this thread: the wrapper joins it
// before it returns.
void watchdog(const std::shared_ptr<StopChannel>& channel, std::chrono::nanoseconds duration,
              const std::shared_ptr<std::atomic<bool>>& cancel,
              const std::shared_ptr<vorlith_core::CommitPoint>& commit, const std::string& command,
              const std::function<void()>& expired) {
  std::unique_lock lock(channel->mutex);
  const auto now = std::chrono::steady_clock::now();
  bool stopped = true;
  // A deadline past the clock's range is no deadline at all.
  if (duration > std::chrono::steady_clock::time_point::max() - now)
    channel->cv.wait(lock, [&] { return channel->stopped; });
  else
    stopped = channel->cv.wait_until(lock, now + duration, [&] { return channel->stopped; });
  if (stopped) return;
  // A command inside the step that runs to its end once begun is left to
  // finish it: answering now would call failed what is being done.
  if (!commit->expire()) {
    vorlith_core::log::info(kTarget, "backend command {} passed its deadline inside a step that runs to its end",
                            command);
    return;
  }
  // The deadline's answer is queued before the flag is set: a command that
  // stops because it saw the flag completes after it, so it cannot answer
  // as if it had finished in time.
  expired();
  cancel->store(true);
}

// The dispatcher raced against the deadline on the worker's run time. The
// deadline reaches the run time from the watchdog thread, so no timer (and
// no reactor) is needed for commands that never wait on one.
BackendOutcome run_backend_with_deadline(boost::asio::io_context& io, std::chrono::nanoseconds duration,
                                         BackendContext& ctx) {
  std::optional<BackendOutcome> outcome;
  auto channel = std::make_shared<StopChannel>();
  // The run time is never stopped while work is out on it: an exchange on
  // another thread that holds its executor posts its completion here, and
  // lets go of it only afterwards. The run ends once the command has an
  // outcome and that work is back; a command dropped at the deadline is
  // cancelled, so it unwinds (releasing what it holds) at its next wait.
  auto work = std::make_shared<std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>>(
      boost::asio::make_work_guard(io));
  boost::asio::cancellation_signal drop;
  auto expired = [&io, &outcome, &drop, work] {
    boost::asio::post(io, [&outcome, &drop, work] {
      // A dispatcher that finished first has its outcome.
      if (outcome) return;
      outcome = std::unexpected(std::string("backend operation deadline exceeded"));
      drop.emit(boost::asio::cancellation_type::terminal);
      work->reset();
    });
  };
  // Most commands are done before the watchdog has run at all, and the
  // worker then waits for it: started beside the worker, it runs as soon as
  // the worker waits, not once another processor has room for it.
  auto dog = vorlith_platform::spawn_named_thread_beside_caller(
      "vorlith-backend-deadline",
      [channel, duration, cancel = ctx.cancel, commit = ctx.commit_point, command = ctx.command, expired] {
        watchdog(channel, duration, cancel, commit, command, expired);
      });
  if (!dog) {
    ctx.cancel->store(true);
    return std::unexpected(fmt::format("backend deadline watchdog failed: {}", dog.error().message()));
  }

  boost::asio::co_spawn(io, dispatch_backend_command(ctx),
                        boost::asio::bind_cancellation_slot(drop.slot(), [&](std::exception_ptr error, BackendOutcome result) {
                          if (outcome) return;
                          if (error) {
                            try {
                              std::rethrow_exception(error);
                            } catch (const std::exception& e) {
                              vorlith_core::log::error(kTarget, "backend command {} failed: {}", ctx.command, e.what());
                            } catch (...) {
                              vorlith_core::log::error(kTarget, "backend command {} failed", ctx.command);
                            }
                            outcome = std::unexpected(std::string("Application backend operation failed"));
                          } else {
                            outcome = std::move(result);
                          }
                          work->reset();
                        }));
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      // A command dropped at its deadline before its first step: this
      // Asio's co_spawn throws that cancellation out of the run time, not
      // to the completion handler. The deadline has answered already; the
      // run goes on until the work out on it is back.
      if (!outcome) {
        vorlith_core::log::error(kTarget, "backend command {} failed: {}", ctx.command, e.what());
        outcome = std::unexpected(std::string("Application backend operation failed"));
      }
    } catch (...) {
      if (!outcome) {
        vorlith_core::log::error(kTarget, "backend command {} failed", ctx.command);
        outcome = std::unexpected(std::string("Application backend operation failed"));
      }
    }
  }

  {
    std::lock_guard lock(channel->mutex);
    channel->stopped = true;
  }
  channel->cv.notify_all();
  dog->join();
  if (dog->panicked()) {
    ctx.cancel->store(true);
    outcome = std::unexpected(std::string("backend deadline watchdog failed"));
  }
  return outcome ? std::move(*outcome) : std::unexpected(std::string("Application backend operation failed"));
}

}  // namespace

void BlockingTasks::start(std::function<void()> body, const std::function<void(std::exception_ptr)>& failed) {
  // The command awaits the task, so the run time's thread waits for it.
  auto thread = vorlith_platform::spawn_named_thread_beside_caller("vorlith-backend-blocking", std::move(body));
  if (!thread) {
    failed(std::make_exception_ptr(std::system_error(thread.error(), "blocking task could not start")));
    return;
  }
  std::lock_guard lock(mutex_);
  threads_.push_back(std::move(*thread));
}

void BlockingTasks::join_all() {
  for (;;) {
    std::vector<vorlith_platform::ThreadHandle> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

std::string not_implemented_text(std::string_view command) {
  return fmt::format("backend operation {} is not implemented by Electron Host", command);
}

HostResponse run_backend_worker(BackendJob job) {
  BackendOutcome outcome = std::unexpected(std::string("Application backend operation failed"));
  try {
    BlockingTasks tasks;
    job.context.tasks = &tasks;
    {
      boost::asio::io_context io(1);
      const std::chrono::nanoseconds duration = std::chrono::seconds(job.deadline_ms / 1000) +
                                                std::chrono::nanoseconds((job.deadline_ms % 1000) * 1'000'000);
      outcome = run_backend_with_deadline(io, duration, job.context);
      // The answer waits for the blocking work the command started; then
      // whatever the command left suspended on the run time is dropped.
      tasks.join_all();
    }
    tasks.join_all();
  } catch (const std::exception& e) {
    vorlith_core::log::error(kTarget, "backend worker for {} failed: {}", job.context.command, e.what());
    outcome = std::unexpected(std::string("Application backend operation failed"));
  } catch (...) {
    vorlith_core::log::error(kTarget, "backend worker for {} failed", job.context.command);
    outcome = std::unexpected(std::string("Application backend operation failed"));
  }
  if (outcome && job.context.write_result) {
    auto response = HostResponse::make_empty_success(std::move(job.request_id));
    response.write_result = std::move(job.context.write_result);
    response.result_size = job.context.result_size;
    return response;
  }
  if (outcome) return HostResponse::make_success(job.request_id, std::move(*outcome));
  return HostResponse::make_error(job.request_id, "backend_error", std::move(outcome.error()), false);
}

}  // namespace vorlith_host::router
