// A supervised run whose branches are the real Claude Code in terminals,
// through the built host as the front end drives it, on a repository as
// real ones are: `* text=auto` in its .gitattributes, an npm project with
// no dependencies whose check is `npm test`, and a run id that holds "_"
// (the tool call's id). Each branch's Claude Code, pointed at a loopback
// model, writes its answer with its own Write tool in its worktree, keeps
// its conversation in the project folder the host names for that worktree
// and, its turn over, runs the Stop hook the host installed, which moves
// the branch on. Two branches pass the project's check and one fails it;
// the critic sees each branch's own reply, the chosen winner lands in the
// source repository and the worktrees are retired.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "backend_invoke_support.hpp"
#include "platform/process.hpp"
#include "supervised_explore_support.hpp"
#include "terminal_branch_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/profile.hpp"
#include "vorlith_team/claude_projects.hpp"
#include "vorlith_testkit/claude_code.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = vorlith_testkit::http;
namespace cc = vorlith_testkit::claude_code;
using backend_invoke_test::result_of;
using supervised_explore_test::git_output;
using nlohmann::json;
using terminal_branch_test::Rows;
const std::vector<std::string> kWords = {"north", "south", "broken"};

// The model behind every branch's Claude Code: asked for a word, it writes
// the word into answer.txt of the working directory Claude Code tells it,
// then says what it wrote.
cc::ModelAnswer branch_answer(const json& body) {
  if (!body.contains("tools")) return cc::ModelAnswer::saying("ok");
  // The task is the prompt the branch's Claude Code was started with: a
  // user text block that is one of the words.
  std::string word, text;
  for (const auto& message : body.value("messages", json::array())) {
    text += cc::message_text(message);
    if (message.value("role", "") != "user") continue;
    const auto& content = message["content"];
    for (const auto& block : content.is_array() ? content : json::array({{{"type", "text"}, {"text", content}}}))
      for (const auto& w : kWords)
        if (block.value("type", "") == "text" && block["text"].is_string() && block["text"] == w) word = w;
  }
  const auto& last = body["messages"].back();
  const bool answered_tool = last.value("content", json()).dump().find("\"tool_result\"") != std::string::npos;
  if (answered_tool) return cc::ModelAnswer::saying("I wrote " + word);
  const std::string marker = "Primary working directory: ";
  const auto at = text.find(marker);
  if (at == std::string::npos || word.empty()) return cc::ModelAnswer::saying("no word or no working directory");
  const auto end = text.find('\n', at);
  const std::string cwd = text.substr(at + marker.size(), end - at - marker.size());
  return cc::ModelAnswer::calling(
      {"toolu_write_" + word, "Write", {{"file_path", cwd + "/answer.txt"}, {"content", word + "\n"}}});
}

class ClaudeCodeTerminalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto installed = cc::installed_cli();
    if (!installed) GTEST_SKIP() << installed.error();
    model_.respond(branch_answer);
    write_project(repo());
    claude_.emplace(*installed, model_.port(),
                    std::vector<std::string>{fs::canonical(fs::temp_directory_path()).string(), fs::canonical(repo())});
    fs::create_directories(sockets());
    // The host's HOME is Claude Code's: the hook goes where it reads.
    auto options = testkit::host_options({{"HOME", claude_->home()}, {"TMUX_TMPDIR", sockets()}});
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

  // A zero-dependency npm project whose `npm test` prints answer.txt and
  // fails on "broken", committed under `* text=auto`.
  static void write_project(const std::string& repo) {
    vorlith_testkit::init_git_repo(repo);
    vorlith_testkit::write_file(repo + "/.gitattributes", "* text=auto\n");
    vorlith_testkit::write_file(repo + "/package.json",
                                R"({"name":"fixture","version":"1.0.0","private":true,)"
                                R"("scripts":{"test":"node check.js"}})");
    vorlith_testkit::write_file(repo + "/package-lock.json",
                                R"({"name":"fixture","version":"1.0.0","lockfileVersion":3,"requires":true,)"
                                R"("packages":{"":{"name":"fixture","version":"1.0.0"}}})");
    vorlith_testkit::write_file(repo + "/check.js",
                                "const answer = require('fs').readFileSync('answer.txt', 'utf8');\n"
                                "console.log(answer.trim());\n"
                                "process.exit(answer.trim() === 'broken' ? 1 : 0);\n");
    vorlith_testkit::write_file(repo + "/answer.txt", "nothing yet\n");
    vorlith_testkit::commit_all(repo, "first");
  }

  std::string repo() const { return tmp_.path() + "/source"; }
  std::string sockets() const { return tmp_.path() + "/sockets"; }

  json call(std::string_view command, const json& args) { return front_end_->call(command, args); }
  json job(std::string_view command, const std::string& id) { return front_end_->job(command, id); }
  json claim(std::string_view command) { return front_end_->claim(command); }
  Rows rows(const std::string& query) { return front_end_->rows(query); }
  Rows column(const std::string& name) { return front_end_->fork_column(name); }

  std::string screen(const std::string& tile) { return terminal_branch_test::screen(sockets(), tile); }

  // Every launch begun in its terminal, where Claude Code is started on
  // the branch's task, and completed. The tiles.
  std::vector<std::string> launch() {
    return front_end_->launch([this](const std::string& task) { return claude_->bin() + "/claude '" + task + "'"; });
  }

  testkit::TempDir tmp_;
  cc::ClaudeModel model_;
  std::optional<cc::ClaudeHome> claude_;
  std::optional<testkit::ProfileHost> host_;
  std::optional<terminal_branch_test::FrontEnd> front_end_;
};

TEST_F(ClaudeCodeTerminalRun, BranchesOfTheRealClaudeCodeAreValidatedScoredOnTheirOwnRepliesAndTheWinnerApplied) {
  supervised_explore_test::explore(*host_, repo(), kWords, "claude", "toolu_01fork_explore");
  const Rows runs = rows("SELECT id FROM ensemble_runs");
  ASSERT_EQ(runs.size(), 1u);
  const std::string run = runs[0];
  EXPECT_NE(run.find('_'), std::string::npos) << run;
  // The front end watches the agents, so the watcher binds each branch's
  // conversation to its tile.
  const std::string lease = "agent-watcher-" + testkit::random_uuid();
  ASSERT_EQ(host_->call("agent_watcher_start", {{"leaseId", lease}})["ok"], true);
  const std::vector<std::string> tiles = launch();
  ASSERT_EQ(tiles.size(), 3u);

  // Each Claude Code's Stop hook moves its branch on.
  const auto until = std::chrono::steady_clock::now() + 3 * testkit::kLongWait;
  while (!rows("SELECT id FROM ensemble_forks WHERE status='running'").empty() &&
         std::chrono::steady_clock::now() < until)
    result_of(host_->call("claude_scan_notifications"));
  const Rows statuses = column("status");
  std::string screens;
  for (const auto& tile : tiles) screens += "--- " + tile + "\n" + screen(tile);
  ASSERT_EQ(statuses, (Rows{"validating", "validating", "validating"}))
      << model_.bodies().size() << " model requests\n" << screens;

  // Each conversation is in the folder the host names for its worktree,
  // and the watcher bound it to the branch's tile.
  const Rows cwds = column("cwd");
  std::vector<std::string> sessions;
  for (const auto& cwd : cwds) {
    const fs::path folder = fs::path(claude_->home()) / ".claude" / "projects" /
                            vorlith_team::claude::project_folder_name(fs::canonical(cwd).string());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.path().extension() == ".jsonl") sessions.push_back(entry.path().stem().string());
    EXPECT_EQ(sessions.size(), &cwd - cwds.data() + 1u) << folder;
  }
  const Rows bound_tiles = column("tile_id");
  auto bound = [&] {
    std::vector<bool> seen(sessions.size(), false);
    for (const auto& frame : host_->p.events()) {
      if (frame.json.value("streamId", "") != "agent-watcher") continue;
      const json& event = frame.json["payload"];
      for (std::size_t k = 0; k < sessions.size(); ++k)
        seen[k] = seen[k] || (event.value("thread_id", "") == sessions[k] &&
                              event.value("tmux_session", "") == bound_tiles.at(k) && event.value("exact_binding", false));
    }
    return std::ranges::all_of(seen, [](bool b) { return b; });
  };
  for (auto bound_until = std::chrono::steady_clock::now() + testkit::kLongWait;
       !bound() && std::chrono::steady_clock::now() < bound_until;)
    host_->call("host_status");
  EXPECT_TRUE(bound());
  EXPECT_EQ(statuses, column("status"));

  // Each validation first stops its branch's terminal, as the front end
  // confirms; the failing branch's answer says it failed.
  const std::vector<std::string> validating = front_end_->validate(3);
  ASSERT_EQ(validating.size(), 3u);
  const Rows fork_ids = column("id"), tile_ids = column("tile_id"), dispatches = column("dispatch_id");
  std::size_t passed = 0, failed = 0;
  for (const auto& id : validating) {
    auto answer = host_->p.response_for(id);
    ASSERT_TRUE(answer);
    const json evidence = result_of(answer->json);
    const std::string text = evidence.dump();
    if (evidence.value("success", true)) {
      ++passed;
      EXPECT_EQ(evidence["changed_files"], json::array({"answer.txt"})) << text;
    } else {
      ++failed;
      EXPECT_NE(evidence.value("exit_code", 0), 0) << text;
      EXPECT_NE(evidence.value("output", "").find("broken"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(passed, 2u);
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(column("validation_outcome"), (Rows{"passed", "passed", "failed"}));

  // The critic is shown each branch's own last reply.
  const json critic_forks = terminal_branch_test::critic_forks(fork_ids, tile_ids, cwds, dispatches);
  http::ScriptedProvider critic(http::WireStyle::Anthropic);
  critic.push(http::ScriptedAnswer::saying({json{{"scores", {{{"fork_id", fork_ids[0]}, {"score", 4}, {"rationale", "plain"}},
                                                             {{"fork_id", fork_ids[1]}, {"score", 8}, {"rationale", "apt"}},
                                                             {{"fork_id", fork_ids[2]}, {"score", 1}, {"rationale", "broken"}}}},
                                                 {"recommended_fork_id", fork_ids[1]}}
                                                .dump()}));
  const json scored =
      result_of(call("ensemble_run_critic", {{"run_id", run}, {"forks", critic_forks}, {"config", critic.config()}}));
  EXPECT_EQ(scored.value("recommended_fork_id", ""), fork_ids[1]) << scored.dump();
  ASSERT_EQ(critic.request_count(), 1u);
  const std::string shown = critic.messages(0).dump();
  for (std::size_t k = 0; k < fork_ids.size(); ++k) {
    const auto at = shown.find("(fork_id: " + fork_ids[k] + ",");
    ASSERT_NE(at, std::string::npos) << shown;
    const auto end = shown.find("---END FORK", at);
    EXPECT_NE(shown.substr(at, end - at).find("I wrote " + kWords[k]), std::string::npos) << shown;
  }

  // The user takes the recommendation, reviews its patch and applies it.
  front_end_->apply_winner(run, fork_ids[1]);
  EXPECT_EQ(testkit::read_file(repo() + "/answer.txt"), "south\n");

  // Every worktree is retired, with its branch.
  front_end_->retire_worktrees(3);
  for (const auto& path : cwds) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(git_output(repo(), "for-each-ref refs/heads/vorlith"), "");
  EXPECT_EQ(git_output(repo(), "worktree list --porcelain").find("supervised-worktrees"), std::string::npos);
}

}  // namespace
