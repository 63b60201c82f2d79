#pragma once
// The process-wide registry of voice hot keys and the handler that the main
// thread's run loop calls for hot-key events.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>

#include "platform/run_loop.hpp"
#include "vorlith_host/frame.hpp"

namespace vorlith_host {

// The four-character signature under which the host registers hot keys.
inline constexpr std::uint32_t kVoiceHotKeySignature = ('V' << 24) | ('r' << 16) | ('l' << 8) | 'h';

struct VoiceShortcutRegistration {
  std::string kind;
  std::string shortcut;
};

struct VoiceShortcutRegistry {
  std::mutex mutex;
  std::map<std::uint32_t, VoiceShortcutRegistration> registrations;
  bool handler_installed = false;
  // Where hot-key events go; the router installs its output here.
  router::SharedOutput sink;
};

// The router's hold on the registry: when the last holder lets go, every
// hot key registered in the process is unregistered.
using VoiceShortcutsGuard = std::shared_ptr<VoiceShortcutRegistry>;

// Installs `output` as the registry's event sink (replacing an earlier
// one) and returns the guard; empty when there is no registry.
VoiceShortcutsGuard attach_voice_shortcuts(router::SharedOutput output);

// The registry, once host_main has created it; null before.
VoiceShortcutRegistry* voice_shortcut_registry();

// Creates the registry and installs the hot-key handler for pressed and
// released events. Fails with the text the host reports.
std::expected<void, std::string> install_voice_hot_key_handler();

// Looks the event's identifier up among the registered shortcuts; events of
// other signatures or unknown identifiers are ignored.
void handle_voice_hot_key_event(const vorlith_platform::HotKeyEvent& event, void* registry);

}  // namespace vorlith_host
