#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>

#include "platform/io.hpp"
#include "support.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_validator/process_group.hpp"

namespace vorlith_validator {
namespace {

using vorlith_testkit::kLongWait;
using vorlith_testkit::wait_until;

// `script` run by /bin/sh as the leader of a new session, its standard
// output a pipe.
ValidatorChild start_group(const std::string& script) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.argv = {"sh", "-c", script};
  spec.new_process_group = false;
  spec.new_session = true;
  auto child = vorlith_platform::spawn_process(spec, {.in = vorlith_platform::Stdio::Null,
                                                      .out = vorlith_platform::Stdio::Pipe,
                                                      .err = vorlith_platform::Stdio::Null});
  if (!child) throw std::runtime_error("spawn failed");
  return ValidatorChild{std::move(*child), std::nullopt, std::nullopt};
}

// Blocks until the child has written a line: it is past its set-up.
void await_line(ValidatorChild& child) {
  char c = 0;
  while (c != '\n') {
    auto got = vorlith_platform::read_up_to(child.process.stdout_fd().get(), std::span<char>(&c, 1));
    if (!got || *got == 0) throw std::runtime_error("child ended before its line");
  }
}

bool reaped(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(ValidatorProcessGroup, NonPositiveGroupIsNeverSignalled) {
  EXPECT_EQ(signal_validator_group(0, SIGKILL).error(), "invalid validator process group");
  EXPECT_EQ(signal_validator_group(-1, SIGKILL).error(), "invalid validator process group");
  EXPECT_EQ(kill_validator_group(0, false).error(), "invalid validator process group");
}

TEST(ValidatorProcessGroup, ExitedLeaderAloneNeedsNoSignal) {
  auto child = start_group("exit 4");
  const pid_t group = child.process.pid();
  ASSERT_TRUE(wait_until([&] { return child.process.has_exited(); }));
  auto members = snapshot_validator_group(group);
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, std::vector<pid_t>{group});
  EXPECT_TRUE(kill_validator_group(group, true, &child));
  // Its own exit status, not a signal's.
  auto status = reap_validator_leader(child, group);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 4);
  EXPECT_TRUE(reaped(group));
}

TEST(ValidatorProcessGroup, MemberIgnoringSigtermIsKilled) {
  auto child = start_group(
      "trap '' TERM; (trap '' TERM; while :; do sleep 0.05; done) & echo ready; "
      "while :; do sleep 0.05; done");
  const pid_t group = child.process.pid();
  await_line(child);
  auto members = snapshot_validator_group(group);
  ASSERT_TRUE(members);
  EXPECT_GE(members->size(), 2u);
  const auto before = std::chrono::steady_clock::now();
  auto killed = kill_validator_group(group, false, &child);
  ASSERT_TRUE(killed) << killed.error();
  // SIGTERM was not enough: it took the second phase.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(snapshot_validator_group(group).value(), std::vector<pid_t>{group});
  auto status = reap_validator_leader(child, group);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

// Exactly the group's live members: not a process that left it for a
// session of its own, nor a member that has exited and waits to be reaped.
TEST(ValidatorProcessGroup, SnapshotListsOnlyTheGroupsLiveMembers) {
  auto child = start_group(
      "setsid sleep 100 & left=$!; sleep 100 & stays=$!; (exit 0) & exited=$!; "
      "echo $left $stays $exited; wait $stays");
  const pid_t group = child.process.pid();
  std::string line;
  for (char c = 0; c != '\n';) {
    auto got = vorlith_platform::read_up_to(child.process.stdout_fd().get(), std::span<char>(&c, 1));
    ASSERT_TRUE(got && *got == 1);
    line += c;
  }
  pid_t left = 0, stays = 0, exited = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d", &left, &stays, &exited), 3);
  // Until it has made its session it still counts, and until its exit it
  // is a member.
  ASSERT_TRUE(wait_until([&] { return ::getsid(left) == left; }, kLongWait));
  ASSERT_TRUE(wait_until([&] {
    auto members = snapshot_validator_group(group);
    return members && std::find(members->begin(), members->end(), exited) == members->end();
  }, kLongWait));
  auto members = snapshot_validator_group(group);
  ASSERT_TRUE(members) << members.error();
  EXPECT_EQ(std::set<pid_t>(members->begin(), members->end()), (std::set<pid_t>{group, stays}));
  ::kill(left, SIGKILL);
  EXPECT_EQ(cleanup_validator_group(child, group), "child cleanup completed");
}

TEST(ValidatorProcessGroup, CleanupKillsAndReaps) {
  auto child = start_group("sleep 100 & echo ready; wait");
  const pid_t group = child.process.pid();
  await_line(child);
  EXPECT_EQ(cleanup_validator_group(child, group), "child cleanup completed");
  EXPECT_TRUE(reaped(group));
}

TEST(ValidatorProcessGroup, SlowLeaderIsHandedToTheReaper) {
  auto child = start_group("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  const pid_t group = child.process.pid();
  await_line(child);
  auto status = reap_validator_leader(child, group);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "leader reap exceeded bounded deadline; ownership deferred");
  // The reaper waits for it without a bound, and collects it once it ends.
  EXPECT_FALSE(reaped(group));
  ASSERT_EQ(::kill(-group, SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return reaped(group); }));
}

TEST(ValidatorProcessGroup, ReaperKillsAHandedOverGroup) {
  auto child = start_group("trap '' TERM; sleep 100 & echo ready; wait");
  const pid_t group = child.process.pid();
  await_line(child);
  hand_over_to_reaper(std::move(child), group, true);
  EXPECT_TRUE(wait_until([&] { return reaped(group) && snapshot_validator_group(group).value().empty(); }));
}

// The threads whose kernel name is the reaper's (cut to 15 bytes). The
// test program's own name, and so its first threads', cuts to the same
// text: only threads that appear are counted.
std::set<std::string> reaper_named_threads() {
  std::set<std::string> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (test::read_file(task.path().string() + "/comm") == "vorlith-validat\n") found.insert(task.path().filename());
  }
  return found;
}

TEST(ValidatorProcessGroup, SimultaneousHandOversStartOneReaper) {
  // A sanitizer starts a helper thread of its own at the first thread this
  // program makes, named as the program: it is made here, before counting.
  std::jthread([] {}).join();
  const auto before = reaper_named_threads();
  std::vector<ValidatorChild> children;
  std::vector<pid_t> groups;
  for (int i = 0; i < 4; ++i) {
    children.push_back(start_group("sleep 0.2"));
    groups.push_back(children.back().process.pid());
  }
  std::latch go(4);
  std::vector<std::jthread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&, i] {
      go.arrive_and_wait();
      hand_over_to_reaper(std::move(children[i]), groups[i], i % 2 == 0);
    });
  }
  senders.clear();
  for (pid_t group : groups) EXPECT_TRUE(wait_until([&] { return reaped(group); }, kLongWait));
  // One reaper started by these hand-overs, or none when an earlier test
  // of this program had started it already.
  std::size_t started = 0;
  for (const auto& tid : reaper_named_threads()) started += before.count(tid) == 0 ? 1 : 0;
  EXPECT_LE(started, 1u);
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
    EXPECT_EQ(started, 1u);
  }
}

}  // namespace
}  // namespace vorlith_validator
