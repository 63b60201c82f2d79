// The parent in the parent-death tests: starts the command after the mode
// with that parent-death signal (a number, 0 for none), or with its group
// guarded, sharing its standard descriptors, and then waits for the test
// to kill it. Guarded modes: "group" (held by the keeper), "group-thread"
// (spawned from a thread that then ends), "group-forked" and
// "group-forked-thread" (a forked guard instead of the keeper),
// "group-replaced" (first starts a sleep of its own and prints
// "first <pid>", then kills the keeper, so that the command's start
// replaces it), "group-reaped" (waits for the command, then prints
// "reaped <keeper pid>").
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "group_guard.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace {

using vorlith_platform::Stdio;

vorlith_platform::ChildProcess start(const vorlith_platform::ProcessSpec& launch) {
  auto child = vorlith_platform::spawn_process(launch, {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit});
  if (!child) {
    std::fprintf(stderr, "spawn failed: %s\n", child.error().message().c_str());
    std::exit(1);
  }
  return std::move(*child);
}

// Kills the keeper and waits until it is gone, so that the next notice
// finds its pipe closed.
void kill_keeper() {
  const pid_t keeper = vorlith_platform::group_guard::keeper_pid();
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0U));
  if (keeper <= 0 || exited < 0 || ::kill(keeper, SIGKILL) != 0) {
    std::fprintf(stderr, "no keeper to kill\n");
    std::exit(1);
  }
  pollfd p{exited, POLLIN, 0};
  ::poll(&p, 1, -1);
  ::close(exited);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s signal|group[-thread|-forked|-forked-thread|-replaced|-reaped] program [args...]\n",
                 argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  vorlith_platform::ProcessSpec launch;
  launch.program = argv[2];
  launch.argv = std::vector<std::string>(argv + 2, argv + argc);
  if (mode.starts_with("group"))
    launch.group_dies_with_us = true;
  else
    launch.parent_death_signal = std::atoi(argv[1]);
  if (mode.starts_with("group-forked")) vorlith_platform::group_guard::use_forked_guard_only(true);
  if (mode == "group-replaced") {
    vorlith_platform::ProcessSpec first = launch;
    first.program = "/bin/sleep";
    first.argv = {"sleep", "600"};
    auto sleeper = start(first);
    std::printf("first %d\n", static_cast<int>(sleeper.pid()));
    std::fflush(stdout);
    sleeper.disown();
    kill_keeper();
  }
  if (mode.ends_with("-thread")) {
    auto thread = vorlith_platform::spawn_named_thread("death-spawner", [&] { start(launch).disown(); });
    if (!thread) return 1;
    thread->join();
  } else if (mode == "group-reaped") {
    start(launch).wait();
    std::printf("reaped %d\n", static_cast<int>(vorlith_platform::group_guard::keeper_pid()));
    std::fflush(stdout);
  } else {
    start(launch).disown();
  }
  for (;;) ::pause();
}
