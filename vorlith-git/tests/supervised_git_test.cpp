// Supervised git runs (deadline, cancellation, streamed input), checked
// runs and object ids: real git in temp repositories, and a script standing
// in for git on PATH where the behaviour needs a git that sleeps, prints or
// exits on cue.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorlith_git::GitSupervision;
using vorlith_testkit::commit_all;
using vorlith_testkit::init_git_repo;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::TempDir;
using vorlith_testkit::write_file;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Processes of the group that are not zombies.
int live_members(pid_t group) {
  int live = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_whole(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") ++live;
  }
  return live;
}

// A supervision whose deadline has passed by the time it is returned; its
// check reads `cancelled`.
GitSupervision expired(const std::atomic<bool>& cancelled) {
  // A start that a busy machine makes later than its deadline is refused;
  // the deadline grows until one start is in time.
  for (std::chrono::milliseconds timeout = 1ms;; timeout *= 2) {
    auto supervision = GitSupervision::start([&cancelled] { return cancelled.load(); }, timeout);
    if (!supervision) continue;
    while (supervision->check()) std::this_thread::sleep_for(1ms);
    return std::move(*supervision);
  }
}

GitSupervision generous(std::chrono::steady_clock::duration timeout = 10min) {
  auto supervision = GitSupervision::start([] { return false; }, timeout);
  EXPECT_TRUE(supervision) << supervision.error();
  return std::move(*supervision);
}

// A script named git, first on PATH. With SPY_MARK it creates that file;
// with SPY_GROUP it writes its pid (the leader of git's group) there; then
// it prints SPY_OUT bytes and the line SPY_ERR on standard error, reads nothing (SPY_SHUT) or sleeps SPY_SLEEP
// seconds in a child of its own, and exits with SPY_EXIT.
class SpyGit : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "bin/git", R"(#!/bin/sh
[ -n "$SPY_MARK" ] && : > "$SPY_MARK"
[ -n "$SPY_GROUP" ] && echo $$ > "$SPY_GROUP"
[ -n "$SPY_OUT" ] && /usr/bin/head -c "$SPY_OUT" /dev/zero
[ -n "$SPY_ERR" ] && printf '%s\n' "$SPY_ERR" >&2
[ -n "$SPY_SHUT" ] && exec 0<&-
[ -n "$SPY_SLEEP" ] && /usr/bin/sleep "$SPY_SLEEP"
exit "${SPY_EXIT:-0}"
)");
    fs::permissions(dir_ / "bin/git", fs::perms(0755));
    path_.emplace("PATH", dir_ / "bin");
  }

  vorlith_git::GitCommand command() { return vorlith_git::hardened_command(dir_.path().string()).arg("status"); }

  TempDir dir_{"vorlith-spy-git"};
  std::optional<ScopedEnv> path_;
};

TEST(GitSupervisionStart, RangeCancellationAndDeadline) {
  auto far = GitSupervision::start([] { return false; }, std::chrono::steady_clock::duration::max());
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), "supervised snapshot timeout is out of range");

  // Work already cancelled or late is refused at once; cancellation is
  // looked at first.
  auto cancelled = GitSupervision::start([] { return true; }, 0ms);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "supervised snapshot cancelled");
  auto late = GitSupervision::start([] { return false; }, 0ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "supervised snapshot timed out");

  std::atomic<bool> flag{false};
  auto running = GitSupervision::start([&flag] { return flag.load(); }, 10min);
  ASSERT_TRUE(running) << running.error();
  EXPECT_TRUE(running->check());
  flag = true;
  EXPECT_EQ(running->check().error(), "supervised snapshot cancelled");
}

TEST_F(SpyGit, ALateOrCancelledRunNeverStartsGit) {
  const std::string mark = dir_ / "started";
  ScopedEnv spy("SPY_MARK", mark);
  std::atomic<bool> cancelled{false};
  auto late = expired(cancelled);
  auto timed_out = vorlith_git::run_supervised(command(), 1024, std::string("input"), &late);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "supervised snapshot timed out");
  cancelled = true;
  auto both = vorlith_git::run_supervised(command(), 1024, std::nullopt, &late);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "supervised snapshot cancelled");
  EXPECT_FALSE(fs::exists(mark));

  // The same supervision in time lets git run.
  auto in_time = generous();
  EXPECT_TRUE(vorlith_git::run_supervised(command(), 1024, std::nullopt, &in_time));
  EXPECT_TRUE(fs::exists(mark));
}

TEST_F(SpyGit, ASleepingGitIsKilledWithItsGroupAtTheDeadline) {
  const std::string group = dir_ / "group";
  ScopedEnv spy("SPY_GROUP", group);
  ScopedEnv sleep("SPY_SLEEP", "600");
  // The deadline must leave the script time to start and write its pid,
  // well short of its sleep; a machine too busy for that gets a longer one.
  std::string written;
  for (auto deadline : {5s, 30s, 120s}) {
    auto supervision = generous(deadline);
    auto run = vorlith_git::run_supervised(command(), 1024, std::nullopt, &supervision);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "supervised snapshot timed out");
    written = read_whole(group);
    if (!written.empty()) break;
  }
  ASSERT_FALSE(written.empty()) << "the script never started";
  // Nothing of git's group is left running: the sleeping child went with
  // it (it may stay a zombie until whoever adopted it reaps it).
  const pid_t leader = std::stoi(written);
  const auto bound = std::chrono::steady_clock::now() + 60s;
  while (live_members(leader) > 0 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(live_members(leader), 0);
}

TEST_F(SpyGit, ACancelledRunIsKilled) {
  ScopedEnv sleep("SPY_SLEEP", "600");
  std::atomic<bool> cancelled{false};
  auto supervision = GitSupervision::start([&cancelled] { return cancelled.load(); }, 10min);
  ASSERT_TRUE(supervision);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled = true;
  });
  auto run = vorlith_git::run_supervised(command(), 1024, std::nullopt, &*supervision);
  canceller.join();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "supervised snapshot cancelled");
}

// The cap flag is looked at before the supervision: a git that has passed
// its cap and then sleeps fails with the cap text, not at the deadline.
TEST_F(SpyGit, AnExceededCapWinsOverTheDeadline) {
  ScopedEnv out("SPY_OUT", "2");
  ScopedEnv sleep("SPY_SLEEP", "600");
  auto supervision = generous(5min);
  const auto started = std::chrono::steady_clock::now();
  auto run = vorlith_git::run_supervised(command(), 1, std::nullopt, &supervision);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "git stdout exceeded configured cap");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5min);
}

TEST_F(SpyGit, GitEndingBeforeItsInputIsAWriteFailure) {
  ScopedEnv shut("SPY_SHUT", "1");
  auto run = vorlith_git::run_supervised(command(), 1024, std::string(5 << 20, 'x'));
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().starts_with("failed writing git input: ")) << run.error();
}

TEST_F(SpyGit, CheckedRunsJudgeTheExitCode) {
  ScopedEnv exit_code("SPY_EXIT", "1");
  ScopedEnv err("SPY_ERR", "  not quite ");
  auto supervision = generous();
  const std::string_view args[] = {"diff", "--quiet"};
  const int zero_or_one[] = {0, 1};
  const int zero[] = {0};
  auto allowed =
      vorlith_git::run_checked(dir_.path().string(), std::nullopt, args, zero_or_one, 0, &supervision);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->status, 1);
  auto refused = vorlith_git::run_checked(dir_.path().string(), "/tmp/index", args, zero, 0, &supervision);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "git command failed:   not quite \n");
}

class RealGit : public ::testing::Test {
 protected:
  void SetUp() override {
    init_git_repo(repo_);
    write_file(repo_ + "/a.txt", "a\n");
    commit_all(repo_);
  }

  TempDir dir_{"vorlith-supervised-git"};
  std::string repo_ = dir_ / "repo";
};

// Five MiB go through in chunks and git hashes exactly those bytes: the
// same id as git gives the file itself, from a buffer and from an open file.
TEST_F(RealGit, InputIsStreamedWhole) {
  std::string content;
  content.reserve(5 << 20);
  for (std::size_t i = 0; content.size() < (5u << 20); ++i) content += std::to_string(i) + '\n';
  const std::string file = dir_ / "big";
  write_file(file, content);
  auto expected = vorlith_git::run_plain(repo_, {"hash-object", file});
  ASSERT_TRUE(expected) << expected.error();
  auto supervision = generous();
  auto command = vorlith_git::hardened_command(repo_).arg("hash-object").arg("--stdin");

  auto from_buffer = vorlith_git::run_supervised(command, 128, content, &supervision);
  ASSERT_TRUE(from_buffer) << from_buffer.error();
  EXPECT_EQ(vorlith_git::parse_object_id(from_buffer->out), *expected);

  vorlith_platform::UniqueFd opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  auto from_file = vorlith_git::run_supervised(command, 128, std::move(opened));
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_file->out, from_buffer->out);
}

TEST_F(RealGit, IdentityUnderSupervisionIsTheSame) {
  write_file(repo_ + "/src/app/x", "x\n");
  commit_all(repo_);
  auto supervision = generous();
  auto supervised = vorlith_git::resolve_source_identity(repo_ + "/src/app", &supervision);
  ASSERT_TRUE(supervised) << supervised.error();
  EXPECT_EQ(supervised, vorlith_git::resolve_source_identity(repo_ + "/src/app"));
  EXPECT_EQ(supervised->relative_cwd, "src/app");
  EXPECT_EQ(vorlith_git::read_git_value(repo_, {"rev-parse", "HEAD"}, &supervision), supervised->head_oid);

  const std::string empty = init_git_repo(dir_ / "empty");
  EXPECT_TRUE(vorlith_git::resolve_repository(empty, &supervision));
  auto no_head = vorlith_git::resolve_source_identity(empty, &supervision);
  ASSERT_FALSE(no_head);
  EXPECT_TRUE(no_head.error().starts_with("git command failed: ")) << no_head.error();

  std::atomic<bool> cancelled{false};
  auto late = expired(cancelled);
  cancelled = true;
  EXPECT_EQ(vorlith_git::resolve_repository(repo_, &late).error(), "supervised snapshot cancelled");
}

TEST(ParseObjectId, LengthsCharactersAndEncoding) {
  const std::string sha1(40, 'a');
  const std::string sha256 = std::string(32, 'F') + std::string(32, '0');
  EXPECT_EQ(vorlith_git::parse_object_id(" \n" + sha1 + "\n"), sha1);
  EXPECT_EQ(vorlith_git::parse_object_id(sha256 + "\n"), sha256);
  EXPECT_EQ(vorlith_git::parse_object_id("0123456789abcdefABCDEF0123456789abcdef01"),
            "0123456789abcdefABCDEF0123456789abcdef01");
  for (const std::string& bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(63, 'a'),
                                std::string(65, 'a'), std::string(39, 'a') + "g", std::string(""),
                                std::string(20, 'a') + " " + std::string(19, 'a')}) {
    auto parsed = vorlith_git::parse_object_id(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), "invalid frozen snapshot object id") << bad;
  }
  EXPECT_EQ(vorlith_git::parse_object_id(std::string(39, 'a') + "\xff").error(),
            "Git returned invalid identity text");
}

}  // namespace
