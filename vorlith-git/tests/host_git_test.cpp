// The safe git runner and the status reading against real repositories, a
// pinned copy of the system's git and small scripts pinned in its place.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "host_git_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_testkit/proc.hpp"

namespace {

using namespace host_git_test;
using vorlith_git::host_git::GitStatusSnapshot;
using vorlith_git::host_git::SafeGitError;
namespace hg = vorlith_git::host_git;
using vorlith_testkit::TempDir;

// Writes the low byte first, so 3 becomes the byte 03 followed by seven zero bytes. The tests use
// it to rebuild the exact bytes that go into the state hash.
std::string u64le(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A file that cannot be opened reads as an empty string, so callers that depend on the content
// have to check it themselves.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The /proc state line of a process that was sent SIGKILL, once it is gone
// or a zombie: the signal is delivered when the process next runs, which on
// a busy machine can be a moment after the run that killed it returned.
std::string state_after_kill(pid_t pid) {
  // The wait is bounded so that a process that survives fails the caller's assertion with its last
  // state line instead of hanging the test.
  const auto bound = Clock::now() + std::chrono::minutes(1);
  for (;;) {
    std::string state = vorlith_testkit::read_proc(pid, "stat").value_or("");
    // The stat line puts the command name in parentheses before the state letter. Matching the
    // closing parenthesis too keeps a Z inside the name from passing as a zombie.
    if (state.empty() || state.find(") Z ") != std::string::npos || Clock::now() >= bound) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs git with a cancel flag that nobody raises, so only the deadline can stop it early. The
// default deadline is computed afresh at each call.
std::expected<hg::SafeGitOutput, SafeGitError> run_in(const vorlith_git::SafeGit& git, const std::string& dir,
                                                      std::vector<std::string> args, bool isolate = false,
                                                      Clock::time_point deadline = in_a_minute()) {
  std::atomic<bool> cancel{false};
  // The runner takes its directory as a descriptor, not a path. It stays open until the run has
  // returned, and O_DIRECTORY makes the open fail on anything but a directory.
  vorlith_platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  return hg::run_safe_git(git, fd.get(), args, deadline, cancel, isolate);
}

// The workspace record is taken anew on each call, so it matches whatever lies at the path now. A
// test of a replaced directory has to keep an earlier record and call inspect_status itself.
std::expected<GitStatusSnapshot, SafeGitError> status_of(const vorlith_git::SafeGit& git, const std::string& path) {
  std::atomic<bool> cancel{false};
  return hg::inspect_status(git, workspace_of(path), in_a_minute(), cancel);
}

// ------------------------------------------------------------ status

TEST(InspectStatus, SummarisesTheWorkTreeOfRealRepositories) {
  TempDir tmp;
  auto git = pin_copy_of_git(tmp);

  const std::string plain = tmp / "plain";
  fs::create_directories(plain);
  auto outside = status_of(*git, plain);
  ASSERT_TRUE(outside) << hg::error_name(outside.error());
  // A directory outside a repository is a successful reading with isRepo false, not an error.
  // Comparing the whole dump fixes the key names, their order and the hash together.
  EXPECT_EQ(outside->to_json().dump(),
            R"({"branch":"","changedCount":0,"deletions":0,"hasStaged":false,"insertions":0,"isRepo":false,)"
            R"("stateHash":"2b660034c57e779fe4e973463440cea7d89b8a5dd71dd7b4dff9c65cc75d8aed"})");

  const std::string repo = make_repo(tmp / "repo");
  auto clean = status_of(*git, repo);
  ASSERT_TRUE(clean) << hg::error_name(clean.error());
  // The hash is a literal here, so a change to the hashed layout shows up even if the helpers that
  // rebuild it below were changed along with it.
  EXPECT_EQ(*clean, (GitStatusSnapshot{true, "main", 0, false, 0, 0,
                                       "1a54ac07806bfb6cadb1f6b9f1ef964644747010663e8b3eefb5d34b200092e2"}));

  write_file(repo + "/new.txt", "x");
  auto untracked = status_of(*git, repo);
  ASSERT_TRUE(untracked);
  EXPECT_EQ(untracked->changed_count, 1u);
  EXPECT_FALSE(untracked->has_staged);
  // The length 7 is needed: built from a plain C string, the text would end at the first zero byte
  // and hold just "1". The input is 7 bytes, 8 for the count, 1 for the staged flag and two more
  // 8-byte numbers, 32 in all.
  EXPECT_EQ(untracked->state_hash,
            vorlith_core::sha256_hex(std::string("1\0main\0", 7) + u64le(1) + '\0' + u64le(0) + u64le(0)));

  // Changed in the work tree only: counted, not staged.
  write_file(repo + "/README", "changed\n");
  // The count is now 2: new.txt, still untracked, and the edited README.
  auto modified = status_of(*git, repo);
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->changed_count, 2u);
  EXPECT_FALSE(modified->has_staged);

  // Staging new.txt turns its untracked entry into an added one, so the count stays at 2 and only
  // the staged flag flips.
  ASSERT_EQ(sh("git -C '" + repo + "' add new.txt"), 0);
  auto staged = status_of(*git, repo);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->changed_count, 2u);
  EXPECT_TRUE(staged->has_staged);

  // Untracked files inside a new folder count one by one.
  write_file(repo + "/dir/a", "a");
  write_file(repo + "/dir/b", "b");
  // The four are README, new.txt, dir/a and dir/b. Git's default listing would show the new folder
  // as the single entry dir/, which would give 3.
  EXPECT_EQ(status_of(*git, repo)->changed_count, 4u);

  // A repository without a commit has a branch name but nothing it points to, and git words the
  // header differently for it. The name must still come out bare.
  const std::string empty = make_repo(tmp / "empty", false);
  ASSERT_EQ(sh("git -C '" + empty + "' checkout -q -b topic"), 0);
  EXPECT_EQ(status_of(*git, empty)->branch, "topic");

  // With HEAD detached there is no branch to name, and the snapshot carries the word HEAD in its
  // place.
  ASSERT_EQ(sh("git -C '" + repo + "' commit -q -m two && git -C '" + repo + "' checkout -q --detach"), 0);
  EXPECT_EQ(status_of(*git, repo)->branch, "HEAD");
}

TEST(InspectStatus, AMovedWorkspaceIsRejectedBeforeGitRuns) {
  TempDir tmp;
  auto git = pin_script(tmp, "touch '" + (tmp / "ran") + "'\n");
  const std::string repo = make_repo(tmp / "repo");
  auto workspace = workspace_of(repo);
  // The renamed directory keeps its inode and still exists, so the repository created next at the
  // old path must get another one. The record then names the right path but the wrong directory.
  fs::rename(repo, tmp / "elsewhere");
  make_repo(repo);
  std::atomic<bool> cancel{false};
  auto result = hg::inspect_status(*git, workspace, in_a_minute(), cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SafeGitError::RepositoryRejected);
  // The script standing in for git creates this file whenever it starts, so its absence shows that
  // the refusal came first.
  EXPECT_FALSE(fs::exists(tmp / "ran"));
}

// Only the top repository's configuration is screened, so the reading
// must never act inside a submodule: whatever program a submodule's own
// configuration names stays unrun, with the submodule's file stat-dirty and
// its content changed. A moved submodule commit is still reported.
TEST(InspectStatus, RunsNoProgramNamedInASubmodulesConfig) {
  TempDir tmp;
  auto git = pin_copy_of_git(tmp);
  const std::string ran = tmp / "ran";
  const std::string evil = tmp / "evil";
  // The program logs its call, then passes its input through unchanged, from a named file or from
  // standard input. It therefore works as a filter and as a text converter, and a run leaves a
  // trace without making git fail.
  write_file(evil, "#!/bin/sh\necho \"$0 $*\" >> '" + ran +
                       "'\nif [ -f \"$1\" ]; then cat \"$1\"; else cat; fi\n");
  fs::permissions(evil, fs::perms(0755));
  const std::string hooks = tmp / "hooks";
  // Git runs post-index-change after writing an index, which even a status can do when it
  // refreshes cached file times.
  for (const char* hook : {"post-index-change", "pre-commit", "post-checkout", "reference-transaction"}) {
    write_file(hooks + "/" + hook, "#!/bin/sh\necho hook >> '" + ran + "'\n");
    fs::permissions(hooks + "/" + hook, fs::perms(0755));
  }
  // The same filter in a separate file lets the two include cases reach the program without naming
  // it in the submodule's own config.
  const std::string included = tmp / "included";
  write_file(included, "[filter \"evil\"]\n\tclean = " + evil + "\n\tsmudge = " + evil + "\n");

  const std::string inner = make_repo(tmp / "inner");
  const std::string top = make_repo(tmp / "top");
  // Git refuses to clone a submodule over the file transport by default, hence the override.
  // Committing the result leaves the top repository with nothing to report.
  ASSERT_EQ(sh("git -C '" + top + "' -c protocol.file.allow=always submodule add -q '" + inner +
               "' sub >/dev/null 2>&1 && git -C '" + top + "' commit -q -m sub"),
            0);
  // The submodule's git directory lies inside the top repository's, so this is the config git
  // reads when it works in sub. The saved text is the base for each round.
  const std::string sub_config = top + "/.git/modules/sub/config";
  const std::string config = read_file(sub_config);
  ASSERT_FALSE(config.empty());
  // Every path of the submodule filtered and diffed by the hostile driver.
  write_file(top + "/.git/modules/sub/info/attributes", "* filter=evil diff=evil\n");

  struct Case {
    std::string name, text;
  };
  // The filter case must stay first, because the check after the loop takes cases[0] to prove that
  // the setup works.
  const std::vector<Case> cases{
      {"filter", "[filter \"evil\"]\n\tclean = " + evil + "\n\tsmudge = " + evil + "\n"},
      {"fsmonitor", "[core]\n\tfsmonitor = " + evil + "\n"},
      {"diff.external", "[diff]\n\texternal = " + evil + "\n"},
      {"textconv", "[diff \"evil\"]\n\ttextconv = " + evil + "\n"},
      {"include", "[include]\n\tpath = " + included + "\n"},
      {"includeIf", "[includeIf \"gitdir:/\"]\n\tpath = " + included + "\n"},
      {"hooksPath", "[core]\n\thooksPath = " + hooks + "\n"},
  };
  int round = 0;
  for (const auto& c : cases) {
    // Starting from the saved config keeps one round's setting out of the next, so a trace can be
    // blamed on the case that is named.
    write_file(sub_config, config + c.text);
    fs::remove(ran);
    // Stat-dirty with the same content, and changed: git would have to look
    // inside the submodule to tell either.
    const struct timeval times[2] = {{1'000'000 + ++round, 0}, {1'000'000 + round, 0}};
    // Each round sets another time, 1'000'001 in the first and 1'000'002 in the second, so file
    // times cached in the submodule's index in an earlier round cannot match.
    ASSERT_EQ(::utimes((top + "/sub/README").c_str(), times), 0);
    write_file(top + "/sub/new.txt", "x");
    auto result = status_of(*git, top);
    ASSERT_TRUE(result) << c.name << ": " << hg::error_name(result.error());
    // Neither the new file nor the touched README inside the submodule counts as a change of the
    // top repository.
    EXPECT_EQ(result->changed_count, 0u) << c.name;
    EXPECT_FALSE(fs::exists(ran)) << c.name << " ran: " << read_file(ran);
    fs::remove(top + "/sub/new.txt");
  }
  // The setup is a live one: git as the user runs it, recursing, runs the
  // filter the reading never did.
  write_file(sub_config, config + cases[0].text);
  // This time differs from those used in the loop, so git must read README again and pass it
  // through the clean filter.
  const struct timeval times[2] = {{2'000'000, 0}, {2'000'000, 0}};
  ASSERT_EQ(::utimes((top + "/sub/README").c_str(), times), 0);
  ASSERT_EQ(sh("git -C '" + top + "' status --porcelain >/dev/null 2>&1"), 0);
  // Without this check, the missing trace in the loop could also mean that the filter was never
  // set up properly.
  EXPECT_TRUE(fs::exists(ran));

  // A submodule checked out on another commit is still a change.
  write_file(sub_config, config);
  fs::remove(ran);
  // An empty commit moves the submodule's HEAD without touching a file, so the one entry expected
  // below comes from the commit alone. The clone has no identity of its own, hence the -c options.
  ASSERT_EQ(sh("git -C '" + top + "/sub' -c user.name=T -c user.email=t@example.com commit -q --allow-empty -m moved"),
            0);
  auto moved = status_of(*git, top);
  ASSERT_TRUE(moved) << hg::error_name(moved.error());
  EXPECT_EQ(moved->changed_count, 1u);
}

TEST(ParseBranchHeader, TakesTheBranchAndLeavesTheUpstream) {
  // There are two kinds of failure. Failed means the line is no branch header at all; InvalidInput
  // means it is one, but the name is empty, longer than 255 bytes or holds a control character.
  // The name ends at the three dots, so "## ...origin/main" leaves an empty one.
  const std::vector<std::pair<std::string, std::expected<std::string, SafeGitError>>> cases{
      {"## main", "main"},
      {"## No commits yet on topic", "topic"},
      {"## Initial commit on old", "old"},
      {"## HEAD (no branch)", "HEAD"},
      {"## main...origin/main [ahead 1]", "main"},
      {"## feature/x...origin/feature/x", "feature/x"},
      {"## " + std::string(255, 'b'), std::string(255, 'b')},
      {"## " + std::string(256, 'b'), std::unexpected(SafeGitError::InvalidInput)},
      {"## ", std::unexpected(SafeGitError::InvalidInput)},
      {"## ...origin/main", std::unexpected(SafeGitError::InvalidInput)},
      {"## a\tb", std::unexpected(SafeGitError::InvalidInput)},
      {"## No commits yet on ", std::unexpected(SafeGitError::InvalidInput)},
      {"#", std::unexpected(SafeGitError::Failed)},
      {" M file", std::unexpected(SafeGitError::Failed)},
      {"", std::unexpected(SafeGitError::Failed)},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(hg::parse_branch_header(line), expected) << line;
}

TEST(SnapshotStateHash, CoversTheSummaryOnly) {
  // The last field is the stored hash itself. It must not feed into the result, or a snapshot
  // could never be checked against its own hash.
  GitStatusSnapshot a{true, "main", 3, true, 0, 0, "ignored"};
  auto expected = vorlith_core::sha256_hex(std::string("1\0main\0", 7) + u64le(3) + '\1' + u64le(0) + u64le(0));
  EXPECT_EQ(hg::snapshot_state_hash(a), expected);
  a.state_hash = "other";
  EXPECT_EQ(hg::snapshot_state_hash(a), expected);
  a.branch = "mainx";
  EXPECT_NE(hg::snapshot_state_hash(a), expected);
}

// ------------------------------------------------------------ the screen

TEST(CheckRepositoryConfig, RefusesSettingsThatRunTheRepositorysPrograms) {
  // Section and key names match in any letter case and with spaces around or inside them. The
  // screen also refuses spellings git would not accept as keys, such as "HOOKS PATH" or a key with
  // a dot in it.
  const std::vector<std::string> refused{
      "[filter \"x\"]\n\tclean = cat\n",
      "[ Filter \"x\" ]\n",
      "[FiLtEr \"x\"]\n",
      "[filter.x]\n",
      "[diff \"x\"]\n",
      "[diff.x]\n",
      "[include]\n\tpath = other\n",
      "[ INCLUDE ]\n",
      "[includeIf \"gitdir:/x\"]\n",
      "[core]\n\tfsmonitor = true\n",
      "[core]\n\tfsMonitor=true\n",
      "[core]\n\thooksPath = x\n",
      "[core]\n\tHOOKS PATH = x\n",
      "[diff]\n\tx.textconv = cat\n",
      "[core]\n\tsshCommand.command = x\n",
      "[merge]\n\tdriver.external = x\n",
      "[core]\r\n\tfsmonitor = true\r\n",
  };
  for (const auto& text : refused)
    EXPECT_EQ(hg::check_repository_config(text), std::unexpected(SafeGitError::RepositoryRejected)) << text;

  // These pass because the words stand in a comment or a value, or lack the subsection or dotted
  // key that would get them refused. A plain core.sshCommand passes too; the runner sets
  // GIT_SSH_COMMAND, which git prefers over it.
  const std::vector<std::string> accepted{
      "",
      "[core]\n\tautocrlf = true\n",
      "[core]\n\tsshCommand = ssh\n",
      "[diff]\n\ttextconv = cat\n",
      "[filter]\n",
      "[includeIf]\n",
      "# [include]\n; fsmonitor = true\n",
      "[remote \"origin\"]\n\turl = https://example.com/x.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
      "[user]\n\tname = A \"B\"\n\temail = a@example.com\n",
      "[core]\n\tvalue = fsmonitor\n",
  };
  for (const auto& text : accepted) EXPECT_TRUE(hg::check_repository_config(text)) << text;

  // The byte FF cannot occur in UTF-8 text, and such a config is refused outright.
  EXPECT_EQ(hg::check_repository_config("[core]\n\tx = \xff\n"), std::unexpected(SafeGitError::RepositoryRejected));
  // Filled with '#', the text is a single long comment, so nothing but its size can decide.
  // Exactly the limit passes, and one byte more gives OutputLimit instead of RepositoryRejected.
  std::string largest(hg::kConfigFileLimit, '#');
  EXPECT_TRUE(hg::check_repository_config(largest));
  EXPECT_EQ(hg::check_repository_config(largest + "#"), std::unexpected(SafeGitError::OutputLimit));
}

// Both configuration files are screened before git runs: a refused one
// stops the reading without a git process, an accepted one lets it run.
TEST(InspectStatus, ScreensConfigAndConfigWorktreeBeforeGitRuns) {
  TempDir tmp;
  const std::string ran = tmp / "ran";
  // The script answers the rev-parse question with true and anything else with a bare header, the
  // least that makes a successful reading.
  auto git = pin_script(tmp, "touch '" + ran + "'\ncase \"$*\" in *rev-parse*) echo true;; *) echo '## main';; esac\n");
  const std::string repo = make_repo(tmp / "repo");
  const std::string config = read_file(repo + "/.git/config");
  struct Case {
    std::string file, text;
    std::expected<void, SafeGitError> expected;
  };
  // An empty expected value stands for success. The oversized case adds only a comment, so it is
  // refused for its length and not for a setting.
  const std::vector<Case> cases{
      {"config", config + "[includeIf \"gitdir:/x\"]\n\tpath = y\n", std::unexpected(SafeGitError::RepositoryRejected)},
      {"config.worktree", "[core]\n\thooksPath = x\n", std::unexpected(SafeGitError::RepositoryRejected)},
      {"config", config + "#" + std::string(hg::kConfigFileLimit, 'x') + "\n", std::unexpected(SafeGitError::OutputLimit)},
      {"config", config + "[core]\n\tsshCommand = ssh\n\tautocrlf = true\n", {}},
  };
  for (const auto& c : cases) {
    fs::remove(ran);
    // A config.worktree left from an earlier round would get the later cases refused for the wrong
    // reason.
    fs::remove(repo + "/.git/config.worktree");
    // The good config goes in first and the case's file after it. In the config.worktree case the
    // main config thus stays acceptable, and the refusal can only come from the other file.
    write_file(repo + "/.git/config", config);
    write_file(repo + "/.git/" + c.file, c.text);
    auto result = status_of(*git, repo);
    if (c.expected) {
      EXPECT_TRUE(result) << c.file;
      EXPECT_TRUE(fs::exists(ran)) << c.file;
    } else {
      ASSERT_FALSE(result) << c.file;
      EXPECT_EQ(result.error(), c.expected.error()) << c.file;
      EXPECT_FALSE(fs::exists(ran)) << c.file;
    }
  }
}

// ------------------------------------------------------------ the runner

TEST(RunSafeGit, GivesGitOnlyThePinnedVariablesAndThePromptGuards) {
  TempDir tmp;
  // Sorting in the C locale makes the order the same on any machine, and pwd -P shows which
  // directory the descriptor led to.
  auto git = pin_script(tmp, "env | LC_ALL=C sort\npwd -P\n");
  auto plain = run_in(*git, tmp.path().string(), {});
  ASSERT_TRUE(plain);
  // The expected text is cut where the extra variables of an isolated run sort in, so both runs
  // can share the pieces. HOME and PATH carry the values from plain_env.
  const std::string common =
      "GCM_INTERACTIVE=never\nGIT_ASKPASS=/usr/bin/false\n";
  const std::string ssh = "GIT_SSH_COMMAND=/usr/bin/ssh -oBatchMode=yes\nGIT_TERMINAL_PROMPT=0\nHOME=/nonexistent-home\n";
  const std::string tail = "SSH_ASKPASS_REQUIRE=never\n";
  // The shell adds its own PWD, SHLVL and "_"; nothing else may appear.
  auto without_shell = [](std::string text) {
    // The line printed by pwd begins with a slash, so it passes this filter while the shell's PWD
    // variable is dropped.
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("PWD=") && !line.starts_with("SHLVL=") && !line.starts_with("_=")) out += line + "\n";
    return out;
  };
  const std::string cwd = tmp.path().string() + "\n";
  EXPECT_EQ(without_shell(plain->out), common + ssh + "PATH=/usr/bin:/bin\n" + tail + cwd);
  EXPECT_EQ(plain->status, 0);

  // Isolation adds four variables: three shut out the user's and the system's git configuration,
  // and GIT_OPTIONAL_LOCKS=0 keeps git from taking locks just to refresh the index.
  auto isolated = run_in(*git, tmp.path().string(), {}, true);
  ASSERT_TRUE(isolated);
  EXPECT_EQ(without_shell(isolated->out), common + "GIT_CONFIG_GLOBAL=/dev/null\nGIT_CONFIG_NOSYSTEM=1\nGIT_OPTIONAL_LOCKS=0\n" +
                                              ssh + "PATH=/usr/bin:/bin\n" + tail + "XDG_CONFIG_HOME=/var/empty\n" + cwd);
}

TEST(RunSafeGit, PassesArgumentsAsTheyAreAndReturnsTheRawStatus) {
  TempDir tmp;
  // printf repeats its format for each argument, so an empty one shows up as two bars in a row. A
  // literal $HOME in the output proves that no shell expanded it on the way.
  auto git = pin_script(tmp, "printf '%s|' \"$@\"\necho err >&2\nexit 3\n");
  auto out = run_in(*git, tmp.path().string(), {"a b", "$HOME", "", "-c", "x;y"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "a b|$HOME||-c|x;y|");
  EXPECT_EQ(out->err, "err\n");
  // The status is the raw wait status and has to be decoded first; on Linux an exit code of 3 is
  // stored as 768.
  EXPECT_TRUE(WIFEXITED(out->status));
  EXPECT_EQ(WEXITSTATUS(out->status), 3);
}

TEST(RunSafeGit, CapsEachStreamAtItsLimitAndKillsTheGroupPastIt) {
  TempDir tmp;
  for (const auto& [stream, redirect] : {std::pair{"out", ""}, std::pair{"err", " >&2"}}) {
    // The cap is 65536 bytes per stream. That many are allowed, and the 65537th ends the run.
    for (std::size_t size : {hg::kOutputCap, hg::kOutputCap + 1}) {
      const std::string pid_file = tmp / (std::string(stream) + std::to_string(size));
      // A helper in the group that would outlive the run if left alone.
      auto git = pin_script(tmp,
                            "sleep 300 &\necho $! > '" + pid_file + "'\nhead -c " + std::to_string(size) +
                                " /dev/zero" + redirect + "\nsleep 300\n",
                            std::string("git-") + stream + std::to_string(size));
      // At the cap the run is held to its deadline; past it, a deadline of
      // minutes shows the cap ended the run, however busy the machine.
      const auto allowed = size == hg::kOutputCap ? std::chrono::seconds(2) : std::chrono::seconds(120);
      auto started = Clock::now();
      auto result = run_in(*git, tmp.path().string(), {}, false, Clock::now() + allowed);
      // The script sleeps on after writing, so a run that stays within the cap can only end at its
      // deadline, and the caller then gets an error and not the output.
      if (size == hg::kOutputCap) {
        // Killed at the deadline, having written no more than the cap.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), SafeGitError::DeadlineReached);
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), SafeGitError::OutputLimit);
        EXPECT_LT(Clock::now() - started, allowed) << "the cap, not the deadline, ended the run";
      }
      // The script records the helper's pid before it writes any output, so the number is there by
      // the time the cap can end the run.
      pid_t helper = std::stoi(read_file(pid_file));
      std::string state = state_after_kill(helper);
      // Gone, or a zombie waiting for a parent that is not us.
      EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << stream << size << " " << state;
    }
  }
  // The same amount of output from a program that then exits is a success, and nothing of it is
  // cut off.
  auto exact = pin_script(tmp, "head -c 65536 /dev/zero\n", "git-exact");
  auto result = run_in(*exact, tmp.path().string(), {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out.size(), hg::kOutputCap);
}

TEST(RunSafeGit, AChildLeftInTheGroupIsKilledWhenGitExits) {
  TempDir tmp;
  const std::string pid_file = tmp / "child";
  // The child's streams go to /dev/null so that it does not hold the runner's pipes open after the
  // script exits. What remains to be tested is the kill alone.
  auto git = pin_script(tmp, "sleep 300 >/dev/null 2>&1 &\necho $! > '" + pid_file + "'\nexit 0\n");
  auto started = Clock::now();
  auto result = run_in(*git, tmp.path().string(), {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  // The child sleeps for 300 seconds, so returning within 30 shows that the run did not wait for
  // it.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  pid_t child = std::stoi(read_file(pid_file));
  std::string state = state_after_kill(child);
  EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << state;
}

TEST(RunSafeGit, DeadlineAndCancellationStopGitOrKeepItFromStarting) {
  TempDir tmp;
  const std::string ran = tmp / "ran";
  auto git = pin_script(tmp, "touch '" + ran + "'\nexec sleep 300\n");
  vorlith_platform::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  std::atomic<bool> cancel{false};
  // A deadline already past and a flag already raised both stop the run before a process starts,
  // and both are reported as DeadlineReached.
  auto past = hg::run_safe_git(*git, dir.get(), {}, Clock::now() - std::chrono::milliseconds(1), cancel, false);
  EXPECT_EQ(past, std::unexpected(SafeGitError::DeadlineReached));
  cancel = true;
  EXPECT_EQ(hg::run_safe_git(*git, dir.get(), {}, in_a_minute(), cancel, false),
            std::unexpected(SafeGitError::DeadlineReached));
  // This has to be checked before the next run, which does start the script and creates the file.
  EXPECT_FALSE(fs::exists(ran));

  cancel = false;
  // The flag is raised only once the script has left its file, so the cancellation reaches a git
  // that is already running.
  auto raiser = std::jthread([&] {
    while (!fs::exists(ran)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel = true;
  });
  EXPECT_EQ(hg::run_safe_git(*git, dir.get(), {}, in_a_minute(), cancel, false),
            std::unexpected(SafeGitError::DeadlineReached));
}

TEST(RunSafeGit, ThePinnedFileMustStayTheOnePinned) {
  TempDir tmp;
  auto git = pin_copy_of_git(tmp);
  const std::string path = git->executable;
  // A first good run shows that the later refusals come from the changes made to the file, not
  // from the copy itself.
  auto version = run_in(*git, tmp.path().string(), {"--version"});
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->out.starts_with("git version ")) << version->out;

  // Touched: same file, another modification time.
  struct timeval times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  EXPECT_EQ(run_in(*git, tmp.path().string(), {"--version"}), std::unexpected(SafeGitError::ExecutableChanged));

  // The copy is written over the same path and pinned with its new state, which gives the next two
  // steps a valid pin to start from.
  auto again = pin_copy_of_git(tmp);  // pinned afresh
  // Taking away the execute bits leaves the content and the modification time alone, and it has an
  // error of its own. A file that is gone counts as changed instead.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(run_in(*again, tmp.path().string(), {"--version"}), std::unexpected(SafeGitError::ExecutableUnusable));
  fs::remove(path);
  EXPECT_EQ(run_in(*again, tmp.path().string(), {"--version"}), std::unexpected(SafeGitError::ExecutableChanged));
}

// Porcelain output of a fixed number of entries: the reading takes 10,000
// and refuses one more.
TEST(InspectStatus, TakesTenThousandEntriesAndNoMore) {
  TempDir tmp;
  const std::string repo = make_repo(tmp / "repo");
  for (std::size_t entries : {hg::kStatusEntryLimit, hg::kStatusEntryLimit + 1}) {
    std::string listing = "## main\n";
    // Each entry takes 5 bytes and the header 8, so 10,001 entries make 50,013 bytes. That is
    // below the output cap of 65536, so the OutputLimit expected below comes from counting
    // entries.
    for (std::size_t i = 0; i < entries; ++i) listing += "?? f\n";
    const std::string file = tmp / ("listing" + std::to_string(entries));
    write_file(file, listing);
    auto git = pin_script(tmp, "case \"$*\" in *rev-parse*) echo true;; *) cat '" + file + "';; esac\n",
                          "git" + std::to_string(entries));
    auto result = status_of(*git, repo);
    if (entries == hg::kStatusEntryLimit) {
      ASSERT_TRUE(result) << hg::error_name(result.error());
      EXPECT_EQ(result->changed_count, entries);
    } else {
      EXPECT_EQ(result, std::unexpected(SafeGitError::OutputLimit));
    }
  }
  // An entry line too short, and a failed status run.
  for (const auto& [body, expected] :
       {std::pair{"case \"$*\" in *rev-parse*) echo true;; *) printf '## main\\nx\\n';; esac\n", SafeGitError::Failed},
        std::pair{"case \"$*\" in *rev-parse*) echo true;; *) exit 1;; esac\n", SafeGitError::Failed},
        std::pair{"case \"$*\" in *rev-parse*) echo true;; *) printf '## \\n';; esac\n", SafeGitError::InvalidInput}}) {
    // Each body replaces the script of the round before, so it must be pinned again after writing.
    // The third body prints a header without a name, whose InvalidInput reaches the caller
    // unchanged.
    auto git = pin_script(tmp, body, "git-bad");
    EXPECT_EQ(status_of(*git, repo), std::unexpected(expected)) << body;
  }
  // "rev-parse" saying anything but "true": not a repository.
  auto git = pin_script(tmp, "echo false\n", "git-false");
  auto outside = status_of(*git, repo);
  ASSERT_TRUE(outside);
  // As with a plain directory, the answer is a valid snapshot and not an error.
  EXPECT_EQ(*outside, GitStatusSnapshot::not_a_repository());
}

}  // namespace
