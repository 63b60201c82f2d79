// The main thread's loop: hot-key events reach the installed handler on
// the thread that runs the loop, and a wake ends a slice early.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/run_loop.hpp"
#include "platform/thread.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using namespace std::chrono_literals;
using vorlith_platform::HotKeyEvent;
using vorlith_platform::HotKeyEventKind;

struct Seen {
  std::vector<HotKeyEvent> events;
  std::thread::id thread;
};

void record(const HotKeyEvent& e, void* data) {
  auto* seen = static_cast<Seen*>(data);
  seen->events.push_back(e);
  seen->thread = std::this_thread::get_id();
}

TEST(RunLoop, DeliversInjectedHotKeysOnTheLoopThread) {
  Seen seen;
  auto installed = vorlith_platform::install_hot_key_handler(&record, &seen);
  EXPECT_EQ(installed.status, 0);
  EXPECT_NE(installed.handler_ref, nullptr);
  // Without a backend no key can be grabbed; registration says so.
  auto grabbed = vorlith_platform::register_hot_key(0x56726c68, 1, 49, 0);
  EXPECT_TRUE(grabbed.unavailable);
  EXPECT_EQ(grabbed.ref, nullptr);
  EXPECT_FALSE(vorlith_platform::hot_keys_available());
  std::thread([] {
    vorlith_platform::inject_hot_key_event({HotKeyEventKind::Pressed, 0x56726c68, 7});
    vorlith_platform::inject_hot_key_event({HotKeyEventKind::Released, 0x56726c68, 7});
  }).join();
  vorlith_platform::run_loop_run_once(50ms);
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[0].kind, HotKeyEventKind::Pressed);
  EXPECT_EQ(seen.events[1].kind, HotKeyEventKind::Released);
  EXPECT_EQ(seen.events[1].id, 7u);
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  vorlith_platform::install_hot_key_handler(nullptr, nullptr);
}

TEST(RunLoop, WakeEndsTheSliceEarly) {
  std::thread waker([] {
    std::this_thread::sleep_for(20ms);
    vorlith_platform::wake_run_loop();
  });
  // The slice is twice the tests' long wait, so an ending within that wait
  // was the wake's doing however slow the machine.
  auto t0 = std::chrono::steady_clock::now();
  vorlith_platform::run_loop_run_once(2 * vorlith_testkit::kLongWait);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, vorlith_testkit::kLongWait);
  waker.join();
}

TEST(ThreadNames, KernelKeepsFifteenBytesAndWeKeepTheWholeName) {
  std::thread([] {
    vorlith_platform::set_current_thread_name("vorlith-analytics-writer");
    EXPECT_EQ(vorlith_platform::current_thread_name(), "vorlith-analytics-writer");
    EXPECT_EQ(vorlith_platform::kernel_thread_name(), "vorlith-analyti");
  }).join();
}

}  // namespace
