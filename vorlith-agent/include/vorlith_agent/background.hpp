#pragma once
// The agent's background executor: one io_context, run by named threads
// for the life of the process, for the work the agent starts and never
// waits for (health metrics, feedback shadow lines) and for the blocking
// calls of a tool round. It starts with a few threads and adds one whenever
// a task arrives while every thread is busy, up to a cap, so a call that
// blocks for long (a hook waiting out its time-out) does not hold up the
// others. Its threads are never joined: the process ends with _exit.
#include <chrono>
#include <functional>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace vorlith_agent::background {

inline constexpr int kThreadCount = 2;
inline constexpr int kMaxThreadCount = 64;

// The executor's context, its threads started on first use.
boost::asio::io_context& context();

// Runs `task` on one of the executor's threads and returns at once. What
// the task throws is logged under `what` and dropped.
void spawn_blocking(std::string_view what, std::function<void()> task);

// Waits until no task given to spawn_blocking is queued or running; false
// when that did not happen within `timeout`.
bool wait_idle(std::chrono::milliseconds timeout);

}  // namespace vorlith_agent::background
