#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// The main thread's event loop. On the desktop platform the host's main
// thread serves the system run loop so that global hot-key events reach
// their handler; here the loop is a timed wait that drains the installed
// hot-key backend and delivers its events (and injected ones) to the
// installed handler on the main thread.
namespace vorlith_platform {

enum class HotKeyEventKind : std::uint32_t { Pressed = 5, Released = 6 };

struct HotKeyEvent {
  HotKeyEventKind kind;
  std::uint32_t signature;  // four-character code of the registering app
  std::uint32_t id;
  bool operator==(const HotKeyEvent&) const = default;
};

using HotKeyHandler = void (*)(const HotKeyEvent&, void* user_data);

struct HotKeyInstallResult {
  int status = 0;            // 0 on success, as the desktop event manager reports it
  const void* handler_ref = nullptr;  // non-null when a handler was installed
};

// The answer to one registration: status 0 and a non-null reference mean
// the key is grabbed; the reference is what unregister_hot_key() takes.
struct HotKeyRegistration {
  int status = 0;
  const void* ref = nullptr;
  // The backend has lost its source of keys (or there is none).
  bool unavailable = false;
};

// A source of global hot keys. Key codes and modifier masks are the
// desktop's virtual key codes and its modifier bits (command 0x0100, shift
// 0x0200, option 0x0800, control 0x1000); a backend translates them.
class HotKeyBackend {
 public:
  virtual ~HotKeyBackend() = default;
  virtual HotKeyRegistration register_hot_key(std::uint32_t signature, std::uint32_t id, std::uint32_t key_code,
                                              std::uint32_t modifiers) = 0;
  virtual int unregister_hot_key(const void* ref) = 0;
  // Called by the loop on its own thread at every pass: queues the presses
  // and releases that arrived with inject_hot_key_event().
  virtual void drain_events() {}
  // False once the backend has lost its source of keys for good.
  virtual bool available() const { return true; }
};

// Makes `backend` the process's source of global hot keys (none before).
void install_hot_key_backend(std::shared_ptr<HotKeyBackend> backend);
bool hot_key_backend_installed();
// A backend is installed and still has its source of keys.
bool hot_keys_available();

// Installs the process's hot-key handler for pressed and released events.
HotKeyInstallResult install_hot_key_handler(HotKeyHandler handler, void* user_data);

// Global key registration through the installed backend. Without one a
// registration is unavailable, and an unregistration has nothing to undo.
HotKeyRegistration register_hot_key(std::uint32_t signature, std::uint32_t id, std::uint32_t key_code,
                                    std::uint32_t modifiers);
int unregister_hot_key(const void* ref);

// Queues a hot-key event as if the user had pressed or released the key; it
// is delivered on the thread that runs the loop.
void inject_hot_key_event(const HotKeyEvent& event);

// Runs the loop once for at most `slice`: delivers queued hot-key events and
// returns when the slice has passed or wake_run_loop() was called.
void run_loop_run_once(std::chrono::milliseconds slice);

// Ends the current or the next run_loop_run_once early.
void wake_run_loop();

// A backend whose answers a test sets: it records every call, answers
// registrations with the status (and a reference or none) it was given, and
// presses keys through inject_hot_key_event().
class ScriptedHotKeyBackend final : public HotKeyBackend {
 public:
  struct Call {
    bool registered;  // false for an unregister
    std::uint32_t signature;
    std::uint32_t id;
    std::uint32_t key_code;
    std::uint32_t modifiers;
    bool operator==(const Call&) const = default;
  };

  HotKeyRegistration register_hot_key(std::uint32_t signature, std::uint32_t id, std::uint32_t key_code,
                                      std::uint32_t modifiers) override;
  int unregister_hot_key(const void* ref) override;

  // The answers to later calls: a registration's status and whether it
  // hands out a reference, and an unregistration's status.
  void answer_register(int status, bool with_ref);
  void answer_unregister(int status);
  std::vector<Call> calls() const;
  // Presses or releases the key last registered under `id` (any signature).
  void press(std::uint32_t signature, std::uint32_t id, HotKeyEventKind kind) const;

 private:
  mutable std::mutex mutex_;
  int register_status_ = 0;
  bool register_ref_ = true;
  int unregister_status_ = 0;
  std::vector<Call> calls_;
  // A reference is the address of its call's copy here; never erased, so
  // addresses stay valid for the backend's life.
  std::map<std::uint32_t, std::unique_ptr<Call>> grabs_;
};

}  // namespace vorlith_platform
