// Voice shortcuts through the built host: the three commands over the
// scripted hot-key backend, over a real X server of the test's own (keys
// pressed through XTEST), and on a host with no hot keys at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_testkit/xvfb.hpp"
// Last: Xlib defines plain macros (None, Status, True) others would trip on.
#include "vorlith_testkit/x_keyboard.hpp"

namespace {

using backend_invoke_test::invoke;
using nlohmann::json;

const std::string kUnavailable = 
    "voice shortcuts are unavailable: global hot keys need an X11 display (DISPLAY is unset or its X server cannot "
    "be reached)";

using backend_invoke_test::message_of;
using backend_invoke_test::result_of;

json register_shortcut(testkit::ProfileHost& host, const std::string& kind, const std::string& shortcut) {
  return invoke(host, "voice_register_global_shortcut", {{"kind", kind}, {"shortcut", shortcut}});
}
json unregister_shortcut(testkit::ProfileHost& host, const std::string& shortcut) {
  return invoke(host, "voice_unregister_global_shortcut", {{"shortcut", shortcut}});
}
json is_registered(testkit::ProfileHost& host, const std::string& shortcut) {
  return invoke(host, "voice_global_shortcut_is_registered", {{"shortcut", shortcut}});
}

// The next "voice-global-shortcut" frame's stream and payload (a long wait
// at most); other events are passed over.
std::optional<json> next_shortcut_event(testkit::HostProcess& p) {
  auto& kept = p.events();
  for (auto it = kept.begin(); it != kept.end(); ++it)
    if (it->json.value("kind", "") == "voice-global-shortcut") {
      json out{{"streamId", it->json["streamId"]}, {"payload", it->json["payload"]}};
      kept.erase(it);
      return out;
    }
  while (auto f = p.read_frame()) {
    if (f->json.value("kind", "") == "voice-global-shortcut")
      return json{{"streamId", f->json["streamId"]}, {"payload", f->json["payload"]}};
    if (!f->json.contains("streamId")) ADD_FAILURE() << "an answer nobody waited for: " << f->payload;
  }
  return std::nullopt;
}

json shortcut_event(const std::string& kind, const std::string& shortcut, const std::string& state) {
  return json{{"streamId", "backend:voice-global-shortcut"},
              {"payload", {{"kind", kind}, {"shortcut", shortcut}, {"state", state}}}};
}

// ---- scripted backend

testkit::HostOptions scripted_host() { return testkit::host_options({{"VORLITH_TEST_SCRIPTED_HOT_KEYS", "1"}}); }

TEST(VoiceShortcutCommands, RegisterQueryAndUnregister) {
  testkit::ProfileHost host(scripted_host());
  ASSERT_TRUE(host.handshaken());
  EXPECT_EQ(result_of(register_shortcut(host, "primary", "Cmd+R")), nullptr);
  EXPECT_EQ(result_of(register_shortcut(host, "retry", "cmd+r")), nullptr);
  EXPECT_EQ(result_of(is_registered(host, "Command+R")), true);
  EXPECT_EQ(result_of(is_registered(host, "Command+Shift+R")), false);
  // The wrapper form of the arguments reads the same record.
  EXPECT_EQ(result_of(invoke(host, "voice_global_shortcut_is_registered", {{"args", {{"shortcut", "cmd+r"}}}})),
            true);
  EXPECT_EQ(result_of(unregister_shortcut(host, "F13")), nullptr);
  EXPECT_EQ(result_of(unregister_shortcut(host, "COMMAND + R")), nullptr);
  EXPECT_EQ(result_of(is_registered(host, "cmd+r")), false);
}

TEST(VoiceShortcutCommands, RefusalsAnswerTheirTextsUnchanged) {
  testkit::ProfileHost host(scripted_host());
  ASSERT_TRUE(host.handshaken());
  EXPECT_EQ(message_of(register_shortcut(host, "Primary", "cmd+r")), "unknown voice shortcut kind");
  EXPECT_EQ(message_of(register_shortcut(host, "retry", "cmd+plus")), "invalid voice shortcut key");
  EXPECT_EQ(message_of(register_shortcut(host, "retry", "foo++a")), "invalid voice shortcut");
  EXPECT_EQ(message_of(unregister_shortcut(host, "   ")), "voice shortcut is required");
  EXPECT_EQ(message_of(is_registered(host, "cmd+alt")), "voice shortcut requires a final key");
  const std::string invalid = "invalid backend arguments: ";
  EXPECT_EQ(message_of(invoke(host, "voice_register_global_shortcut", {{"kind", nullptr}, {"shortcut", "a"}}))
                .substr(0, invalid.size()),
            invalid);
  EXPECT_EQ(message_of(invoke(host, "voice_unregister_global_shortcut", json::object())).substr(0, invalid.size()),
            invalid);
}

TEST(VoiceShortcutCommands, PressesAndReleasesReachTheBackendStream) {
  testkit::ProfileHost host(scripted_host());
  ASSERT_TRUE(host.handshaken());
  ASSERT_EQ(result_of(register_shortcut(host, "primary", "Cmd+R")), nullptr);
  ASSERT_EQ(result_of(register_shortcut(host, "retry", " cmd+r ")), nullptr);
  ASSERT_EQ(host.call("test_press_voice_shortcut", {{"shortcut", "cmd+r"}})["ok"], true);
  ASSERT_EQ(host.call("test_press_voice_shortcut", {{"shortcut", "cmd+r"}, {"state", "Released"}})["ok"], true);
  EXPECT_EQ(next_shortcut_event(host.p), shortcut_event("retry", "cmd+r", "Pressed"));
  EXPECT_EQ(next_shortcut_event(host.p), shortcut_event("retry", "cmd+r", "Released"));
  // Neither an unknown id nor another application's key is an event: the
  // next event is the press behind them.
  ASSERT_EQ(host.call("test_press_voice_shortcut", {{"id", 77}})["ok"], true);
  ASSERT_EQ(host.call("test_press_voice_shortcut", {{"shortcut", "cmd+r"}, {"signature", 1}})["ok"], true);
  ASSERT_EQ(result_of(register_shortcut(host, "primary", "F13")), nullptr);
  ASSERT_EQ(host.call("test_press_voice_shortcut", {{"shortcut", "f13"}})["ok"], true);
  EXPECT_EQ(next_shortcut_event(host.p), shortcut_event("primary", "F13", "Pressed"));
}

// ---- no hot keys

TEST(VoiceShortcutCommands, WithoutAnXServerEveryCommandIsUnavailable) {
  for (const char* display : {"", ":59997"}) {
    testkit::ProfileHost host(testkit::host_options({{"DISPLAY", display}}));
    ASSERT_TRUE(host.handshaken());
    EXPECT_EQ(message_of(register_shortcut(host, "retry", "cmd+r")), kUnavailable) << display;
    EXPECT_EQ(message_of(unregister_shortcut(host, "cmd+r")), kUnavailable) << display;
    EXPECT_EQ(message_of(is_registered(host, "cmd+r")), kUnavailable) << display;
    EXPECT_EQ(message_of(register_shortcut(host, "Primary", "cmd+r")), "unknown voice shortcut kind") << display;
  }
}

// ---- an X server

class XVoiceShortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.started());
    keyboard.emplace(xvfb.display());
    ASSERT_TRUE(keyboard->opened());
    // The server's keymap has no F13 or F14; give them keys before the
    // host reads the keymap.
    keyboard->map_key(191, XK_F13);
    keyboard->map_key(192, XK_F14);
    host.emplace(testkit::host_options({{"DISPLAY", xvfb.display()}}));
    ASSERT_TRUE(host->handshaken());
  }

  vorlith_testkit::Xvfb xvfb;
  std::optional<vorlith_testkit::XKeyboard> keyboard;
  std::optional<testkit::ProfileHost> host;
};

TEST_F(XVoiceShortcuts, AGrabbedShortcutBecomesEvents) {
  ASSERT_EQ(result_of(register_shortcut(*host, "retry", "ctrl+shift+F13")), nullptr);
  keyboard->tap({XK_Control_L, XK_Shift_L}, XK_F13);
  EXPECT_EQ(next_shortcut_event(host->p), shortcut_event("retry", "ctrl+shift+F13", "Pressed"));
  EXPECT_EQ(next_shortcut_event(host->p), shortcut_event("retry", "ctrl+shift+F13", "Released"));
  // Num Lock on.
  keyboard->tap({}, XK_Num_Lock);
  keyboard->tap({XK_Control_L, XK_Shift_L}, XK_F13);
  EXPECT_EQ(next_shortcut_event(host->p), shortcut_event("retry", "ctrl+shift+F13", "Pressed"));
  EXPECT_EQ(next_shortcut_event(host->p), shortcut_event("retry", "ctrl+shift+F13", "Released"));
  keyboard->tap({}, XK_Num_Lock);
  // A held key repeats its press: one event each way.
  keyboard->down(XK_Control_L);
  keyboard->down(XK_Shift_L);
  for (int i = 0; i < 5; ++i) keyboard->down(XK_F13);
  keyboard->up(XK_F13);
  keyboard->up(XK_Shift_L);
  keyboard->up(XK_Control_L);
  EXPECT_EQ(next_shortcut_event(host->p), shortcut_event("retry", "ctrl+shift+F13", "Pressed"));
  EXPECT_EQ(next_shortcut_event(host->p), shortcut_event("retry", "ctrl+shift+F13", "Released"));
  // Unregistered, the key gives nothing: the next event is another key's.
  ASSERT_EQ(result_of(unregister_shortcut(*host, "Control+Shift+F13")), nullptr);
  keyboard->tap({XK_Control_L, XK_Shift_L}, XK_F13);
  ASSERT_EQ(result_of(register_shortcut(*host, "primary", "F14")), nullptr);
  keyboard->tap({}, XK_F14);
  EXPECT_EQ(next_shortcut_event(host->p), shortcut_event("primary", "F14", "Pressed"));
  EXPECT_EQ(next_shortcut_event(host->p), shortcut_event("primary", "F14", "Released"));
}

TEST_F(XVoiceShortcuts, AShortcutAnotherClientHoldsIsRefused) {
  ASSERT_EQ(keyboard->grab(XK_F14, ControlMask), 0);
  EXPECT_EQ(message_of(register_shortcut(*host, "retry", "ctrl+F14")),
            "register macOS voice shortcut: Carbon status 10");
  EXPECT_EQ(result_of(is_registered(*host, "ctrl+F14")), false);
}

TEST_F(XVoiceShortcuts, ALostServerLeavesTheHostAnswering) {
  ASSERT_EQ(result_of(register_shortcut(*host, "retry", "ctrl+shift+F13")), nullptr);
  keyboard.reset();
  xvfb.stop();
  // The host's loop finds the connection gone within a pass or two; until
  // then a registration may still be answered by the dead connection.
  json answer;
  ASSERT_TRUE(vorlith_testkit::wait_until([&] {
    answer = register_shortcut(*host, "retry", "F13");
    return !answer.value("ok", true) && answer["error"].value("message", "") == kUnavailable;
  })) << answer.dump();
  EXPECT_EQ(host->call("host_status")["ok"], true);
  EXPECT_EQ(message_of(is_registered(*host, "ctrl+shift+F13")), kUnavailable);
}

}  // namespace
