// The ref steps of retiring an attempt in a real repository: reading the
// branch and its marker, the capture's decision table and its one ref
// transaction (seen through a git wrapper first on PATH that logs every
// command), the marker's deletion, and the path and worktree checks.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/path.hpp"
#include "vorlith_git/branch_retirement.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/fixture_process.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "supervised_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using supervised_test::crashes_at;
using supervised_test::git_out;
using supervised_test::read_whole;
using supervised_test::trimmed;
using vorlith_testkit::git_in;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::write_file;

// Both refs end in the same run, fork and attempt, and inspect_ensemble_branch called with "r",
// "f0" and 1 reads this branch. The marker lies outside refs/heads, so git does not count it among
// the branches.
constexpr const char* kBranch = "refs/heads/vorlith/ensemble/r/f0/attempt-1";
constexpr const char* kMarker = "refs/vorlith/retired/r/f0/attempt-1";

// Flattens a result to one string, so success and the exact error text fit in the same table
// column.
std::string outcome(const std::expected<void, std::string>& result) { return result ? "ok" : result.error(); }

// Gives each test a fresh repository with two commits, whose ids serve as the matching and the
// differing value for refs, markers and pins. The tests then set up refs with plain git commands
// and judge the code by its error text, the refs left behind and the logged commands.
class Retirement : public ::testing::Test {
 protected:
  void SetUp() override {
    vorlith_testkit::init_git_repo(repo_);
    write_file(repo_ + "/a.txt", "one\n");
    vorlith_testkit::commit_all(repo_, "one");
    first_ = head();
    write_file(repo_ + "/a.txt", "two\n");
    vorlith_testkit::commit_all(repo_, "two");
    second_ = head();

    // Every git the code runs goes through the wrapper, which logs its
    // arguments; with SPY_UPPER a rev-parse answers in upper case.
    const std::string real = trimmed(run_shell("command -v git"));
    // Each call is logged as one line of its arguments before git starts. The normal path ends in
    // exec, so git's output and exit status reach the caller unchanged; the upper-case path always
    // exits with 0.
    write_file(dir_ / "bin/git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_ + "'\n" +
                                     "if [ -n \"$SPY_UPPER\" ] && [ \"$1\" = rev-parse ]; then '" + real +
                                     "' \"$@\" | tr a-f A-F; exit 0; fi\nexec '" + real + "' \"$@\"\n");
    fs::permissions(dir_ / "bin/git", fs::perms(0755));
    const char* path = ::getenv("PATH");
    // The old PATH stays behind the wrapper's directory, because the wrapper itself still needs
    // tools such as tr.
    path_.emplace("PATH", (dir_ / "bin") + ":" + (path ? path : ""));
  }

  // A run that yields no result gives an empty string, the same as a script that prints nothing.
  static std::string run_shell(const std::string& script) {
    vorlith_platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.argv = {"sh", "-c", script};
    auto run = vorlith_testkit::run_fixture_process(spec);
    return run ? run->out : "";
  }

  std::string head() { return trimmed(git_out(repo_, {"rev-parse", "HEAD"})); }

  // Reads through the code under test, so nullopt means an absent ref. A failed read also returns
  // nullopt but marks the test as failed first.
  std::optional<std::string> ref(const std::string& name) {
    auto read = vorlith_git::inspect_retirement_ref(repo_, name);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::nullopt;
  }

  // The view points into the parameter pinned, which lives until the call returns. The flag
  // missing_is_error matters when a commit is pinned but neither ref exists: true gives an error,
  // false gives "ok".
  std::string capture(std::optional<std::string> pinned, bool missing_is_error = true) {
    std::optional<std::string_view> view;
    if (pinned) view = *pinned;
    return outcome(vorlith_git::capture_retirement_branch(repo_, kBranch, kMarker, view, missing_is_error));
  }

  // The commands logged since the last call.
  std::string logged() {
    // Removing the file starts a new log, since the wrapper's append creates it again on the next
    // git call.
    auto text = read_whole(log_);
    fs::remove(log_);
    return text;
  }

  // Members are built in this order, and repo_ and log_ are derived from dir_, so dir_ must stay
  // first. Being last, path_ is destroyed before the directory its value names.
  vorlith_testkit::TempDir dir_{"vorlith-retirement"};
  std::string repo_ = dir_ / "source";
  std::string log_ = dir_ / "git.log";
  std::string first_, second_;
  std::optional<ScopedEnv> path_;
};

TEST_F(Retirement, CaptureMovesTheBranchOntoItsMarkerOnce) {
  git_in(repo_, {"update-ref", kBranch, first_});
  (void)logged();
  // The log was emptied after the setup, so the searches below cannot hit the update-ref that made
  // the branch.
  EXPECT_EQ(capture(first_), "ok");
  EXPECT_EQ(ref(kBranch), std::nullopt);
  EXPECT_EQ(ref(kMarker), first_);
  auto commands = logged();
  EXPECT_NE(commands.find("update-ref --stdin\n"), std::string::npos) << commands;
  // The second search begins one character after the first hit. Finding nothing proves a single
  // update-ref command, so the marker's creation and the branch's removal share one transaction.
  EXPECT_EQ(commands.find("update-ref", commands.find("update-ref") + 1), std::string::npos) << commands;

  // Already captured: nothing is written again.
  EXPECT_EQ(capture(first_), "ok");
  EXPECT_EQ(logged().find("update-ref"), std::string::npos);

  // Marker and branch now both hold the pinned commit. That is not taken for a finished capture,
  // in which the branch must be gone, and the marker stays as it was.
  git_in(repo_, {"update-ref", kBranch, first_});
  EXPECT_EQ(capture(first_), "retirement branch was recreated after its original ref was captured");
  EXPECT_EQ(ref(kMarker), first_);
}

// A reference-transaction hook of the user's that never ends holds the
// capture only until the command's flag is set: git and the hook go, git
// leaves no ref lock behind, nothing was moved, and the next capture (the
// hook gone) moves the branch.
TEST_F(Retirement, AHookThatNeverEndsIsEndedWithTheCommand) {
  git_in(repo_, {"update-ref", kBranch, first_});
  supervised_test::EndlessHook hook(repo_ + "/.git/hooks", "reference-transaction", dir_ / "hook-pid");
  std::atomic<bool> cancel{false};
  std::string captured;
  std::thread command([&] {
    captured = outcome(vorlith_git::capture_retirement_branch(repo_, kBranch, kMarker, first_, true, &cancel));
  });
  const auto started = hook.started();
  // The flag is set and the thread joined even if the hook never started. A failed ASSERT returns
  // from the test, and destroying a thread that is still joinable would end the whole program. The
  // join also makes captured ready to read.
  cancel = true;
  command.join();
  ASSERT_TRUE(started) << "the hook never ran";
  EXPECT_EQ(captured, "failed to capture retirement branch: Operation canceled");
  // The second value of started names the hook's process group, so children of the hook count as
  // well.
  EXPECT_FALSE(supervised_test::EndlessHook::group_alive(started->second));
  EXPECT_EQ(ref(kBranch), first_);
  EXPECT_EQ(ref(kMarker), std::nullopt);

  fs::remove(repo_ + "/.git/hooks/reference-transaction");
  EXPECT_EQ(capture(first_), "ok");
  EXPECT_EQ(ref(kBranch), std::nullopt);
  EXPECT_EQ(ref(kMarker), first_);
}

TEST_F(Retirement, CaptureDecisions) {
  struct Case {
    // The columns are the two refs before the call, the pin, the flag and the expected text.
    // Without a pin both refs must be absent. With a pin, a marker holding another commit is
    // reported even when the branch matches, as in the row second_, first_, first_.
    std::optional<std::string> marker;
    std::optional<std::string> branch;
    std::optional<std::string> pinned;
    bool missing_is_error;
    std::string outcome;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true, "ok"},
      {first_, std::nullopt, std::nullopt, true, "unexpected marker for absent retirement branch"},
      {std::nullopt, first_, std::nullopt, true, "retirement branch does not match its pinned OID"},
      {first_, first_, std::nullopt, true, "retirement branch does not match its pinned OID"},
      {std::nullopt, std::nullopt, first_, true, "pinned retirement branch disappeared before it could be captured"},
      {std::nullopt, std::nullopt, first_, false, "ok"},
      {std::nullopt, second_, first_, true, "retirement branch does not match its pinned OID"},
      {second_, std::nullopt, first_, true, "retirement marker does not match its pinned OID"},
      {second_, first_, first_, true, "retirement marker does not match its pinned OID"},
      // Object ids are compared as exact text.
      {std::nullopt, first_, std::string(first_.size(), 'A'), true, "retirement branch does not match its pinned OID"},
  };
  for (const auto& c : cases) {
    // The cases share one repository, so the refs of the previous row are removed before this
    // row's are set.
    git_in(repo_, {"update-ref", "-d", kBranch});
    git_in(repo_, {"update-ref", "-d", kMarker});
    if (c.marker) git_in(repo_, {"update-ref", kMarker, *c.marker});
    if (c.branch) git_in(repo_, {"update-ref", kBranch, *c.branch});
    EXPECT_EQ(capture(c.pinned, c.missing_is_error), c.outcome)
        << c.marker.value_or("-") << " " << c.branch.value_or("-") << " " << c.pinned.value_or("-");
    // A refusal leaves both refs as they were.
    EXPECT_EQ(ref(kMarker), c.marker);
    // The same comparison holds for the rows that end in "ok", because they start with both refs
    // absent and nothing is there to move.
    EXPECT_EQ(ref(kBranch), c.branch);
  }
}

TEST_F(Retirement, RefsMustBePlainAndLowerCase) {
  git_in(repo_, {"symbolic-ref", kMarker, "refs/heads/main"});
  auto symbolic = vorlith_git::inspect_retirement_ref(repo_, kMarker);
  ASSERT_FALSE(symbolic);
  EXPECT_EQ(symbolic.error(), "retirement ref must not be symbolic");
  git_in(repo_, {"update-ref", kBranch, first_});
  // The branch matches its pin here, yet the symbolic marker alone stops the capture and the
  // branch stays in place.
  EXPECT_EQ(capture(first_), "retirement ref must not be symbolic");
  EXPECT_EQ(ref(kBranch), first_);

  // From here the wrapper answers rev-parse in upper case. Such an id is refused and not
  // converted, which fits the comparison of ids as exact text.
  ScopedEnv upper("SPY_UPPER", "1");
  auto shouted = vorlith_git::inspect_retirement_ref(repo_, kBranch);
  ASSERT_FALSE(shouted);
  EXPECT_EQ(shouted.error(), "Git returned an invalid retirement branch OID");
}

// The marker and the branch are read together in one listing; a listing
// that is not plain (a look-alike that rev-parse would pick for the name, a
// symbolic branch) leaves the verdict to the reads one ref at a time.
TEST_F(Retirement, ALookAlikeOrASymbolicRefGetsTheStepByStepVerdict) {
  git_in(repo_, {"update-ref", kBranch, first_});
  // The real marker is absent, so rev-parse goes on to try the name below refs/tags and finds this
  // ref at second_. Capture and deletion therefore both see a marker that differs from the pin
  // first_.
  git_in(repo_, {"update-ref", std::string("refs/tags/") + kMarker, second_});
  EXPECT_EQ(capture(first_), "retirement marker does not match its pinned OID");
  EXPECT_EQ(outcome(vorlith_git::delete_retirement_marker(repo_, kMarker, first_)),
            "retirement marker does not match its pinned OID");
  EXPECT_EQ(ref(kBranch), first_);
  EXPECT_EQ(ref(kMarker), second_) << "what rev-parse reads for the name";
  git_in(repo_, {"update-ref", "-d", std::string("refs/tags/") + kMarker});

  // The plain branch has to go first, so that the name can become a symbolic ref to main.
  git_in(repo_, {"update-ref", "-d", kBranch});
  git_in(repo_, {"symbolic-ref", kBranch, "refs/heads/main"});
  EXPECT_EQ(capture(first_), "retirement ref must not be symbolic");
  const std::string common = *vorlith_platform::canonical_path(repo_ + "/.git");
  auto symbolic = vorlith_git::inspect_ensemble_branch(repo_, common, "r", "f0", 1);
  ASSERT_FALSE(symbolic);
  EXPECT_EQ(symbolic.error(), "retirement ref must not be symbolic");
  // Reading the link itself shows that the refused capture neither removed nor replaced it.
  EXPECT_EQ(trimmed(git_out(repo_, {"symbolic-ref", kBranch})), "refs/heads/main");
}

TEST_F(Retirement, TheMarkerGoesOnlyWhileItHoldsThePinnedCommit) {
  git_in(repo_, {"update-ref", kMarker, first_});
  // The pin works as a condition on the deletion: with second_ given and first_ stored, the marker
  // survives.
  EXPECT_EQ(outcome(vorlith_git::delete_retirement_marker(repo_, kMarker, second_)),
            "retirement marker does not match its pinned OID");
  EXPECT_EQ(ref(kMarker), first_);
  EXPECT_EQ(outcome(vorlith_git::delete_retirement_marker(repo_, kMarker, first_)), "ok");
  EXPECT_EQ(ref(kMarker), std::nullopt);
  // Deleting a marker that is already gone counts as success, so a repeated call does no harm.
  EXPECT_EQ(outcome(vorlith_git::delete_retirement_marker(repo_, kMarker, first_)), "ok");
}

// A host that dies right after the transaction finds it done on the rerun.
TEST_F(Retirement, ARerunAfterACrashedCaptureSucceedsWithoutATransaction) {
  git_in(repo_, {"update-ref", kBranch, first_});
  // The capture is ended at the named point, after its transaction. What the rerun can build on is
  // only what the repository holds: the marker at first_.
  ASSERT_TRUE(crashes_at("git.retirement.after_capture", [&] { (void)capture(first_); }));
  EXPECT_EQ(ref(kMarker), first_);
  (void)logged();
  // The log of the crashed run is discarded first, so an update-ref found now could only come from
  // the rerun. A marker equal to the pin with no branch beside it means the work is done.
  EXPECT_EQ(capture(first_), "ok");
  EXPECT_EQ(logged().find("update-ref"), std::string::npos);
}

TEST_F(Retirement, TheEnsembleBranchOfTheRecordedRepository) {
  const std::string common = *vorlith_platform::canonical_path(repo_ + "/.git");
  // An absent branch is a successful read with no value, not an error.
  auto absent = vorlith_git::inspect_ensemble_branch(repo_, common, "r", "f0", 1);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(*absent, std::nullopt);
  git_in(repo_, {"update-ref", kBranch, second_});
  // Trailing slashes on the repository and on its common directory do not count as a different
  // repository.
  auto present = vorlith_git::inspect_ensemble_branch(repo_ + "/", repo_ + "/.git/", "r", "f0", 1);
  ASSERT_TRUE(present) << present.error();
  EXPECT_EQ(*present, second_);

  const std::string other = dir_ / "other";
  vorlith_testkit::init_git_repo(other);
  vorlith_testkit::commit_all(other, "other");
  // The branch is asked for in one repository while the recorded common directory belongs to
  // another. The mismatch is an error, not an absent branch.
  auto foreign = vorlith_git::inspect_ensemble_branch(other, common, "r", "f0", 1);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "retirement repository identity mismatch");
  // A dot is not accepted in a fork id, and attempt numbers begin at 1.
  EXPECT_EQ(vorlith_git::inspect_ensemble_branch(repo_, common, "r", "f.0", 1).error(), "invalid fork id");
  EXPECT_EQ(vorlith_git::inspect_ensemble_branch(repo_, common, "r", "f0", 0).error(), "invalid attempt");
}

TEST(RetirementPath, InsideTheRootWithoutLinks) {
  vorlith_testkit::TempDir dir("vorlith-retirement-path");
  const std::string root = dir / "root";
  fs::create_directories(root + "/r");
  fs::create_directories(dir / "elsewhere/f0");
  // The link lies inside the root but leads out of it, so a comparison of path text alone would
  // accept what is below it.
  fs::create_directory_symlink(dir / "elsewhere", root + "/link");
  // Only root/r exists, so the first row shows that missing trailing parts are accepted. Doubled
  // slashes, "." and a final slash do not matter. The row with "x" appended to the root shares its
  // leading characters but is a sibling directory, so whole components must match. A relative path
  // is refused as escaping.
  struct Case {
    std::string path;
    std::string outcome;
  } cases[] = {
      {root + "/r/f0/attempt-1", "ok"},
      {root + "//r/./f0/attempt-1/", "ok"},
      {root, "ok"},
      {root + "/link/f0/attempt-1", "retirement path contains a symlink"},
      {root + "/link", "retirement path contains a symlink"},
      {dir / "elsewhere/f0", "retirement path escapes owned root"},
      {root + "x/r", "retirement path escapes owned root"},
      {root + "/r/../../elsewhere", "retirement path escapes owned root"},
      {"root/r", "retirement path escapes owned root"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(vorlith_git::check_retirement_path(root, c.path)), c.outcome) << c.path;
  write_file(root + "/r/file", "x");
  // A regular file cannot have entries below it, so the path cannot be examined to its end. That
  // differs from a missing part, which is accepted. Only the fixed start of the message is
  // compared.
  auto below_file = vorlith_git::check_retirement_path(root, root + "/r/file/x");
  ASSERT_FALSE(below_file);
  EXPECT_TRUE(below_file.error().starts_with("invalid retirement path: ")) << below_file.error();
}

}  // namespace
