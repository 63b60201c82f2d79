// vorlith-tests: one thread
// read_agent_output through the executor, with the process's session
// database: a supervised branch's tile is read through the branch's own
// agent, though another agent's conversation lies in the same worktree.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_db_support.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_team/claude_projects.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorlith_agent::testing::process_agent_db;
using vorlith_agent::tools::ToolResult;
using vorlith_providers::ToolCall;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(ReadAgentOutput, ABranchsTileIsReadThroughTheBranchsOwnAgent) {
  vorlith_testkit::TempDir dir("vorlith-read-agent-output");
  const fs::path home = dir.path() / "home";
  vorlith_testkit::ScopedEnv home_env("HOME", home.string());
  vorlith_testkit::ScopedEnv codex_home("CODEX_HOME", std::nullopt);
  vorlith_testkit::ScopedEnv tmux_dir("TMUX_TMPDIR", dir.path().string());
  vorlith_testkit::ScopedEnv tmux("TMUX", std::nullopt);
  vorlith_testkit::ScopedEnv opencode("OPENCODE_DB_PATH", (dir.path() / "no-opencode.db").string());
  vorlith_cli_agents::jsonl::reset_transcript_caches_for_tests();

  vorlith_agent::tools::ToolContext context;
  context.turn_binding = process_agent_db().begin_turn();
  ASSERT_TRUE(context.turn_binding);
  auto run = vorlith_agent::testing::supervised_run_request("rao", 1, "ws", context.turn_binding->session_id());
  ASSERT_TRUE(vorlith_supervisor::create_supervised_run(process_agent_db().db, run, 1000));
  const fs::path worktree = dir.path() / "worktrees/rao/rao-f0/attempt-1";
  fs::create_directories(worktree);
  {
    auto locked = process_agent_db().db.lock_connection();
    const std::string sql = "UPDATE ensemble_forks SET agent_type='codex',worktree_materialized_at=1,cwd='" +
                            worktree.string() + "' WHERE id='rao-f0'";
    ASSERT_EQ(sqlite3_exec(locked.db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // The branch's Codex rollout, and a Claude Code conversation someone had
  // in the same directory, which the plain search reads first.
  write(home / ".codex/sessions/2026/12/30/rollout-2026-12-30T19-49-23-01a2c880-0706-7f42-a116-76c6409f10e2.jsonl",
        json{{"type", "session_meta"}, {"payload", {{"id", "s"}, {"cwd", worktree.string()}}}}.dump() + "\n" +
            json{{"type", "event_msg"}, {"payload", {{"type", "agent_message"}, {"message", "the codex branch"}}}}.dump() +
            "\n");
  write(home / ".claude/projects" / vorlith_team::claude::project_folder_name(worktree.string()) / "s.jsonl",
        json{{"type", "assistant"},
             {"cwd", worktree.string()},
             {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "claude"}}})}}}}
                .dump() +
            "\n");

  // The reply, or the error's text after "error: ".
  const auto read = [&](json input) {
    const ToolResult result =
        vorlith_agent::tools::execute_tool(ToolCall{"call-1", "read_agent_output", std::move(input)}, context);
    return (result.is_error ? "error: " : "") + result.content;
  };
  EXPECT_EQ(read({{"cwd", worktree.string()}, {"tmux_session", "rao-t0"}}), "the codex branch");
  // Another tile in the same directory is no branch's.
  EXPECT_EQ(read({{"cwd", worktree.string()}, {"tmux_session", "plain"}}), "claude");
}

}  // namespace
