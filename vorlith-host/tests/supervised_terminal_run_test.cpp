// A supervised run whose branches run in terminals, through the built host
// alone as the front end drives it: a chat turn whose scripted model calls
// fork_explore over a real npm repository with the project's checks (which
// the user approves), the launch commands, a terminal of the test's own
// tmux server for each branch tile in which a stand-in Claude Code edits
// its worktree, writes its transcript and runs the Stop hook the host
// installed, then validation running the project's check sandboxed, the
// critic, the review and the winner's patch applied to the repository, and
// the worktrees retired.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend_invoke_support.hpp"
#include "home_tmux_support.hpp"
#include "supervised_explore_support.hpp"
#include "terminal_branch_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/profile.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = vorlith_testkit::http;
using supervised_explore_test::git_output;
using backend_invoke_test::result_of;
using http::ScriptedAnswer;
using http::WireStyle;
using nlohmann::json;
using terminal_branch_test::Rows;

class SupervisedTerminalRun : public host_methods_test::HomeTmuxTest {
 protected:
  void SetUp() override {
    supervised_explore_test::write_check_project(repo());
    host_.emplace(options({{"VORLITH_TEST_CLAUDE_HOME", home()}}));
    ASSERT_TRUE(host_->handshaken());
    front_end_.emplace(*host_);
    ASSERT_EQ(host_->call("claude_hook_install")["ok"], true);
    const auto settings = json::parse(testkit::read_file(home() + "/.claude/settings.json"));
    write_stand_in(settings["hooks"]["Stop"][0]["hooks"][0]["command"]);
  }

  std::string repo() const { return tmp_.path() + "/source"; }
  std::string bin() const { return tmp_.path() + "/bin"; }

  // Claude Code as a branch's terminal meets it: it records which
  // conversation it is in, does its task in the directory it was started
  // in, writes the conversation where Claude Code keeps it and, its turn
  // over, runs the Stop hook of its settings and waits for what comes next.
  // Asked to be "working", it works on until it is stopped.
  void write_stand_in(const std::string& stop_hook) {
    fs::create_directories(bin());
    const std::string path = bin() + "/claude";
    testkit::write_file(path,
                        "#!/bin/bash\n"
                        "set -eu\n"
                        "[ \"$1\" != working ] || exec sleep 3600\n"
                        "mkdir -p \"$HOME/.claude/sessions\"\n"
                        "printf '{\"sessionId\":\"s\"}' > \"$HOME/.claude/sessions/$$.json\"\n"
                        "printf '%s\\n' \"$1\" > answer.txt\n"
                        "project=\"$HOME/.claude/projects/$(printf %s \"$(pwd -P)\" | tr -c A-Za-z0-9 -)\"\n"
                        "mkdir -p \"$project\"\n"
                        "printf '{\"type\":\"user\",\"message\":{\"content\":\"%s\"}}\\n' \"$1\" "
                        "> \"$project/s.jsonl\"\n"
                        "printf '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":"
                        "\"I wrote %s\"}]}}\\n' \"$1\" >> \"$project/s.jsonl\"\n" +
                            stop_hook + "\nsleep 3600\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  json call(std::string_view command, const json& args, std::uint64_t deadline_ms = testkit::kDefaultDeadlineMs) {
    return front_end_->call(command, args, deadline_ms);
  }
  json job(std::string_view command, const std::string& id) { return front_end_->job(command, id); }
  json claim(std::string_view command) { return front_end_->claim(command); }
  json claim_control() { return front_end_->claim_control(); }
  Rows rows(const std::string& query) { return front_end_->rows(query); }

  bool session_exists(const std::string& session) { return tmux({"has-session", "-t", "=" + session}).status == 0; }

  // A chat turn whose model explores `approaches` (a word per branch, which
  // its agent is asked to write) in the repository; the run's id.
  std::string explore(const std::vector<std::string>& approaches) {
    supervised_explore_test::explore(*host_, repo(), approaches, "claude");
    const Rows runs = rows("SELECT id FROM ensemble_runs");
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? "<no run>" : runs[0];
  }

  // Every launch begun in its terminal, where the agent is started with the
  // branch's task; the first `completed` launches completed.
  std::vector<std::string> launch(std::size_t completed = 10) {
    return front_end_->launch([this](const std::string& task) { return bin() + "/claude " + task; }, completed,
                              &uncompleted_);
  }

  std::optional<testkit::ProfileHost> host_;
  std::optional<terminal_branch_test::FrontEnd> front_end_;
  std::vector<std::string> uncompleted_;
};

TEST_F(SupervisedTerminalRun, BranchesFinishedByTheirStopHooksAreValidatedReviewedAppliedAndRetired) {
  const std::string run = explore({"north", "south"});
  const std::vector<std::string> tiles = launch();
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(rows("SELECT status FROM ensemble_forks ORDER BY ordinal"), (Rows{"running", "running"}));

  // The stop notifications move each branch on once its agent has run.
  const auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
  while (rows("SELECT id FROM ensemble_forks WHERE status='running'").size() > 0 &&
         std::chrono::steady_clock::now() < until)
    result_of(host_->call("claude_scan_notifications"));
  ASSERT_EQ(rows("SELECT status FROM ensemble_forks ORDER BY ordinal"), (Rows{"validating", "validating"}));

  // Each validation first stops its branch: the front end confirms the
  // termination it asks for, which ends the branch's tmux session.
  const std::vector<std::string> validating = front_end_->validate(2);
  ASSERT_EQ(validating.size(), 2u);
  for (const auto& tile : tiles) EXPECT_FALSE(session_exists(tile)) << tile;
  for (const auto& id : validating) {
    auto answer = host_->p.response_for(id);
    ASSERT_TRUE(answer);
    const json evidence = result_of(answer->json);
    EXPECT_EQ(evidence["success"], true) << evidence.dump();
    EXPECT_EQ(evidence["changed_files"], json::array({"answer.txt"})) << evidence.dump();
  }
  // The project's check ran on what each branch produced.
  const Rows reports = rows("SELECT validation_report_json FROM ensemble_forks ORDER BY ordinal");
  ASSERT_EQ(reports.size(), 2u);
  for (std::size_t k = 0; k < reports.size(); ++k) {
    const json report = json::parse(reports[k], nullptr, false);
    EXPECT_EQ(report.value("overall_status", ""), "passed") << reports[k];
    ASSERT_EQ(report.value("results", json::array()).size(), 1u) << reports[k];
    EXPECT_EQ(report["results"][0]["check_id"], "npm-check");
    EXPECT_TRUE(report["results"][0].value("stdout_tail", "").ends_with(k == 0 ? "north\n" : "south\n")) << reports[k];
  }
  EXPECT_EQ(rows("SELECT validation_outcome FROM ensemble_forks ORDER BY ordinal"), (Rows{"passed", "passed"}));
  EXPECT_EQ(rows("SELECT status FROM ensemble_forks ORDER BY ordinal"), (Rows{"done", "done"}));

  // The critic reads what each agent answered last and scores it.
  auto column = [this](const std::string& name) {
    return rows("SELECT " + name + " FROM ensemble_forks ORDER BY ordinal");
  };
  const Rows fork_ids = column("id"), tile_ids = column("tile_id"), cwds = column("cwd"),
             dispatches = column("dispatch_id");
  const json critic_forks = terminal_branch_test::critic_forks(fork_ids, tile_ids, cwds, dispatches);
  ASSERT_EQ(fork_ids.size(), 2u);
  http::ScriptedProvider critic(WireStyle::Anthropic);
  critic.push(ScriptedAnswer::saying({json{{"scores", {{{"fork_id", fork_ids[0]}, {"score", 4}, {"rationale", "plain"}},
                                                       {{"fork_id", fork_ids[1]}, {"score", 8}, {"rationale", "apt"}}}},
                                           {"recommended_fork_id", fork_ids[1]}}
                                          .dump()}));
  const json scored =
      result_of(call("ensemble_run_critic", {{"run_id", run}, {"forks", critic_forks}, {"config", critic.config()}}));
  EXPECT_EQ(scored.value("recommended_fork_id", ""), fork_ids[1]) << scored.dump();
  ASSERT_EQ(critic.request_count(), 1u);
  const std::string shown = critic.messages(0).dump();
  EXPECT_NE(shown.find("I wrote north"), std::string::npos) << shown;
  EXPECT_NE(shown.find("I wrote south"), std::string::npos) << shown;

  // The user takes the recommendation, reviews its patch and applies it.
  front_end_->apply_winner(run, fork_ids[1]);
  EXPECT_EQ(testkit::read_file(repo() + "/answer.txt"), "south\n");

  // Both worktrees are retired, with their branches.
  for (const auto& path : cwds) EXPECT_TRUE(fs::exists(path + "/answer.txt")) << path;
  front_end_->retire_worktrees(2);
  for (const auto& path : cwds) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(git_output(repo(), "for-each-ref refs/heads/vorlith"), "");
  EXPECT_EQ(git_output(repo(), "worktree list --porcelain").find("supervised-worktrees"), std::string::npos);
  EXPECT_EQ(rows("SELECT count(*) FROM supervisor_jobs WHERE kind<>'wake_parent' AND status<>'complete'"), Rows{"0"});
}

// A run cancelled while its branches' agents work, one launch completed and
// the other not yet: each stop ends its branch's tmux session, and the
// launch left behind can no longer complete. (The worktrees of a cancelled
// run stay where they are.)
TEST_F(SupervisedTerminalRun, ACancelledRunEndsTheSessionsOfItsBranchesWhetherTheirLaunchCompletedOrNot) {
  const std::string run = explore({"working", "working"});
  const std::vector<std::string> tiles = launch(1);
  ASSERT_EQ(tiles.size(), 2u);
  ASSERT_EQ(uncompleted_.size(), 1u);
  for (const auto& tile : tiles) ASSERT_TRUE(session_exists(tile)) << tile;

  EXPECT_EQ(result_of(call("ensemble_cancel_run", {{"run_id", run}})), json(nullptr));
  const json stops = claim_control();
  ASSERT_EQ(stops.size(), 2u) << stops.dump();
  for (const auto& stop : stops) {
    result_of(job("supervisor_begin_control_dispatch", stop["id"]));
    EXPECT_EQ(result_of(job("supervisor_confirm_cancel_job", stop["id"])), json(nullptr));
  }
  for (const auto& tile : tiles) EXPECT_FALSE(session_exists(tile)) << tile;
  // The run's cancellation failed the launch left behind.
  EXPECT_EQ(job("supervisor_complete_launch_job", uncompleted_[0]).value("ok", true), false);
  EXPECT_EQ(rows("SELECT status||'|'||error_text FROM supervisor_jobs WHERE id='" + uncompleted_[0] + "'"),
            Rows{"failed|cancelled by supervisor"});
  EXPECT_EQ(rows("SELECT status FROM ensemble_forks ORDER BY ordinal"), (Rows{"cancelled", "cancelled"}));
  EXPECT_EQ(rows("SELECT status FROM ensemble_runs"), Rows{"cancelled"});
}

}  // namespace
