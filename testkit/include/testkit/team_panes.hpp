#pragma once
// A Claude team whose members sit in real tmux panes: a tmux server on a
// socket directory of the test's own and a temporary home holding the
// team's configuration, as the pane methods find them. Header-only and
// free of the rest of the test kit, so a component's tests can use it
// without the host; the includer links the platform library and the test
// support.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "vorlith_testkit/waits.hpp"

namespace testkit {

// A directory of the test's own, removed with everything in it.
class TeamTempDir {
 public:
  TeamTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlith-team-panes-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  ~TeamTempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TeamTempDir(const TeamTempDir&) = delete;
  TeamTempDir& operator=(const TeamTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class TeamPanes {
 public:
  TeamPanes() = default;
  ~TeamPanes() { (void)tmux({"kill-server"}); }
  TeamPanes(const TeamPanes&) = delete;
  TeamPanes& operator=(const TeamPanes&) = delete;

  const std::string& home() const { return home_.path(); }
  const std::string& tmux_dir() const { return tmux_dir_.path(); }

  // What a host or a team authority reads: this home, this tmux server and
  // a PATH whose tmux is the system's.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home()}, {"TMUX_TMPDIR", tmux_dir()}, {"PATH", "/usr/bin:/bin"}};
  }

  // tmux on the private server; its output without the final line feed, or
  // none when it fails.
  std::optional<std::string> tmux(std::vector<std::string> args,
                                  std::chrono::milliseconds bound = vorlith_testkit::kLongWait) const {
    vorlith_platform::ProcessSpec launch;
    launch.program = "/usr/bin/tmux";
    launch.argv = {"tmux"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = std::vector<std::string>{"TMUX_TMPDIR=" + tmux_dir(), "PATH=/usr/bin:/bin", "HOME=" + home()};
    auto r = vorlith_platform::run_process(launch, {.timeout = bound});
    if (!r || r->status != 0) return std::nullopt;
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // A new session of one 80x24 pane running `command`; the pane's id.
  std::string open_pane(const std::string& session, const std::string& command) {
    auto id = tmux({"new-session", "-d", "-s", session, "-x", "80", "-y", "24", "-P", "-F", "#{pane_id}", command});
    EXPECT_TRUE(id) << "tmux could not start " << session;
    return id.value_or("");
  }

  // A pane that shows `text` (no quotes in it) and then stays still;
  // returns once the pane has printed it.
  std::string open_still_pane(const std::string& session, const std::string& text) {
    const std::string channel = session + "-printed";
    auto id = open_pane(session, "printf '" + text + "'; tmux wait-for -S " + channel + "; exec sleep 100000");
    EXPECT_TRUE(tmux({"wait-for", channel})) << session;
    return id;
  }

  // Waits, for a minute at most, until a pane command signals `channel`
  // with `tmux wait-for -S` (a signal that came first is remembered).
  bool wait_for(const std::string& channel) const {
    return tmux({"wait-for", channel}, std::chrono::minutes(1)).has_value();
  }

  // Writes the team's config.json, each member live in its pane. Written
  // after the panes were opened, so no session is newer than the file.
  void write_team(const std::string& team, const std::vector<std::pair<std::string, std::string>>& members) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, pane] : members)
      list.push_back({{"agentId", name + "@" + team},
                      {"name", name},
                      {"tmuxPaneId", pane},
                      {"backendType", "tmux"},
                      {"isActive", true},
                      {"cwd", home()}});
    const auto dir = std::filesystem::path(home()) / ".claude" / "teams" / team;
    std::filesystem::create_directories(dir);
    const auto file = (dir / "config.json").string();
    std::ofstream(file, std::ios::trunc) << nlohmann::json{{"name", team}, {"members", list}}.dump();
    ::chmod(file.c_str(), 0600);
  }

  static std::string tile_of(const std::string& team, const std::string& member) {
    return "pane-" + team + "-" + member;
  }

 private:
  TeamTempDir home_;
  TeamTempDir tmux_dir_;
};

}  // namespace testkit
