// The parent in the parent-death tests: starts the command after the mode
// with that parent-death signal (a number, 0 for none), or with its group
// guarded ("group"; "group-thread" spawns from a thread that then ends),
// sharing its standard descriptors, and then waits for the test to kill it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/thread.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s signal|group|group-thread program [args...]\n", argv[0]);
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
  using vorlith_platform::Stdio;
  auto spawn = [&] {
    auto child = vorlith_platform::spawn_process(launch, {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit});
    if (!child) {
      std::fprintf(stderr, "spawn failed: %s\n", child.error().message().c_str());
      std::exit(1);
    }
    child->disown();
  };
  if (mode == "group-thread") {
    auto thread = vorlith_platform::spawn_named_thread("death-spawner", spawn);
    if (!thread) return 1;
    thread->join();
  } else {
    spawn();
  }
  for (;;) ::pause();
}
