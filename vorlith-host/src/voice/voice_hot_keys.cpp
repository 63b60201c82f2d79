/*
 * Turns global hot-key presses and releases into "voice-global-shortcut" events on the router's
 * output. install_voice_hot_key_handler publishes the registry and hands its address to the
 * platform as user data; attach_voice_shortcuts later gives that registry a sink, and
 * handle_voice_hot_key_event drops events until then. The registry's mutex guards the
 * registrations and the sink.
 */
#include "voice/voice_hot_keys.hpp"

#include <atomic>

#include <fmt/format.h>

#include "vorlith_core/json.hpp"
#include "vorlith_host/runtime.hpp"

namespace vorlith_host {
namespace {
std::atomic<VoiceShortcutRegistry*> g_registry{nullptr};
}  // namespace

VoiceShortcutRegistry* voice_shortcut_registry() { return g_registry.load(std::memory_order_acquire); }

std::expected<void, std::string> install_voice_hot_key_handler() {
  auto* registry = new VoiceShortcutRegistry();  // lives until the process ends
  VoiceShortcutRegistry* expected = nullptr;
  // Publishes the registry before the handler can run. A second call finds a non-null pointer,
  // frees its own copy and leaves the first registry in place.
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
  const char* state = event.kind == vorlith_platform::HotKeyEventKind::Pressed    ? "Pressed"
                      : event.kind == vorlith_platform::HotKeyEventKind::Released ? "Released"
                                                                                   : nullptr;
  if (state == nullptr) return;
  router::SharedOutput sink;
  std::string payload;
  {
    // The sink and the payload are taken under the lock, but the emit below runs without it. The
    // shared copy keeps the output alive even if the guard resets the registry's sink in between.
    std::lock_guard lock(registry->mutex);
    auto it = registry->registrations.find(event.id);
    if (it == registry->registrations.end() || !registry->sink) return;
    sink = registry->sink;
    payload = vorlith_core::json::dump_compact(
        nlohmann::json{{"kind", it->second.kind}, {"shortcut", it->second.shortcut}, {"state", state}});
  }
  runtime::emit_host_event(*sink, "voice-global-shortcut", payload);
}

VoiceShortcutsGuard attach_voice_shortcuts(router::SharedOutput output) {
  VoiceShortcutRegistry* registry = voice_shortcut_registry();
  if (registry == nullptr) return nullptr;
  {
    std::lock_guard lock(registry->mutex);
    registry->sink = std::move(output);
  }
  // This deleter does not free the registry, it only empties it. It takes the mutex, which is not
  // recursive, so the last guard must not be released while the mutex is held.
  return VoiceShortcutsGuard(registry, [](VoiceShortcutRegistry* r) {
    std::lock_guard lock(r->mutex);
    for (const auto& [id, registration] : r->registrations) vorlith_platform::unregister_hot_key(kVoiceHotKeySignature, id);
    r->registrations.clear();
    r->sink.reset();
  });
}

}  // namespace vorlith_host
