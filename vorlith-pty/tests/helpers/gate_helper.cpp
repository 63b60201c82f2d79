// A stand-in for the host executable in tests: gate mode when the gate
// variable is set, as the host's entry does; with "create-gate" it makes one
// gate, prints its path and leaves normally, so the exit-time removal runs;
// with "create-gate-and-wait" it makes one and waits to be killed, as a host
// that dies leaves its gate behind.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorlith_pty/launch.hpp"

int main(int argc, char** argv) {
  if (std::getenv(std::string(vorlith_pty::kGatePathVariable).c_str()) != nullptr) {
    std::string failure = vorlith_pty::run_launch_gate();
    std::fprintf(stderr, "PTY launch gate failed: %s\n", failure.c_str());
    return vorlith_pty::kGateFailureStatus;
  }
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode == "create-gate" || mode == "create-gate-and-wait") {
    auto gate = vorlith_pty::create_launch_gate();
    if (!gate) {
      std::fprintf(stderr, "%s\n", gate.error().c_str());
      return 1;
    }
    std::printf("%s\n", gate->path.c_str());
    std::fflush(stdout);
    if (mode == "create-gate") return 0;
    for (;;) ::pause();
  }
  std::fprintf(stderr, "usage: %s create-gate | create-gate-and-wait\n", argv[0]);
  return 2;
}
