// The agent's process-wide services: the set-once hook cells, the policy
// accessors over the installed policies, and the background executor.
#include <latch>
#include <string>

#include <gtest/gtest.h>

#include "agent_db_support.hpp"
#include "memory_test_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_agent/agent_globals.hpp"
#include "vorlith_agent/background.hpp"
#include "vorlith_agent/memory_hook.hpp"
#include "vorlith_agent/memory_policy.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_core/types/memory_policies.hpp"

namespace {

using namespace vorlith_agent;
using vorlith_agent::testing::SessionDbFixture;

using AgentGlobals = SessionDbFixture;

// The persistence cell holds the shared test database's hook (the only
// one the test program installs), whichever test ran first.
TEST_F(AgentGlobals, EachHookCellKeepsItsFirstValue) {
  // The fixture supplies its own db, while process_agent_db() is the database shared by the whole
  // test program. Comparing against the shared hook shows which of the two the cell holds.
  auto& shared = vorlith_agent::testing::process_agent_db();
  EXPECT_EQ(agent_globals::session_persist_hook(), shared.hook);
  // This offers the cell a different hook object, built over the fixture's database. The check
  // that follows compares pointers, so it would fail if the late install replaced the first value.
  agent_globals::install_session_persist_hook(std::make_shared<session_persist::SessionDbPersistHook>(*db));
  EXPECT_EQ(agent_globals::session_persist_hook(), shared.hook);

  EXPECT_EQ(agent_globals::memory_hook(), shared.memory);
  agent_globals::install_memory_hook(std::make_shared<memory_hook::SessionDbMemoryHook>(*db));
  EXPECT_EQ(agent_globals::memory_hook(), shared.memory);
}

TEST(MemoryPolicyAccessors, ReadTheInstalledPoliciesClamped) {
  namespace types = vorlith_core::types;
  // These readings must come before set_policies below, because they expect the values in force
  // until this test installs its own.
  EXPECT_EQ(memory_policy::auto_approve_policy(), (types::MemoryAutoApprovePolicy{false, 2, 0.7}));
  EXPECT_TRUE(memory_policy::sync_turn_enabled());
  EXPECT_EQ(memory_policy::semantic_dedupe_policy(), (types::MemorySemanticDedupePolicy{false, 0.6}));
  // Each number lies outside its range, so the readings below show the limits: 500 comes back as
  // 100, -1.0 as 0.0 and 2.0 as 1.0. The flags come back as given.
  vorlith_core::memory_policy::set_policies(
      types::MemoryPolicies{{true, 500, -1.0}, {false}, {true, 2.0}});
  EXPECT_EQ(memory_policy::auto_approve_policy(), (types::MemoryAutoApprovePolicy{true, 100, 0.0}));
  EXPECT_FALSE(memory_policy::sync_turn_enabled());
  EXPECT_EQ(memory_policy::semantic_dedupe_policy(), (types::MemorySemanticDedupePolicy{true, 1.0}));
}

TEST(BackgroundExecutor, TasksRunOnNamedThreadsAndAFailureStopsOnlyItself) {
  auto* log = vorlith_agent::testing::captured_log();
  ASSERT_NE(log, nullptr);
  // Emptying the log first lets the later count of exactly one line cover this test alone.
  log->take();
  // The exception has to be caught inside the executor, since one that escaped a thread's function
  // would end the whole process.
  background::spawn_blocking("failing", [] { throw std::runtime_error("boom"); });
  std::string name;
  std::latch ran(1);
  background::spawn_blocking("naming", [&] {
    name = vorlith_platform::current_thread_name();
    ran.count_down();
  });
  // The latch is counted down after name is written, so name can be read once this returns. It
  // says nothing about the failing task, which may still be running on the other thread; wait_idle
  // covers that before the log is read.
  ran.wait();
  ASSERT_TRUE(background::wait_idle(vorlith_testkit::kLongWait));
  // Which worker picks up the task is not fixed, so either name is accepted.
  EXPECT_TRUE(name == "vorlith-bg-0" || name == "vorlith-bg-1") << name;
  auto lines = log->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "background task failing failed: boom");
}

}  // namespace
