#pragma once
// A fixture's own commands (git, tar, a shell line) are not what a test is
// about: on a machine loaded with the rest of the suite a `git init` can
// take seconds, so they get the suite's long wait instead of run_process's
// ten seconds.
#include "platform/process.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_testkit {

inline auto run_fixture_process(const vorlith_platform::ProcessSpec& spec) {
  vorlith_platform::RunLimits limits;
  limits.timeout = kLongWait;
  return vorlith_platform::run_process(spec, limits);
}

}  // namespace vorlith_testkit
