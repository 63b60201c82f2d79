#pragma once
// A check's sandbox command run bare, for the benchmarks that hold a check
// against its floor. The launcher reports on the status descriptor its
// command names and fails when that is not open, so it gets a pipe, as from
// a check's own run; the read end stays open until the launcher is reaped.
#include <fcntl.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_validator/sandbox.hpp"

namespace bench_support {

// The command's exit status; -1 when it could not be started.
inline int run_check_command_bare(vorlith_platform::ProcessSpec spec,
                                  const vorlith_validator::CheckCommand& command) {
  vorlith_platform::UniqueFd status_read, status_write;
  if (command.launcher_status_fd >= 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    status_read.reset(ends[0]);
    status_write.reset(ends[1]);
    spec.passed_descriptors = {{status_write.get(), command.launcher_status_fd}};
  }
  auto child = vorlith_platform::spawn_process(spec);
  status_write.reset();
  return child ? child->wait() : -1;
}

}  // namespace bench_support
