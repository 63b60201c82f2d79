// vorlith-tests: one thread
// The bounded process probe: real process trees of fake agents below a
// shell the test starts, real pgrep and ps, and stand-ins for them on PATH
// where a test needs one that hangs or talks too much.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testkit/agent_fakes.hpp"
#include "testkit/private_tmux.hpp"
#include "vorlith_cli_agents/watcher/probe.hpp"
#include "vorlith_testkit/env.hpp"

namespace {

using namespace vorlith_cli_agents::watcher;
using testkit::FakeAgents;
using testkit::shell_quote;
using vorlith_testkit::ScopedEnv;

class Probe : public ::testing::Test {
 protected:
  // `command; true` under a shell of the test's own, whose pid is what the
  // probe is asked about.
  static vorlith_platform::ChildProcess below_shell(const std::string& command) {
    return FakeAgents::run(command + "; true");
  }
  static std::string pid_text(const vorlith_platform::ChildProcess& child) { return std::to_string(child.pid()); }

  FakeAgents fakes_;
};

TEST_F(Probe, BoundedCommandsAreReadWholeWhileTheyRun) {
  auto outcome = run_bounded_command("sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, 3);
  EXPECT_EQ(outcome->out, "out");
  EXPECT_EQ(outcome->err, "err");
  // More than a pipe holds, within the cap: drained as it is written.
  outcome = run_bounded_command("sh", {"-c", "head -c 200000 /dev/zero; head -c 100000 /dev/zero >&2"});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, 0);
  EXPECT_EQ(outcome->out.size(), 200000u);
  EXPECT_EQ(outcome->err.size(), 100000u);
  EXPECT_FALSE(run_bounded_command("sh", {"-c", "head -c 262145 /dev/zero"}));
  EXPECT_TRUE(run_bounded_command("sh", {"-c", "head -c 262144 /dev/zero"}));
  EXPECT_FALSE(run_bounded_command("no-such-program-anywhere", {"x"}));
  // A command that does not finish is killed and fails.
  ScopedEnv real_deadline("VORLITH_TEST_OUTSIDE_PROGRAM_MS", "750");
  outcome = run_bounded_command("sleep", {"60"});
  ASSERT_TRUE(outcome);
  EXPECT_NE(outcome->status, 0);
}

TEST_F(Probe, AgentsBehindWrappers) {
  const std::string claude = fakes_.agent("claude", "", "node-claude");
  const std::string node = fakes_.script("node", claude + "; true", fakes_.path("wrappers"));
  auto through_node = below_shell(node);
  fakes_.pid_of("node-claude");
  EXPECT_EQ(detect_agent_process(pid_text(through_node)), "claude");

  const std::string codex = fakes_.agent("codex", "", "python-codex");
  const std::string python = fakes_.script("python", codex + "; true", fakes_.path("others"));
  auto through_python = below_shell(python);
  fakes_.pid_of("python-codex");
  EXPECT_EQ(detect_agent_process(pid_text(through_python)), std::nullopt);

  auto nested = [&](std::string tag, int shells) {
    std::string command = fakes_.agent("amp", "", tag);
    for (int i = 0; i < shells; ++i) command = "bash -c " + shell_quote(command + "; true");
    return command;
  };
  auto four = below_shell(nested("amp-four", 4));
  auto three = below_shell(nested("amp-three", 3));
  fakes_.pid_of("amp-four");
  fakes_.pid_of("amp-three");
  EXPECT_EQ(detect_agent_process(pid_text(four)), std::nullopt);
  EXPECT_EQ(detect_agent_process(pid_text(three)), "amp");
  // Depth counts from the caller's level.
  EXPECT_EQ(detect_agent_process(pid_text(three), 1), std::nullopt);

  auto plain = below_shell("sleep 60");
  EXPECT_EQ(detect_agent_process(pid_text(plain)), std::nullopt);
  EXPECT_EQ(detect_agent_process("not-a-pid"), std::nullopt);
}

TEST_F(Probe, WhatPsAndPgrepSayDecides) {
  auto agent = below_shell(fakes_.agent("claude"));
  const auto claude = fakes_.pid_of("claude");
  ScopedEnv path("PATH", fakes_.bin() + ":/usr/bin:/bin");

  fakes_.script("ps", "echo /usr/local/bin/codex");
  EXPECT_EQ(detect_agent_process(pid_text(agent)), "codex");
  fakes_.script("ps", "echo Codex");
  EXPECT_EQ(detect_agent_process(pid_text(agent)), std::nullopt);

  // A hung ps is cut off at its deadline and reads as no agent.
  {
    ScopedEnv real_deadline("VORLITH_TEST_OUTSIDE_PROGRAM_MS", "750");
    fakes_.script("ps", "sleep 60");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(detect_agent_process(pid_text(agent)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    std::filesystem::remove(fakes_.bin() + "/ps");
  }

  // A pgrep that names the agent and then prints many blank lines.
  auto blank_lines = [&](int kib) {
    fakes_.script("pgrep", "echo " + std::to_string(claude) + "\nhead -c " + std::to_string(kib * 1024) +
                               " /dev/zero | tr '\\000' '\\n'");
  };
  blank_lines(100);
  EXPECT_EQ(detect_agent_process("1"), "claude");
  blank_lines(300);
  EXPECT_EQ(detect_agent_process("1"), std::nullopt);
}

TEST_F(Probe, TheAgentBelowATmuxPane) {
  testkit::PrivateTmux tmux;
  ScopedEnv tmpdir("TMUX_TMPDIR", tmux.dir());
  ScopedEnv outer("TMUX", std::nullopt);
  ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "shell", "sh -c " + shell_quote(fakes_.agent("opencode") + "; true")}))
      << tmux.last_error();
  ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "direct", fakes_.agent("claude")})) << tmux.last_error();
  fakes_.pid_of("opencode");
  fakes_.pid_of("claude");
  EXPECT_EQ(tmux_pane_pid("shell"), "opencode");
  // Only what runs below the pane's own process counts.
  EXPECT_EQ(tmux_pane_pid("direct"), std::nullopt);
  EXPECT_EQ(tmux_pane_pid("missing"), std::nullopt);
}

}  // namespace
