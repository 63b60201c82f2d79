// vorlith-tests: one thread
// Process identities of real processes: this test process, children that
// run, exit and are reaped, sessions with real members, the process
// listing's lines, and a boot identity that cannot be read.
#include "vorlith_build/seams.hpp"
#include "vorlith_pty/process_identity.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "children.hpp"
#include "process_detail.hpp"

namespace {

using vorlith_pty::ProcessIdentity;
using vorlith_pty::PtyDescendant;
using vorlith_pty::PtyProcessIdentity;
using vorlith_pty::test::Child;
using vorlith_pty::test::start_script;

// Reads to end of file instead of asking for the size, since files under /proc report a size of 0.
// A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Separates a failed inspection from an absent process in the failure output. Both let the caller
// continue with a default identity.
ProcessIdentity inspect_present(std::uint32_t pid) {
  auto identity = vorlith_pty::inspect_process_identity(pid);
  EXPECT_TRUE(identity) << identity.error();
  EXPECT_TRUE(identity && *identity) << "pid " << pid << " is absent";
  return identity && *identity ? **identity : ProcessIdentity{};
}

// Absence is a successful result holding nothing, so an error fails here too, and both lookups
// have to agree. A failed ASSERT leaves this helper but not the test that called it.
void expect_absent(std::uint32_t pid) {
  auto identity = vorlith_pty::inspect_process_identity(pid);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_FALSE(*identity) << "pid " << pid << " is still reported as " << (*identity)->process_start;
  auto start = vorlith_pty::process_start_identity(pid);
  ASSERT_TRUE(start) << start.error();
  EXPECT_FALSE(*start) << "pid " << pid;
}

// A failed listing returns false, which would satisfy a caller expecting absence, so the EXPECT in
// here is what makes that case fail.
bool listed(std::uint32_t pid) {
  auto entries = vorlith_pty::list_pty_descendants();
  EXPECT_TRUE(entries) << entries.error();
  return entries && std::any_of(entries->begin(), entries->end(), [&](const auto& e) { return e.pid == pid; });
}

TEST(ProcessIdentity, InspectsThisProcessTheSameWayEachTime) {
  auto boot = vorlith_pty::boot_identity();
  ASSERT_TRUE(boot) << boot.error();
  const std::string boot_id = read_file("/proc/sys/kernel/random/boot_id");
  ASSERT_FALSE(boot_id.empty());
  // The kernel ends the file with a newline, which is cut off before comparing.
  EXPECT_EQ(*boot, boot_id.substr(0, boot_id.find('\n')));

  const auto self = static_cast<std::uint32_t>(::getpid());
  const ProcessIdentity first = inspect_present(self);
  EXPECT_EQ(first, inspect_present(self));
  EXPECT_EQ(first.pid, self);
  EXPECT_EQ(first.pgid, static_cast<std::uint32_t>(::getpgrp()));
  EXPECT_EQ(first.session_id, ::getsid(0));

  // Seconds since boot and a microseconds part below one second.
  std::smatch parts;
  // The boot id consists of hex digits and hyphens, so it can stand in the pattern unescaped. A
  // start of "<boot id>:812:950000" gives 812 as parts[1] and 950000 as parts[2].
  ASSERT_TRUE(std::regex_match(first.process_start, parts, std::regex(*boot + ":([0-9]+):([0-9]+)")))
      << first.process_start;
  double uptime = 0;
  std::istringstream(read_file("/proc/uptime")) >> uptime;
  // Uptime is read after the identity was taken, so even with its fraction dropped it cannot be
  // below the start: 812 against an uptime of 813.20 compares as 812 <= 813.
  EXPECT_LE(std::stoull(parts[1]), static_cast<unsigned long long>(uptime));
  EXPECT_LT(std::stoull(parts[2]), 1'000'000ull);

  auto start = vorlith_pty::process_start_identity(self);
  ASSERT_TRUE(start && *start);
  EXPECT_EQ(**start, (vorlith_pty::ProcessStartIdentity{first.process_start, self, first.session_id}));
}

TEST(ProcessIdentity, AChildIsPresentUntilItExitsAndAbsentAsAZombie) {
  Child child = start_script("echo ready; read line");
  ASSERT_EQ(child.first_line, "ready");
  const ProcessIdentity running = inspect_present(child.pid());
  EXPECT_EQ(running, inspect_present(child.pid()));
  EXPECT_EQ(running.pgid, child.pid());  // it leads its own group
  // The child has its own group but stays in the session of the test, unlike the shells started
  // with true as second argument further down.
  EXPECT_EQ(running.session_id, ::getsid(0));
  // The start string has to tell two processes of the same boot apart.
  EXPECT_NE(running.process_start, inspect_present(static_cast<std::uint32_t>(::getpid())).process_start);
  EXPECT_TRUE(listed(child.pid()));

  child.process.stdin_fd().reset();
  // Absence is checked twice: here while the kernel still holds the zombie's entry, and again
  // after wait has removed it.
  vorlith_pty::test::wait_for_exit_unreaped(child.process.pid());
  expect_absent(child.pid());
  EXPECT_FALSE(listed(child.pid()));

  child.process.wait();
  expect_absent(child.pid());
}

// 0x7FFF'FFFF fits a signed 32-bit pid_t but lies far above the highest pid Linux hands out,
// 4194304 at most. The two larger values do not fit at all. Each must come back as absent, not as
// an error.
TEST(ProcessIdentity, IdsThatCannotNameAProcessAreAbsent) {
  // 0 would make getsid answer for this process; the others are no pid_t.
  for (std::uint32_t pid : {0u, 0x7FFF'FFFFu, 0x8000'0000u, 0xFFFF'FFFFu}) expect_absent(pid);
}

TEST(ProcessIdentity, ListsEveryLiveProcessWithItsParentAndSession) {
  auto entries = vorlith_pty::list_pty_descendants();
  ASSERT_TRUE(entries) << entries.error();
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto found = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.pid == self; });
  ASSERT_NE(found, entries->end());
  // The entry for pid 1 checked next shows that the listing is not limited to descendants of this
  // process.
  EXPECT_EQ(*found, (vorlith_pty::ProcessListingEntry{self, static_cast<std::uint32_t>(::getppid()), ::getsid(0)}));
  EXPECT_TRUE(std::any_of(entries->begin(), entries->end(), [](const auto& e) { return e.pid == 1; }));
}

TEST(ProcessIdentity, DescendsFromFollowsTheParentChain) {
  // The shell starts a grandchild of this process and names it.
  Child child = start_script("sleep 600 & echo $!; read line");
  // stoul throws when the line does not start with a number, which gtest reports as a failure of
  // this test.
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(child.first_line));
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto shell = static_cast<std::uint32_t>(child.pid());
  struct Case {
    std::uint32_t pid, ancestor;
    bool expected;
  };
  // The chain is grandchild, shell, this process. A process counts as descending from itself, the
  // relation does not hold in reverse, and 0 matches on neither side, although walking up the
  // parents ends at 0.
  const std::vector<Case> cases{
      {shell, shell, true},       {grandchild, shell, true}, {grandchild, self, true},
      {shell, grandchild, false}, {self, shell, false},      {1, shell, false},
      {0, shell, false},          {grandchild, 0, false},
  };
  for (const auto& c : cases) {
    auto found = vorlith_pty::descends_from(c.pid, c.ancestor);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.expected) << c.pid << " from " << c.ancestor;
  }
  ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  // This ends just the shell. The sleep does not read stdin and would run on, hence its own
  // SIGKILL first.
  child.process.stdin_fd().reset();
  child.process.wait();
}

TEST(ProcessIdentity, ListingLinesNeedTwoUnsignedFields) {
  using Fields = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // 4294967295 is the largest value 32 bits hold; 4294967296 must be refused, not wrapped to 0.
  // One leading plus is accepted, a minus never, and text after the second field is ignored. The
  // no-break space is the UTF-8 pair C2 A0, and its literal is split because the hex escape would
  // otherwise swallow the 3. The byte FF never occurs in UTF-8 and does not separate fields.
  const std::vector<std::pair<std::string, Fields>> cases{
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {"  PID  PPID", std::nullopt},
      {"12", std::nullopt},
      {"  12     3", Fields{{12, 3}}},
      {"+12 3", Fields{{12, 3}}},
      {"12 +3", Fields{{12, 3}}},
      {"12 3 extra fields 9", Fields{{12, 3}}},
      {"0 0", Fields{{0, 0}}},
      {"4294967295 1", Fields{{4294967295u, 1}}},
      {"4294967296 1", std::nullopt},
      {"1 99999999999999999999", std::nullopt},
      {"-12 3", std::nullopt},
      {"12 -3", std::nullopt},
      {"+ 3", std::nullopt},
      {"- 3", std::nullopt},
      {"++12 3", std::nullopt},
      {"12x 3", std::nullopt},
      {"0x1F 3", std::nullopt},
      // NO-BREAK SPACE separates fields like any other white space.
      {"12\xC2\xA0" "3", Fields{{12, 3}}},
      {"12\xFF 3", std::nullopt},
  };
  for (const auto& [line, fields] : cases) EXPECT_EQ(vorlith_pty::parse_listing_line(line), fields) << line;
}

// A shell leading its own session with two background members; the first
// line it prints holds their pids.
struct Session {
  // Declared before leader, so it is constructed first and destroyed last. The destructor body
  // runs before either of them is destroyed.
  vorlith_pty::test::OrphanAdoption adoption;
  Child leader;
  std::uint32_t a = 0, b = 0;
  std::string leader_start;

  Session() {
    // The first pid is saved in a because the second background job overwrites $!.
    leader = start_script("sleep 30 & a=$!; sleep 30 & echo \"$a $!\"; read line", true);
    std::istringstream(leader.first_line) >> a >> b;
    // Taken while the shell waits in read; once it had exited there would be no start string to
    // record.
    leader_start = inspect_present(leader.pid()).process_start;
  }
  ~Session() { vorlith_pty::test::kill_and_reap_group(leader); }
  // Asks the running process for its start string, so it works only while that member is alive.
  PtyDescendant member(std::uint32_t pid) const { return {inspect_present(pid).process_start, pid}; }
};

TEST(SessionIdentity, AddsEveryMemberOfTheSessionSortedByPid) {
  Session session;
  // Both stay 0 if the shell's line could not be parsed, and the comparisons below would then mean
  // nothing.
  ASSERT_NE(session.a, 0u);
  ASSERT_NE(session.b, 0u);
  const std::uint32_t leader = session.leader.pid();
  EXPECT_EQ(inspect_present(session.a).session_id, static_cast<std::int32_t>(leader));
  // Pids wrap around, so the sleep started second may have the lower one.
  const PtyDescendant low = session.member(std::min(session.a, session.b));
  const PtyDescendant high = session.member(std::max(session.a, session.b));

  auto fresh = vorlith_pty::stabilize_session_identity({session.leader_start, leader, {}});
  ASSERT_TRUE(fresh) << fresh.error();
  // The leader is in the session too but is not repeated among its own descendants.
  EXPECT_EQ(*fresh, (PtyProcessIdentity{session.leader_start, leader, {low, high}}));

  // Recorded entries stay first and unchanged, also one of another session
  // whose pid now runs something else; known members are not added twice.
  const PtyDescendant elsewhere{"recorded-earlier", 1};
  // Sorting must not touch what was recorded: high was given and stays ahead of the newly found
  // low, although its pid is larger.
  auto enriched = vorlith_pty::stabilize_session_identity({session.leader_start, leader, {elsewhere, high}});
  ASSERT_TRUE(enriched) << enriched.error();
  EXPECT_EQ(enriched->descendants, (std::vector<PtyDescendant>{elsewhere, high, low}));
}

// One round rather than all of them: each lists the system's processes
// twice, and the failure is the same every time.
TEST(SessionIdentity, AMemberThatReusesARecordedPidFailsTheRound) {
  Session session;
  const std::uint32_t leader = session.leader.pid();
  // The pid of a live member is recorded with a start string it does not have. The round must fail
  // instead of replacing the entry or adding a second one for the same pid.
  auto reused = vorlith_pty::detail::stabilize_session_round({session.leader_start, leader, {{"earlier", session.a}}});
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(),
            "PTY descendant PID " + std::to_string(session.a) + " was reused during identity enrichment");
}

// Every round fails before it lists anything, so all of them run here.
TEST(SessionIdentity, ALeaderPidLeadingAnotherSessionFailsEveryRound) {
  Session session;
  // The pid does lead a live session, but with another start string than the recorded one, so its
  // members must not be added to this record.
  auto reused = vorlith_pty::stabilize_session_identity({"earlier-start", session.leader.pid(), {}});
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(), "PTY leader PID was reused by another process session");
}

TEST(SessionIdentity, ASessionWhoseMembersAllExitedKeepsItsRecord) {
  Child leader = start_script("echo ready; read line", true);
  ASSERT_EQ(leader.first_line, "ready");
  const ProcessIdentity identity = inspect_present(leader.pid());
  EXPECT_EQ(identity.session_id, static_cast<std::int32_t>(leader.pid()));
  leader.process.stdin_fd().reset();
  // After wait the leader's pid is free and its session empty. In contrast to a reused pid, a
  // leader that is missing is no error.
  leader.process.wait();

  // The pids are out of order on purpose of the comparison: 5 has to come back before 3, so an
  // unchanged record is not even sorted.
  const PtyProcessIdentity record{identity.process_start, leader.pid(), {{"gone-1", 5}, {"gone-2", 3}}};
  auto stable = vorlith_pty::stabilize_session_identity(record);
  ASSERT_TRUE(stable) << stable.error();
  EXPECT_EQ(*stable, record);
}

#if defined(VORLITH_TEST_SEAMS)
// The boot identity is kept per process, so this runs in a fresh one.
TEST(ProcessIdentityDeathTest, ABootIdentityFailureIsKeptWhileMissingProcessesStayAbsent) {
  // The threadsafe style starts the test executable anew instead of just forking, so the child
  // does not inherit a boot identity that earlier tests already read. The child runs this test
  // from the top again, including the directory setup.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto dir = std::filesystem::temp_directory_path() / ("vorlith-boot-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "boot_id").string();
  // A file left under the same name would let the first inspection succeed.
  std::filesystem::remove(path);
  auto in_fresh_process = [&] {
    // Has to come before the first inspection, whose result is then kept for the life of the
    // process.
    vorlith_pty::set_boot_identity_path_for_tests(path);
    const std::string expected = "failed to inspect OS boot identity: No such file or directory (os error 2)";
    // Assertion results do not travel from the child to the parent, so failed checks are collected
    // as text and reported through stderr and the exit code.
    std::string wrong;
    auto check = [&](const char* what, bool ok) {
      if (!ok) wrong += std::string(what) + "; ";
    };
    auto self = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(::getpid()));
    check("first inspection fails", !self && self.error() == expected);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next inspection. That one could now succeed if the failure were not kept.
    std::ofstream(path) << "appeared-later\n";
    auto again = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(::getpid()));
    check("later inspection fails the same way", !again && again.error() == expected);
    auto boot = vorlith_pty::boot_identity();
    check("boot identity keeps its failure", !boot && boot.error() == expected);
    auto start = vorlith_pty::process_start_identity(static_cast<std::uint32_t>(::getpid()));
    check("process start identity fails", !start && start.error() == expected);
    // Absence has to be decided without the boot identity, which is still failing at this point.
    auto missing = vorlith_pty::inspect_process_identity(0x7FFF'FFFFu);
    check("a missing process is absent", missing && !*missing);
    std::cerr << (wrong.empty() ? "all held" : wrong) << std::endl;
    // Ends the child at once, without running static destructors or exit handlers; endl has
    // already flushed the message.
    std::_Exit(wrong.empty() ? 0 : 1);
  };
  // Both the exit code and the stderr text must match. On a failure the text names the checks that
  // did not hold.
  EXPECT_EXIT(in_fresh_process(), ::testing::ExitedWithCode(0), "all held");
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
