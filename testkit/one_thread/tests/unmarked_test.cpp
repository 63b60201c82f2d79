// A source without the mark, whose test may start threads: the guard's
// tests run it (see marked_test.cpp).
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(UnmarkedSource, DISABLED_StartsAThread) {
  std::thread([] {}).join();
}

}  // namespace
