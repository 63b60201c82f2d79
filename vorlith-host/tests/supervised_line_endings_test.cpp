// A supervised run in a repository whose attributes give files line
// endings of their own, as "gradle init" writes them: "/gradlew" LF,
// "*.bat" CRLF, "*.jar" binary. Through the built host as the front end
// drives it, two branches in terminals each write only greet.js; both
// validate with that one changed file, and the winner lands in the user's
// checkout with exactly its bytes, the CRLF batch file untouched.
#include <gtest/gtest.h>

#include <chrono>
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

namespace {

namespace fs = std::filesystem;
using backend_invoke_test::result_of;
using nlohmann::json;
using supervised_explore_test::git_output;
using terminal_branch_test::Rows;

const std::string kJar = std::string("PK\x03\x04\r\n\x00\x01jar\r\n", 13);

class SupervisedLineEndings : public host_methods_test::HomeTmuxTest {
 protected:
  void SetUp() override {
    write_project();
    host_.emplace(options({{"VORLITH_TEST_CLAUDE_HOME", home()}}));
    ASSERT_TRUE(host_->handshaken());
    front_end_.emplace(*host_);
    ASSERT_EQ(host_->call("claude_hook_install")["ok"], true);
    const auto settings = json::parse(testkit::read_file(home() + "/.claude/settings.json"));
    write_stand_in(settings["hooks"]["Stop"][0]["hooks"][0]["command"]);
  }

  std::string repo() const { return tmp_.path() + "/source"; }
  std::string bin() const { return tmp_.path() + "/bin"; }

  // An npm project whose check prints greet.js, beside a Gradle wrapper.
  // The user's checkout holds the files as git checks them out: the batch
  // file with CRLF endings.
  void write_project() {
    vorlith_testkit::init_git_repo(repo());
    vorlith_testkit::write_file(repo() + "/.gitattributes", "/gradlew text eol=lf\n*.bat text eol=crlf\n*.jar binary\n");
    vorlith_testkit::write_file(repo() + "/gradlew", "#!/bin/sh\nexec java -jar gradle/wrapper/gradle-wrapper.jar\n");
    vorlith_testkit::write_file(repo() + "/gradlew.bat", "@rem run\n@echo off\njava -jar gradle\\wrapper\\gradle-wrapper.jar\n");
    vorlith_testkit::write_file(repo() + "/gradle/wrapper/gradle-wrapper.jar", kJar);
    vorlith_testkit::write_file(repo() + "/package.json",
                                R"({"name":"fixture","version":"1.0.0","private":true,)"
                                R"("scripts":{"check":"cat greet.js"}})");
    vorlith_testkit::write_file(repo() + "/package-lock.json",
                                R"({"name":"fixture","version":"1.0.0","lockfileVersion":3,"requires":true,)"
                                R"("packages":{"":{"name":"fixture","version":"1.0.0"}}})");
    vorlith_testkit::write_file(repo() + "/.gitignore", "node_modules/\n");
    vorlith_testkit::write_file(repo() + "/node_modules/.package-lock.json", R"({"name":"fixture","lockfileVersion":3})");
    vorlith_testkit::commit_all(repo(), "first");
    fs::remove(repo() + "/gradlew.bat");
    vorlith_testkit::git_in(repo(), {"checkout", "--", "gradlew.bat"});
    bat_ = testkit::read_file(repo() + "/gradlew.bat");
    ASSERT_EQ(bat_, "@rem run\r\n@echo off\r\njava -jar gradle\\wrapper\\gradle-wrapper.jar\r\n");
  }

  // Claude Code as a branch's terminal meets it, writing greet.js only,
  // then running the Stop hook of its settings.
  void write_stand_in(const std::string& stop_hook) {
    fs::create_directories(bin());
    const std::string path = bin() + "/claude";
    testkit::write_file(path,
                        "#!/bin/bash\n"
                        "set -eu\n"
                        "mkdir -p \"$HOME/.claude/sessions\"\n"
                        "printf '{\"sessionId\":\"s\"}' > \"$HOME/.claude/sessions/$$.json\"\n"
                        "printf 'module.exports = \"%s\";\\n' \"$1\" > greet.js\n"
                        "project=\"$HOME/.claude/projects/$(printf %s \"$(pwd -P)\" | tr -c A-Za-z0-9 -)\"\n"
                        "mkdir -p \"$project\"\n"
                        "printf '{\"type\":\"user\",\"message\":{\"content\":\"%s\"}}\\n' \"$1\" "
                        "> \"$project/s.jsonl\"\n"
                        "printf '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":"
                        "\"I greeted %s\"}]}}\\n' \"$1\" >> \"$project/s.jsonl\"\n" +
                            stop_hook + "\nsleep 3600\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  Rows rows(const std::string& query) { return front_end_->rows(query); }

  std::optional<testkit::ProfileHost> host_;
  std::optional<terminal_branch_test::FrontEnd> front_end_;
  std::string bat_;
};

TEST_F(SupervisedLineEndings, TheWinnerLandsWithTheValidatedBytesAndTheBatchFileUntouched) {
  supervised_explore_test::explore(*host_, repo(), {"north", "south"}, "claude");
  const Rows runs = rows("SELECT id FROM ensemble_runs");
  ASSERT_EQ(runs.size(), 1u);
  const std::string run = runs[0];
  const std::vector<std::string> tiles =
      front_end_->launch([this](const std::string& task) { return bin() + "/claude " + task; });
  ASSERT_EQ(tiles.size(), 2u);

  const auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
  while (rows("SELECT id FROM ensemble_forks WHERE status='running'").size() > 0 &&
         std::chrono::steady_clock::now() < until)
    result_of(host_->call("claude_scan_notifications"));
  ASSERT_EQ(rows("SELECT status FROM ensemble_forks ORDER BY ordinal"), (Rows{"validating", "validating"}));

  // Each worktree holds the batch file as git checked it out there; only
  // what the agent wrote is a change.
  const Rows cwds = front_end_->fork_column("cwd");
  for (const auto& cwd : cwds) EXPECT_EQ(testkit::read_file(cwd + "/gradlew.bat"), bat_) << cwd;
  const std::vector<std::string> validating = front_end_->validate(2);
  ASSERT_EQ(validating.size(), 2u);
  for (const auto& id : validating) {
    auto answer = host_->p.response_for(id);
    ASSERT_TRUE(answer);
    const json evidence = result_of(answer->json);
    EXPECT_EQ(evidence["success"], true) << evidence.dump();
    EXPECT_EQ(evidence["changed_files"], json::array({"greet.js"})) << evidence.dump();
  }
  EXPECT_EQ(rows("SELECT validation_outcome FROM ensemble_forks ORDER BY ordinal"), (Rows{"passed", "passed"}));
  EXPECT_EQ(rows("SELECT status FROM ensemble_forks ORDER BY ordinal"), (Rows{"done", "done"}));

  const Rows fork_ids = front_end_->fork_column("id");
  ASSERT_EQ(fork_ids.size(), 2u);
  front_end_->apply_winner(run, fork_ids[1]);
  EXPECT_EQ(testkit::read_file(repo() + "/greet.js"), "module.exports = \"south\";\n");
  EXPECT_EQ(testkit::read_file(repo() + "/gradlew.bat"), bat_);
  EXPECT_EQ(testkit::read_file(repo() + "/gradle/wrapper/gradle-wrapper.jar"), kJar);
  EXPECT_EQ(git_output(repo(), "status --porcelain"), "?? greet.js");

  front_end_->retire_worktrees(2);
  for (const auto& path : cwds) EXPECT_FALSE(fs::exists(path)) << path;
}

}  // namespace
