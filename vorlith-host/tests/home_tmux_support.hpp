#pragma once
// A home and a tmux socket directory of the test's own, for tests of the
// methods that read agents' files below the home and the sessions of the
// tmux server that socket directory holds; the server is ended after the
// test.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "testkit/host_process.hpp"

namespace host_methods_test {

class HomeTmuxTest : public ::testing::Test {
 protected:
  // Options for a host started with the home and the socket directory.
  testkit::HostOptions options(std::map<std::string, std::string> extra = {}) {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(sockets());
    std::map<std::string, std::string> env{{"HOME", home()}, {"TMUX_TMPDIR", sockets()}};
    for (auto& [name, value] : extra) env[name] = value;
    auto o = testkit::host_options(std::move(env));
    o.unset_env.push_back("TMUX");
    return o;
  }

  // tmux run against the test's own server.
  vorlith_platform::RunResult tmux(std::vector<std::string> args) {
    vorlith_platform::ProcessSpec launch;
    launch.program = "/usr/bin/tmux";
    launch.argv = {"tmux"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = std::vector<std::string>{"HOME=" + home(), "TMUX_TMPDIR=" + sockets(), "PATH=/usr/bin:/bin"};
    auto run = vorlith_platform::run_process(launch, {.timeout = testkit::kLongWait});
    EXPECT_TRUE(run.has_value());
    return run.value_or(vorlith_platform::RunResult{.status = -1});
  }

  void TearDown() override { (void)tmux({"kill-server"}); }

  std::string home() const { return tmp_.path() + "/home"; }
  std::string sockets() const { return tmp_.path() + "/sockets"; }

  testkit::TempDir tmp_;
};

}  // namespace host_methods_test
