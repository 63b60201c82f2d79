// vorlith-tests: one thread
// Global hot keys over X: grabs on a server of the test's own, keys pressed
// through XTEST on a second connection, events drained by the loop.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/run_loop.hpp"
#include "platform/x11_hot_keys.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_testkit/xvfb.hpp"
// Last: Xlib defines plain macros (None, Status, True) others would trip on.
#include "vorlith_testkit/x_keyboard.hpp"

namespace {

using namespace std::chrono_literals;
using vorlith_platform::HotKeyEvent;
using vorlith_platform::HotKeyEventKind;

constexpr std::uint32_t kSignature = 0x56726c68;
constexpr std::uint32_t kControl = 0x1000, kShift = 0x0200;
// The desktop's codes of F13, F14 and A.
constexpr std::uint32_t kF13 = 105, kF14 = 107, kA = 0;

struct Seen {
  std::mutex mutex;
  std::vector<HotKeyEvent> events;
};

void record(const HotKeyEvent& e, void* data) {
  auto* seen = static_cast<Seen*>(data);
  std::lock_guard lock(seen->mutex);
  seen->events.push_back(e);
}

class X11HotKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.started());
    keyboard.emplace(xvfb.display());
    ASSERT_TRUE(keyboard->opened());
    // The server's keymap has no F13 or F14; a keymap that has them puts
    // them on these keys.
    keyboard->map_key(191, XK_F13);
    keyboard->map_key(192, XK_F14);
    backend = vorlith_platform::open_x11_hot_key_backend(xvfb.display());
    ASSERT_NE(backend, nullptr);
    vorlith_platform::install_hot_key_backend(backend);
    vorlith_platform::install_hot_key_handler(&record, &seen);
  }
  void TearDown() override {
    vorlith_platform::install_hot_key_handler(nullptr, nullptr);
    vorlith_platform::install_hot_key_backend(nullptr);
  }

  // Runs the loop until `count` events have arrived (a long wait at most);
  // what arrived.
  std::vector<HotKeyEvent> events(std::size_t count) {
    vorlith_testkit::wait_until([&] {
      vorlith_platform::run_loop_run_once(50ms);
      std::lock_guard lock(seen.mutex);
      return seen.events.size() >= count;
    });
    std::lock_guard lock(seen.mutex);
    return std::exchange(seen.events, {});
  }

  // A press and release of the key registered under `id`, as events.
  static std::vector<HotKeyEvent> press_and_release(std::uint32_t id) {
    return {{HotKeyEventKind::Pressed, kSignature, id}, {HotKeyEventKind::Released, kSignature, id}};
  }

  vorlith_testkit::Xvfb xvfb;
  std::optional<vorlith_testkit::XKeyboard> keyboard;
  std::shared_ptr<vorlith_platform::HotKeyBackend> backend;
  Seen seen;
};

TEST_F(X11HotKeys, AGrabbedKeyIsPressedAndReleasedWhateverTheLocks) {
  auto grabbed = backend->register_hot_key(kSignature, 1, kF13, kControl | kShift);
  ASSERT_EQ(grabbed.status, 0);
  ASSERT_NE(grabbed.ref, nullptr);
  keyboard->tap({XK_Control_L, XK_Shift_L}, XK_F13);
  EXPECT_EQ(events(2), press_and_release(1));
  // Num Lock on, then Caps Lock too.
  keyboard->tap({}, XK_Num_Lock);
  keyboard->tap({XK_Control_L, XK_Shift_L}, XK_F13);
  EXPECT_EQ(events(2), press_and_release(1));
  keyboard->tap({}, XK_Caps_Lock);
  keyboard->tap({XK_Control_L, XK_Shift_L}, XK_F13);
  EXPECT_EQ(events(2), press_and_release(1));
  keyboard->tap({}, XK_Caps_Lock);
  keyboard->tap({}, XK_Num_Lock);
  // Modifiers let go before the key: the release still belongs to it.
  keyboard->down(XK_Control_L);
  keyboard->down(XK_Shift_L);
  keyboard->down(XK_F13);
  keyboard->up(XK_Shift_L);
  keyboard->up(XK_Control_L);
  keyboard->up(XK_F13);
  EXPECT_EQ(events(2), press_and_release(1));
}

TEST_F(X11HotKeys, AHeldKeyGivesOnePressAndOneRelease) {
  ASSERT_EQ(backend->register_hot_key(kSignature, 4, kA, kControl).status, 0);
  keyboard->down(XK_Control_L);
  for (int i = 0; i < 5; ++i) keyboard->down(XK_a);  // the repeats of a held key
  keyboard->up(XK_a);
  keyboard->up(XK_Control_L);
  // A second key behind it shows that nothing more was coming.
  ASSERT_EQ(backend->register_hot_key(kSignature, 5, kF14, 0).status, 0);
  keyboard->tap({}, XK_F14);
  auto seen_events = events(4);
  std::vector<HotKeyEvent> expected = press_and_release(4);
  for (auto e : press_and_release(5)) expected.push_back(e);
  EXPECT_EQ(seen_events, expected);
}

TEST_F(X11HotKeys, AnUngrabbedKeyGivesNothing) {
  auto grabbed = backend->register_hot_key(kSignature, 1, kF13, kControl);
  ASSERT_EQ(grabbed.status, 0);
  EXPECT_EQ(backend->unregister_hot_key(grabbed.ref), 0);
  keyboard->tap({XK_Control_L}, XK_F13);
  ASSERT_EQ(backend->register_hot_key(kSignature, 2, kF14, kControl).status, 0);
  keyboard->tap({XK_Control_L}, XK_F14);
  EXPECT_EQ(events(2), press_and_release(2));
}

TEST_F(X11HotKeys, AKeyAnotherClientHoldsIsRefusedWithTheServersCode) {
  ASSERT_EQ(keyboard->grab(XK_F14, ControlMask), 0);
  auto refused = backend->register_hot_key(kSignature, 1, kF14, kControl);
  EXPECT_EQ(refused.status, BadAccess);
  EXPECT_EQ(refused.ref, nullptr);
  EXPECT_FALSE(refused.unavailable);
  // The same key with other modifiers is free.
  EXPECT_EQ(backend->register_hot_key(kSignature, 2, kF14, kControl | kShift).status, 0);
}

TEST_F(X11HotKeys, ALostServerLeavesTheBackendUnavailable) {
  auto grabbed = backend->register_hot_key(kSignature, 1, kF13, kControl);
  ASSERT_EQ(grabbed.status, 0);
  keyboard.reset();
  // Writing to the dead connection must fail, not end the test (the host
  // ignores the signal the same way).
  std::signal(SIGPIPE, SIG_IGN);
  xvfb.stop();
  ASSERT_TRUE(vorlith_testkit::wait_until([&] {
    vorlith_platform::run_loop_run_once(50ms);
    return !backend->available();
  }));
  EXPECT_FALSE(vorlith_platform::hot_keys_available());
  EXPECT_TRUE(backend->register_hot_key(kSignature, 2, kF14, 0).unavailable);
  EXPECT_EQ(backend->unregister_hot_key(grabbed.ref), 0);
}

TEST(X11HotKeyBackend, NoServerMeansNoBackend) {
  EXPECT_EQ(vorlith_platform::open_x11_hot_key_backend(""), nullptr);
  EXPECT_EQ(vorlith_platform::open_x11_hot_key_backend(":59999"), nullptr);
}

}  // namespace
