// vorlith-tests: one thread
// Process groups of real children: existence and members, ownership proven
// against a recorded session identity, and reaping after signals.
#include "vorlith_pty/process_group.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "children.hpp"

namespace {

using vorlith_pty::ProcessIdentity;
using vorlith_pty::PtyProcessIdentity;
using vorlith_pty::test::Child;
using vorlith_pty::test::start_script;

// Two tests compare with this exact text, for unrecorded members and for an empty group, so a
// change to the library's wording has to be made here as well.
constexpr const char* kUnconfirmed = "cannot confirm PTY process-group ownership during cancellation replay";

// EXPECT rather than ASSERT, because ASSERT returns void and does not compile in a function that
// returns a value. After a failure the caller therefore runs on with a default identity.
ProcessIdentity inspect_present(std::uint32_t pid) {
  auto identity = vorlith_pty::inspect_process_identity(pid);
  EXPECT_TRUE(identity && *identity) << "pid " << pid;
  return identity && *identity ? **identity : ProcessIdentity{};
}

TEST(ProcessGroup, ExistsAndListsItsMembersOnlyWhileItHasThem) {
  // The shell blocks in read until its stdin is closed, so the test decides when it exits.
  Child child = start_script("echo ready; read line");
  ASSERT_EQ(child.first_line, "ready");
  const std::uint32_t group = child.pid();
  auto exists = vorlith_pty::process_group_exists(group);
  ASSERT_TRUE(exists) << exists.error();
  EXPECT_TRUE(*exists);
  auto members = vorlith_pty::list_process_group(group);
  ASSERT_TRUE(members) << members.error();
  // The shell's pid doubles as the group id, and read is a shell builtin that starts no process,
  // so the shell is the sole member.
  EXPECT_EQ(*members, std::vector<ProcessIdentity>{inspect_present(group)});

  // Exited but not reaped: signal 0 still finds the group, but a group of
  // zombies runs nothing and is gone, and the zombie is no member.
  child.process.stdin_fd().reset();
  // Closing stdin does not end the shell at once. Without this wait the next query could still
  // find it running.
  vorlith_pty::test::wait_for_exit_unreaped(child.process.pid());
  exists = vorlith_pty::process_group_exists(group);
  ASSERT_TRUE(exists) << exists.error();
  EXPECT_FALSE(*exists);
  members = vorlith_pty::list_process_group(group);
  ASSERT_TRUE(members) << members.error();
  EXPECT_TRUE(members->empty());

  // Now the zombie is collected too. Reaping a group that is already gone must report true, not an
  // error.
  child.process.wait();
  exists = vorlith_pty::process_group_exists(group);
  ASSERT_TRUE(exists) << exists.error();
  EXPECT_FALSE(*exists);
  auto reaped = vorlith_pty::reap_process_group(group, 1);
  ASSERT_TRUE(reaped) << reaped.error();
  EXPECT_TRUE(*reaped);

  exists = vorlith_pty::process_group_exists(static_cast<std::uint32_t>(::getpgrp()));
  ASSERT_TRUE(exists) << exists.error();
  EXPECT_TRUE(*exists);
}

TEST(ProcessGroup, IdsThatCannotNameOneGroupAreRefused) {
  // kill and waitpid read 0 as the caller's group and -1 as every process.
  for (std::uint32_t group : {0u, 1u, 0x8000'0000u, 0xFFFF'FFFFu}) {
    // 1 is refused because negating it for kill gives -1, which addresses every process. The two
    // largest values do not fit a signed 32-bit pid_t; 0xFFFF'FFFF would turn into -1.
    auto exists = vorlith_pty::process_group_exists(group);
    ASSERT_FALSE(exists) << group;
    EXPECT_EQ(exists.error(), "failed to inspect PTY process group: Invalid argument (os error 22)");
    auto reaped = vorlith_pty::reap_process_group(group, 0);
    ASSERT_FALSE(reaped) << group;
    EXPECT_EQ(reaped.error(), "failed to reap PTY process group: Invalid argument (os error 22)");
  }
}

TEST(ProcessGroup, OwnershipNeedsEveryMemberRecordedAndOneStillLive) {
  vorlith_pty::test::OrphanAdoption adoption;
  Child child = start_script("sleep 30 & echo $!; read line");
  std::uint32_t worker = 0;
  // Extraction leaves 0 in worker when the line holds no number, which the next check catches.
  std::istringstream(child.first_line) >> worker;
  ASSERT_NE(worker, 0u);
  const std::uint32_t group = child.pid();
  const std::string leader_start = inspect_present(group).process_start;
  const std::string worker_start = inspect_present(worker).process_start;

  // The flags are the expected answers for the shell, for the sleep, and for the group as a whole.
  struct Case {
    const char* name;
    PtyProcessIdentity record;
    bool leader_recorded, worker_recorded, owned;
  };
  // A pid counts as recorded only together with its start string. The second row has the right
  // leader, yet the one unrecorded sleep is enough to deny ownership; the fourth shows the same
  // for an unrecorded leader.
  const std::vector<Case> cases{
      {"leader and worker recorded", {leader_start, group, {{worker_start, worker}}}, true, true, true},
      {"worker not recorded", {leader_start, group, {}}, true, false, false},
      {"worker recorded with another start", {leader_start, group, {{"earlier", worker}}}, true, false, false},
      {"leader recorded with another start", {"earlier", group, {{worker_start, worker}}}, false, true, false},
      {"only other processes recorded", {"earlier", 1, {{"earlier", 2}}}, false, false, false},
  };
  for (const auto& c : cases) {
    auto leader = vorlith_pty::is_recorded_process(group, c.record);
    ASSERT_TRUE(leader) << c.name << ": " << leader.error();
    EXPECT_EQ(*leader, c.leader_recorded) << c.name;
    auto member = vorlith_pty::is_recorded_process(worker, c.record);
    ASSERT_TRUE(member) << c.name << ": " << member.error();
    EXPECT_EQ(*member, c.worker_recorded) << c.name;
    // Unlike is_recorded_process, which answers false as a value, a denied ownership arrives as an
    // error.
    auto owned = vorlith_pty::verify_group_ownership(group, c.record);
    EXPECT_EQ(owned.has_value(), c.owned) << c.name;
    if (!owned) {
      EXPECT_EQ(owned.error(), kUnconfirmed) << c.name;
    }
  }

  // From here on the record is still correct, but the processes it names no longer run.
  vorlith_pty::test::kill_and_reap_group(child);
  const PtyProcessIdentity record{leader_start, group, {{worker_start, worker}}};
  auto gone = vorlith_pty::is_recorded_process(worker, record);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);
  // A group without members cannot be proven to be ours.
  auto empty = vorlith_pty::verify_group_ownership(group, record);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kUnconfirmed);
}

TEST(ProcessGroup, AGroupEndedBySigtermIsReapedAndGone) {
  // The sleeps are the shell's children, and waitpid collects only the caller's own children, so
  // they can be reaped here only if this process inherits them when the shell dies.
  vorlith_pty::test::OrphanAdoption adoption;
  Child child = start_script("sleep 30 & sleep 30 & echo ready; wait");
  ASSERT_EQ(child.first_line, "ready");
  const std::uint32_t group = child.pid();
  // The negative pid signals the whole group. "ready" is printed after both sleeps were started,
  // so neither can miss the signal.
  ASSERT_EQ(::kill(-static_cast<pid_t>(group), SIGTERM), 0);
  auto reaped = vorlith_pty::reap_process_group(group, 2);
  ASSERT_TRUE(reaped) << reaped.error();
  EXPECT_TRUE(*reaped);
  auto exists = vorlith_pty::process_group_exists(group);
  ASSERT_TRUE(exists) << exists.error();
  EXPECT_FALSE(*exists);
  child.process.disown();  // reaped above
}

TEST(ProcessGroup, AGroupIgnoringSigtermIsStillThereAtTheLimit) {
  // The trap is set before "ready" is printed, so the SIGTERM below cannot arrive while the shell
  // would still die from it.
  Child child = start_script("trap '' TERM; echo ready; read line");
  ASSERT_EQ(child.first_line, "ready");
  const std::uint32_t group = child.pid();
  ASSERT_EQ(::kill(-static_cast<pid_t>(group), SIGTERM), 0);
  auto reaped = vorlith_pty::reap_process_group(group, 1);
  ASSERT_TRUE(reaped) << reaped.error();
  // Reaching the limit is a normal result of false, not an error, and the shell must be left
  // running.
  EXPECT_FALSE(*reaped);
  auto members = vorlith_pty::list_process_group(group);
  ASSERT_TRUE(members) << members.error();
  EXPECT_EQ(*members, std::vector<ProcessIdentity>{inspect_present(group)});

  // End of input makes read return and the script finish by itself, so the same call that just
  // gave false now gives true.
  child.process.stdin_fd().reset();
  reaped = vorlith_pty::reap_process_group(group, 1);
  ASSERT_TRUE(reaped) << reaped.error();
  EXPECT_TRUE(*reaped);
  child.process.disown();
}

}  // namespace
