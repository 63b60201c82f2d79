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
  std::shared_ptr<HotKeyBackend> backend;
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

void install_hot_key_backend(std::shared_ptr<HotKeyBackend> backend) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.backend = std::move(backend);
}

namespace {
std::shared_ptr<HotKeyBackend> backend() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.backend;
}
}  // namespace

bool hot_key_backend_installed() { return backend() != nullptr; }

bool hot_keys_available() {
  auto b = backend();
  return b && b->available();
}

HotKeyRegistration register_hot_key(std::uint32_t signature, std::uint32_t id, std::uint32_t key_code,
                                    std::uint32_t modifiers) {
  auto b = backend();
  if (!b) return HotKeyRegistration{0, nullptr, true};
  return b->register_hot_key(signature, id, key_code, modifiers);
}

int unregister_hot_key(const void* ref) {
  auto b = backend();
  return b ? b->unregister_hot_key(ref) : 0;
}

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
  // The backend's events join the queue first, so they reach the handler
  // in this pass.
  if (auto b = backend()) b->drain_events();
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

// ---- scripted backend

HotKeyRegistration ScriptedHotKeyBackend::register_hot_key(std::uint32_t signature, std::uint32_t id,
                                                           std::uint32_t key_code, std::uint32_t modifiers) {
  std::lock_guard lock(mutex_);
  Call call{true, signature, id, key_code, modifiers};
  calls_.push_back(call);
  if (!register_ref_) return HotKeyRegistration{register_status_, nullptr};
  auto& grab = grabs_[id];
  grab = std::make_unique<Call>(call);
  return HotKeyRegistration{register_status_, grab.get()};
}

int ScriptedHotKeyBackend::unregister_hot_key(const void* ref) {
  std::lock_guard lock(mutex_);
  const auto* grab = static_cast<const Call*>(ref);
  calls_.push_back(Call{false, grab->signature, grab->id, grab->key_code, grab->modifiers});
  return unregister_status_;
}

void ScriptedHotKeyBackend::answer_register(int status, bool with_ref) {
  std::lock_guard lock(mutex_);
  register_status_ = status;
  register_ref_ = with_ref;
}

void ScriptedHotKeyBackend::answer_unregister(int status) {
  std::lock_guard lock(mutex_);
  unregister_status_ = status;
}

std::vector<ScriptedHotKeyBackend::Call> ScriptedHotKeyBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void ScriptedHotKeyBackend::press(std::uint32_t signature, std::uint32_t id, HotKeyEventKind kind) const {
  inject_hot_key_event(HotKeyEvent{kind, signature, id});
}

}  // namespace vorlith_platform
