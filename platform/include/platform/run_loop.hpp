#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

// The main thread's event loop. On the desktop platform the host's main
// thread serves the system run loop so that global hot-key events reach
// their handler; here the loop is a timed wait that delivers hot-key events
// queued by the hot-key backend to the installed handler on the main thread.
namespace vorlith_platform {

enum class HotKeyEventKind : std::uint32_t { Pressed = 5, Released = 6 };

struct HotKeyEvent {
  HotKeyEventKind kind;
  std::uint32_t signature;  // four-character code of the registering app
  std::uint32_t id;
};

using HotKeyHandler = void (*)(const HotKeyEvent&, void* user_data);

struct HotKeyInstallResult {
  int status = 0;            // 0 on success, as the desktop event manager reports it
  const void* handler_ref = nullptr;  // non-null when a handler was installed
};

// Installs the process's hot-key handler for pressed and released events.
// The Linux backend always succeeds; it cannot grab global keys, so
// registrations through register_hot_key() report unsupported.
HotKeyInstallResult install_hot_key_handler(HotKeyHandler handler, void* user_data);

// Global key registration. Returns false where the platform cannot grab
// global keys (the Linux backend).
bool register_hot_key(std::uint32_t signature, std::uint32_t id, std::uint32_t key_code,
                      std::uint32_t modifiers);
void unregister_hot_key(std::uint32_t signature, std::uint32_t id);

// Queues a hot-key event as if the user had pressed or released the key; it
// is delivered on the thread that runs the loop. Tests use it.
void inject_hot_key_event(const HotKeyEvent& event);

// Runs the loop once for at most `slice`: delivers queued hot-key events and
// returns when the slice has passed or wake_run_loop() was called.
void run_loop_run_once(std::chrono::milliseconds slice);

// Ends the current or the next run_loop_run_once early.
void wake_run_loop();

}  // namespace vorlith_platform
