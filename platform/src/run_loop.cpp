#include "platform/run_loop.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vorlith_platform {
namespace {

struct LoopState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<HotKeyEvent> events;
  HotKeyHandler handler = nullptr;
  void* user_data = nullptr;
  bool woken = false;
};

LoopState& state() {
  static LoopState* s = new LoopState();  // never destroyed: detached threads may still call in
  return *s;
}

const int kHandlerRef = 0;

}  // namespace

HotKeyInstallResult install_hot_key_handler(HotKeyHandler handler, void* user_data) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.handler = handler;
  s.user_data = user_data;
  return HotKeyInstallResult{0, &kHandlerRef};
}

bool register_hot_key(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

void unregister_hot_key(std::uint32_t, std::uint32_t) {}

void inject_hot_key_event(const HotKeyEvent& event) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.events.push_back(event);
  }
  s.cv.notify_all();
}

void wake_run_loop() {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.woken = true;
  }
  s.cv.notify_all();
}

void run_loop_run_once(std::chrono::milliseconds slice) {
  auto& s = state();
  auto deadline = std::chrono::steady_clock::now() + slice;
  std::unique_lock lock(s.mutex);
  for (;;) {
    while (!s.events.empty()) {
      HotKeyEvent ev = s.events.front();
      s.events.pop_front();
      HotKeyHandler handler = s.handler;
      void* data = s.user_data;
      if (handler) {
        lock.unlock();
        handler(ev, data);
        lock.lock();
      }
    }
    if (s.woken) {
      s.woken = false;
      return;
    }
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && s.events.empty()) return;
  }
}

}  // namespace vorlith_platform
