#pragma once
// Real child processes for the process identity and group tests: shell
// scripts that report on a pipe when they are ready, and the reaping of
// whole groups once a test is done with them.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/io.hpp"
#include "platform/process.hpp"

namespace vorlith_pty::test {

struct Child {
  vorlith_platform::ChildProcess process;
  // What the script printed before it went on waiting.
  std::string first_line;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(process.pid()); }
};

// The rest of one line from `fd`, blocking until the line is whole.
inline std::string read_line(int fd) {
  std::string line;
  char c;
  while (vorlith_platform::retry_eintr([&] { return ::read(fd, &c, 1); }) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Runs `script` in its own process group (or, with `new_session`, its own
// session) with standard input on a pipe: closing it ends a script that
// waits in `read`. Returns once the script has printed its first line.
inline Child start_script(const std::string& script, bool new_session = false) {
  vorlith_platform::ProcessSpec launch{.program = "/bin/sh", .argv = {"sh", "-c", script}};
  launch.new_session = new_session;
  auto process = vorlith_platform::spawn_process(
      launch, {vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Inherit});
  EXPECT_TRUE(process) << process.error().message();
  if (!process) return {};
  Child child{std::move(*process), {}};
  child.first_line = read_line(child.process.stdout_fd().get());
  return child;
}

// Blocks until `pid`, a child of this process, has exited, and leaves it
// unreaped (a zombie).
inline void wait_for_exit_unreaped(pid_t pid) {
  siginfo_t info{};
  int rc = vorlith_platform::retry_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
  ASSERT_EQ(rc, 0) << errno;
}

// While it lives, orphans of this process's descendants become its children
// rather than init's, so that a test can reap a whole group it started.
// Other tests in the same run keep the usual parentage.
class OrphanAdoption {
 public:
  OrphanAdoption() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << errno; }
  ~OrphanAdoption() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  OrphanAdoption(const OrphanAdoption&) = delete;
  OrphanAdoption& operator=(const OrphanAdoption&) = delete;
};

// Kills the group `child` leads and reaps every member, which must all be
// children of this process by then (see OrphanAdoption).
inline void kill_and_reap_group(Child& child) {
  const pid_t group = child.process.pid();
  if (group <= 1) return;
  ::kill(-group, SIGKILL);
  while (vorlith_platform::retry_eintr([&] { return ::waitpid(-group, nullptr, 0); }) > 0) {
  }
  child.process.disown();
}

}  // namespace vorlith_pty::test
