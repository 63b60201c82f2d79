// vorlith-tests: one thread
// The hardened and plain runners, repository identity and committed marker
// reading: against real repositories made in temp dirs, and against a small
// script standing in for git on PATH where git's own output cannot show
// the behaviour (caps, arguments, environment).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "plain_git.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/profile_marker.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorlith_testkit::commit_all;
using vorlith_testkit::git_in;
using vorlith_testkit::init_git_repo;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::TempDir;
using vorlith_testkit::write_file;

// Splits at line feeds. A closing line feed adds no empty last entry, and an empty text gives no
// entries, so "a\nb\n" becomes "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A script named git in a directory of its own, found first on PATH. It
// prints STUB_OUT bytes on standard output and STUB_ERR on standard error
// ("forever" for an endless stream), or with STUB_SHOW its arguments, one
// a line, then its environment, or with STUB_CAT what it reads; then exits
// with STUB_EXIT.
class StubGit : public ::testing::Test {
 protected:
  // The script calls its helpers by absolute path because PATH holds nothing but its own directory
  // while a test runs. The rest of what it uses is built into the shell.
  void SetUp() override {
    write_file(dir_ / "bin/git", R"(#!/bin/sh
if [ -n "$STUB_SHOW" ]; then
  for a in "$@"; do printf '%s\n' "$a"; done
  echo ---
  /usr/bin/env
fi
if [ "$STUB_OUT" = forever ]; then /usr/bin/yes; fi
[ -n "$STUB_CAT" ] && /usr/bin/cat
[ -n "$STUB_OUT" ] && /usr/bin/head -c "$STUB_OUT" /dev/zero
[ -n "$STUB_ERR" ] && /usr/bin/head -c "$STUB_ERR" /dev/zero >&2
exit "${STUB_EXIT:-0}"
)");
    // Without the execute bit the search along PATH could not start the script.
    fs::permissions(dir_ / "bin/git", fs::perms(0755));
    // Replaces PATH as a whole instead of putting a directory in front, so no real git further
    // along can be picked up.
    path_.emplace("PATH", dir_ / "bin");
  }

  // The cap bounds standard output alone; standard error has a limit of its own, as the 8192 and
  // 8193 rows below show. The argument "status" is only a filler: the script looks at its
  // arguments solely under STUB_SHOW.
  std::expected<vorlith_git::GitRunOutput, std::string> run(std::size_t cap) {
    return vorlith_git::run_supervised(vorlith_git::hardened_command(dir_.path().string()).arg("status"), cap);
  }

  TempDir dir_{"vorlith-stub-git"};
  // Optional because the value can be set only once the script is written. Declared after dir_, so
  // it is destroyed first, while the directory it names still exists.
  std::optional<ScopedEnv> path_;
};

TEST_F(StubGit, OutputCapsAreExactAndStdoutWins) {
  struct Case {
    const char* out;
    const char* err;
    std::size_t cap;
    std::string expected;  // empty: success
  };
  // Each limit is tried on both sides: 100 bytes under a cap of 100 pass and 101 fail. A cap of 0
  // is a real limit, not "unlimited": silence passes and one byte fails. Standard error passes at
  // 8192 bytes with a cap of 10, so that cap does not govern it. In the last row both streams are
  // too long and the message names standard output.
  const Case cases[] = {
      {"100", nullptr, 100, ""},
      {"101", nullptr, 100, "git stdout exceeded configured cap"},
      {nullptr, nullptr, 0, ""},
      {"1", nullptr, 0, "git stdout exceeded configured cap"},
      {nullptr, "8192", 10, ""},
      {nullptr, "8193", 10, "git stderr exceeded configured cap"},
      {"11", "9000", 10, "git stdout exceeded configured cap"},
  };
  for (const auto& c : cases) {
    // A null entry becomes nullopt, so the script's -n test fails and that stream stays silent.
    ScopedEnv out("STUB_OUT", c.out ? std::optional<std::string>(c.out) : std::nullopt);
    ScopedEnv err("STUB_ERR", c.err ? std::optional<std::string>(c.err) : std::nullopt);
    auto result = run(c.cap);
    SCOPED_TRACE(std::string(c.out ? c.out : "-") + "/" + (c.err ? c.err : "-") + " cap " + std::to_string(c.cap));
    if (c.expected.empty()) {
      ASSERT_TRUE(result) << result.error();
      // The sizes must match in full: a run that succeeds has lost no bytes on either stream.
      EXPECT_EQ(result->out.size(), c.out ? std::stoul(c.out) : 0u);
      EXPECT_EQ(result->err.size(), c.err ? std::stoul(c.err) : 0u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

// A caller that reads again in smaller steps tells a run past its cap from
// every other failure by its code, not its text.
TEST_F(StubGit, AFailedRunCarriesTheCodeOfItsCauseBesideItsMessage) {
  using Code = vorlith_git::GitRunError::Code;
  struct Case {
    const char* out;
    const char* err;
    const char* exit;
    Code code;
    std::string message;
  };
  // In the last row 1 and 2 bytes are within both limits, so exit status 3 alone makes the run
  // fail. The script fills its streams from /dev/zero, so the expected message ends in two NUL
  // bytes, built by count because a plain literal would be cut at the first one.
  const Case cases[] = {
      {"11", nullptr, nullptr, Code::StdoutOverCap, "git stdout exceeded configured cap"},
      {nullptr, "8193", nullptr, Code::StderrOverCap, "git stderr exceeded configured cap"},
      {"11", "9000", nullptr, Code::StdoutOverCap, "git stdout exceeded configured cap"},
      {"1", "2", "3", Code::Other, std::string("git command failed: ") + std::string(2, '\0')},
  };
  const std::string_view args[] = {"status"};
  // Only status 0 is accepted, which turns the 3 of the last row into a failure.
  const int allowed[] = {0};
  for (const auto& c : cases) {
    ScopedEnv out("STUB_OUT", c.out ? std::optional<std::string>(c.out) : std::nullopt);
    ScopedEnv err("STUB_ERR", c.err ? std::optional<std::string>(c.err) : std::nullopt);
    ScopedEnv exit("STUB_EXIT", c.exit ? std::optional<std::string>(c.exit) : std::nullopt);
    SCOPED_TRACE(c.message);
    auto checked = vorlith_git::run_checked_coded(dir_.path().string(), std::nullopt, args, allowed, 10);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, c.code);
    EXPECT_EQ(checked.error().display(), c.message);
    // Failing on an exit status needs the list of allowed ones, which the supervised run below is
    // not given. Only the two cap codes can be compared across both runners.
    if (c.code == Code::Other) continue;
    auto run = vorlith_git::run_supervised_coded(vorlith_git::hardened_command(dir_.path().string()).arg("status"), 10);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().code, c.code);
    EXPECT_EQ(run.error().display(), c.message);
  }
}

// Without the kill on the first byte past the cap, an endless writer would
// never end the run.
TEST_F(StubGit, AWriterThatNeverStopsIsKilledAtTheCap) {
  // The endless writer is a child of the script, not the script itself, and it holds the write end
  // of the pipe open for as long as it lives.
  ScopedEnv out("STUB_OUT", "forever");
  auto result = run(4096);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "git stdout exceeded configured cap");
}

TEST_F(StubGit, AllowedExitCodesAndTheFailureText) {
  ScopedEnv exit_code("STUB_EXIT", "1");
  ScopedEnv err("STUB_ERR", "3");
  // The same run, status 1 with three bytes on standard error, is judged twice, and only the list
  // of allowed statuses differs. Text on standard error does not by itself make a run fail. The
  // cap of 0 holds because the script prints nothing on standard output here.
  auto allowed = vorlith_git::run_hardened(dir_.path().string(), {"diff", "--quiet"}, {0, 1}, 0);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->status, 1);
  auto refused = vorlith_git::run_hardened(dir_.path().string(), {"diff", "--quiet"}, {0}, 0);
  ASSERT_FALSE(refused);
  // The whole standard error, untrimmed.
  EXPECT_EQ(refused.error(), std::string("git command failed: ") + std::string(3, '\0'));
}

TEST_F(StubGit, TheHardenedCommandsArgumentsAndEnvironment) {
  ScopedEnv show("STUB_SHOW", "1");
  // These are planted in the host's environment so that their absence from the child's is a result
  // of the command and not of a clean machine.
  const char* redirected[] = {"GIT_DIR",           "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_COUNT",
                              "GIT_EXTERNAL_DIFF", "GIT_DIFF_OPTS", "GIT_CONFIG",     "GIT_NAMESPACE",
                              "GIT_CONFIG_PARAMETERS"};
  // Held by pointer, so a growing vector moves pointers and not the scopes themselves.
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (auto name : redirected) set.push_back(std::make_unique<ScopedEnv>(name, "/elsewhere"));
  ScopedEnv kept("VORLITH_TEST_KEPT", "yes");
  // Set to the opposite value, so the "=1" looked for below cannot have been inherited.
  ScopedEnv replace("GIT_NO_REPLACE_OBJECTS", "0");

  auto result = vorlith_git::run_hardened(dir_.path().string(), {"ls-tree", "HEAD"}, {0}, 65536);
  ASSERT_TRUE(result) << result.error();
  auto lines = lines_of(result->out);
  auto split = std::find(lines.begin(), lines.end(), "---");
  // Must stop the test here: without the separator, split + 1 would step past the end of the
  // vector.
  ASSERT_NE(split, lines.end());
  std::vector<std::string> args(lines.begin(), split);
  std::vector<std::string> env(split + 1, lines.end());
  std::vector<std::string> expected_args;
  // Git takes -c only before the subcommand, so the settings come first, in the order of the list,
  // each after a -c of its own.
  for (auto setting : vorlith_git::kHardenedSettings) {
    expected_args.emplace_back("-c");
    expected_args.emplace_back(setting);
  }
  expected_args.insert(expected_args.end(), {"ls-tree", "HEAD"});
  EXPECT_EQ(args, expected_args);
  for (const auto& entry : env) {
    // An entry without "=" is a later line of a value that spans several lines; find then gives
    // npos and the whole line counts as the name.
    auto name = entry.substr(0, entry.find('='));
    EXPECT_EQ(std::count(std::begin(vorlith_git::kHardenedRemovedVariables),
                         std::end(vorlith_git::kHardenedRemovedVariables), name),
              0)
        << entry;
  }
  // A count of exactly one also rules out the host's "=0" being passed along beside a second
  // entry, which would show as neither or both.
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_NO_REPLACE_OBJECTS=1"), 1);
  // Variables that are not on the removal list still get through: the environment is filtered, not
  // emptied.
  EXPECT_EQ(std::count(env.begin(), env.end(), "VORLITH_TEST_KEPT=yes"), 1);

  // A private index is the one GIT_INDEX_FILE git sees.
  auto command = vorlith_git::hardened_command(dir_.path().string(), "/tmp/private-index").arg("write-tree");
  // The host still has GIT_INDEX_FILE=/elsewhere at this point, so one single entry with the
  // private path shows that the host's value is gone and not merely joined by another. The index
  // file need not exist, as the script only prints.
  auto with_index = vorlith_git::run_supervised(command, 65536);
  ASSERT_TRUE(with_index) << with_index.error();
  auto index_lines = lines_of(with_index->out);
  EXPECT_EQ(std::count_if(index_lines.begin(), index_lines.end(),
                          [](const std::string& l) { return l.starts_with("GIT_INDEX_FILE="); }),
            1);
  EXPECT_EQ(std::count(index_lines.begin(), index_lines.end(), "GIT_INDEX_FILE=/tmp/private-index"), 1);
}

// A command shaped by its caller: git as the user runs it, with the
// caller's arguments alone and the host's whole environment (also what the
// hardened command removes), a variable the caller sets in place of the
// host's, and the caller's own limits: outputs kept past the plain
// runner's cap, and a cancelled run a result that says so.
TEST_F(StubGit, APlainCommandRunsWithTheHostsEnvironmentAndTheCallersLimits) {
  ScopedEnv show("STUB_SHOW", "1");
  ScopedEnv redirected("GIT_DIR", "/elsewhere");
  ScopedEnv index("GIT_INDEX_FILE", "/host-index");
  auto command = vorlith_git::plain_command(dir_.path().string());
  command.args = {"ls-files", "-z"};
  command.set_env("GIT_INDEX_FILE", "/private-index");
  // Both limits at their maximum stand for no limit, which the large output further down relies
  // on.
  vorlith_platform::RunLimits whole;
  whole.timeout = std::chrono::milliseconds::max();
  whole.max_stdout = std::numeric_limits<std::size_t>::max();
  auto shown = vorlith_git::run_git_with_limits(command, whole);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->status, 0);
  auto lines = lines_of(shown->out);
  auto split = std::find(lines.begin(), lines.end(), "---");
  ASSERT_NE(split, lines.end());
  // No -c settings come before the subcommand, unlike with the hardened command.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), split), (std::vector<std::string>{"ls-files", "-z"}));
  std::vector<std::string> env(split + 1, lines.end());
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_DIR=/elsewhere"), 1);
  // Counting by prefix as well as by full value catches a child that is handed both the host's
  // entry and the caller's.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& l) { return l.starts_with("GIT_INDEX_FILE="); }),
            1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_INDEX_FILE=/private-index"), 1);

  // Turned off again, or the listing would be added to the byte count checked below.
  ScopedEnv quiet("STUB_SHOW", std::nullopt);
  const std::size_t past_cap = vorlith_git::kPlainOutputCap + 4096;
  ScopedEnv out("STUB_OUT", std::to_string(past_cap));
  auto big = vorlith_git::run_git_with_limits(vorlith_git::plain_command(dir_.path().string()), whole);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->out.size(), past_cap);
  EXPECT_FALSE(big->out_truncated);

  ScopedEnv endless("STUB_OUT", "forever");
  // The flag is already set when the run starts, so the outcome does not hang on timing. The
  // limits hold only a pointer to it, so it has to outlive the run.
  std::atomic<bool> cancel{true};
  vorlith_platform::RunLimits cancelled = whole;
  // The timeout copied from above is no help against an endless writer; this keeps the output
  // small whatever the order in which cancelling and reading happen.
  cancelled.max_stdout = 1024;
  cancelled.cancel = &cancel;
  auto stopped = vorlith_git::run_git_with_limits(vorlith_git::plain_command(dir_.path().string()), cancelled);
  // Cancelling is not an error: the call returns a result, and the caller has to look at its flag.
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(stopped->cancelled);
}

// The host's own standard input carries the front end's requests: a git
// that read it would take request bytes away.
TEST_F(StubGit, GitNeverReadsTheHostsInput) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Five bytes fit in the pipe's buffer, so the write returns with nobody reading. The write end
  // is closed right after, so that a reader meets the end of input instead of waiting for more.
  ASSERT_EQ(::write(pipe_fds[1], "frame", 5), 5);
  ::close(pipe_fds[1]);
  // Keeps the real standard input, which is put back once both runs are over.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(pipe_fds[0], 0), 0);
  ::close(pipe_fds[0]);
  ScopedEnv cat("STUB_CAT", "1");
  auto result = run(1024);
  // The plain runner is tried on the same untouched input, since it builds its command separately
  // from the hardened one.
  auto plain = vorlith_git::run_plain(dir_.path().string(), {"cat-file", "-p"});
  char left[16] = {};
  // Reads what the two runs left behind. Standard input is restored straight after, before the
  // assertions, because a failing ASSERT leaves the function and later tests would inherit the
  // pipe.
  const auto got = ::read(0, left, sizeof left);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(result) << result.error();
  // Empty output with success means that cat met the end of its input at once.
  EXPECT_EQ(result->out, "");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "");
  // A failed read gives -1, which must not become a huge length; it counts as nothing left.
  EXPECT_EQ(std::string(left, got > 0 ? static_cast<std::size_t>(got) : 0), "frame");
}

TEST_F(StubGit, AListingPastItsCapFailsTheMarkerReading) {
  ScopedEnv out("STUB_OUT", "9216");
  vorlith_git::SourceRepository identity;
  // A well-formed object id that names no real commit is enough: the script answers whatever it is
  // asked.
  identity.head_oid = std::string(40, 'a');
  auto marker = vorlith_git::read_committed_profile_marker(dir_.path().string(), identity, "Cargo.toml");
  ASSERT_FALSE(marker);
  EXPECT_EQ(marker.error(), "git stdout exceeded configured cap");
}

TEST_F(StubGit, ThePlainRunnersFailureText) {
  ScopedEnv exit_code("STUB_EXIT", "2");
  {
    ScopedEnv show("STUB_SHOW", "1");
    auto failed = vorlith_git::run_plain(dir_.path().string(), {"rev-parse", "HEAD"});
    ASSERT_FALSE(failed);
    // Standard output, a line feed, then standard error (none here).
    EXPECT_TRUE(failed.error().starts_with("rev-parse\nHEAD\n---\n")) << failed.error();
  }
  // Zero bytes asked for, so both streams are empty. The error is then empty too, without the line
  // feed that otherwise joins them.
  ScopedEnv err("STUB_ERR", "0");
  auto silent = vorlith_git::run_plain(dir_.path().string(), {"rev-parse", "HEAD"});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "");
}

TEST(HardenedGit, NoGitOnPathFailsToStart) {
  // An empty directory as the whole PATH makes the start itself fail, before there is any exit
  // status. The two runners word this differently, and only the fixed beginning is compared.
  TempDir empty("vorlith-no-git");
  ScopedEnv path("PATH", empty.path().string());
  auto hardened = vorlith_git::read_git_text(empty.path().string(), {"rev-parse", "HEAD"});
  ASSERT_FALSE(hardened);
  EXPECT_TRUE(hardened.error().starts_with("failed to execute git: ")) << hardened.error();
  auto plain = vorlith_git::run_plain(empty.path().string(), {"rev-parse", "HEAD"});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("failed to run git: ")) << plain.error();
}

// The environment of the test names another repository and index; the
// hardened runner reads the directory's own.
TEST(HardenedGit, RedirectingVariablesChangeNothing) {
  // The two repositories hold differently named files, so reading the wrong one shows at once as
  // "b" in place of "a".
  TempDir dir("vorlith-hardened");
  const std::string repo = init_git_repo(dir / "repo");
  write_file(repo + "/a", "a\n");
  commit_all(repo);
  const std::string other = init_git_repo(dir / "other");
  write_file(other + "/b", "b\n");
  commit_all(other);
  // Set only after both repositories are built, so these variables have no part in the setup.
  ScopedEnv git_dir("GIT_DIR", other + "/.git");
  ScopedEnv index("GIT_INDEX_FILE", other + "/.git/index");
  ScopedEnv work_tree("GIT_WORK_TREE", other);
  // What `git -c` hands to the programs it starts, and the counted settings.
  ScopedEnv parameters("GIT_CONFIG_PARAMETERS", "'core.worktree'='" + other + "'");
  ScopedEnv count("GIT_CONFIG_COUNT", "1");
  ScopedEnv key("GIT_CONFIG_KEY_0", "core.worktree");
  ScopedEnv value("GIT_CONFIG_VALUE_0", other);
  // Git ends this line with a line feed and the text reader drops it; the raw runner below keeps
  // it, hence "a\n" there.
  EXPECT_EQ(vorlith_git::read_git_text(repo, {"rev-parse", "--show-toplevel"}), repo);
  auto listed = vorlith_git::run_hardened(repo, {"ls-files", "--cached"}, {0}, 1024);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->out, "a\n");
}

TEST(HardenedGit, NonUtf8OutputIsNoIdentity) {
  TempDir dir("vorlith-hardened");
  const std::string repo = init_git_repo(dir / "repo");
  write_file(repo + "/a", "a\n");
  commit_all(repo);
  // The bytes 0xff and 0xfe never occur in valid UTF-8, and tag -n1 prints the message they stand
  // in.
  git_in(repo, {"tag", "-a", "-m", "\xff\xfe", "t"});
  auto text = vorlith_git::read_git_text(repo, {"tag", "-n1"});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Git returned non-UTF-8 identity data");
}

TEST(PathBelow, ComponentByComponent) {
  // The directory itself gives an empty path, which is different from nullopt, the answer for a
  // path that is not below it.
  EXPECT_EQ(vorlith_git::path_below("/a/b", "/a/b"), "");
  EXPECT_EQ(vorlith_git::path_below("/a/b/src/app", "/a/b"), "src/app");
  // "/a/bc" begins with the characters of "/a/b" but is a sibling, so a bare prefix comparison
  // would get this wrong.
  EXPECT_EQ(vorlith_git::path_below("/a/bc", "/a/b"), std::nullopt);
  EXPECT_EQ(vorlith_git::path_below("/a", "/a/b"), std::nullopt);
  // The root already ends in the separator, so no further slash may be expected or cut: "/x/y"
  // gives "x/y".
  EXPECT_EQ(vorlith_git::path_below("/x/y", "/"), "x/y");
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = init_git_repo(dir_ / "repo");
    // Git does not record empty directories; the file is what brings src/app into the commit.
    write_file(repo_ + "/src/app/main.c", "int main;\n");
    commit_all(repo_);
  }
  TempDir dir_{"vorlith-identity"};
  std::string repo_;
};

TEST_F(Identity, RootSubdirectoryAndSymbolicLink) {
  auto root = vorlith_git::resolve_source_identity(repo_);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->source_cwd, repo_);
  EXPECT_EQ(root->repo_root, repo_);
  EXPECT_EQ(root->relative_cwd, "");
  EXPECT_EQ(root->git_common_dir, repo_ + "/.git");
  EXPECT_TRUE(vorlith_git::is_object_id(root->head_oid)) << root->head_oid;

  // A subdirectory changes only where the caller stands: the common directory and the commit are
  // those of the root.
  auto app = vorlith_git::resolve_source_identity(repo_ + "/src/app");
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(app->source_cwd, repo_ + "/src/app");
  EXPECT_EQ(app->relative_cwd, "src/app");
  EXPECT_EQ(app->git_common_dir, repo_ + "/.git");
  EXPECT_EQ(app->head_oid, root->head_oid);

  fs::create_directory_symlink(repo_ + "/src", dir_ / "link");
  // The whole identity is compared, so source_cwd too must be the real path under src and not the
  // one through the link.
  EXPECT_EQ(vorlith_git::resolve_source_identity(dir_ / "link/app"), app);
}

TEST_F(Identity, LinkedWorktreeSharesTheCommonDirectory) {
  // A branch can normally be checked out in one worktree only, so the second one gets a new
  // branch.
  git_in(repo_, {"worktree", "add", "-q", "-b", "side", dir_ / "side"});
  auto side = vorlith_git::resolve_repository(dir_ / "side");
  ASSERT_TRUE(side) << side.error();
  EXPECT_EQ(side->repo_root, dir_ / "side");
  // A linked worktree has its own root but keeps its objects and refs in the main repository's
  // .git directory, which is what ties the two together.
  EXPECT_EQ(side->git_common_dir, repo_ + "/.git");
  // Empty although the worktree has a commit: this call does not look up HEAD, whereas
  // resolve_source_identity does.
  EXPECT_EQ(side->head_oid, "");
}

TEST_F(Identity, NotARepositoryAndNoCommit) {
  fs::create_directories(dir_ / "plain");
  // Git also searches the parent directories, so this needs a temporary directory that lies
  // outside any repository.
  auto plain = vorlith_git::resolve_repository(dir_ / "plain");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("not a git repository"), std::string::npos) << plain.error();

  auto missing = vorlith_git::resolve_repository(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("invalid source checkout: ")) << missing.error();

  // Without a commit there is no HEAD to resolve, so the repository alone is accepted and the
  // source identity is refused.
  const std::string empty = init_git_repo(dir_ / "empty");
  EXPECT_TRUE(vorlith_git::resolve_repository(empty));
  EXPECT_FALSE(vorlith_git::resolve_source_identity(empty));
}

class Marker : public Identity {
 protected:
  // There are three outcomes: an error, success with nullopt when the commit has no such marker,
  // and success with its blob and size. Tests must tell the first two apart.
  std::expected<std::optional<vorlith_git::CommittedMarker>, std::string> read(std::string_view cwd,
                                                                               std::string_view name) {
    auto identity = vorlith_git::resolve_source_identity(cwd);
    EXPECT_TRUE(identity) << identity.error();
    return vorlith_git::read_committed_profile_marker(repo_, *identity, name);
  }
  // Asks git directly for the id, so the expected value does not come from the marker reading
  // under test. The path counts from the repository's root, whatever directory the marker is read
  // from.
  std::string blob_of(std::string_view path) {
    auto out = vorlith_git::read_git_text(repo_, {"rev-parse", "HEAD:" + std::string(path)});
    EXPECT_TRUE(out);
    return *out;
  }
};

TEST_F(Marker, NamesThatAreNotOnePlainComponent) {
  for (std::string_view name : {"a/b", "..", ".", "", "/Cargo.toml"}) {
    auto marker = read(repo_, name);
    ASSERT_FALSE(marker) << name;
    EXPECT_EQ(marker.error(), "invalid project profile marker") << name;
  }
  vorlith_git::SourceRepository identity;
  // The commit does not exist here, yet the expected errors are about the path: a bad path is
  // refused before the commit is looked at.
  identity.head_oid = std::string(40, 'a');
  for (std::string_view relative : {"/abs", "a/../b", "./a", "a//b"}) {
    identity.relative_cwd = relative;
    auto marker = vorlith_git::read_committed_profile_marker(repo_, identity, "Cargo.toml");
    ASSERT_FALSE(marker) << relative;
    EXPECT_EQ(marker.error(), "unsafe changed path") << relative;
  }
  // Cleared so that the bad directory left by the loop does not cause the refusal in place of the
  // name.
  identity.relative_cwd = "";
  auto not_utf8 = vorlith_git::read_committed_profile_marker(repo_, identity, "\xff.toml");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "project profile marker path is not UTF-8");
}

TEST_F(Marker, OnlyRegularFilesOfTheCommitBelowTheCwd) {
  write_file(repo_ + "/Cargo.toml", "[package]\n");
  write_file(repo_ + "/src/app/package.json", "{}");
  write_file(repo_ + "/run.sh", "#!/bin/sh\n");
  // Git records an executable under another file mode, but it is still a regular file and has to
  // be found.
  fs::permissions(repo_ + "/run.sh", fs::perms(0755));
  fs::create_symlink("Cargo.toml", repo_ + "/link.toml");
  write_file(repo_ + "/dir.json/inner", "x");
  write_file(repo_ + "/gone.txt", "gone");
  // The name is full of pattern characters and starAx is there to be matched by mistake: taken as
  // a pattern, "star*" would fit both files.
  write_file(repo_ + "/star*[x", "literal");
  write_file(repo_ + "/starAx", "not me");
  commit_all(repo_);
  // Removed after the commit and written after it: these two separate what the commit holds from
  // what is on disk.
  fs::remove(repo_ + "/gone.txt");
  write_file(repo_ + "/uncommitted.toml", "x");

  auto cargo = read(repo_, "Cargo.toml");
  ASSERT_TRUE(cargo) << cargo.error();
  // "[package]" is nine bytes and the line feed makes ten.
  EXPECT_EQ(*cargo, (vorlith_git::CommittedMarker{blob_of("Cargo.toml"), 10}));
  auto exec = read(repo_, "run.sh");
  // Two checks in one: the reading succeeded, and it found a marker.
  ASSERT_TRUE(exec && *exec) << "executable file";
  EXPECT_EQ((*exec)->size, 10u);
  auto deleted = read(repo_, "gone.txt");
  ASSERT_TRUE(deleted && *deleted) << "committed, deleted on disk";
  auto literal = read(repo_, "star*[x");
  ASSERT_TRUE(literal && *literal);
  EXPECT_EQ((*literal)->blob_oid, blob_of("star*[x"));
  // value() throws if the reading failed, so an error cannot pass for an absent marker.
  EXPECT_EQ(read(repo_, "star*").value(), std::nullopt);

  // Absent for four reasons: a symbolic link, a directory, a file never committed, and a file that
  // exists only below src/app.
  for (std::string_view absent : {"link.toml", "dir.json", "uncommitted.toml", "package.json"})
    EXPECT_EQ(read(repo_, absent).value(), std::nullopt) << absent;

  // Below src/app the path is joined, and a root-only marker is not seen.
  auto nested = read(repo_ + "/src/app", "package.json");
  ASSERT_TRUE(nested && *nested);
  EXPECT_EQ((*nested)->blob_oid, blob_of("src/app/package.json"));
  // The search does not climb: a marker at the root stays unseen from a subdirectory.
  EXPECT_EQ(read(repo_ + "/src/app", "Cargo.toml").value(), std::nullopt);
}

}  // namespace
