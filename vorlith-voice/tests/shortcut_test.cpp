// The shortcut grammar, and the registry over a scripted hot-key backend:
// what reaches the backend, in which order, and which events come out of
// the main thread's loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/run_loop.hpp"
#include "voice_test_support.hpp"
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_voice/shortcuts.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorlith_voice::shortcuts;
using vorlith_platform::HotKeyEventKind;
using vorlith_platform::ScriptedHotKeyBackend;
using Call = ScriptedHotKeyBackend::Call;

// ---- grammar

TEST(VoiceShortcutGrammar, ParsesModifiersAndKeysCaseInsensitively) {
  struct Row {
    const char* text;
    std::uint32_t key;
    std::uint32_t modifiers;
  };
  const Row rows[] = {
      {" cmd + shift + space ", 49, 0x0300},
      {"Command+Shift+Space", 49, 0x0300},
      {"A", 0, 0},
      {"a", 0, 0},
      {"\u3000F13\u00a0", 105, 0},
      {"cmd+cmd+a", 0, 0x0100},
      {"command+a", 0, 0x0100},
      {"META+a", 0, 0x0100},
      {"super+a", 0, 0x0100},
      {"CmdOrCtrl+a", 0, 0x0100},
      {"cmdorcontrol+a", 0, 0x0100},
      {"commandorctrl+a", 0, 0x0100},
      {"CommandOrControl+F13", 105, 0x0100},
      {"shift+a", 0, 0x0200},
      {"alt+a", 0, 0x0800},
      {"Option+a", 0, 0x0800},
      {"ctrl+a", 0, 0x1000},
      {"control+a", 0, 0x1000},
      {"ctrl+alt+shift+cmd+a", 0, 0x1B00},
  };
  for (const auto& row : rows) {
    auto parsed = parse_voice_shortcut(row.text);
    ASSERT_TRUE(parsed) << row.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, (ParsedVoiceShortcut{row.key, row.modifiers})) << row.text;
  }
}

TEST(VoiceShortcutGrammar, EveryKeyNameHasItsCode) {
  struct Row {
    const char* name;
    std::uint32_t code;
  };
  // The codes follow neither the alphabet nor the digits (6 is 22 and 5 is 23), so they can't be
  // computed and each name needs its row. ENTER and return share 36, ESC and Escape share 53.
  const Row rows[] = {
      {"A", 0},          {"S", 1},           {"D", 2},          {"F", 3},          {"H", 4},
      {"G", 5},          {"Z", 6},           {"X", 7},          {"C", 8},          {"V", 9},
      {"B", 11},         {"Q", 12},          {"W", 13},         {"E", 14},         {"R", 15},
      {"Y", 16},         {"T", 17},          {"1", 18},         {"2", 19},         {"3", 20},
      {"4", 21},         {"6", 22},          {"5", 23},         {"=", 24},         {"9", 25},
      {"7", 26},         {"-", 27},          {"8", 28},         {"0", 29},         {"]", 30},
      {"O", 31},         {"U", 32},          {"[", 33},         {"I", 34},         {"P", 35},
      {"L", 37},         {"J", 38},          {"'", 39},         {"K", 40},         {";", 41},
      {"\\", 42},        {",", 43},          {"/", 44},         {"N", 45},         {"M", 46},
      {".", 47},         {"`", 50},          {"ENTER", 36},     {"return", 36},    {"TAB", 48},
      {"SPACE", 49},     {"BACKSPACE", 51},  {"ESC", 53},       {"Escape", 53},    {"F1", 122},
      {"F2", 120},       {"F3", 99},         {"F4", 118},       {"F5", 96},        {"F6", 97},
      {"F7", 98},        {"F8", 100},        {"F9", 101},       {"F10", 109},      {"F11", 103},
      {"F12", 111},      {"F13", 105},       {"F14", 107},      {"F15", 113},      {"f16", 106},
      {"F17", 64},       {"F18", 79},        {"F19", 80},       {"F20", 90},       {"INSERT", 114},
      {"HOME", 115},     {"PAGEUP", 116},    {"DELETE", 117},   {"END", 119},      {"PageDown", 121},
      {"ARROWLEFT", 123}, {"ARROWRIGHT", 124}, {"ARROWDOWN", 125}, {"ARROWUP", 126},
  };
  for (const auto& row : rows) {
    // The modifier in front lets each row also show that the key's code and the modifier bits
    // don't mix.
    auto parsed = parse_voice_shortcut(std::string("ctrl+") + row.name);
    ASSERT_TRUE(parsed) << row.name << ": " << parsed.error();
    EXPECT_EQ(*parsed, (ParsedVoiceShortcut{row.code, kControlKey})) << row.name;
  }
}

TEST(VoiceShortcutGrammar, RefusesMalformedTextsWithTheirOwnMessage) {
  struct Row {
    const char* text;
    const char* error;
  };
  // The rows fix which message wins. An empty part or a key that isn't last is a malformed text,
  // even when another part is unknown, as in "foo++a". An unknown last part is a bad key, and
  // modifiers alone lack one. Since "+" only separates, neither it nor the word "plus" can be a
  // key.
  const Row rows[] = {
      {"", "voice shortcut is required"},
      {"   ", "voice shortcut is required"},
      {"cmd+", "invalid voice shortcut"},
      {"+a", "invalid voice shortcut"},
      {"cmd++a", "invalid voice shortcut"},
      {"foo++a", "invalid voice shortcut"},
      {"cmd+ +a", "invalid voice shortcut"},
      {"cmd+a+b", "invalid voice shortcut"},
      {"a+cmd", "invalid voice shortcut"},
      {"cmd+plus", "invalid voice shortcut key"},
      {"cmd+up", "invalid voice shortcut key"},
      {"cmd+F21", "invalid voice shortcut key"},
      {"cmd+\u00e9", "invalid voice shortcut key"},
      {"PAGE UP", "invalid voice shortcut key"},
      {"cmd+numpad1", "invalid voice shortcut key"},
      {"shift", "voice shortcut requires a final key"},
      {"cmd+alt", "voice shortcut requires a final key"},
  };
  for (const auto& row : rows) {
    auto parsed = parse_voice_shortcut(row.text);
    // Stops the test at a text that was accepted, since error() may be read only on a failed
    // result.
    ASSERT_FALSE(parsed) << row.text;
    EXPECT_EQ(parsed.error(), row.error) << row.text;
  }
}

// ---- registry

// Keeps each event with the thread it was emitted on.
class ThreadSink final : public vorlith_core::EventSink {
 public:
  struct Seen {
    std::string name;
    std::string payload;
    std::thread::id thread;
  };
  // Runs on whichever thread delivers the event, which needn't be the test's, so the list is
  // guarded. A missing payload is kept as an empty string.
  void emit(std::string_view name, const std::optional<std::string>& payload) override {
    std::lock_guard lock(mutex_);
    seen_.push_back({std::string(name), payload.value_or(""), std::this_thread::get_id()});
  }
  // Returns a copy made under the lock, so the caller can go through it while events still arrive.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A fresh registry with its handler installed, over a scripted backend,
// and the router's handle on it with a sink that keeps events.
class VoiceShortcutRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, so that the handler and every later registration meet the scripted backend and
    // not the platform's own.
    vorlith_platform::install_hot_key_backend(backend);
    ASSERT_TRUE(install_voice_hot_key_handler(registry));
    handle = attach_voice_shortcut_sink(&registry, sink);
  }
  void TearDown() override {
    // The handle goes while the backend is still installed, because dropping the last one
    // unregisters the remaining keys through it.
    handle = {};
    vorlith_platform::install_hot_key_backend(nullptr);
  }
  // Runs the loop until what is queued has been delivered.
  static void run_loop() {
    // Waking first leaves something for the single pass to find, so it returns even when no event
    // is queued instead of waiting out the long limit.
    vorlith_platform::wake_run_loop();
    vorlith_platform::run_loop_run_once(vorlith_testkit::kLongWait);
  }
  std::vector<Call> calls() const { return backend->calls(); }
  // Builds the call expected for a registration; unreg builds its counterpart, which differs only
  // in the leading flag.
  static Call reg(std::uint32_t id, std::uint32_t key, std::uint32_t mods) {
    return Call{true, kVoiceHotKeySignature, id, key, mods};
  }
  static Call unreg(std::uint32_t id, std::uint32_t key, std::uint32_t mods) {
    return Call{false, kVoiceHotKeySignature, id, key, mods};
  }

  // Held by the fixture as well, so the recorded calls can still be read after a test has
  // uninstalled the backend.
  std::shared_ptr<ScriptedHotKeyBackend> backend = std::make_shared<ScriptedHotKeyBackend>();
  VoiceShortcutRegistry registry;
  std::shared_ptr<ThreadSink> sink = std::make_shared<ThreadSink>();
  // Declared after the registry and so destroyed before it, since the handle works on the registry
  // it was attached to.
  VoiceShortcutHandle handle;
};

TEST_F(VoiceShortcutRegistryTest, ASecondKindOfOneCombinationReplacesTheFirst) {
  vorlith_testkit::CapturedLog log;
  ASSERT_TRUE(register_voice_shortcut(handle, "primary", "Cmd+R"));
  ASSERT_TRUE(register_voice_shortcut(handle, "retry", "  cmd+r "));
  // The old key is released before the new one is registered, and the new one takes id 2, not the
  // freed 1. Key 15 is R.
  EXPECT_EQ(calls(), (std::vector<Call>{reg(1, 15, kCmdKey), unreg(1, 15, kCmdKey), reg(2, 15, kCmdKey)}));
  ASSERT_EQ(registry.shortcuts.size(), 1u);
  EXPECT_EQ(registry.shortcuts.at(2).kind, "retry");
  // The text is kept as typed apart from the outer spaces; it isn't rewritten to a standard
  // spelling.
  EXPECT_EQ(registry.shortcuts.at(2).shortcut, "cmd+r");
  // The lookup compares the parsed key and modifiers, so "Command+R" finds what was registered as
  // "cmd+r".
  EXPECT_EQ(*voice_shortcut_is_registered(&registry, "Command+R"), true);
  EXPECT_EQ(*voice_shortcut_is_registered(&registry, "Command+Shift+R"), false);
  EXPECT_TRUE(log.take().empty());
}

TEST_F(VoiceShortcutRegistryTest, ARefusedRegistrationStillUsesItsId) {
  backend->answer_register(-9868, true);
  auto refused = register_voice_shortcut(handle, "primary", "cmd+shift+space");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "register macOS voice shortcut: Carbon status -9868");
  // A status of 0 without a reference still counts as a refusal, since there would be nothing to
  // unregister later. The message then shows status 0.
  backend->answer_register(0, false);
  auto no_ref = register_voice_shortcut(handle, "primary", "cmd+shift+space");
  ASSERT_FALSE(no_ref);
  EXPECT_EQ(no_ref.error(), "register macOS voice shortcut: Carbon status 0");
  backend->answer_register(0, true);
  ASSERT_TRUE(register_voice_shortcut(handle, "primary", "cmd+shift+space"));
  // The two refused attempts used up ids 1 and 2, so the accepted one is 3. Nothing is
  // unregistered for them, because they never became entries.
  EXPECT_EQ(calls(), (std::vector<Call>{reg(1, 49, 0x0300), reg(2, 49, 0x0300), reg(3, 49, 0x0300)}));
  EXPECT_EQ(registry.shortcuts.size(), 1u);
  EXPECT_TRUE(registry.shortcuts.contains(3));
}

TEST_F(VoiceShortcutRegistryTest, AFailedUnregisterOnReplaceLeavesNeitherEntry) {
  ASSERT_TRUE(register_voice_shortcut(handle, "primary", "F13"));
  backend->answer_unregister(-50);
  // "f13" is the same combination as "F13", so this tries to replace the entry and fails at its
  // first step, the unregistration.
  auto replaced = register_voice_shortcut(handle, "retry", "f13");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "unregister macOS voice shortcut: Carbon status -50");
  EXPECT_TRUE(registry.shortcuts.empty());
  // The new key never reaches the backend once the old one couldn't be released.
  EXPECT_EQ(calls(), (std::vector<Call>{reg(1, 105, 0), unreg(1, 105, 0)}));
  // The same status on a plain unregister, the entry gone all the same.
  backend->answer_unregister(0);
  // F14 is a new combination, so registering it takes no unregistration and leaves the entry the
  // next step removes.
  ASSERT_TRUE(register_voice_shortcut(handle, "retry", "f14"));
  backend->answer_unregister(-50);
  auto removed = unregister_voice_shortcut(&registry, "F14");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "unregister macOS voice shortcut: Carbon status -50");
  EXPECT_EQ(*voice_shortcut_is_registered(&registry, "F14"), false);
}

TEST_F(VoiceShortcutRegistryTest, AWrappedIdCounterRefusesRegistration) {
  // The largest 32-bit value. It is still handed out to F1, after which the counter wraps to 0,
  // and the next registration is refused instead of reusing ids.
  registry.next_hot_key_id = 4294967295u;
  ASSERT_TRUE(register_voice_shortcut(handle, "primary", "F1"));
  auto exhausted = register_voice_shortcut(handle, "retry", "F2");
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "macOS voice shortcut identifier space is exhausted");
  // F2 was turned down before it reached the backend.
  EXPECT_EQ(calls(), (std::vector<Call>{reg(4294967295u, 122, 0)}));
}

TEST_F(VoiceShortcutRegistryTest, UnregisteringAnAbsentShortcutCallsNothing) {
  // Removing what isn't there succeeds, so callers needn't ask first.
  ASSERT_TRUE(unregister_voice_shortcut(&registry, "cmd+shift+space"));
  EXPECT_TRUE(calls().empty());
  ASSERT_TRUE(register_voice_shortcut(handle, "primary", "cmd + shift + space"));
  EXPECT_EQ(*voice_shortcut_is_registered(&registry, "Command+Shift+Space"), true);
  // Spelled unlike the registration; as in the lookup, the parsed combination decides.
  ASSERT_TRUE(unregister_voice_shortcut(&registry, "COMMAND+SHIFT+SPACE"));
  EXPECT_EQ(calls(), (std::vector<Call>{reg(1, 49, 0x0300), unreg(1, 49, 0x0300)}));
  EXPECT_EQ(*voice_shortcut_is_registered(&registry, "cmd+shift+space"), false);
}

TEST_F(VoiceShortcutRegistryTest, KindAndTextAreCheckedBeforeAnythingElse) {
  // Kinds are compared exactly, unlike shortcut texts, so the capital letter is enough to refuse
  // it.
  auto kind = register_voice_shortcut(handle, "Primary", "cmd+r");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error(), "unknown voice shortcut kind");
  // The empty handle would be an error of its own, but the kind is reported, so it is checked
  // before the registry.
  EXPECT_EQ(register_voice_shortcut(VoiceShortcutHandle(), "Primary", "cmd+r").error(),
            "unknown voice shortcut kind");
  EXPECT_EQ(register_voice_shortcut(handle, "retry", "cmd+").error(), "invalid voice shortcut");
  EXPECT_EQ(unregister_voice_shortcut(&registry, "   ").error(), "voice shortcut is required");
  EXPECT_EQ(voice_shortcut_is_registered(&registry, "cmd+alt").error(), "voice shortcut requires a final key");
  // None of the refused texts got as far as the backend.
  EXPECT_TRUE(calls().empty());
}

TEST_F(VoiceShortcutRegistryTest, WithoutARegistryEveryOperationIsUnavailable) {
  const std::string unavailable = 
    "voice shortcuts are unavailable: global hot keys need an X11 display (DISPLAY is unset or its X server cannot "
    "be reached)";
  // Kind and text are valid in these calls, so the missing registry is the only thing left to
  // report.
  EXPECT_EQ(register_voice_shortcut(VoiceShortcutHandle(), "retry", "cmd+r").error(), unavailable);
  EXPECT_EQ(unregister_voice_shortcut(nullptr, "cmd+r").error(), unavailable);
  EXPECT_EQ(voice_shortcut_is_registered(nullptr, "cmd+r").error(), unavailable);
  // So is a registry whose platform has no hot keys (any more).
  vorlith_platform::install_hot_key_backend(nullptr);
  // The handle and the registry still exist here. The backend is looked up at the time of the
  // call, so taking it away is noticed at once.
  EXPECT_EQ(register_voice_shortcut(handle, "retry", "cmd+r").error(), unavailable);
  EXPECT_EQ(voice_shortcut_is_registered(&registry, "cmd+r").error(), unavailable);
}

TEST_F(VoiceShortcutRegistryTest, PressAndReleaseBecomeEventsOnTheLoopThread) {
  ASSERT_TRUE(register_voice_shortcut(handle, "retry", "cmd+r"));
  backend->press(kVoiceHotKeySignature, 1, HotKeyEventKind::Pressed);
  backend->press(kVoiceHotKeySignature, 1, HotKeyEventKind::Released);
  // None of these is an event: another application's key, an unknown id,
  // an event kind that is neither press nor release.
  backend->press(0x41424344, 1, HotKeyEventKind::Pressed);
  backend->press(kVoiceHotKeySignature, 9, HotKeyEventKind::Pressed);
  backend->press(kVoiceHotKeySignature, 1, static_cast<HotKeyEventKind>(7));
  // Runs the loop on a thread of its own, so that the thread which delivers the events can be told
  // apart from the one that pressed the keys.
  std::thread([] { run_loop(); }).join();
  auto seen = sink->seen();
  // Five presses were made and only the first two match the signature, a registered id and a known
  // kind.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "voice-global-shortcut");
  // The payload carries the kind and text of the registration, not the id, with its keys in
  // alphabetical order.
  EXPECT_EQ(seen[0].payload, R"({"kind":"retry","shortcut":"cmd+r","state":"Pressed"})");
  EXPECT_EQ(seen[1].payload, R"({"kind":"retry","shortcut":"cmd+r","state":"Released"})");
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(seen[0].thread, seen[1].thread);
}

TEST_F(VoiceShortcutRegistryTest, TheLastHandleUnregistersEveryKeyAndDropsTheSink) {
  ASSERT_TRUE(register_voice_shortcut(handle, "primary", "F1"));
  ASSERT_TRUE(register_voice_shortcut(handle, "retry", "F2"));
  {
    VoiceShortcutHandle command = handle;  // a backend command's copy
    handle = {};
    // Still only the two registrations: dropping one of two handles releases nothing.
    EXPECT_EQ(calls().size(), 2u);
    ASSERT_TRUE(register_voice_shortcut(command, "retry", "F3"));
  }
  auto all = calls();
  // Three registrations and, when the block ends and the last copy goes, three unregistrations.
  ASSERT_EQ(all.size(), 6u);
  std::vector<Call> unregistered(all.begin() + 3, all.end());
  // Sorted by id so that the test doesn't depend on the order in which the keys are released.
  std::sort(unregistered.begin(), unregistered.end(), [](const Call& a, const Call& b) { return a.id < b.id; });
  EXPECT_EQ(unregistered, (std::vector<Call>{unreg(1, 122, 0), unreg(2, 120, 0), unreg(3, 99, 0)}));
  EXPECT_TRUE(registry.shortcuts.empty());
  EXPECT_EQ(registry.event_sink, nullptr);
  // A press that arrives after the last handle is gone, for an id that was valid a moment ago,
  // must find neither an entry nor a sink.
  backend->press(kVoiceHotKeySignature, 3, HotKeyEventKind::Pressed);
  run_loop();
  EXPECT_TRUE(sink->seen().empty());
  // Only the keys and the sink go with the last handle; the handler stays installed in the
  // registry.
  EXPECT_NE(registry.event_handler, nullptr);
}

}  // namespace
