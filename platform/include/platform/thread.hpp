#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace vorlith_platform {

// Names the calling thread. The kernel keeps at most 15 bytes of a thread
// name, so it gets a truncated copy; the full name stays readable through
// current_thread_name() for our own bookkeeping and logs.
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

// The kernel's copy of the name (what `ps -L` shows), read back from /proc.
std::string kernel_thread_name();

// Told about a thread body that threw: the thread's full name and what it threw.
using PanicHandler = std::function<void(std::string_view thread_name, std::string_view what)>;

// A thread started by spawn_named_thread. Move-only. Dropping a handle whose
// thread is still running lets the thread finish on its own: a stuck worker
// must never take the process down through std::terminate.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&&) noexcept = default;
  ThreadHandle& operator=(ThreadHandle&& other) noexcept;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle();

  bool joinable() const;
  // The body returned or threw; what it did before is visible to the caller.
  bool finished() const;
  bool panicked() const;

  // Waits without bound.
  void join();
  // Waits until the deadline; joins and returns true when the thread
  // finished in time, else returns false and the handle stays joinable.
  bool join_until(std::chrono::steady_clock::time_point deadline);
  // Joins only a thread that has already finished; true when it joined or
  // there was nothing to join.
  bool try_join();

  const std::string& name() const;

  struct State;

 private:
  friend std::expected<ThreadHandle, std::error_code> spawn_named_thread(std::string, std::function<void()>,
                                                                         PanicHandler);
  void release();

  std::thread thread_;
  std::shared_ptr<State> state_;
};

// Starts a thread named `name` running `body`. Nothing thrown by `body`
// leaves the thread: it is caught and passed to `on_panic` (by default one
// line on standard error, "thread '{name}' failed: {what}"), and the handle
// still reports the thread as finished.
std::expected<ThreadHandle, std::error_code> spawn_named_thread(std::string name, std::function<void()> body,
                                                                 PanicHandler on_panic = {});

}  // namespace vorlith_platform
