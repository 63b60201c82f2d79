/*
 * Parses text such as "cmd+shift+A" into modifier bits and a key code, registers that combination
 * as a global hot key, and turns the platform's key events into "voice-global-shortcut" events on
 * a sink. One registry per process holds the registered entries, keyed by hot key id, along with
 * the current sink. The registry is created first, which also installs the event handler; a sink
 * is then attached, and the handle that returns is what registration takes. Entries and sink have
 * separate mutexes, and both are released before the platform or the sink is called. Dropping the
 * handle's hold clears entries and sink but leaves the registry alive.
 */
#include "vorlith_voice/shortcuts.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_voice::shortcuts {
namespace {

struct ModifierName {
  std::string_view name;
  std::uint32_t bit;
};

// Names are stored in lower case because modifier_bit lowers its input before comparing; an entry
// with a capital would never match. The "cmdorctrl" family maps to kCmdKey, not kControlKey.
constexpr ModifierName kModifiers[] = {
    {"cmd", kCmdKey},
    {"command", kCmdKey},
    {"meta", kCmdKey},
    {"super", kCmdKey},
    {"cmdorctrl", kCmdKey},
    {"cmdorcontrol", kCmdKey},
    {"commandorctrl", kCmdKey},
    {"commandorcontrol", kCmdKey},
    {"shift", kShiftKey},
    {"alt", kOptionKey},
    {"option", kOptionKey},
    {"ctrl", kControlKey},
    {"control", kControlKey},
};

struct KeyName {
  std::string_view name;
  std::uint32_t code;
};

// The US ANSI layout's virtual key codes. "+" has no name: it separates.
constexpr KeyName kKeys[] = {
    {"A", 0},          {"S", 1},           {"D", 2},          {"F", 3},          {"H", 4},
    {"G", 5},          {"Z", 6},           {"X", 7},          {"C", 8},          {"V", 9},
    {"B", 11},         {"Q", 12},          {"W", 13},         {"E", 14},         {"R", 15},
    {"Y", 16},         {"T", 17},          {"1", 18},         {"2", 19},         {"3", 20},
    {"4", 21},         {"6", 22},          {"5", 23},         {"=", 24},         {"9", 25},
    {"7", 26},         {"-", 27},          {"8", 28},         {"0", 29},         {"]", 30},
    {"O", 31},         {"U", 32},          {"[", 33},         {"I", 34},         {"P", 35},
    {"L", 37},         {"J", 38},          {"'", 39},         {"K", 40},         {";", 41},
    {"\\", 42},        {",", 43},          {"/", 44},         {"N", 45},         {"M", 46},
    {".", 47},         {"`", 50},          {"ENTER", 36},     {"RETURN", 36},    {"TAB", 48},
    {"SPACE", 49},     {"BACKSPACE", 51},  {"ESC", 53},       {"ESCAPE", 53},    {"F1", 122},
    {"F2", 120},       {"F3", 99},         {"F4", 118},       {"F5", 96},        {"F6", 97},
    {"F7", 98},        {"F8", 100},        {"F9", 101},       {"F10", 109},      {"F11", 103},
    {"F12", 111},      {"F13", 105},       {"F14", 107},      {"F15", 113},      {"F16", 106},
    {"F17", 64},       {"F18", 79},        {"F19", 80},       {"F20", 90},       {"INSERT", 114},
    {"HOME", 115},     {"PAGEUP", 116},    {"DELETE", 117},   {"END", 119},      {"PAGEDOWN", 121},
    {"ARROWLEFT", 123}, {"ARROWRIGHT", 124}, {"ARROWDOWN", 125}, {"ARROWUP", 126},
};

// Changes ASCII letters only, whatever the locale. The bytes of a multi-byte UTF-8 character lie
// outside both ranges and pass through untouched.
std::string ascii_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty result means the piece is no modifier, which the parser takes as a cue to try it as a
// key.
std::optional<std::uint32_t> modifier_bit(std::string_view piece) {
  auto lower = ascii_case(piece, false);
  for (const auto& m : kModifiers)
    if (m.name == lower) return m.bit;
  return std::nullopt;
}

// Upper-cases the piece to match the table's spelling, so "a" and "A" both give 0. Since 0 is a
// real code, a missing name has to be an empty optional rather than a zero.
std::optional<std::uint32_t> key_code(std::string_view piece) {
  auto upper = ascii_case(piece, true);
  for (const auto& k : kKeys)
    if (k.name == upper) return k.code;
  return std::nullopt;
}

// Without a source of global keys. The answer's code stays the voice
// commands' generic one; the text is for the user, so it says what this
// machine lacks rather than naming another desktop's key service.
std::string unavailable() {
  return "voice shortcuts are unavailable: global hot keys need an X11 display (DISPLAY is unset or its X server "
         "cannot be reached)";
}

std::string unregister_failure(int status) {
  return fmt::format("unregister macOS voice shortcut: Carbon status {}", status);
}

// Takes the entry holding `parsed` out of the map, if there is one.
std::optional<RegisteredVoiceShortcut> take_entry(VoiceShortcutRegistry& registry, const ParsedVoiceShortcut& parsed) {
  // The lock covers just the search and the removal. Callers hand the returned entry's hot_key_ref
  // to the platform after it is released.
  std::lock_guard lock(registry.shortcuts_mutex);
  // The map is keyed by hot key id, so a combination needs a linear search. Comparing codes rather
  // than text lets different spellings meet: "Enter" and "return" are both 36.
  auto it = std::find_if(registry.shortcuts.begin(), registry.shortcuts.end(), [&](const auto& entry) {
    return entry.second.key_code == parsed.key_code && entry.second.modifiers == parsed.modifiers;
  });
  if (it == registry.shortcuts.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element and invalidates the iterator.
  auto entry = std::move(it->second);
  registry.shortcuts.erase(it);
  return entry;
}

// Set once by create_voice_shortcut_registry and not reset here; null until then.
std::atomic<VoiceShortcutRegistry*> g_registry{nullptr};

}  // namespace

// Splits on "+", then reads zero or more modifiers followed by exactly one key. " Cmd + shift+a "
// gives kCmdKey | kShiftKey and key code 0.
std::expected<ParsedVoiceShortcut, std::string> parse_voice_shortcut(std::string_view text) {
  auto trimmed = vorlith_core::utf8::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(std::string("voice shortcut is required"));
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    auto plus = trimmed.find('+', start);
    // With no further "+", plus is npos and the count is larger than what remains; substr clamps
    // it to the end, giving the last piece.
    auto piece = vorlith_core::utf8::trim_white_space(trimmed.substr(start, plus - start));
    // Catches a leading, trailing or doubled "+", so "cmd+" and "cmd++a" fail here rather than as
    // an unknown key.
    if (piece.empty()) return std::unexpected(std::string("invalid voice shortcut"));
    pieces.push_back(piece);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  ParsedVoiceShortcut parsed;
  // A separate flag is needed because key code 0 is the valid key A.
  bool have_key = false;
  for (auto piece : pieces) {
    // Nothing may follow the key: "a+cmd" and "a+b" are both refused on their second piece.
    if (have_key) return std::unexpected(std::string("invalid voice shortcut"));
    if (auto bit = modifier_bit(piece)) {
      // Or-ing makes order and repetition irrelevant: "cmd+command+a" equals "cmd+a".
      parsed.modifiers |= *bit;
      continue;
    }
    auto code = key_code(piece);
    if (!code) return std::unexpected(std::string("invalid voice shortcut key"));
    parsed.key_code = *code;
    have_key = true;
  }
  if (!have_key) return std::unexpected(std::string("voice shortcut requires a final key"));
  return parsed;
}

// ---- the process's registry

VoiceShortcutRegistry* voice_shortcut_registry() { return g_registry.load(std::memory_order_acquire); }

std::expected<VoiceShortcutRegistry*, std::string> create_voice_shortcut_registry() {
  auto* registry = new VoiceShortcutRegistry();  // lives until the process ends
  VoiceShortcutRegistry* none = nullptr;
  // Of several racing callers one publishes its registry; the others find a non-null pointer,
  // delete their own unpublished object and get the error. The release half pairs with the acquire
  // load in voice_shortcut_registry, so readers see a fully constructed object.
  if (!g_registry.compare_exchange_strong(none, registry, std::memory_order_acq_rel)) {
    delete registry;
    return std::unexpected(std::string("macOS voice shortcuts were initialized more than once"));
  }
  if (auto installed = install_voice_hot_key_handler(*registry); !installed) return std::unexpected(installed.error());
  return registry;
}

std::expected<void, std::string> install_voice_hot_key_handler(VoiceShortcutRegistry& registry) {
  // The registry's address becomes the callback's user_data, so the registry has to outlive the
  // handler.
  auto result = vorlith_platform::install_hot_key_handler(&handle_voice_hot_key_event, &registry);
  // A null handler counts as failure even when the status is 0.
  if (result.status != 0 || result.handler_ref == nullptr)
    return std::unexpected(fmt::format("initialize macOS voice shortcuts: Carbon status {}", result.status));
  std::lock_guard lock(registry.event_handler_mutex);
  registry.event_handler = result.handler_ref;
  return {};
}

// ---- handle

VoiceShortcutHandle::VoiceShortcutHandle(VoiceShortcutRegistry* registry) {
  // The shared pointer's deleter does not delete the registry, which lives as long as the process.
  // It unregisters every shortcut and drops the sink once the last owner of hold_ lets go.
  if (registry != nullptr)
    hold_ = std::shared_ptr<VoiceShortcutRegistry>(registry, [](VoiceShortcutRegistry* r) {
      unregister_all_voice_shortcuts(*r);
    });
}

VoiceShortcutHandle attach_voice_shortcut_sink(VoiceShortcutRegistry* registry, vorlith_core::SharedEventSink sink) {
  if (registry == nullptr) return VoiceShortcutHandle();
  // Declared outside the locked block so that the replaced sink is released after the mutex; a
  // destructor it triggers then does not run under the lock.
  vorlith_core::SharedEventSink earlier;
  {
    std::lock_guard lock(registry->event_sink_mutex);
    earlier = std::exchange(registry->event_sink, std::move(sink));
  }
  return VoiceShortcutHandle(registry);
}

// ---- operations

std::expected<void, std::string> register_voice_shortcut(const VoiceShortcutHandle& handle, std::string_view kind,
                                                         std::string_view shortcut) {
  // Checked before availability and syntax, so a wrong kind is reported even on a machine without
  // hot keys.
  if (kind != "primary" && kind != "retry") return std::unexpected(std::string("unknown voice shortcut kind"));
  auto* registry = handle.registry();
  if (registry == nullptr || !vorlith_platform::hot_keys_available()) return std::unexpected(unavailable());
  auto parsed = parse_voice_shortcut(shortcut);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // A combination registered already, under either kind, is replaced. Two
  // registrations of one combination at once are not serialised: the
  // backend's answer to the second is what that caller sees.
  if (auto old = take_entry(*registry, *parsed))
    if (int status = vorlith_platform::unregister_hot_key(old->hot_key_ref); status != 0)
      return std::unexpected(unregister_failure(status));
  // Relaxed order is enough: the counter only has to hand out distinct values and guards no other
  // data.
  const std::uint32_t id = registry->next_hot_key_id.fetch_add(1, std::memory_order_relaxed);
  // Id 0 is refused before it reaches the platform, so no entry is stored under it.
  if (id == 0) return std::unexpected(std::string("macOS voice shortcut identifier space is exhausted"));
  auto grabbed = vorlith_platform::register_hot_key(kVoiceHotKeySignature, id, parsed->key_code, parsed->modifiers);
  if (grabbed.unavailable) return std::unexpected(unavailable());
  if (grabbed.status != 0 || grabbed.ref == nullptr)
    return std::unexpected(fmt::format("register macOS voice shortcut: Carbon status {}", grabbed.status));
  std::lock_guard lock(registry->shortcuts_mutex);
  // Stored only after the platform returned a reference, so each entry has one to unregister with.
  // The text keeps the caller's spelling apart from outer white space, and events report it that
  // way.
  registry->shortcuts[id] = RegisteredVoiceShortcut{std::string(kind),
                                                    std::string(vorlith_core::utf8::trim_white_space(shortcut)),
                                                    parsed->key_code, parsed->modifiers, grabbed.ref};
  return {};
}

// Matches by parsed combination, so "Command+A" removes what "cmd+a" registered.
std::expected<void, std::string> unregister_voice_shortcut(VoiceShortcutRegistry* registry,
                                                           std::string_view shortcut) {
  if (registry == nullptr || !vorlith_platform::hot_keys_available()) return std::unexpected(unavailable());
  auto parsed = parse_voice_shortcut(shortcut);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto old = take_entry(*registry, *parsed);
  // Removing a combination that is not registered counts as success.
  if (!old) return {};
  if (int status = vorlith_platform::unregister_hot_key(old->hot_key_ref); status != 0)
    return std::unexpected(unregister_failure(status));
  return {};
}

std::expected<bool, std::string> voice_shortcut_is_registered(VoiceShortcutRegistry* registry,
                                                              std::string_view shortcut) {
  if (registry == nullptr || !vorlith_platform::hot_keys_available()) return std::unexpected(unavailable());
  auto parsed = parse_voice_shortcut(shortcut);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Answers from the registry's own map; the platform is not asked which keys it holds.
  std::lock_guard lock(registry->shortcuts_mutex);
  return std::any_of(registry->shortcuts.begin(), registry->shortcuts.end(), [&](const auto& entry) {
    return entry.second.key_code == parsed->key_code && entry.second.modifiers == parsed->modifiers;
  });
}

// Swaps the map out under the lock and unregisters from the local copy, so event handling is not
// held up by the platform calls. A second call finds an empty map and does nothing.
void unregister_all_voice_shortcuts(VoiceShortcutRegistry& registry) {
  std::map<std::uint32_t, RegisteredVoiceShortcut> taken;
  {
    std::lock_guard lock(registry.shortcuts_mutex);
    taken.swap(registry.shortcuts);
  }
  // A failure here has no one to report to; the remaining keys still go.
  for (const auto& [id, entry] : taken) (void)vorlith_platform::unregister_hot_key(entry.hot_key_ref);
  // Outlives the locked block, so the sink is released with the mutex free. Events arriving after
  // the exchange find no sink and are dropped.
  vorlith_core::SharedEventSink sink;
  {
    std::lock_guard lock(registry.event_sink_mutex);
    sink = std::exchange(registry.event_sink, nullptr);
  }
}

// The callback given to install_hot_key_handler. Events with another signature belong to other hot
// keys and are ignored.
void handle_voice_hot_key_event(const vorlith_platform::HotKeyEvent& event, void* user_data) {
  auto* registry = static_cast<VoiceShortcutRegistry*>(user_data);
  if (registry == nullptr || event.signature != kVoiceHotKeySignature) return;
  // Copies of the kind and text, since the entry may be erased by another thread once the lock is
  // gone.
  std::optional<std::pair<std::string, std::string>> entry;
  {
    std::lock_guard lock(registry->shortcuts_mutex);
    if (auto it = registry->shortcuts.find(event.id); it != registry->shortcuts.end())
      entry.emplace(it->second.kind, it->second.shortcut);
  }
  vorlith_core::SharedEventSink sink;
  {
    std::lock_guard lock(registry->event_sink_mutex);
    // Copied so that emit runs without the lock; a sink that calls back into the registry then
    // does not meet a mutex this thread holds.
    sink = registry->event_sink;
  }
  // An id no longer in the map, for instance a key press that was already on its way when its
  // shortcut was removed, ends here silently.
  if (!entry || !sink) return;
  const char* state = event.kind == vorlith_platform::HotKeyEventKind::Pressed    ? "Pressed"
                      : event.kind == vorlith_platform::HotKeyEventKind::Released ? "Released"
                                                                                   : nullptr;
  // An event that is neither a press nor a release is not forwarded.
  if (state == nullptr) return;
  sink->emit("voice-global-shortcut",
             vorlith_core::json::dump_compact(
                 nlohmann::json{{"kind", entry->first}, {"shortcut", entry->second}, {"state", state}}));
}

}  // namespace vorlith_voice::shortcuts
