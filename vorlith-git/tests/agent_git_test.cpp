// The user's git for the agent's tools, against real repositories made by
// `git init` in temporary directories.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "vorlith_git/agent_git.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_testkit/proc.hpp"

namespace {

using vorlith_git::GitOutcome;
using vorlith_git::RepositorySummary;
using vorlith_testkit::TempDir;
using Outcome = std::expected<GitOutcome, std::string>;

// Wraps the text as the error side of an Outcome, so EXPECT_EQ can compare a whole result at once.
// A GitOutcome with success false never equals it, which keeps "git said no" apart from "git could
// not be run to its end".
Outcome refused(std::string text) { return std::unexpected(std::move(text)); }

// Replaces any earlier content, because the stream opens in truncating mode. The stream is a
// temporary that closes at the end of its statement, so a git started afterwards reads the full
// text.
void write_file(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs git in `dir` and expects it to succeed.
std::string git(const std::string& dir, const std::vector<std::string>& args) {
  // Two failures are told apart here: an error in place of a result, which yields an empty string,
  // and a git that ran but ended with a nonzero status. Both are reported without stopping the
  // calling test.
  auto run = vorlith_git::run_user_git(dir, args);
  EXPECT_TRUE(run) << (run ? "" : run.error());
  if (!run) return {};
  EXPECT_EQ(run->status, 0) << run->err;
  return run->out;
}

// A repository with one commit of a.txt ("1\n2\n3\n") on the branch "main".
std::string make_agent_repo(const TempDir& temp) {
  std::string dir = temp / "repo";
  std::filesystem::create_directories(dir);
  // Naming the branch overrides any init.defaultBranch of the user, since the tests compare
  // against "main" literally.
  git(dir, {"init", "-q", "-b", "main"});
  // Committing needs an identity, and signing would need a key. Setting these in the repository's
  // own config keeps the fixture independent of the user's global settings.
  git(dir, {"config", "user.email", "agent@example.invalid"});
  git(dir, {"config", "user.name", "Agent Test"});
  git(dir, {"config", "commit.gpgsign", "false"});
  write_file(dir + "/a.txt", "1\n2\n3\n");
  git(dir, {"add", "a.txt"});
  git(dir, {"commit", "-q", "-m", "first"});
  return dir;
}

TEST(AgentGit, FailureTextJoinsTrimmedOutputs) {
  struct Case {
    std::string out, err, text;
  };
  // Each stream is trimmed on its own and the newline is put only between two non-empty ones, so "
  // \n" adds nothing after "only". The byte FF is not valid UTF-8 and comes back as the three
  // bytes of U+FFFD.
  const Case cases[] = {
      {" out \n", "\terr\n", "out\nerr"},
      {"", "  fatal: no\n", "fatal: no"},
      {"only\n", " \n", "only"},
      {"", "", ""},
      {"bad \xFF\n", "", "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorlith_git::failure_text(c.out, c.err), c.text) << c.out << "|" << c.err;
}

// A directory without a repository and a path that does not exist both give the default summary
// instead of an error.
TEST(AgentGit, OutsideARepositoryTheSummaryIsEmpty) {
  TempDir temp("vorlith-agent-git");
  EXPECT_EQ(vorlith_git::summarize_repository(temp.path().string()), RepositorySummary{});
  EXPECT_EQ(vorlith_git::summarize_repository(temp / "missing"), RepositorySummary{});
}

TEST(AgentGit, TheSummaryCountsEntriesStagingAndLines) {
  TempDir temp("vorlith-agent-git");
  std::string dir = make_agent_repo(temp);
  // The values stand for: inside a repository, branch, changed entries, anything staged,
  // insertions, deletions.
  EXPECT_EQ(vorlith_git::summarize_repository(dir), (RepositorySummary{true, "main", 0, false, 0, 0}));

  // One changed line and nine added: 10 insertions, 1 deletion; the
  // untracked file counts as an entry but is not staged.
  write_file(dir + "/a.txt", "1\nX\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
  write_file(dir + "/untracked.txt", "u\n");
  EXPECT_EQ(vorlith_git::summarize_repository(dir), (RepositorySummary{true, "main", 2, false, 10, 1}));

  write_file(dir + "/staged.txt", "s\n");
  git(dir, {"add", "staged.txt"});
  auto staged = vorlith_git::summarize_repository(dir);
  // The staged file is the third entry, and its single line joins the ten unstaged ones: 10 + 1 =
  // 11. Staged and unstaged changes are thus counted together.
  EXPECT_EQ(staged.changed_count, 3U);
  EXPECT_TRUE(staged.has_staged);
  EXPECT_EQ(staged.insertions, 11U);

  // Only deletions: the insertions piece is absent and stays 0.
  git(dir, {"commit", "-q", "-a", "-m", "second"});
  // The commit before this recorded twelve lines of a.txt; leaving out 10, 11 and 12 gives the
  // three deletions.
  write_file(dir + "/a.txt", "1\nX\n3\n4\n5\n6\n7\n8\n9\n");
  auto deleted = vorlith_git::summarize_repository(dir);
  EXPECT_EQ(deleted.insertions, 0U);
  EXPECT_EQ(deleted.deletions, 3U);
}

TEST(AgentGit, CommitReportsTheFirstLineOfGitsText) {
  TempDir temp("vorlith-agent-git");
  std::string dir = make_agent_repo(temp);
  write_file(dir + "/a.txt", "changed\n");
  write_file(dir + "/untracked.txt", "stays out\n");
  auto done = vorlith_git::commit_tracked_changes(dir, "Change a");
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->success);
  // Git puts the abbreviated commit id between these two parts. It differs from run to run, so
  // only the start and the end of the line are compared.
  EXPECT_TRUE(done->message.starts_with("[main ")) << done->message;
  EXPECT_TRUE(done->message.ends_with("] Change a")) << done->message;
  EXPECT_EQ(git(dir, {"status", "--porcelain"}), "?? untracked.txt\n");

  // Only the untracked file is left, so git refuses to commit. The refusal is still a value with
  // success false, carrying the first line of git's status text.
  auto nothing = vorlith_git::commit_tracked_changes(dir, "Again");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->success);
  EXPECT_EQ(nothing->message, "On branch main");

  auto outside = vorlith_git::commit_tracked_changes(temp.path().string(), "No repo");
  ASSERT_TRUE(outside);
  EXPECT_FALSE(outside->success);
  EXPECT_TRUE(outside->message.starts_with("fatal: not a git repository")) << outside->message;
}

// A pre-commit hook that refuses without a word leaves git silent.
TEST(AgentGit, ASilentFailedCommitReportsTheFixedText) {
  TempDir temp("vorlith-agent-git");
  std::string dir = make_agent_repo(temp);
  write_file(dir + "/.git/hooks/pre-commit", "#!/bin/sh\nexit 1\n");
  // Git skips a hook that is not executable, and the commit would then succeed.
  ASSERT_EQ(::chmod((dir + "/.git/hooks/pre-commit").c_str(), 0755), 0);
  write_file(dir + "/a.txt", "changed\n");
  EXPECT_EQ(vorlith_git::commit_tracked_changes(dir, "refused"), (GitOutcome{"Commit failed.", false}));
}

TEST(AgentGit, BranchCreation) {
  TempDir temp("vorlith-agent-git");
  std::string dir = make_agent_repo(temp);
  EXPECT_EQ(vorlith_git::create_branch(dir, "feature"), (GitOutcome{"Switched to new branch 'feature'", true}));
  EXPECT_EQ(git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature\n");
  // The name is now taken, so git's own message comes back in a GitOutcome. The empty directory
  // below fails before git can answer and gives the error side instead.
  EXPECT_EQ(vorlith_git::create_branch(dir, "feature"),
            (GitOutcome{"fatal: a branch named 'feature' already exists", false}));
  EXPECT_EQ(vorlith_git::create_branch("", "other"),
            refused("Failed to create branch: No such file or directory (os error 2)"));
}

// A hook that reports its pid through a FIFO and then sleeps: the test sets
// the cancel flag once the hook has started, and the sleeping hook dies with
// git's group.
TEST(AgentGit, ACancelFlagStopsAHangingGit) {
  TempDir temp("vorlith-agent-git");
  std::string dir = make_agent_repo(temp);
  std::string fifo = temp / "entered";
  // The FIFO must exist before the watcher opens it. Opening it for reading blocks until the hook
  // opens it for writing, so the flag cannot be set before the hook runs.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With exec, sleep takes over the shell's process and keeps the pid written by $$. A plain sleep
  // would be a child with another pid, and the check at the end would follow the wrong process.
  write_file(dir + "/.git/hooks/pre-commit", "#!/bin/sh\necho $$ > '" + fifo + "'\nexec sleep 30\n");
  ASSERT_EQ(::chmod((dir + "/.git/hooks/pre-commit").c_str(), 0755), 0);
  write_file(dir + "/a.txt", "changed\n");

  std::atomic<bool> cancel{false};
  pid_t hook = 0;
  auto watcher = vorlith_platform::spawn_named_thread("hook-watch", [&] {
    std::ifstream in(fifo);
    in >> hook;
    cancel.store(true, std::memory_order_release);
  });
  ASSERT_TRUE(watcher);
  auto commit = vorlith_git::commit_tracked_changes(dir, "hangs", &cancel);
  // The watcher writes the plain variable hook, so it may be read only after the join.
  watcher->join();
  EXPECT_EQ(commit, refused("Failed to run git commit: cancelled"));
  ASSERT_GT(hook, 0);
  // The hook may vanish slightly later than the commit returns, so its end is polled up to a
  // deadline.
  auto until = std::chrono::steady_clock::now() + vorlith_testkit::kLongWait;
  while (!vorlith_testkit::process_gone(hook) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_TRUE(vorlith_testkit::process_gone(hook)) << vorlith_testkit::read_proc(hook, "stat").value_or("");

  // A flag already set starts nothing.
  EXPECT_EQ(vorlith_git::create_branch(dir, "never", &cancel),
            refused("Failed to create branch: cancelled"));
}

}  // namespace
