// A supervised run whose two branches run different outside agents in
// terminals, through the built host as the front end drives it: the real
// Codex CLI in one tile and the real Claude Code in the other, both pointed
// at loopback models and sharing one home, as on a user's machine. Each
// worktree ends in the same segment ("attempt-1"); once validation has
// ended both tiles' sessions, the critic is shown each branch's own reply,
// read through the branch's own agent.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backend_invoke_support.hpp"
#include "platform/process.hpp"
#include "supervised_explore_support.hpp"
#include "terminal_branch_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/profile.hpp"
#include "vorlith_testkit/claude_code.hpp"
#include "vorlith_testkit/codex_cli.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = vorlith_testkit::http;
namespace cc = vorlith_testkit::claude_code;
namespace cx = vorlith_testkit::codex;
using backend_invoke_test::result_of;
using nlohmann::json;
using terminal_branch_test::Rows;

// The task of each branch, and the agent that runs it.
const std::vector<std::string> kTasks = {"north", "south"};
const std::vector<std::string> kAgents = {"codex", "claude"};

// Each model answers with the task its request carries: "I answered" and
// the task. A request that carries neither (a title, a warm-up) gets "ok".
std::string answer_for(const std::string& text) {
  for (const auto& task : kTasks)
    if (text.find(task) != std::string::npos) return "I answered " + task;
  return "ok";
}

cc::ModelAnswer claude_answer(const json& body) {
  std::string text;
  for (const auto& message : body.value("messages", json::array()))
    if (message.value("role", "") == "user") text += cc::message_text(message);
  return cc::ModelAnswer::saying(answer_for(text));
}

cx::ModelAnswer codex_answer(const json& body) {
  if (body.contains("tools") && body["tools"].is_array() && body["tools"].empty()) return cx::ModelAnswer::saying("ok");
  return cx::ModelAnswer::saying(answer_for(body.value("input", json::array()).dump()));
}

class MixedAgentTerminalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto claude_cli = cc::installed_cli();
    if (!claude_cli) GTEST_SKIP() << claude_cli.error();
    auto codex_cli = cx::installed_cli();
    if (!codex_cli) GTEST_SKIP() << codex_cli.error();
    claude_model_.respond(claude_answer);
    codex_model_.respond(codex_answer);
    supervised_explore_test::write_check_project(repo());
    claude_.emplace(*claude_cli, claude_model_.port(),
                    std::vector<std::string>{fs::canonical(fs::temp_directory_path()).string(), fs::canonical(repo())});
    // One home for both agents: Codex keeps its sessions in its .codex.
    fs::create_directories(codex_home());
    std::ofstream(config_toml()) << cx::config_toml(codex_model_.port());
    fs::create_directories(codex_bin());
    fs::create_symlink(codex_cli->launcher, codex_bin() + "/codex");
    fs::create_directories(sockets());
    auto options = testkit::host_options({{"HOME", claude_->home()},
                                          {"CODEX_HOME", codex_home()},
                                          {"PATH", codex_bin() + ":" + claude_->bin() + ":/usr/local/bin:/usr/bin:/bin"},
                                          {"TMUX_TMPDIR", sockets()}});
    options.unset_env.push_back("TMUX");
    host_.emplace(std::move(options));
    ASSERT_TRUE(host_->handshaken());
    front_end_.emplace(*host_);
    ASSERT_EQ(host_->call("claude_hook_install")["ok"], true);
  }

  void TearDown() override {
    if (!claude_) return;
    (void)terminal_branch_test::tmux(sockets(), {"kill-server"});
  }

  std::string repo() const { return tmp_.path() + "/source"; }
  std::string sockets() const { return tmp_.path() + "/sockets"; }
  std::string codex_bin() const { return tmp_.path() + "/codex-bin"; }
  std::string codex_home() const { return claude_->home() + "/.codex"; }
  std::string config_toml() const { return codex_home() + "/config.toml"; }

  Rows rows(const std::string& query) { return front_end_->rows(query); }
  Rows column(const std::string& name) { return front_end_->fork_column(name); }

  std::string screen(const std::string& tile) { return terminal_branch_test::screen(sockets(), tile); }

  // Every launch begun in a terminal of its tile in its worktree, where the
  // branch's agent is started on its task, and completed. The tiles.
  std::vector<std::string> launch() {
    std::vector<std::string> tiles;
    for (const auto& leased : front_end_->claim("supervisor_claim_launch_jobs")) {
      const std::string id = leased["id"];
      result_of(front_end_->job("supervisor_materialize_launch_worktree", id));
      const json payload = result_of(front_end_->job("supervisor_begin_launch_dispatch", id));
      const std::string tile = payload.value("tile_id", "");
      const std::string cwd = payload.value("cwd", "");
      const Rows fork = rows("SELECT agent_type||'|'||task_text FROM ensemble_forks WHERE tile_id='" + tile + "'");
      EXPECT_EQ(fork.size(), 1u);
      const std::string agent = fork.at(0).substr(0, fork.at(0).find('|'));
      const std::string task = fork.at(0).substr(fork.at(0).find('|') + 1);
      std::string command;
      if (agent == "codex") {
        // Codex asks before it works in a folder it does not trust.
        std::ofstream(config_toml(), std::ios::app) << "\n[projects.\"" << cwd << "\"]\ntrust_level = \"trusted\"\n";
        command = codex_bin() + "/codex '" + task + "'";
      } else {
        command = claude_->bin() + "/claude '" + task + "'";
      }
      const json terminal = {{"id", tile},   {"cols", 120},  {"rows", 40}, {"cwd", cwd},
                             {"tmuxSessionName", tile}, {"agentType", agent}};
      EXPECT_EQ(host_->call("pty_create", terminal).value("ok", false), true) << host_->p.stderr_text();
      EXPECT_EQ(host_->call("pty_write", {{"id", tile}, {"data", command + "\n"}}).value("ok", false), true);
      EXPECT_EQ(result_of(front_end_->job("supervisor_complete_launch_job", id)), json(nullptr));
      tiles.push_back(tile);
    }
    return tiles;
  }

  testkit::TempDir tmp_;
  cc::ClaudeModel claude_model_;
  cx::CodexModel codex_model_;
  std::optional<cc::ClaudeHome> claude_;
  std::optional<testkit::ProfileHost> host_;
  std::optional<terminal_branch_test::FrontEnd> front_end_;
};

TEST_F(MixedAgentTerminalRun, TheCriticIsShownEachBranchsOwnReplyReadThroughItsOwnAgent) {
  supervised_explore_test::explore(*host_, repo(), kTasks, kAgents, "toolu_01mixed");
  const Rows runs = rows("SELECT id FROM ensemble_runs");
  ASSERT_EQ(runs.size(), 1u);
  const std::string run = runs[0];
  ASSERT_EQ(column("agent_type"), (Rows{"codex", "claude"}));
  // The front end watches the agents: the watcher binds each branch's
  // conversation to its tile and reads the end of Codex's turn.
  const std::string lease = "agent-watcher-" + testkit::random_uuid();
  ASSERT_EQ(host_->call("agent_watcher_start", {{"leaseId", lease}})["ok"], true);
  const std::vector<std::string> tiles = launch();
  ASSERT_EQ(tiles.size(), 2u);

  // Claude Code's Stop hook moves its branch on, the watcher Codex's.
  const auto until = std::chrono::steady_clock::now() + 3 * testkit::kLongWait;
  while ((!rows("SELECT id FROM ensemble_forks WHERE status='running'").empty() ||
          !rows("SELECT id FROM ensemble_forks WHERE external_thread_id IS NULL").empty()) &&
         std::chrono::steady_clock::now() < until) {
    result_of(host_->call("claude_scan_notifications"));
    host_->call("agent_watcher_nudge");
  }
  std::string screens;
  for (const auto& tile : tiles) screens += "--- " + tile + "\n" + screen(tile);
  ASSERT_EQ(column("status"), (Rows{"validating", "validating"}))
      << codex_model_.bodies().size() << " Codex and " << claude_model_.bodies().size() << " Claude model requests\n"
      << screens;
  const Rows threads = column("external_thread_id");
  for (const auto& thread : threads) EXPECT_NE(thread, "<null>") << screens;
  // Every worktree ends in the same segment, the one a search by folder
  // name matches.
  const Rows cwds = column("cwd");
  for (const auto& cwd : cwds) EXPECT_TRUE(cwd.ends_with("/attempt-1")) << cwd;

  // Validation ends both tiles' sessions.
  const std::vector<std::string> validating = front_end_->validate(2);
  ASSERT_EQ(validating.size(), 2u);
  for (const auto& id : validating) EXPECT_TRUE(host_->p.response_for(id)) << id;

  const Rows fork_ids = column("id"), tile_ids = column("tile_id"), dispatches = column("dispatch_id");
  http::ScriptedProvider critic(http::WireStyle::Anthropic);
  critic.push(http::ScriptedAnswer::saying({json{{"scores", {{{"fork_id", fork_ids[0]}, {"score", 7}, {"rationale", "apt"}},
                                                             {{"fork_id", fork_ids[1]}, {"score", 6}, {"rationale", "plain"}}}},
                                                 {"recommended_fork_id", fork_ids[0]}}
                                                .dump()}));
  const json scored = result_of(front_end_->call(
      "ensemble_run_critic", {{"run_id", run},
                              {"forks", terminal_branch_test::critic_forks(fork_ids, tile_ids, cwds, dispatches)},
                              {"config", critic.config()}}));
  EXPECT_EQ(scored.value("recommended_fork_id", ""), fork_ids[0]) << scored.dump();
  ASSERT_EQ(critic.request_count(), 1u);
  const std::string shown = critic.messages(0).dump();
  for (std::size_t k = 0; k < fork_ids.size(); ++k) {
    const auto at = shown.find("(fork_id: " + fork_ids[k] + ",");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string section = shown.substr(at, shown.find("---END FORK", at) - at);
    EXPECT_NE(section.find("I answered " + kTasks[k]), std::string::npos) << kAgents[k] << "'s branch: " << section;
    EXPECT_EQ(section.find("I answered " + kTasks[1 - k]), std::string::npos) << kAgents[k] << "'s branch: " << section;
  }

  // The host's read of a tile's last reply is the same reading.
  for (std::size_t k = 0; k < fork_ids.size(); ++k)
    EXPECT_EQ(result_of(front_end_->call("read_agent_last_response",
                                         {{"cwd", cwds[k]}, {"pid", nullptr}, {"tmuxSession", tile_ids[k]}})),
              "I answered " + kTasks[k])
        << kAgents[k];
}

}  // namespace
