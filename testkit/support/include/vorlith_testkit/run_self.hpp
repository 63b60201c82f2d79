#pragma once
// Runs one (disabled) test of this test program in a fresh process, for
// tests whose second process must not be a fork of a process with threads:
// a fork keeps only the forking thread, and a lock another thread held at
// that moment stays held in the child for good.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace vorlith_testkit {

// `program` (this test program, or a copy of it) started to run `test`
// alone, disabled tests included, through `launcher` when one is given (a
// program and its arguments before ours, such as setpriv's that run it as
// another user), with our environment and `env` ("K=V", replacing a
// variable of the same name).
inline vorlith_platform::ChildProcess run_self_through(const std::vector<std::string>& launcher,
                                                       const std::string& program, const std::string& test,
                                                       const std::vector<std::string>& env,
                                                       vorlith_platform::StdioSpec stdio) {
  vorlith_platform::ProcessSpec launch;
  launch.argv = launcher;
  launch.argv.insert(launch.argv.end(), {program, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"});
  launch.program = launch.argv.front();
  std::vector<std::string> all;
  const auto replaced = [&](std::string_view entry) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) return false;
    const auto name = entry.substr(0, equals + 1);
    return std::any_of(env.begin(), env.end(), [&](const std::string& added) { return added.starts_with(name); });
  };
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) all.emplace_back(*e);
  all.insert(all.end(), env.begin(), env.end());
  launch.env = std::move(all);
  auto child = vorlith_platform::spawn_process(launch, stdio);
  if (!child) throw std::runtime_error("spawn failed: " + child.error().message());
  return std::move(*child);
}

// This test program started again to run `test` alone, disabled tests
// included, with `env` added to our environment.
inline vorlith_platform::ChildProcess run_self(const std::string& test, const std::vector<std::string>& env,
                                               vorlith_platform::StdioSpec stdio = {vorlith_platform::Stdio::Null,
                                                                                    vorlith_platform::Stdio::Null,
                                                                                    vorlith_platform::Stdio::Null}) {
  return run_self_through({}, std::filesystem::canonical("/proc/self/exe").string(), test, env, stdio);
}

}  // namespace vorlith_testkit
