// Threads started beside their caller: they begin on the caller's processor
// but neither they nor the caller are left held to it.
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/thread.hpp"
#include "platform/thread_beside.hpp"

namespace {

cpu_set_t current_set() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
  return set;
}

void set_current(const cpu_set_t& set) { ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0); }

std::vector<int> processors(const cpu_set_t& set) {
  std::vector<int> out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

cpu_set_t set_of(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

// The caller's set as it was, whether the process may use every processor,
// two of them or one: the thread may run on all of them, and the caller
// keeps them.
TEST(ThreadBesideCaller, ThreadAndCallerKeepTheCallersProcessors) {
  const cpu_set_t original = current_set();
  const auto all = processors(original);
  ASSERT_FALSE(all.empty());
  struct Case {
    const char* name;
    std::vector<int> cpus;
  };
  std::vector<Case> cases = {{"the process's set", all}, {"one processor", {all.back()}}};
  if (all.size() >= 3) cases.push_back({"two processors", {all[0], all[2]}});
  for (const auto& c : cases) {
    set_current(set_of(c.cpus));
    std::vector<int> seen;
    std::string name;
    auto handle = vorlith_platform::spawn_named_thread_beside_caller("vorlith-beside", [&] {
      seen = processors(current_set());
      name = vorlith_platform::current_thread_name();
    });
    ASSERT_TRUE(handle) << handle.error().message();
    const auto caller = processors(current_set());
    handle->join();
    EXPECT_EQ(seen, c.cpus) << c.name;
    EXPECT_EQ(caller, c.cpus) << c.name << ": the caller is not left held to one processor";
    EXPECT_EQ(name, "vorlith-beside") << c.name;
    EXPECT_FALSE(handle->panicked()) << c.name;
  }
  set_current(original);
}

TEST(ThreadBesideCaller, WhatTheBodyThrowsGoesToThePanicHandler) {
  std::string reported;
  auto handle = vorlith_platform::spawn_named_thread_beside_caller(
      "vorlith-beside", [] { throw std::runtime_error("disk on fire"); },
      [&](std::string_view, std::string_view what) { reported = what; });
  ASSERT_TRUE(handle);
  handle->join();
  EXPECT_TRUE(handle->panicked());
  EXPECT_EQ(reported, "disk on fire");
}

}  // namespace
