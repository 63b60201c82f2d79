// Real children through spawn_process and run_process: statuses, captured
// output and its caps, deadlines that kill a whole group, environment,
// working directory, standard input, reaping, and a PTY as the controlling
// terminal of a new session.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "group_guard.hpp"
#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_testkit/proc.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorlith_platform::ProcessSpec;
using vorlith_platform::RunLimits;
using vorlith_platform::Stdio;
using vorlith_platform::UniqueFd;
using vorlith_testkit::kLongWait;

// How a group that dies with us is held: by the keeper beside the test
// program, or by a forked guard of its own.
enum class Held { Kept, Forked };

const char* named(Held held) { return held == Held::Kept ? "kept" : "forked guard"; }

// Uses the forked guard for as long as it lives.
class ForkedGuardOnly {
 public:
  explicit ForkedGuardOnly(bool on) : on_(on) { vorlith_platform::group_guard::use_forked_guard_only(on); }
  ~ForkedGuardOnly() {
    if (on_) vorlith_platform::group_guard::use_forked_guard_only(false);
  }
  ForkedGuardOnly(const ForkedGuardOnly&) = delete;
  ForkedGuardOnly& operator=(const ForkedGuardOnly&) = delete;

 private:
  bool on_;
};

// poll()'s bound for what a test waits for.
const int kLongWaitMs = static_cast<int>(std::chrono::milliseconds(kLongWait).count());

ProcessSpec shell(std::string script) {
  return ProcessSpec{.program = "/bin/sh", .argv = {"sh", "-c", std::move(script)}};
}

vorlith_platform::RunResult run(const ProcessSpec& launch, const RunLimits& limits = {.timeout = kLongWait}) {
  auto r = vorlith_platform::run_process(launch, limits);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : vorlith_platform::RunResult{};
}

// The process's state letter from /proc, or empty once it is gone.
std::string proc_state(pid_t pid) {
  const auto state = vorlith_testkit::process_state(pid);
  return state ? std::string(1, *state) : std::string();
}

bool gone_or_zombie(pid_t pid) {
  auto state = proc_state(pid);
  return state.empty() || state == "Z";
}

// Blocks until the readable end yields a whole line.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string read_all(int fd) {
  std::string out, chunk(4096, '\0');
  for (;;) {
    auto n = vorlith_platform::read_some(fd, chunk);
    if (!n || *n == 0) return out;  // EIO is how a PTY master says the other side is closed
    out.append(chunk.data(), *n);
  }
}

TEST(RunProcess, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    int status;
  };
  const Case cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -SIGTERM}, {"kill -KILL $$", -SIGKILL},
  };
  for (const auto& c : cases) {
    auto r = run(shell(c.script));
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
  }
}

TEST(RunProcess, CapturesEachOutputUpToItsCap) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t max_out, max_err;
    std::string out, err;
    bool out_truncated, err_truncated;
  };
  const Case cases[] = {
      {"both streams apart", "printf out; printf err >&2", 1 << 20, 1 << 20, "out", "err", false, false},
      {"exactly the cap is whole", "printf 12345", 5, 5, "12345", "", false, false},
      {"stdout over its cap", "printf 1234567; printf ab >&2", 5, 5, "12345", "ab", true, false},
      {"stderr over its cap", "printf ab; printf 1234567 >&2", 5, 3, "ab", "123", false, true},
  };
  for (const auto& c : cases) {
    RunLimits limits{.timeout = kLongWait};
    limits.max_stdout = c.max_out;
    limits.max_stderr = c.max_err;
    auto r = run(shell(c.script), limits);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out_truncated, c.out_truncated) << c.name;
    EXPECT_EQ(r.err_truncated, c.err_truncated) << c.name;
  }
}

// The child writes far more than the cap and more than a pipe holds; it
// finishes because what is over the cap is still read and dropped.
TEST(RunProcess, AChildWritingPastTheCapStillFinishes) {
  RunLimits limits;
  limits.timeout = 10min;
  auto r = run(shell("head -c 5242880 /dev/zero | tr '\\0' x; head -c 5242880 /dev/zero | tr '\\0' y >&2"), limits);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, std::string(1 << 20, 'x'));
  EXPECT_EQ(r.err, std::string(1 << 20, 'y'));
  EXPECT_TRUE(r.out_truncated);
  EXPECT_TRUE(r.err_truncated);
}

// The grandchild keeps stdout open and a descriptor we hand down; only the
// group kill closes them, so reading that descriptor to its end shows every
// member of the group died.
TEST(RunProcess, ATimeoutKillsTheWholeGroup) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inherited on purpose: no close-on-exec
  UniqueFd watch(fds[0]), held(fds[1]);
  ASSERT_EQ(::fcntl(watch.get(), F_SETFD, FD_CLOEXEC), 0);
  RunLimits limits;
  limits.timeout = 500ms;
  auto r = run(shell("printf started; sleep 30 & wait"), limits);
  held.reset();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -SIGKILL);
  EXPECT_EQ(r.out, "started");
  pollfd p{watch.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kLongWaitMs), 1) << "a member of the group still holds the descriptor";
  char c;
  EXPECT_EQ(::read(watch.get(), &c, 1), 0);
}

// The flag is set from the output callback the moment the child has
// started, both while the child still writes and after it closed its
// outputs; the held descriptor closes only when the whole group is dead.
TEST(RunProcess, ACancelFlagKillsTheWholeGroup) {
  for (const char* script : {"printf started; sleep 30 & wait", "printf started; exec >&- 2>&-; sleep 30 & wait"}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // inherited on purpose: no close-on-exec
    UniqueFd watch(fds[0]), held(fds[1]);
    ASSERT_EQ(::fcntl(watch.get(), F_SETFD, FD_CLOEXEC), 0);
    std::atomic<bool> cancel{false};
    RunLimits limits{.timeout = kLongWait};
    limits.cancel = &cancel;
    limits.on_output = [&](vorlith_platform::OutputStream, std::string_view) { cancel.store(true); };
    auto r = run(shell(script), limits);
    held.reset();
    EXPECT_TRUE(r.cancelled) << script;
    EXPECT_FALSE(r.timed_out) << script;
    EXPECT_EQ(r.status, -SIGKILL) << script;
    EXPECT_EQ(r.out, "started") << script;
    pollfd p{watch.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kLongWaitMs), 1) << script;
    char c;
    EXPECT_EQ(::read(watch.get(), &c, 1), 0) << script;
  }
}

// With a stop grace a cancelled run asks the group to end first: a child
// that cleans up on SIGTERM does so and its own status is the answer; one
// that ignores it is killed once the grace has passed.
TEST(RunProcess, AStopGraceAsksTheGroupToEndBeforeKillingIt) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds grace;
    int status;
    bool cleaned;
  };
  const auto dir = std::filesystem::temp_directory_path() / ("stop-grace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string marker = (dir / "cleaned").string();
  const Case cases[] = {
      {"cleans up", "trap 'touch \"$MARKER\"; exit 7' TERM; printf started; sleep 30 & wait", kLongWait, 7, true},
      {"ignores it", "trap '' TERM; printf started; sleep 30 & wait", 200ms, -SIGKILL, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(marker);
    std::atomic<bool> cancel{false};
    RunLimits limits{.timeout = kLongWait};
    limits.cancel = &cancel;
    limits.stop_grace = c.grace;
    limits.on_output = [&](vorlith_platform::OutputStream, std::string_view) { cancel.store(true); };
    auto spec = shell(c.script);
    spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "MARKER=" + marker};
    auto r = run(spec, limits);
    EXPECT_TRUE(r.cancelled) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(std::filesystem::exists(marker), c.cleaned) << c.name;
  }
  std::filesystem::remove_all(dir);
}

// With an exit grace the run ends with the child itself: output that
// others hold open is read a little longer, what is left of the group is
// killed, and the child's own status is the answer; the time-out, far
// off, is never what ends these runs. The same with the group guarded.
TEST(RunProcess, AnExitGraceEndsTheRunWithTheChild) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds grace;
    int status;
    std::string out;            // after the first line, when `left_pid`
    bool left_pid = false;      // the first line is the pid of a sleep left behind
    bool left_in_group = false;  // that sleep is in the group, so it is killed
  };
  const Case cases[] = {
      {"a sleep of another session holds the outputs", "setsid sleep 1001 & echo $!; echo done; exit 3", 200ms, 3,
       "done\n", true, false},
      {"a sleep of the group holds the outputs", "sleep 1001 & echo $!; echo done", 200ms, 0, "done\n", true, true},
      {"output written within the grace is read, and its end ends the run",
       "{ sleep 0.2; echo late; } & echo early", 10min, 0, "early\nlate\n"},
      {"the outputs end before the child", "exec >&- 2>&-; sleep 0.2; exit 4", 200ms, 4, ""},
  };
  for (std::optional<Held> guarded : {std::optional<Held>(), std::optional(Held::Kept), std::optional(Held::Forked)}) {
    ForkedGuardOnly forked(guarded == Held::Forked);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (guarded ? std::string(", ") + named(*guarded) : ""));
      ProcessSpec launch = shell(c.script);
      launch.group_dies_with_us = guarded.has_value();
      RunLimits limits{.timeout = kLongWait};
      limits.exit_grace = c.grace;
      auto r = run(launch, limits);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, c.status);
      std::string out = r.out;
      if (c.left_pid) {
        const auto line_end = out.find('\n');
        ASSERT_NE(line_end, std::string::npos) << out;
        const pid_t left = std::stoi(out.substr(0, line_end));
        out.erase(0, line_end + 1);
        if (c.left_in_group) {
          EXPECT_TRUE(vorlith_testkit::wait_until([&] { return gone_or_zombie(left); }));
        } else {
          EXPECT_FALSE(gone_or_zombie(left));
          ::kill(left, SIGKILL);
        }
      }
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(RunProcess, TheOutputCallbackSeesBytesBeyondTheCap) {
  RunLimits limits{.timeout = kLongWait, .max_stdout = 10, .max_stderr = 3};
  std::size_t seen[2] = {0, 0};
  limits.on_output = [&](vorlith_platform::OutputStream stream, std::string_view bytes) {
    seen[stream == vorlith_platform::OutputStream::Stdout ? 0 : 1] += bytes.size();
  };
  auto r = run(shell("head -c 1000000 /dev/zero | tr '\\0' x; printf abcdef >&2"), limits);
  EXPECT_EQ(r.out, std::string(10, 'x'));
  EXPECT_EQ(r.err, "abc");
  EXPECT_EQ(seen[0], 1000000U);
  EXPECT_EQ(seen[1], 6U);
}

TEST(RunProcess, TheLongestTimeoutMeansNoLimit) {
  auto r = run(shell("echo done"), RunLimits{.timeout = std::chrono::milliseconds::max()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunProcess, FeedsStandardInput) {
  std::string data(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  RunLimits limits;
  limits.timeout = 10min;
  limits.stdin_data = data;
  limits.max_stdout = data.size();
  auto r = run(ProcessSpec{.program = "/bin/cat", .argv = {"cat"}}, limits);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.out_truncated);
  EXPECT_EQ(r.out.size(), data.size());
  EXPECT_TRUE(r.out == data);

  // No stdin_data: the child reads an empty /dev/null.
  auto empty = run(shell("wc -c"));
  EXPECT_EQ(empty.out, "0\n");
}

// A child that closes its input without reading makes our writes fail with
// EPIPE; this process must not die of SIGPIPE.
TEST(RunProcess, AChildThatStopsReadingDoesNotKillUs) {
  RunLimits limits{.timeout = kLongWait};
  limits.stdin_data = std::string(4 << 20, 'z');
  auto r = run(shell("exec 0<&-; echo done"), limits);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunProcess, EnvironmentIsReplacedOrInherited) {
  ASSERT_EQ(::setenv("VORLITH_PROCESS_TEST", "inherited", 1), 0);
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> env;
    std::string out;
  };
  const Case cases[] = {
      {"inherited", std::nullopt, "inherited:-\n"},
      {"replaced", std::vector<std::string>{"ONLY=1"}, "unset:1\n"},
      {"empty", std::vector<std::string>{}, "unset:-\n"},
  };
  for (const auto& c : cases) {
    auto launch = shell("echo \"${VORLITH_PROCESS_TEST-unset}:${ONLY--}\"");
    launch.env = c.env;
    EXPECT_EQ(run(launch).out, c.out) << c.name;
  }
  ::unsetenv("VORLITH_PROCESS_TEST");
}

TEST(RunProcess, RunsInTheGivenDirectory) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorlith-cwd-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  auto launch = shell("pwd -P");
  launch.cwd = tmpl;
  auto r = run(launch);
  EXPECT_EQ(r.out, std::filesystem::canonical(tmpl).string() + "\n");
  std::filesystem::remove_all(tmpl);
}

// The directory given by descriptor wins over a path, in the spawned and
// in the forked start alike; a closed descriptor is a failed start.
TEST(RunProcess, RunsInTheDirectoryOfAnOpenDescriptor) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorlith-cwd-fd-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (bool forked : {false, true}) {
    auto launch = shell("pwd -P");
    launch.cwd = "/";
    launch.cwd_fd = fd;
    if (forked) launch.parent_death_signal = SIGKILL;
    EXPECT_EQ(run(launch).out, std::filesystem::canonical(tmpl).string() + "\n") << forked;
  }
  ::close(fd);
  auto launch = shell("pwd -P");
  launch.cwd_fd = fd;
  EXPECT_FALSE(vorlith_platform::spawn_process(launch));
  std::filesystem::remove_all(tmpl);
}

TEST(SpawnProcess, FindsProgramsAsAskedAndReportsFailures) {
  struct Case {
    const char* name;
    ProcessSpec launch;
    int error;  // 0: starts and prints "ok"
  };
  const Case cases[] = {
      {"absolute path", {.program = "/bin/echo", .argv = {"echo", "ok"}}, 0},
      {"bare name through PATH", {.program = "echo", .argv = {"echo", "ok"}, .search_path = true}, 0},
      {"bare name without search", {.program = "echo", .argv = {"echo", "ok"}}, ENOENT},
      {"missing program", {.program = "/nonexistent/vorlith", .argv = {"vorlith"}}, ENOENT},
      {"missing directory", {.program = "/bin/echo", .argv = {"echo"}, .cwd = "/nonexistent/dir"}, ENOENT},
      {"a directory", {.program = "/", .argv = {"root"}}, EACCES},
      {"no argv", {.program = "/bin/echo", .argv = {}}, EINVAL},
  };
  for (const auto& c : cases) {
    auto child = vorlith_platform::spawn_process(c.launch);
    if (c.error != 0) {
      ASSERT_FALSE(child) << c.name;
      EXPECT_EQ(child.error(), std::errc(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(child) << c.name << ": " << child.error().message();
    EXPECT_EQ(read_all(child->stdout_fd().get()), "ok\n") << c.name;
    EXPECT_EQ(child->wait(), 0) << c.name;
  }
}

TEST(SpawnProcess, LimitsAndControlGroupAreTheChildsBeforeItsProgramRuns) {
  auto launch = shell("ulimit -n; ulimit -c; cat /proc/self/cgroup");
  launch.limits = {{RLIMIT_NOFILE, 64}, {RLIMIT_CORE, 0}};
  auto limited = run(launch);
  EXPECT_EQ(limited.status, 0);
  EXPECT_TRUE(limited.out.starts_with("64\n0\n")) << limited.out;

  // A control group the child joins by writing to it, where this machine
  // lets us make one.
  const std::string group = "/sys/fs/cgroup/pids/platform-test-" + std::to_string(::getpid());
  if (::mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "no pids control group to make here";
  {
    UniqueFd procs(::open((group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(procs);
    launch.join_cgroup_fd = procs.get();
    auto joined = run(launch);
    EXPECT_NE(joined.out.find(":pids:/platform-test-" + std::to_string(::getpid()) + "\n"), std::string::npos)
        << joined.out;
  }
  EXPECT_EQ(::rmdir(group.c_str()), 0);
  // A step the child cannot take is the spawn's failure: no account may
  // hold more open files than the system's own bound.
  launch.join_cgroup_fd = -1;
  launch.limits = {{RLIMIT_NOFILE, ~0ULL}};
  EXPECT_FALSE(vorlith_platform::spawn_process(launch));
}

// Two descriptors passed under each other's numbers: each arrives where it
// was asked for, whichever way the child is made.
TEST(SpawnProcess, PassedDescriptorsArriveUnderTheirNumbers) {
  for (const bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "forked" : "spawned");
    int a[2], b[2];
    ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
    UniqueFd a_read(a[0]), b_read(b[0]);
    UniqueFd a_write(::fcntl(a[1], F_DUPFD_CLOEXEC, 41)), b_write(::fcntl(b[1], F_DUPFD_CLOEXEC, 40));
    ::close(a[1]);
    ::close(b[1]);
    ASSERT_TRUE(a_write && b_write);
    // bash, which takes descriptors above 9 in a redirection.
    ProcessSpec launch{.program = "/bin/bash",
                       .argv = {"bash", "-c",
                                "echo a >&" + std::to_string(b_write.get()) + "; echo b >&" +
                                    std::to_string(a_write.get())}};
    launch.passed_descriptors = {{a_write.get(), b_write.get()}, {b_write.get(), a_write.get()}};
    if (forked) launch.limits = {{RLIMIT_CORE, 0}};
    auto child = vorlith_platform::spawn_process(launch, {Stdio::Null, Stdio::Null, Stdio::Null});
    ASSERT_TRUE(child) << child.error().message();
    a_write.reset();
    b_write.reset();
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(read_all(a_read.get()), "a\n");
    EXPECT_EQ(read_all(b_read.get()), "b\n");
  }
  auto refused = shell("true");
  refused.passed_descriptors = {{0, 2}};
  EXPECT_FALSE(vorlith_platform::spawn_process(refused));
}

TEST(SpawnProcess, HasExitedDoesNotReap) {
  auto child = vorlith_platform::spawn_process(ProcessSpec{.program = "/bin/cat", .argv = {"cat"}},
                                               {Stdio::Pipe, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->has_exited()) << "cat waits for its input";
  EXPECT_EQ(child->wait_until(Clock::now() + 20ms), std::nullopt);
  EXPECT_FALSE(child->has_exited());

  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0U)));
  ASSERT_TRUE(exited);
  child->stdin_fd().reset();  // cat sees the end of its input and exits
  pollfd p{exited.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);
  EXPECT_TRUE(child->has_exited());
  EXPECT_TRUE(child->has_exited());
  EXPECT_EQ(proc_state(child->pid()), "Z") << "still unreaped";
  pid_t pid = child->pid();
  EXPECT_EQ(child->wait_until(Clock::now() + 10min), 0);
  EXPECT_TRUE(proc_state(pid).empty()) << "reaped now";
  EXPECT_TRUE(child->has_exited());
  EXPECT_EQ(child->wait(), 0) << "the status is kept";
  EXPECT_FALSE(child->kill(SIGKILL)) << "signals after reaping do nothing";
}

TEST(SpawnProcess, CheckExitedAndReapRawReportWhatWaitingSaw) {
  ProcessSpec waits_for_a_line{.program = "/bin/sh", .argv = {"sh", "-c", "read line; exit 3"}};
  auto child = vorlith_platform::spawn_process(waits_for_a_line, {Stdio::Pipe, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(child);
  auto running = child->check_exited();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);

  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0U)));
  ASSERT_TRUE(exited);
  child->stdin_fd().reset();
  pollfd p{exited.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);
  auto done = child->check_exited();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(proc_state(child->pid()), "Z") << "still unreaped";

  auto raw = child->reap_raw();
  ASSERT_TRUE(raw);
  EXPECT_TRUE(WIFEXITED(*raw));
  EXPECT_EQ(WEXITSTATUS(*raw), 3);
  EXPECT_EQ(child->reap_raw(), raw) << "the raw status is kept";
  EXPECT_EQ(child->wait(), 3);

  // A child reaped behind the handle's back: both questions fail with the
  // wait's own error instead of guessing.
  auto other = vorlith_platform::spawn_process(ProcessSpec{.program = "/bin/true", .argv = {"true"}},
                                               {Stdio::Null, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(other);
  int status = 0;
  ASSERT_EQ(::waitpid(other->pid(), &status, 0), other->pid());
  EXPECT_EQ(other->check_exited().error(), std::error_code(ECHILD, std::system_category()));
  EXPECT_EQ(other->reap_raw().error(), std::error_code(ECHILD, std::system_category()));
  EXPECT_TRUE(other->has_exited()) << "counted as gone afterwards";
}

TEST(SpawnProcess, KillReachesTheGroupOrOnlyTheChild) {
  for (bool group : {true, false}) {
    auto launch = shell("sleep 30 & echo $!; wait");
    launch.new_process_group = group;
    auto child = vorlith_platform::spawn_process(launch);
    ASSERT_TRUE(child);
    pid_t grandchild = std::stoi(read_line(child->stdout_fd().get()));
    UniqueFd grandchild_exited(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0U)));
    ASSERT_TRUE(grandchild_exited);
    EXPECT_FALSE(child->kill(SIGKILL));
    EXPECT_EQ(child->wait(), -SIGKILL);
    if (group) {
      // The grandchild was signalled too; once dead the other end of our
      // stdout pipe is closed. A dying process closes its files before it
      // becomes a zombie, so its exit is awaited before its state is read.
      EXPECT_EQ(read_all(child->stdout_fd().get()), "");
      pollfd p{grandchild_exited.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, kLongWaitMs), 1) << "the grandchild did not exit";
      EXPECT_TRUE(gone_or_zombie(grandchild));
    } else {
      EXPECT_EQ(proc_state(grandchild).empty(), false) << "only the child was signalled";
      EXPECT_FALSE(gone_or_zombie(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST(SpawnProcess, ADisownedChildOutlivesItsHandle) {
  pid_t pid = -1;
  {
    auto child = vorlith_platform::spawn_process(shell("echo up; exec sleep 30"));
    ASSERT_TRUE(child);
    EXPECT_EQ(read_line(child->stdout_fd().get()), "up");
    pid = child->pid();
    child->disown();
  }
  EXPECT_FALSE(proc_state(pid).empty()) << "left running";
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(vorlith_platform::retry_eintr([&] { return ::waitpid(pid, &status, 0); }), pid);
}

TEST(SpawnProcess, ADroppedChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto child = vorlith_platform::spawn_process(shell("echo up; exec sleep 30"));
    ASSERT_TRUE(child);
    EXPECT_EQ(read_line(child->stdout_fd().get()), "up");
    pid = child->pid();
    ASSERT_FALSE(proc_state(pid).empty());
  }
  EXPECT_TRUE(proc_state(pid).empty()) << "killed and reaped, not left a zombie";
}

// A new session with a PTY slave as its controlling terminal: `tty` names
// the slave, the session and the terminal's foreground group are the
// child's own, and the window has the size the pair was opened with.
TEST(SpawnProcess, APtySlaveBecomesTheControllingTerminal) {
  auto pty = vorlith_platform::open_pty(30, 100);
  ASSERT_TRUE(pty) << pty.error().message();
  const std::string name = pty->slave_path;

  ProcessSpec launch = shell("tty; ps -o sid= -o tpgid= -p $$; stty size");
  launch.new_session = true;
  launch.controlling_tty = name;
  auto child = vorlith_platform::spawn_process(launch);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE(child->stdout_fd()) << "the terminal replaces the pipes";
  EXPECT_EQ(child->wait(), 0);
  std::istringstream lines(read_all(pty->master.get()));
  std::string tty_line;
  std::getline(lines, tty_line);
  EXPECT_EQ(tty_line, name + "\r");
  long sid = 0, foreground = 0, rows = 0, cols = 0;
  lines >> sid >> foreground >> rows >> cols;
  EXPECT_EQ(sid, child->pid());
  EXPECT_EQ(foreground, child->pid());
  EXPECT_EQ(rows, 30);
  EXPECT_EQ(cols, 100);

  ProcessSpec no_session = launch;
  no_session.new_session = false;
  auto refused = vorlith_platform::spawn_process(no_session);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::invalid_argument);
}

// Children that must die with us (forked with a death signal, or guarded,
// kept or by a forked guard) start exactly as spawned ones do: the same program lookup and failures, the same
// descriptors, directory, environment and session, and signal dispositions
// back to their defaults.
TEST(SpawnProcess, ChildrenThatDieWithUsStartLikeTheOthers) {
  auto tty = vorlith_platform::open_pty(24, 80);
  ASSERT_TRUE(tty) << tty.error().message();
  ProcessSpec in_session = shell("tty; ps -o sid= -p $$");
  in_session.new_session = true;
  in_session.controlling_tty = tty->slave_path;
  ProcessSpec elsewhere = shell("pwd -P; echo \"${ONLY--}\"");
  elsewhere.cwd = "/";
  elsewhere.env = std::vector<std::string>{"ONLY=1"};
  struct Case {
    const char* name;
    ProcessSpec launch;
    int error;   // 0: starts, and its status and output are compared
    int status;  // when it starts
  };
  const Case cases[] = {
      {"absolute path", {.program = "/bin/echo", .argv = {"echo", "ok"}}, 0, 0},
      {"bare name through PATH", {.program = "echo", .argv = {"echo", "ok"}, .search_path = true}, 0, 0},
      {"bare name without search", {.program = "echo", .argv = {"echo", "ok"}}, ENOENT, 0},
      {"name found nowhere on PATH", {.program = "vorlith-no-such", .argv = {"x"}, .search_path = true}, ENOENT, 0},
      {"missing program", {.program = "/nonexistent/vorlith", .argv = {"vorlith"}}, ENOENT, 0},
      {"missing directory", {.program = "/bin/echo", .argv = {"echo"}, .cwd = "/nonexistent/dir"}, ENOENT, 0},
      {"a directory", {.program = "/", .argv = {"root"}}, EACCES, 0},
      {"directory and environment", elsewhere, 0, 0},
      // Ignored here, so a child left with our disposition would survive it.
      {"an ignored signal is reset", shell("kill -USR1 $$; echo survived"), 0, -SIGUSR1},
      {"a terminal of its own", in_session, 0, 0},
  };
  struct Outcome {
    std::optional<std::error_code> error;
    int status = 0;
    std::string out;
    bool leads_its_session = false;
    bool operator==(const Outcome&) const = default;
  };
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
  for (const auto& c : cases) {
    auto start = [&](int death_signal, bool guarded = false) {
      ProcessSpec launch = c.launch;
      launch.parent_death_signal = death_signal;
      launch.group_dies_with_us = guarded;
      Outcome outcome;
      auto child = vorlith_platform::spawn_process(launch, {Stdio::Null, Stdio::Pipe, Stdio::Null});
      if (!child) {
        outcome.error = child.error();
        return outcome;
      }
      if (launch.controlling_tty) {
        outcome.status = child->wait();
        std::istringstream lines(read_all(tty->master.get()));
        std::getline(lines, outcome.out);
        long sid = 0;
        lines >> sid;
        outcome.leads_its_session = sid == child->pid();
      } else {
        outcome.out = read_all(child->stdout_fd().get());
        outcome.status = child->wait();
      }
      return outcome;
    };
    Outcome spawned = start(0);
    Outcome forked = start(SIGKILL);
    EXPECT_TRUE(forked == spawned) << c.name << ": " << forked.out << " / " << spawned.out;
    // A guarded group cannot be a session of its own.
    if (!c.launch.new_session) {
      for (Held held : {Held::Kept, Held::Forked}) {
        ForkedGuardOnly forked_guard(held == Held::Forked);
        Outcome guarded = start(0, true);
        EXPECT_TRUE(guarded == spawned) << c.name << ", " << named(held) << ": " << guarded.out << " / "
                                        << spawned.out;
      }
    }
    if (c.error != 0) {
      ASSERT_TRUE(forked.error) << c.name;
      EXPECT_EQ(*forked.error, std::errc(c.error)) << c.name;
    } else {
      EXPECT_FALSE(forked.error) << c.name << ": " << forked.error->message();
      EXPECT_EQ(forked.status, c.status) << c.name;
      EXPECT_EQ(forked.out.empty(), c.status != 0) << c.name;
    }
  }
  ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);
}

// A parent of our own starts `sh` with or without a death signal and is
// then killed; the shell shares the parent's input and output pipes, so a
// shell that lived on answers a line and one that died lets our read end.
TEST(SpawnProcess, AChildWithAParentDeathSignalDiesWithItsParent) {
  struct Case {
    const char* name;
    int signal;
    bool survives;
  };
  const Case cases[] = {
      {"no death signal", 0, true},
      {"SIGKILL", SIGKILL, false},
      {"SIGTERM", SIGTERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec launch{.program = VORLITH_DEATH_PARENT,
                       .argv = {"death-parent", std::to_string(c.signal), "/bin/sh", "-c",
                                "echo $$; read line; echo alive"}};
    auto parent = vorlith_platform::spawn_process(launch, {Stdio::Pipe, Stdio::Pipe, Stdio::Inherit});
    ASSERT_TRUE(parent) << parent.error().message();
    pid_t child = std::stoi(read_line(parent->stdout_fd().get()));
    UniqueFd child_exited(static_cast<int>(::syscall(SYS_pidfd_open, child, 0U)));
    ASSERT_TRUE(child_exited) << errno;

    ASSERT_FALSE(parent->kill(SIGKILL));
    ASSERT_EQ(parent->wait(), -SIGKILL);
    // The signal, when asked for, was sent while the parent died.
    if (c.survives) {
      EXPECT_FALSE(vorlith_platform::write_all(parent->stdin_fd().get(), "go\n"));
      EXPECT_EQ(read_line(parent->stdout_fd().get()), "alive");
    }
    pollfd p{child_exited.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the child is still running";
    if (!c.survives) {
      EXPECT_EQ(read_all(parent->stdout_fd().get()), "") << "it died without answering";
    }
  }
}

// A guarded group as the host leaves it when it is killed: the parent of
// our own starts `sh`, which starts a sleep in its group; when the parent
// dies, the shell and the sleep die with it. Held by the keeper, the shell
// leads its group; held by a forked guard, the guard does, and dies too. A
// group started from a thread that has since ended is held all the same.
// When the keeper was killed, the next guarded start replaces it with one
// that holds the earlier groups too ("replaced": the parent first starts a
// sleep of its own and prints its pid, then kills the keeper).
TEST(SpawnProcess, AGuardedGroupDiesWithItsParent) {
  struct Case {
    const char* mode;
    bool forked_guard;
  };
  const Case cases[] = {{"group", false},
                        {"group-thread", false},
                        {"group-replaced", false},
                        {"group-forked", true},
                        {"group-forked-thread", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ProcessSpec launch{.program = VORLITH_DEATH_PARENT,
                       .argv = {"death-parent", c.mode, "/bin/sh", "-c",
                                "sleep 600 & echo $$ $!; read line; echo alive; wait"}};
    auto parent = vorlith_platform::spawn_process(launch, {Stdio::Pipe, Stdio::Pipe, Stdio::Inherit});
    ASSERT_TRUE(parent) << parent.error().message();
    std::vector<pid_t> doomed;
    if (std::string_view(c.mode) == "group-replaced") {
      const std::string first = read_line(parent->stdout_fd().get());
      ASSERT_TRUE(first.starts_with("first ")) << first;
      doomed.push_back(std::stoi(first.substr(6)));
    }
    std::istringstream started(read_line(parent->stdout_fd().get()));
    pid_t shell_pid = 0, sleep_pid = 0;
    started >> shell_pid >> sleep_pid;
    ASSERT_GT(shell_pid, 0);
    ASSERT_GT(sleep_pid, 0);
    const std::string text = vorlith_testkit::read_proc(shell_pid, "stat").value_or("");
    ASSERT_NE(text.rfind(')'), std::string::npos) << "the shell is still there: it waits for its sleep";
    std::istringstream after_name(text.substr(text.rfind(')') + 2));
    std::string state;
    pid_t parent_pid = 0, group = 0;
    after_name >> state >> parent_pid >> group;
    if (c.forked_guard) {
      EXPECT_EQ(group, parent_pid) << "the guard leads the group";
      EXPECT_NE(group, parent->pid());
    } else {
      EXPECT_EQ(group, shell_pid) << "the shell leads the group";
      EXPECT_EQ(parent_pid, parent->pid());
    }
    ASSERT_FALSE(vorlith_platform::write_all(parent->stdin_fd().get(), "go\n"));
    EXPECT_EQ(read_line(parent->stdout_fd().get()), "alive");

    ASSERT_FALSE(parent->kill(SIGKILL));
    ASSERT_EQ(parent->wait(), -SIGKILL);
    doomed.insert(doomed.end(), {shell_pid, sleep_pid, group});
    for (pid_t pid : doomed)
      EXPECT_TRUE(vorlith_testkit::wait_until([&] { return gone_or_zombie(pid); })) << pid << " is still running";
  }
}

// A kept group's leader is let go of once it is reaped, so that the keeper
// never kills a group whose id was given to another: a keeper of a process
// whose children have all been reaped holds nothing.
TEST(SpawnProcess, AKeptGroupIsLetGoOfOnceItsLeaderIsReaped) {
  ProcessSpec launch{.program = VORLITH_DEATH_PARENT,
                     .argv = {"death-parent", "group-reaped", "/bin/sh", "-c", "sleep 600 & echo $!"}};
  auto parent = vorlith_platform::spawn_process(launch, {Stdio::Null, Stdio::Pipe, Stdio::Inherit});
  ASSERT_TRUE(parent) << parent.error().message();
  const pid_t left = std::stoi(read_line(parent->stdout_fd().get()));
  const std::string reaped = read_line(parent->stdout_fd().get());
  ASSERT_TRUE(reaped.starts_with("reaped ")) << reaped;
  const pid_t keeper = std::stoi(reaped.substr(7));
  ASSERT_GT(keeper, 0);
  UniqueFd keeper_exited(static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0U)));
  ASSERT_TRUE(keeper_exited) << errno;

  ASSERT_FALSE(parent->kill(SIGKILL));
  ASSERT_EQ(parent->wait(), -SIGKILL);
  // The keeper ends once it has killed what it held.
  pollfd p{keeper_exited.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kLongWaitMs), 1) << "the keeper is still running";
  EXPECT_FALSE(gone_or_zombie(left)) << "the keeper killed a group it had let go of";
  ::kill(left, SIGKILL);
}
}  // namespace
