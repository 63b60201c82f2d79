#pragma once
// Runs one (disabled) test of this test program in a fresh process, for
// tests whose second process must not be a fork of a process with threads:
// a fork keeps only the forking thread, and a lock another thread held at
// that moment stays held in the child for good.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace vorlith_testkit {

// This test program started again to run `test` alone, disabled tests
// included, with `env` added to our environment.
inline vorlith_platform::ChildProcess run_self(const std::string& test, const std::vector<std::string>& env,
                                               vorlith_platform::StdioSpec stdio = {vorlith_platform::Stdio::Null,
                                                                                    vorlith_platform::Stdio::Null,
                                                                                    vorlith_platform::Stdio::Null}) {
  vorlith_platform::ProcessSpec launch;
  launch.program = std::filesystem::canonical("/proc/self/exe").string();
  launch.argv = {launch.program, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) all.emplace_back(*e);
  all.insert(all.end(), env.begin(), env.end());
  launch.env = std::move(all);
  auto child = vorlith_platform::spawn_process(launch, stdio);
  if (!child) throw std::runtime_error("spawn failed: " + child.error().message());
  return std::move(*child);
}

}  // namespace vorlith_testkit
