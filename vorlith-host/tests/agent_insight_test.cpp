// The agent insight methods through the built host: a profile with a
// folder granted through the workspace methods, a HOME of the test's own
// laid out as Claude Code keeps its projects, and raw PTY terminals (no
// tmux on PATH) whose directory, start and agent the methods use.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "testkit/host_fixture.hpp"
#include "vorlith_team/claude_projects.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::ProfileHost;
using testkit::TempDir;
using testkit::write_file;

json insight_error(const char* operation, bool retryable) {
  return {{"code", "agent_insight_unavailable"},
          {"message", "Agent insight is unavailable"},
          {"retryable", retryable},
          {"details", {{"operation", operation}}}};
}

// Sets a file's modification time to the wall clock now, read precisely:
// file systems stamp writes with a coarse clock that may lag behind it.
void touch_now(const std::string& path) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string assistant_usage(std::uint64_t input, std::uint64_t output) {
  return json{{"type", "assistant"},
              {"message", {{"model", "claude-sonnet-4-6"},
                           {"content", json::array({{{"type", "text"}, {"text", "done"}}})},
                           {"usage", {{"input_tokens", input}, {"output_tokens", output}}}}}}
             .dump() +
         "\n";
}

struct Layout {
  TempDir home_dir;
  TempDir work_dir;
  std::string home = fs::canonical(home_dir.path()).string();
  std::string workspace = fs::canonical(work_dir.path()).string() + "/my.proj";

  Layout() { fs::create_directories(workspace); }

  // Claude's project directory of `path`, named as Claude Code names it.
  std::string project(const std::string& path) const {
    return home + "/.claude/projects/" + vorlith_team::claude::project_folder_name(path);
  }
};

// A host whose terminals are raw PTYs and whose HOME is `home`.
testkit::HostOptions options(const std::string& home) {
  auto o = testkit::host_options({{"PATH", "/nonexistent"}, {"HOME", home}});
  o.unset_env = {"TMUX", "TMUX_TMPDIR"};
  return o;
}

class AgentInsight : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.handshaken());
    auto granted = h.call("workspace_register_open", {{"path", layout.workspace}, {"directory", true}});
    ASSERT_TRUE(granted.value("ok", false)) << granted.dump();
  }

  json create_terminal(const std::string& id, const std::string& cwd, const char* agent = "claude") {
    return h.call("pty_create", {{"id", id}, {"cols", 80}, {"rows", 24}, {"cwd", cwd}, {"agentType", agent}});
  }

  Layout layout;
  ProfileHost h{options(layout.home)};
};

TEST_F(AgentInsight, ProjectRulesFollowTheTerminalsAgentAndDirectory) {
  write_file(layout.workspace + "/CLAUDE.md", "# Rules\nKeep\tit short\n");
  write_file(layout.workspace + "/src/AGENTS.md", "agents first\n");
  ASSERT_TRUE(create_terminal("tile-a", layout.workspace + "/src")["ok"]);
  ASSERT_TRUE(create_terminal("tile-b", layout.workspace + "/src", "codex")["ok"]);

  auto claude = h.call("read_project_rules", {{"workspacePath", layout.workspace}, {"tileId", "tile-a"}});
  ASSERT_TRUE(claude["ok"]) << claude.dump();
  EXPECT_EQ(claude["result"], (json{{"filename", "AGENTS.md"},
                                    {"source_path", layout.workspace + "/src/AGENTS.md"},
                                    {"first_line", "agents first"},
                                    {"full_text", "agents first\n"}}));
  fs::remove(layout.workspace + "/src/AGENTS.md");
  claude = h.call("read_project_rules", {{"workspacePath", layout.workspace}, {"tileId", "tile-a"}});
  EXPECT_EQ(claude["result"]["filename"], "CLAUDE.md");
  EXPECT_EQ(claude["result"]["first_line"], "Keep it short");
  auto codex = h.call("read_project_rules", {{"workspacePath", layout.workspace}, {"tileId", "tile-b"}});
  EXPECT_EQ(codex["result"]["filename"], "CLAUDE.md");

  fs::remove(layout.workspace + "/CLAUDE.md");
  EXPECT_EQ(h.call("read_project_rules", {{"workspacePath", layout.workspace}, {"tileId", "tile-a"}})["result"],
            nullptr);
}

// The rule files a tile reads follow its program: the Codex programs read
// Codex's order, every other program (Claude Code under any name, a shell)
// Claude's.
TEST_F(AgentInsight, ProjectRulesProviderFollowsTheTerminalsProgram) {
  write_file(layout.workspace + "/CLAUDE.md", "claude rules\n");
  write_file(layout.workspace + "/AGENTS.md", "agents rules\n");
  struct Case {
    const char* tile;
    std::optional<std::string> agent;
    const char* filename;
  };
  const Case cases[] = {{"tile-cc", "claude-code", "CLAUDE.md"},
                        {"tile-claude", "claude", "CLAUDE.md"},
                        {"tile-shell", std::nullopt, "CLAUDE.md"},
                        {"tile-codex", "codex", "AGENTS.md"},
                        {"tile-app", "codex-app-server", "AGENTS.md"}};
  for (const auto& c : cases) {
    json params{{"id", c.tile}, {"cols", 80}, {"rows", 24}, {"cwd", layout.workspace}};
    if (c.agent) params["agentType"] = *c.agent;
    ASSERT_TRUE(h.call("pty_create", params)["ok"]) << c.tile;
    auto rules = h.call("read_project_rules", {{"workspacePath", layout.workspace}, {"tileId", c.tile}});
    ASSERT_TRUE(rules["ok"]) << c.tile << " " << rules.dump();
    EXPECT_EQ(rules["result"]["filename"], c.filename) << c.tile;
  }
}

TEST_F(AgentInsight, ResumableSessionsAndStatsReadClaudesProjectFiles) {
  const auto project = layout.project(layout.workspace);
  write_file(project + "/older.jsonl",
             json{{"type", "user"}, {"message", {{"content", "  fix   the\tbuild "}}}}.dump() + "\n" +
                 assistant_usage(10, 1));
  struct timespec old_times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (project + "/older.jsonl").c_str(), old_times, 0), 0);

  ASSERT_TRUE(create_terminal("tile-s", layout.workspace)["ok"]);
  write_file(project + "/current.jsonl", assistant_usage(4000, 120));
  touch_now(project + "/current.jsonl");

  auto sessions = h.call("list_resumable_claude_sessions", {{"workspacePath", layout.workspace}});
  ASSERT_TRUE(sessions["ok"]) << sessions.dump();
  ASSERT_EQ(sessions["result"].size(), 2u);
  EXPECT_EQ(sessions["result"][0]["session_id"], "current");
  EXPECT_EQ(sessions["result"][1], (json{{"session_id", "older"},
                                         {"started_at", sessions["result"][1]["started_at"]},
                                         {"last_activity_at", 1'700'000'000'000},
                                         {"last_user_preview", "fix the build"},
                                         {"last_assistant_preview", "done"},
                                         {"turn_count", 1}}));

  auto stats = h.call("agent_session_stats", {{"tileId", "tile-s"}});
  ASSERT_TRUE(stats["ok"]) << stats.dump() << h.p.stderr_text();
  EXPECT_EQ(stats["result"], (json{{"context_tokens", 4000},
                                   {"output_tokens_last", 120},
                                   {"model", "claude-sonnet-4-6"},
                                   {"context_window", 1'000'000},
                                   {"workflow_tokens", nullptr},
                                   {"workflow_active", false}}));
}

TEST_F(AgentInsight, RefusalsNameWhatWentWrong) {
  fs::create_directories(layout.home + "/elsewhere");
  ASSERT_TRUE(create_terminal("outside", layout.home + "/elsewhere")["ok"]);
  ASSERT_TRUE(create_terminal("inside", layout.workspace)["ok"]);
  const json kBadTile = {{"code", "invalid_params"}, {"message", "PTY session id is invalid"}, {"retryable", false}};
  const json kContract = {{"code", "invalid_params"},
                          {"message", "Request parameters do not match the method contract"},
                          {"retryable", false}};
  struct Case {
    const char* method;
    json params;
    json error;
  };
  const Case cases[] = {
      {"read_project_rules", {{"workspacePath", layout.workspace}, {"tileId", "no-such-tile"}},
       insight_error("stale_tile", true)},
      {"agent_session_stats", {{"tileId", "no-such-tile"}}, insight_error("stale_tile", true)},
      {"agent_session_stats", {{"tileId", "../up"}}, kBadTile},
      {"read_project_rules", {{"workspacePath", layout.workspace}, {"tileId", ""}}, kBadTile},
      {"read_project_rules", {{"workspacePath", layout.workspace}}, kContract},
      {"list_resumable_claude_sessions", {{"workspacePath", layout.workspace}, {"extra", 1}}, kContract},
      {"list_resumable_claude_sessions", {{"workspacePath", layout.workspace + "/sub"}},
       insight_error("workspace_not_granted", false)},
      {"read_project_rules", {{"workspacePath", layout.home}, {"tileId", "inside"}},
       insight_error("workspace_not_granted", false)},
      {"read_project_rules", {{"workspacePath", layout.workspace}, {"tileId", "outside"}},
       insight_error("workspace_mismatch", false)},
      {"agent_session_stats", {{"tileId", "outside"}}, insight_error("workspace_not_granted", false)},
      // No Claude project for the workspace: logged, and retryable.
      {"agent_session_stats", {{"tileId", "inside"}}, insight_error("agent_session_stats", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + std::string(" ") + c.params.dump());
    // A worker counts against the family until it is reaped, which may be a
    // moment after its answer arrived: the family's busy answer is not what
    // this test is about, so it asks again.
    auto r = h.call(c.method, c.params);
    for (auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
         r["error"] == insight_error("busy", true) && std::chrono::steady_clock::now() < until;)
      r = h.call(c.method, c.params);
    EXPECT_FALSE(r["ok"]);
    EXPECT_EQ(r["error"], c.error);
  }
  EXPECT_TRUE(h.p.wait_for_stderr("bounded Agent insight failed for agent_session_stats: Claude insight unavailable"));
}

TEST_F(AgentInsight, AThirdRequestFindsTheFamilyBusy) {
  ASSERT_TRUE(h.call("test_agent_insight_hold", {{"mode", "latch"}})["ok"]);
  EXPECT_EQ(h.call("host_status")["result"]["agentInsightWorkers"], 0);
  std::vector<std::string> held;
  for (int i = 0; i < 2; ++i)
    held.push_back(h.p.send_request("list_resumable_claude_sessions", {{"workspacePath", layout.workspace}}));
  ASSERT_EQ(h.call("test_latch_entered", {{"count", 2}})["result"], (json{{"entered", true}}));
  // host_status follows the count of running workers.
  EXPECT_EQ(h.call("host_status")["result"]["agentInsightWorkers"], 2);
  auto busy = h.call("list_resumable_claude_sessions", {{"workspacePath", layout.workspace}});
  EXPECT_EQ(busy["error"], insight_error("busy", true));
  ASSERT_TRUE(h.call("test_latch_release")["ok"]);
  for (const auto& id : held) {
    auto r = h.p.response_for(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["result"], json::array());
  }
}

TEST_F(AgentInsight, APassedDeadlineEndsTheReadAndIsLogged) {
  ASSERT_TRUE(h.call("test_agent_insight_hold", {{"mode", "deadline"}})["ok"]);
  auto id = h.p.send_request("list_resumable_claude_sessions", {{"workspacePath", layout.workspace}}, 50);
  auto r = h.p.response_for(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json["error"], insight_error("list_resumable_claude_sessions", true));
  EXPECT_TRUE(h.p.wait_for_stderr(
      "bounded Agent insight failed for list_resumable_claude_sessions: stale workspace request"));
}

TEST_F(AgentInsight, KillingTheTilesTerminalCancelsItsInsight) {
  ASSERT_TRUE(create_terminal("tile-k", layout.workspace)["ok"]);
  ASSERT_TRUE(h.call("test_agent_insight_hold", {{"mode", "latch"}})["ok"]);
  auto id = h.p.send_request("agent_session_stats", {{"tileId", "tile-k"}});
  ASSERT_EQ(h.call("test_latch_entered", {{"count", 1}})["result"], (json{{"entered", true}}));
  ASSERT_TRUE(h.call("pty_kill", {{"id", "tile-k"}})["ok"]);
  auto r = h.p.response_for(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json["error"], insight_error("agent_session_stats", true));
  EXPECT_TRUE(h.p.wait_for_stderr("bounded Agent insight failed for agent_session_stats: stale workspace request"));
}

TEST(AgentInsightAuthority, AHomeThatCannotBePinnedLeavesClaudeReadsUnavailable) {
  Layout layout;
  TempDir links;
  const std::string home_link = links.path() + "/home";
  fs::create_directory_symlink(layout.home, home_link);
  ProfileHost h(options(home_link));
  ASSERT_TRUE(h.handshaken());
  ASSERT_TRUE(h.call("workspace_register_open", {{"path", layout.workspace}, {"directory", true}})["ok"]);
  EXPECT_EQ(h.call("list_resumable_claude_sessions", {{"workspacePath", layout.workspace}})["error"],
            insight_error("authority", false));
  ASSERT_TRUE(h.call("pty_create", {{"id", "t"}, {"cols", 80}, {"rows", 24}, {"cwd", layout.workspace},
                                     {"agentType", "claude"}})["ok"]);
  EXPECT_EQ(h.call("agent_session_stats", {{"tileId", "t"}})["error"], insight_error("authority", false));
  // The rules come from the workspace alone.
  write_file(layout.workspace + "/CLAUDE.md", "rule\n");
  EXPECT_EQ(h.call("read_project_rules", {{"workspacePath", layout.workspace}, {"tileId", "t"}})["result"]["filename"],
            "CLAUDE.md");
}

}  // namespace
