#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "vorlith_core/sync.hpp"

namespace {

using vorlith_core::PoisonMutex;

TEST(PoisonMutex, UnwindingHolderPoisonsAndCleanReleaseDoesNot) {
  PoisonMutex<int> m(std::in_place, 1);
  {
    auto g = m.lock();
    *g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_THROW(
      {
        auto g = m.lock();
        *g = 3;
        throw std::runtime_error("half-written");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 3);
}

TEST(PoisonMutex, PoisonIsReadableWhileAnotherThreadHoldsTheLock) {
  PoisonMutex<int> m;
  auto g = m.lock();
  bool seen = true;
  std::thread reader([&] { seen = m.is_poisoned(); });
  reader.join();
  EXPECT_FALSE(seen);
}

}  // namespace
