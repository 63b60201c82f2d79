// The stop tests see their flags as set by another thread, along with what
// that thread wrote before setting them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/thread.hpp"
#include "vorlith_cloud_sandbox/stop.hpp"

namespace {

using namespace vorlith_cloud_sandbox::e2b_burst;

TEST(StopTest, OneFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  OneFlagStop stop(flag);
  EXPECT_FALSE(stop());
  flag->store(true, std::memory_order_release);
  EXPECT_TRUE(stop());
}

TEST(StopTest, TwoFlagsStopOnEither) {
  for (int which = 0; which < 2; ++which) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto lease_lost = std::make_shared<std::atomic<bool>>(false);
    TwoFlagStop stop(cancelled, lease_lost);
    EXPECT_FALSE(stop());
    (which == 0 ? cancelled : lease_lost)->store(true, std::memory_order_release);
    EXPECT_TRUE(stop());
  }
}

// Under the thread sanitizer a relaxed read here is reported as a race on
// `reason`: the stop test must be what orders the setter's writes.
TEST(StopTest, AStopSeesWhatTheSetterWroteBefore) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto lease_lost = std::make_shared<std::atomic<bool>>(false);
  std::string reason;
  OneFlagStop one(cancelled);
  TwoFlagStop two(cancelled, lease_lost);
  auto setter = vorlith_platform::spawn_named_thread("stop-setter", [&] {
    reason = "cancelled by user";
    cancelled->store(true, std::memory_order_release);
  });
  ASSERT_TRUE(setter);
  while (!one()) std::this_thread::yield();
  EXPECT_EQ(reason, "cancelled by user");
  EXPECT_TRUE(two());
  setter->join();
}

}  // namespace
