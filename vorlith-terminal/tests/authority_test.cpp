// The terminals' own rules, driven without a host: the cloud terminal's
// session key and auth mode, input checked against its generation, and
// creation failures that must leave nothing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/process.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_terminal/authority.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

TEST(CloudTerminal, RemoteSessionKeyAndAuthMode) {
  using vorlith_terminal::remote_session_key;
  EXPECT_EQ(remote_session_key("t/é.1", std::nullopt), "t___1");  // one "_" per character, not per byte
  EXPECT_EQ(remote_session_key(std::string(100, 'a'), std::nullopt), std::string(64, 'a'));
  EXPECT_EQ(remote_session_key("tile", std::string("Ab-_9")), "Ab-_9");
  EXPECT_EQ(remote_session_key("", std::nullopt), "vorlith-cloud");
  using vorlith_terminal::CloudAuthMode;
  EXPECT_EQ(vorlith_terminal::cloud_auth_mode(std::string(" byok\n")), CloudAuthMode::Byok);
  EXPECT_EQ(vorlith_terminal::cloud_auth_mode(std::string("BYOK")), CloudAuthMode::Other);
  EXPECT_EQ(vorlith_terminal::cloud_auth_mode(std::nullopt), std::nullopt);
}

// The task's wake-up hook runs after each accepted send, once the command
// can be received, and never after the channel is closed.
TEST(CloudTerminal, TheCommandChannelWakesItsTaskOnEverySend) {
  using vorlith_terminal::CloudPtyCommand;
  vorlith_terminal::CloudCommandChannel channel;
  EXPECT_FALSE(channel.send(CloudPtyCommand{CloudPtyCommand::Input{"a"}}));  // no hook yet: queued only
  int wakes = 0;
  std::size_t queued_at_wake = 0;
  channel.set_wake([&] {
    ++wakes;
    while (channel.try_receive()) ++queued_at_wake;
  });
  EXPECT_FALSE(channel.send(CloudPtyCommand{CloudPtyCommand::Input{"b"}}));
  EXPECT_FALSE(channel.send(CloudPtyCommand{CloudPtyCommand::Detach{}}));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(queued_at_wake, 3u);
  channel.close();
  auto refused = channel.send(CloudPtyCommand{CloudPtyCommand::Kill{}});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::holds_alternative<CloudPtyCommand::Kill>(refused->command));
  channel.set_wake([&] { ++wakes; });  // a closed channel keeps no hook
  EXPECT_TRUE(channel.send(CloudPtyCommand{CloudPtyCommand::Input{"c"}}));
  EXPECT_EQ(wakes, 2);
}

// Input named for a generation is checked against it before anything is
// sent: a cloud terminal by its incarnation, an id with no terminal never
// matches. A refused write leaves nothing queued for the cloud task.
TEST(TerminalInput, AnExpectedGenerationIsCheckedBeforeTheInputIsSent) {
  using vorlith_terminal::CloudPtyCommand;
  using vorlith_terminal::GenerationChanged;
  using vorlith_terminal::TerminalInputError;
  vorlith_pty::PtyManagerOptions options;
  options.tmux_available = false;
  vorlith_terminal::TerminalAuthority authority(vorlith_terminal::unavailable_cloud_pty_runtime(), options);
  auto& cloud = authority.cloud_sessions()["c1"];
  cloud.incarnation = "0f4c2a1e-8b9d-4e3f-a2b1-c0d9e8f7a6b5";
  cloud.cells = std::make_shared<vorlith_terminal::CloudPtyCells>();
  cloud.commands = std::make_shared<vorlith_terminal::CloudCommandChannel>();
  const auto commands = cloud.commands;
  const std::string current = vorlith_terminal::generation_token("cloud-pty", cloud.incarnation);
  ASSERT_EQ(vorlith_terminal::terminal_generation(authority, "c1"), current);

  struct Case {
    const char* id;
    std::optional<std::string> expected;
    bool make_manager;
    bool close_channel;
    std::optional<TerminalInputError> error;  // none: written
  };
  const std::string not_found = "Session t not found";
  const Case cases[] = {
      {"c1", current, false, false, std::nullopt},
      {"c1", std::nullopt, false, false, std::nullopt},
      {"c1", "tg1_other", false, false, GenerationChanged{}},
      {"t", "tg1_other", false, false, GenerationChanged{}},
      {"t", std::nullopt, false, false, not_found},
      {"t", "tg1_other", true, false, GenerationChanged{}},
      {"t", std::nullopt, true, false, not_found},
      {"c1", "tg1_other", false, true, GenerationChanged{}},
      {"c1", current, false, true, std::string("Cloud PTY session closed: c1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.id << " " << c.expected.value_or("-") << " " << c.make_manager << " "
                                      << c.close_channel);
    if (c.make_manager) (void)authority.manager();
    if (c.close_channel) commands->close();
    auto written = vorlith_terminal::write_terminal_input(authority, c.id, "ls\n", c.expected);
    ASSERT_EQ(written.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(written.error().index(), c.error->index());
      if (auto* text = std::get_if<std::string>(&written.error())) {
        EXPECT_EQ(*text, std::get<std::string>(*c.error));
      }
    }
    auto sent = commands->try_receive();
    ASSERT_EQ(sent.has_value(), !c.error.has_value());
    if (sent) {
      EXPECT_EQ(std::get<CloudPtyCommand::Input>(sent->command).bytes, "ls\n");
    }
  }
}

class DiscardingSink final : public vorlith_pty::EventSink {
 public:
  void emit(std::string_view, const std::optional<std::string>&) override {}
};

// A child that never takes its gate down: the create gives up after the
// acknowledgement limit, and neither the terminal nor its child is left.
TEST(TerminalCreation, AGateThatIsNeverAcknowledgedFailsTheCreateAndLeavesNothing) {
  vorlith_testkit::ScopedEnv real_limit("VORLITH_TEST_GATE_ACK_MS", "2000");
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("silent-gate-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto gate = dir / "silent-gate";
  {
    std::ofstream script(gate);
    script << "#!/bin/sh\nsleep 60\n";
  }
  std::filesystem::permissions(gate, std::filesystem::perms(0755));

  vorlith_pty::PtyManagerOptions options;
  options.gate_executable = gate;
  options.tmux_available = false;
  vorlith_terminal::TerminalAuthority authority(vorlith_terminal::unavailable_cloud_pty_runtime(), options);
  vorlith_terminal::CreateTerminalRequest request;
  request.id = "t1";
  request.cwd = "/";
  request.cols = 80;
  request.rows = 24;
  auto created = vorlith_terminal::create_terminal(authority, request, std::make_shared<DiscardingSink>());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "timed out waiting for PTY launch gate acknowledgement");
  EXPECT_EQ(authority.manager().find_session("t1"), nullptr);
  EXPECT_FALSE(vorlith_terminal::terminal_generation(authority, "t1"));

  auto left = vorlith_platform::run_process(
      {.program = "pgrep", .argv = {"pgrep", "-f", gate.string()}, .search_path = true},
      {.timeout = vorlith_testkit::kLongWait});
  ASSERT_TRUE(left);
  EXPECT_NE(left->status, 0) << "still running: " << left->out;
  std::filesystem::remove_all(dir);
}

// What a create meets when tmux answers the incarnation settle badly: a
// tmux program of the test's own stands in for the real one on PATH.
TEST(TerminalCreation, ASessionWhoseIncarnationCannotBeReadIsNotAttached) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"case \"$1\" in has-session) exit 0;; *) echo 'no such option' >&2; exit 1;; esac\n",
       "tmux session t1 has no readable incarnation"},
      {"echo 'error connecting to /tmp/x (Permission denied)' >&2; exit 1\n",
       "Failed to inspect tmux session t1: error connecting to /tmp/x (Permission denied)"},
  };
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("fake-tmux-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  for (const auto& c : cases) {
    {
      std::ofstream script(dir / "tmux", std::ios::trunc);
      script << "#!/bin/sh\n" << c.script;
    }
    std::filesystem::permissions(dir / "tmux", std::filesystem::perms(0755));
    vorlith_pty::PtyManagerOptions options;
    options.tmux_available = true;
    vorlith_terminal::TerminalAuthority authority(vorlith_terminal::unavailable_cloud_pty_runtime(), options);
    vorlith_terminal::CreateTerminalRequest request;
    request.id = "t1";
    request.cwd = "/";
    request.cols = 80;
    request.rows = 24;
    request.tmux_session_name = "t1";
    auto created = vorlith_terminal::create_terminal(authority, request, std::make_shared<DiscardingSink>());
    ASSERT_FALSE(created) << c.script;
    EXPECT_EQ(created.error(), c.error);
    EXPECT_EQ(authority.manager().find_session("t1"), nullptr);
  }
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
