// The parent in the parent-death tests: starts the command after the signal
// number with that parent-death signal (0: none), sharing its standard
// descriptors, and then waits for the test to kill it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s signal program [args...]\n", argv[0]);
    return 2;
  }
  vorlith_platform::ProcessSpec launch;
  launch.program = argv[2];
  launch.argv = std::vector<std::string>(argv + 2, argv + argc);
  launch.parent_death_signal = std::atoi(argv[1]);
  using vorlith_platform::Stdio;
  auto child = vorlith_platform::spawn_process(launch, {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit});
  if (!child) {
    std::fprintf(stderr, "spawn failed: %s\n", child.error().message().c_str());
    return 1;
  }
  for (;;) ::pause();
}
