// The agent's git tools against real repositories made by `git init` in
// temporary directories, and a loopback HTTP remote.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vorlith_agent/tools/builtin/git.hpp"
#include "vorlith_git/agent_git.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace git_tools = vorlith_agent::tools::builtin::git;
using nlohmann::json;
using vorlith_providers::ToolCall;
using vorlith_agent::tools::ToolResult;
using vorlith_testkit::TempDir;

// Missing parent directories are created first, so callers can write straight into a folder such
// as bin that does not exist yet. The stream is a temporary, closed at the end of the statement,
// so the content is in the file before the next git command looks at it.
void put(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs a setup or comparison command and returns its standard output. A command that cannot start
// or exits non-zero is recorded as a failure here, but the test goes on, with an empty string if
// nothing ran.
std::string git(const std::string& dir, const std::vector<std::string>& args) {
  auto run = vorlith_git::run_user_git(dir, args);
  EXPECT_TRUE(run && run->status == 0) << (run ? run->err : run.error());
  return run ? run->out : std::string();
}

// The machine's own git configuration stays out of these tests.
class IsolatedGit : public ::testing::Test {
 protected:
  // Child processes inherit these variables, and /dev/null reads as an empty configuration file.
  // Otherwise a machine-wide hooks path or commit signing could change what the tests see.
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  }
  void TearDown() override {
    ::unsetenv("GIT_CONFIG_NOSYSTEM");
    ::unsetenv("GIT_CONFIG_GLOBAL");
  }

  // A repository with one commit of an empty a.txt on "main".
  std::string make_repo() {
    // The repository sits in a subdirectory so that temp_ itself can serve as a path that is no
    // repository. The name is fixed, so call this once per test.
    std::string dir = temp_ / "repo";
    std::filesystem::create_directories(dir);
    // Naming the branch here keeps init.defaultBranch out of play; later expectations such as
    // "[main " depend on it.
    git(dir, {"init", "-q", "-b", "main"});
    // With the global configuration switched off, the identity for commits has to come from the
    // repository.
    git(dir, {"config", "user.email", "agent@example.invalid"});
    git(dir, {"config", "user.name", "Agent Test"});
    // Starting from an empty file makes later edits pure additions: writing two lines counts as 2
    // insertions and 0 deletions.
    put(dir + "/a.txt", "");
    git(dir, {"add", "a.txt"});
    git(dir, {"commit", "-q", "-m", "first"});
    return dir;
  }

  // The call id is always "c", which is why the expected results carry "c" as their first field.
  ToolResult execute(std::string name, json input, const std::atomic<bool>* cancel = nullptr) {
    return git_tools::execute(ToolCall{"c", std::move(name), std::move(input)}, cancel);
  }

  TempDir temp_{"vorlith-git-tools"};
};

using GitTools = IsolatedGit;

TEST_F(GitTools, DiffsAreCutAtTenThousandCharacters) {
  std::string dir = make_repo();
  // A clean tree gives empty content and is not an error.
  EXPECT_EQ(git_tools::get_diff(dir, std::nullopt, "c"), (ToolResult{"c", "", false}));

  // The diff's length grows one for one with the added line.
  put(dir + "/a.txt", "x\n");
  // frame is everything in the diff except the single x: headers, hunk line, plus sign and
  // newline. If it were 120, the next write would use 12,225 x's, and the diff would come to
  // exactly 12,345 characters.
  const std::size_t frame = git(dir, {"diff", "HEAD"}).size() - 1;
  put(dir + "/a.txt", std::string(12'345 - frame, 'x') + "\n");
  const std::string whole = git(dir, {"diff", "HEAD"});
  ASSERT_EQ(whole.size(), 12'345U);
  // The notice is added after the first 10,000 characters, so the result is slightly longer than
  // the limit, and it reports the length of the whole diff.
  EXPECT_EQ(git_tools::get_diff(dir, std::nullopt, "c"),
            (ToolResult{"c", whole.substr(0, 10'000) + "\n... [truncated, 12345 total chars]", false}));

  // 5,000 three-byte characters are fewer than 10,000 characters.
  std::string euros;
  // This makes 15,000 bytes, so a limit counted in bytes would cut the diff, while one counted in
  // characters returns it whole.
  for (int i = 0; i < 5000; ++i) euros += "\xE2\x82\xAC";
  put(dir + "/a.txt", euros + "\n");
  EXPECT_EQ(git_tools::get_diff(dir, std::nullopt, "c"), (ToolResult{"c", git(dir, {"diff", "HEAD"}), false}));

  // git diff leaves out untracked files, so asking for one gives an empty result, not an error. A
  // directory outside any repository gives the same, whereas an empty directory path is an error
  // because git cannot be started there.
  put(dir + "/new.txt", "untracked\n");
  EXPECT_EQ(git_tools::get_diff(dir, "new.txt", "c"), (ToolResult{"c", "", false}));
  EXPECT_EQ(git_tools::get_diff(dir, "a.txt", "c"), (ToolResult{"c", git(dir, {"diff", "HEAD", "--", "a.txt"}), false}));
  EXPECT_EQ(git_tools::get_diff(temp_.path().string(), std::nullopt, "c"), (ToolResult{"c", "", false}));
  EXPECT_EQ(git_tools::get_diff("", std::nullopt, "c"),
            (ToolResult{"c", "git diff failed: No such file or directory (os error 2)", true}));
}

TEST_F(GitTools, StatusAndOutcomesAreWrittenInFieldOrder) {
  // Whole strings are compared because parsing would hide the key order, which is not
  // alphabetical: "is_repo" comes before "branch".
  EXPECT_EQ(git_tools::format_status(vorlith_git::summarize_repository(temp_.path().string())),
            "{\n  \"is_repo\": false,\n  \"branch\": \"\",\n  \"changed_count\": 0,\n  \"has_staged\": false,\n"
            "  \"insertions\": 0,\n  \"deletions\": 0\n}");
  EXPECT_EQ(git_tools::format_status({true, "feat/\"q\"", 3, true, 10, 1}),
            "{\n  \"is_repo\": true,\n  \"branch\": \"feat/\\\"q\\\"\",\n  \"changed_count\": 3,\n"
            "  \"has_staged\": true,\n  \"insertions\": 10,\n  \"deletions\": 1\n}");
  EXPECT_EQ(git_tools::result_json(false, "a\nb"), "{\n  \"success\": false,\n  \"message\": \"a\\nb\"\n}");
}

TEST_F(GitTools, CommitAndBranch) {
  std::string dir = make_repo();
  // The change is left unstaged, so the commit succeeds only if the tool includes it by itself.
  put(dir + "/a.txt", "changed\n");
  auto committed = execute("git_commit", {{"path", dir}, {"message", "Change a\n\nbody"}});
  EXPECT_FALSE(committed.is_error) << committed.content;
  // The message holds only the first line git prints, such as "[main 1a2b3c4] Change a". The hash
  // differs between runs, so just the two ends are checked.
  const std::string first_line = json::parse(committed.content)["message"];
  EXPECT_EQ(committed.content, git_tools::result_json(true, first_line));
  EXPECT_TRUE(first_line.starts_with("[main ") && first_line.ends_with("] Change a")) << first_line;

  auto outside = execute("git_commit", {{"path", temp_.path().string()}, {"message", "m"}});
  EXPECT_TRUE(outside.is_error);
  EXPECT_TRUE(outside.content.starts_with("{\n  \"success\": false,\n  \"message\": \"fatal: not a git repository"))
      << outside.content;

  EXPECT_EQ(execute("git_create_branch", {{"path", dir}, {"branch_name", "topic"}}),
            (ToolResult{"c", git_tools::result_json(true, "Switched to new branch 'topic'"), false}));
  EXPECT_EQ(execute("git_create_branch", {{"path", dir}, {"branch_name", "topic"}}),
            (ToolResult{"c", git_tools::result_json(false, "fatal: a branch named 'topic' already exists"), true}));
}

// A repository whose own configuration names programs for git to run while
// it reads (a file system monitor hook, an external diff, a text conversion
// filter), each leaving a mark: looking at it runs none of them and still
// shows the change, while committing and creating a branch run the user's
// own hooks.
TEST_F(GitTools, LookingAtAHostileRepositoryRunsNoneOfItsPrograms) {
  const std::string dir = make_repo();
  const std::string marks = temp_ / "marks";
  // The directory must exist beforehand, since touch does not create missing parents.
  std::filesystem::create_directories(marks);
  auto program = [&](const std::string& name, std::string_view exit_code) {
    const std::string path = temp_ / (name + ".sh");
    put(path, "#!/bin/sh\ntouch '" + marks + "/" + name + "'\nexit " + std::string(exit_code) + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  };
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  auto marked = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(marks)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The attribute ties .txt files to the conv driver configured below. It is committed so that
  // a.txt is later the only changed file.
  put(dir + "/.gitattributes", "*.txt diff=conv\n");
  git(dir, {"add", ".gitattributes"});
  git(dir, {"commit", "-q", "-m", "attributes"});
  // The programs are configured after the last setup add and commit, so that those cannot leave
  // marks of their own.
  git(dir, {"config", "core.fsmonitor", program("fsmonitor", "1")});
  git(dir, {"config", "diff.external", program("external", "1")});
  git(dir, {"config", "diff.conv.textconv", program("textconv", "1")});
  put(dir + "/a.txt", "one\ntwo\n");

  EXPECT_EQ(vorlith_git::summarize_repository(dir), (vorlith_git::RepositorySummary{true, "main", 1, false, 2, 0}));
  const auto diff = git_tools::get_diff(dir, std::nullopt, "c");
  EXPECT_FALSE(diff.is_error);
  EXPECT_TRUE(diff.content.starts_with("diff --git a/a.txt b/a.txt\n")) << diff.content;
  EXPECT_TRUE(diff.content.ends_with("@@ -0,0 +1,2 @@\n+one\n+two\n")) << diff.content;
  EXPECT_EQ(git_tools::get_diff(dir, "a.txt", "c"), diff);
  // This has to be checked before the commit below, which may run the user's programs.
  EXPECT_EQ(marked(), std::vector<std::string>{});

  // The script ends with the status of touch, so it succeeds; a pre-commit hook that fails would
  // stop the commit.
  put(dir + "/.git/hooks/pre-commit", "#!/bin/sh\ntouch '" + marks + "/pre-commit'\n");
  put(dir + "/.git/hooks/post-checkout", "#!/bin/sh\ntouch '" + marks + "/post-checkout'\n");
  ASSERT_EQ(::chmod((dir + "/.git/hooks/pre-commit").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir + "/.git/hooks/post-checkout").c_str(), 0755), 0);
  EXPECT_FALSE(execute("git_commit", {{"path", dir}, {"message", "two lines"}}).is_error);
  EXPECT_FALSE(execute("git_create_branch", {{"path", dir}, {"branch_name", "topic"}}).is_error);
  // Only the two hooks are looked for, as other configured programs may have left marks too.
  const auto after = marked();
  EXPECT_TRUE(std::find(after.begin(), after.end(), "pre-commit") != after.end());
  EXPECT_TRUE(std::find(after.begin(), after.end(), "post-checkout") != after.end());
}

// A git first on PATH that leaves a mark shows which calls start a process.
TEST_F(GitTools, BadArgumentsStartNoProcess) {
  const std::string bin = temp_ / "bin";
  const std::string mark = temp_ / "started";
  put(bin + "/git", "#!/bin/sh\ntouch '" + mark + "'\nexit 1\n");
  // Without the execute bit the PATH search would pass over this script, and a missing mark would
  // prove nothing.
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0755), 0);
  // The value is copied into a string because setenv may invalidate the pointer getenv returns.
  const std::string saved_path = ::getenv("PATH");
  ::setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  struct Case {
    const char* name;
    json input;
    std::string text;
  };
  const Case cases[] = {
      {"git_create_branch", {{"path", "."}}, "Missing required argument: branch_name"},
      {"git_create_branch", {{"branch_name", 3}}, "Missing required argument: branch_name"},
      {"git_create_branch", {{"branch_name", ""}}, "Missing required argument: branch_name"},
      {"git_commit", {{"message", json::array()}}, "Missing required argument: message"},
      {"git_commit", json::array(), "Missing required argument: message"},
      {"git_rebase", json::object(), "Unknown git tool: git_rebase"},
  };
  // Results are collected first and compared once PATH is restored.
  std::vector<ToolResult> results;
  for (const auto& c : cases) results.push_back(execute(c.name, c.input));
  ::setenv("PATH", saved_path.c_str(), 1);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(results[i], (ToolResult{"c", cases[i].text, true})) << cases[i].name << " " << cases[i].input.dump();
  EXPECT_FALSE(std::filesystem::exists(mark));

  // An empty path is used as given and fails to start.
  EXPECT_EQ(execute("git_push", {{"path", ""}}),
            (ToolResult{"c", "Failed to run git push: No such file or directory (os error 2)", true}));
  // When git cannot be started, the content is plain text instead of the success and message JSON.
  EXPECT_EQ(execute("git_commit", {{"path", ""}, {"message", "m"}}),
            (ToolResult{"c", "Failed to run git commit: No such file or directory (os error 2)", true}));
}

// A remote that asks for credentials: git may not prompt, so the push fails
// at once with git's own words.
TEST_F(GitTools, APushToARemoteAskingForCredentialsFailsAtOnce) {
  // A proxy set in the environment could otherwise take the requests meant for the loopback
  // server.
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy;
  vorlith_testkit::http::LoopbackServer remote([](vorlith_testkit::http::Exchange& exchange) {
    exchange.respond(401, "text/plain", "no", {{"WWW-Authenticate", "Basic realm=\"git\""}});
  });
  std::string dir = make_repo();
  git(dir, {"remote", "add", "origin", remote.origin() + "/repo.git"});
  // main has no upstream, so a plain push would stop before contacting the remote; "current"
  // pushes to the branch of the same name.
  git(dir, {"config", "push.default", "current"});
  auto pushed = execute("git_push", {{"path", dir}});
  EXPECT_TRUE(pushed.is_error);
  EXPECT_TRUE(pushed.content.starts_with("{\n  \"success\": false,\n  \"message\": \"")) << pushed.content;
  EXPECT_NE(pushed.content.find("terminal prompts disabled"), std::string::npos) << pushed.content;
  // At least one request shows that the push reached the remote and did not fail earlier.
  EXPECT_GE(remote.request_count(), 1U);
}

// A remote that never answers: the cancel flag, set once the request has
// arrived, ends the pull.
TEST_F(GitTools, ACancelFlagEndsAHangingPull) {
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy;
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  std::atomic<bool> cancel{false};
  vorlith_testkit::http::LoopbackServer remote([&](vorlith_testkit::http::Exchange& exchange) {
    cancel.store(true, std::memory_order_release);
    exchange.wait_for_close(vorlith_testkit::kLongWait);
  });
  std::string dir = make_repo();
  git(dir, {"remote", "add", "origin", remote.origin() + "/repo.git"});
  // The upstream is written by hand because nothing has been fetched. Without it git pull would
  // give up before sending a request, and the flag would never be set.
  git(dir, {"config", "branch.main.remote", "origin"});
  git(dir, {"config", "branch.main.merge", "refs/heads/main"});
  EXPECT_EQ(execute("git_pull", {{"path", dir}}, &cancel),
            (ToolResult{"c", "Failed to run git pull: cancelled", true}));
  // The flag is still set from the pull, so this covers a call that is cancelled from the outset.
  EXPECT_EQ(execute("git_push", {{"path", dir}}, &cancel),
            (ToolResult{"c", "Failed to run git push: cancelled", true}));
}

}  // namespace
