#include "platform/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "platform/io.hpp"

namespace vorlith_platform {
namespace {
thread_local std::string g_thread_name;
constexpr std::size_t kKernelNameLimit = 15;

void report_panic_on_stderr(std::string_view name, std::string_view what) {
  std::string line;
  line.append("thread '").append(name).append("' failed: ").append(what).push_back('\n');
  (void)write_all(STDERR_FILENO, line);
}
}  // namespace

void set_current_thread_name(std::string_view name) {
  g_thread_name.assign(name);
  std::string truncated(name.substr(0, kKernelNameLimit));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

std::string current_thread_name() { return g_thread_name; }

std::string kernel_thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

// Shared by the handle and the running thread, so either may go first.
struct ThreadHandle::State {
  std::string name;
  std::mutex mutex;
  std::condition_variable done;
  std::atomic<bool> finished{false};
  std::atomic<bool> panicked{false};
};

namespace {
void run_body(const std::shared_ptr<ThreadHandle::State>& state, const std::function<void()>& body,
              const PanicHandler& on_panic) {
  set_current_thread_name(state->name);
  std::string what;
  bool threw = true;
  try {
    body();
    threw = false;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  if (threw) {
    state->panicked.store(true, std::memory_order_release);
    // The handler is the caller's code; what it throws stays here too.
    try {
      if (on_panic) {
        on_panic(state->name, what);
      } else {
        report_panic_on_stderr(state->name, what);
      }
    } catch (...) {
      report_panic_on_stderr(state->name, what);
    }
  }
  std::lock_guard lock(state->mutex);
  state->finished.store(true, std::memory_order_release);
  state->done.notify_all();
}
}  // namespace

std::expected<ThreadHandle, std::error_code> spawn_named_thread(std::string name, std::function<void()> body,
                                                                 PanicHandler on_panic) {
  auto state = std::make_shared<ThreadHandle::State>();
  state->name = std::move(name);
  ThreadHandle handle;
  try {
    handle.thread_ = std::thread([state, body = std::move(body), on_panic = std::move(on_panic)] {
      run_body(state, body, on_panic);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  handle.state_ = std::move(state);
  return handle;
}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    release();
    thread_ = std::move(other.thread_);
    state_ = std::move(other.state_);
  }
  return *this;
}

ThreadHandle::~ThreadHandle() { release(); }

void ThreadHandle::release() {
  if (!thread_.joinable()) return;
  if (finished()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool ThreadHandle::joinable() const { return thread_.joinable(); }

bool ThreadHandle::finished() const { return state_ && state_->finished.load(std::memory_order_acquire); }

bool ThreadHandle::panicked() const { return state_ && state_->panicked.load(std::memory_order_acquire); }

void ThreadHandle::join() {
  if (thread_.joinable()) thread_.join();
}

bool ThreadHandle::join_until(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->done.wait_until(lock, deadline, [&] { return state_->finished.load(std::memory_order_acquire); }))
      return false;
  }
  // The thread has only to unlock and return now, so this join is short.
  thread_.join();
  return true;
}

bool ThreadHandle::try_join() {
  if (!thread_.joinable()) return true;
  if (!finished()) return false;
  thread_.join();
  return true;
}

const std::string& ThreadHandle::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

}  // namespace vorlith_platform
