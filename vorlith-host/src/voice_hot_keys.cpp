#include "vorlith_host/voice_hot_keys.hpp"

#include <atomic>

#include <fmt/format.h>

namespace vorlith_host {
namespace {
std::atomic<VoiceShortcutRegistry*> g_registry{nullptr};
}  // namespace

VoiceShortcutRegistry* voice_shortcut_registry() { return g_registry.load(std::memory_order_acquire); }

std::expected<void, std::string> install_voice_hot_key_handler() {
  auto* registry = new VoiceShortcutRegistry();  // lives until the process ends
  VoiceShortcutRegistry* expected = nullptr;
  if (!g_registry.compare_exchange_strong(expected, registry)) {
    delete registry;
    return std::unexpected(std::string("macOS voice shortcuts were initialized more than once"));
  }
  auto result = vorlith_platform::install_hot_key_handler(&handle_voice_hot_key_event, registry);
  if (result.status != 0 || result.handler_ref == nullptr)
    return std::unexpected(fmt::format("initialize macOS voice shortcuts: Carbon status {}", result.status));
  std::lock_guard lock(registry->mutex);
  registry->handler_installed = true;
  return {};
}

void handle_voice_hot_key_event(const vorlith_platform::HotKeyEvent& event, void* user_data) {
  auto* registry = static_cast<VoiceShortcutRegistry*>(user_data);
  if (registry == nullptr || event.signature != kVoiceHotKeySignature) return;
  std::lock_guard lock(registry->mutex);
  auto it = registry->registrations.find(event.id);
  if (it == registry->registrations.end()) return;
  // Emitting "voice-global-shortcut" needs the event sink that the voice
  // runtime attaches; until it does, a registered key has nowhere to go.
}

}  // namespace vorlith_host
