#pragma once
// Global voice shortcuts: the shortcut text grammar, the process-wide
// registry of hot keys, the three operations the backend commands call on
// it, and the handler that turns presses and releases into
// "voice-global-shortcut" events.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/run_loop.hpp"
#include "vorlith_core/event_sink.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_voice::shortcuts {

// Modifier bits of a hot key, as the desktop's hot-key service counts them.
inline constexpr std::uint32_t kCmdKey = 0x0100;
inline constexpr std::uint32_t kShiftKey = 0x0200;
inline constexpr std::uint32_t kOptionKey = 0x0800;
inline constexpr std::uint32_t kControlKey = 0x1000;

// The four-character code `Vrlh` under which the host registers hot keys;
// events of any other signature belong to someone else.
inline constexpr std::uint32_t kVoiceHotKeySignature = ('V' << 24) | ('r' << 16) | ('l' << 8) | 'h';

// A hot key: a virtual key code and a modifier mask. Two texts name the
// same hot key exactly when these are equal.
struct ParsedVoiceShortcut {
  std::uint32_t key_code = 0;
  std::uint32_t modifiers = 0;
  bool operator==(const ParsedVoiceShortcut&) const = default;
};

std::expected<ParsedVoiceShortcut, std::string> parse_voice_shortcut(std::string_view text);

struct RegisteredVoiceShortcut {
  std::string kind;      // "primary" or "retry"
  std::string shortcut;  // the caller's text, trimmed: what events report
  std::uint32_t key_code = 0;
  std::uint32_t modifiers = 0;
  const void* hot_key_ref = nullptr;
};

// One per process, never destroyed. Each member has its own mutex; no path
// holds two of them, and no backend call is made under any.
struct VoiceShortcutRegistry {
  std::mutex shortcuts_mutex;
  std::map<std::uint32_t, RegisteredVoiceShortcut> shortcuts;
  std::mutex event_handler_mutex;
  const void* event_handler = nullptr;
  std::mutex event_sink_mutex;
  vorlith_core::SharedEventSink event_sink;
  std::atomic<std::uint32_t> next_hot_key_id{1};
};

// A shared hold on the registry, or on nothing when the platform has no
// hot keys. When the last copy goes, every hot key is unregistered and the
// event sink is released.
class VoiceShortcutHandle {
 public:
  VoiceShortcutHandle() = default;
  explicit VoiceShortcutHandle(VoiceShortcutRegistry* registry);
  VoiceShortcutRegistry* registry() const { return hold_.get(); }

 private:
  std::shared_ptr<VoiceShortcutRegistry> hold_;
};

// The process's registry, created once by create_voice_shortcut_registry();
// null before (and for good on a platform without hot keys).
VoiceShortcutRegistry* voice_shortcut_registry();
// Creates the process's registry and installs handle_voice_hot_key_event
// for it on the main thread's loop.
std::expected<VoiceShortcutRegistry*, std::string> create_voice_shortcut_registry();
// Installs handle_voice_hot_key_event with `registry` as its data and keeps
// the handler's reference in the registry.
std::expected<void, std::string> install_voice_hot_key_handler(VoiceShortcutRegistry& registry);

// Stores `sink` as the registry's event sink (releasing an earlier one) and
// returns a handle on it; a handle on nothing when `registry` is null.
VoiceShortcutHandle attach_voice_shortcut_sink(VoiceShortcutRegistry* registry, vorlith_core::SharedEventSink sink);

std::expected<void, std::string> register_voice_shortcut(const VoiceShortcutHandle& handle, std::string_view kind,
                                                         std::string_view shortcut);
std::expected<void, std::string> unregister_voice_shortcut(VoiceShortcutRegistry* registry,
                                                           std::string_view shortcut);
std::expected<bool, std::string> voice_shortcut_is_registered(VoiceShortcutRegistry* registry,
                                                              std::string_view shortcut);
void unregister_all_voice_shortcuts(VoiceShortcutRegistry& registry);

// The loop's handler: a press or release of a registered hot key becomes a
// "voice-global-shortcut" event; anything else is ignored.
void handle_voice_hot_key_event(const vorlith_platform::HotKeyEvent& event, void* registry);

// The backend commands' arguments.
struct VoiceRegisterShortcutArgs {
  std::string kind;
  std::string shortcut;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = VoiceRegisterShortcutArgs;
    static const auto d = r::describe<R>("VoiceRegisterShortcutArgs", r::UnknownKeys::Skip,
                                         r::field("kind", &R::kind), r::field("shortcut", &R::shortcut));
    return d;
  }
};

struct VoiceShortcutArgs {
  std::string shortcut;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<VoiceShortcutArgs>("VoiceShortcutArgs", r::UnknownKeys::Skip,
                                                         r::field("shortcut", &VoiceShortcutArgs::shortcut));
    return d;
  }
};

}  // namespace vorlith_voice::shortcuts
