#pragma once
// A tmux server of the test's own (its socket in a private TMUX_TMPDIR), a
// private home directory for agent team files, and the TeamAuthority built
// over both exactly as the router builds it at start.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_team/team_authority.hpp"
#include "vorlith_testkit/waits.hpp"

extern char** environ;

namespace team_pane_test {

using namespace std::chrono_literals;
using vorlith_testkit::kLongWait;

class TempDir {
 public:
  explicit TempDir(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string new_incarnation() {
  auto bytes = vorlith_core::uuid::new_v4();
  return bytes ? vorlith_core::uuid::format_hyphenated(*bytes) : std::string();
}

inline vorlith_team::DiscoverySupervision supervision(std::chrono::milliseconds budget = kLongWait) {
  return {std::make_shared<std::atomic<bool>>(false), vorlith_team::Clock::now() + budget};
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class TeamPaneTest : public ::testing::Test {
 protected:
  TeamPaneTest() : sockets_("vorlith-team-sockets"), home_("vorlith-team-home") {}

  void SetUp() override {
    ASSERT_FALSE(sockets_.path().empty());
    ASSERT_FALSE(home_.path().empty());
    const std::string sockets = sockets_.path().string();
    const std::string home = home_.path().string();
    auto outcome = vorlith_team::discovery::build_team_authority(
        [sockets, home](std::string_view name) -> std::optional<std::string> {
          if (name == "TMUX_TMPDIR") return sockets;
          if (name == "HOME") return home;
          if (const char* value = ::getenv(std::string(name).c_str())) return std::string(value);
          return std::nullopt;
        });
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    authority_ = *outcome;
    ASSERT_TRUE(authority_->tmux.has_value()) << "tests need tmux installed";
  }

  ~TeamPaneTest() override {
    if (server_started_) (void)run_tmux({"kill-server"});
  }

  // This process's environment with the test's own socket directory and no
  // outer tmux client.
  std::vector<std::string> tmux_environment() const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view item(*entry);
      if (item.starts_with("TMUX=") || item.starts_with("TMUX_TMPDIR=") || item.starts_with("TMUX_PANE=")) continue;
      env.emplace_back(item);
    }
    env.push_back("TMUX_TMPDIR=" + sockets_.path().string());
    return env;
  }

  std::expected<vorlith_platform::RunResult, std::error_code> run_tmux(const std::vector<std::string>& args,
                                                                       std::chrono::milliseconds bound = kLongWait) {
    vorlith_platform::ProcessSpec launch;
    launch.program = authority_->tmux->executable_path;
    launch.argv = {launch.program};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = tmux_environment();
    return vorlith_platform::run_process(launch, {.timeout = bound});
  }

  // Runs tmux for the test's own setup; a failure fails the test.
  std::string tmux(const std::vector<std::string>& args, std::chrono::milliseconds bound = kLongWait) {
    server_started_ = true;
    auto run = run_tmux(args, bound);
    if (!run) {
      ADD_FAILURE() << "tmux could not run: " << run.error().message();
      return {};
    }
    EXPECT_EQ(run->status, 0) << "tmux " << args.front() << ": " << run->err;
    return run->out;
  }
  std::string tmux_line(const std::vector<std::string>& args) {
    std::string out = tmux(args);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A detached session running `command`; when the command ends in a
  // `tmux wait-for -S {signal}` the test can wait for it with wait_for.
  void new_session(const std::string& name, const std::string& command = "sleep 600",
                   const std::optional<std::string>& incarnation = std::nullopt) {
    tmux({"new-session", "-d", "-x", "120", "-y", "24", "-s", name, command});
    if (incarnation) tmux({"set-option", "-t", "=" + name + ":", "@vorlith_incarnation", *incarnation});
  }
  // Blocks until a pane command signals `channel` (tmux remembers a signal
  // that came first), for a minute at most.
  void wait_for(const std::string& channel) { tmux({"wait-for", channel}, 60s); }

  std::string pane_id(const std::string& session) {
    return tmux_line({"display-message", "-p", "-t", "=" + session + ":", "#{pane_id}"});
  }
  std::string capture(const std::string& target, const std::string& start) {
    return tmux({"capture-pane", "-t", target, "-p", "-J", "-S", start});
  }

  // Pane output reaches the server on its own schedule; tests look at the
  // pane until it shows what they expect.
  bool pane_shows(const std::string& target, const std::string& text, std::chrono::milliseconds limit = kLongWait) {
    return vorlith_testkit::wait_until([&] { return capture(target, "-0").find(text) != std::string::npos; }, limit);
  }

  const std::filesystem::path& home() const { return home_.path(); }
  const vorlith_team::TeamAuthority& authority() const { return *authority_; }
  std::shared_ptr<const vorlith_team::TeamAuthority> shared_authority() const { return authority_; }

  // A team configuration under the home; members as {name, pane id}.
  struct Member {
    std::string name;
    std::string pane;
    bool active = true;
    std::string backend = "tmux";
  };
  void write_team(const std::string& team, const std::vector<Member>& members) {
    const auto dir = home() / ".claude" / "teams" / team;
    std::filesystem::create_directories(dir);
    std::string json = R"({"name":")" + team + R"(","members":[)";
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& m = members[i];
      if (i) json += ",";
      json += R"({"agentId":"a)" + std::to_string(i) + R"(","name":")" + m.name + R"(","tmuxPaneId":")" + m.pane +
              R"(","backendType":")" + m.backend + R"(","isActive":)" + (m.active ? "true" : "false") + "}";
    }
    json += "]}";
    std::ofstream(dir / "config.json") << json;
  }

 private:
  TempDir sockets_;
  TempDir home_;
  std::shared_ptr<const vorlith_team::TeamAuthority> authority_;
  bool server_started_ = false;
};

}  // namespace team_pane_test
