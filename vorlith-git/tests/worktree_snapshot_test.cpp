// Snapshots of attempt worktrees and validation checkouts in real
// repositories: what goes into the tree, what is left untouched, the
// evidence and its record, the listings' bounds, the anchor's life, the
// supervision, and a capture that crashes after writing its anchor.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/path.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/worktree_snapshot.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/fixture_process.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "supervised_test_support.hpp"
#include "worktree_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using supervised_test::crashes_at;
using supervised_test::git_out;
using supervised_test::read_whole;
using supervised_test::supervision_for;
using supervised_test::trimmed;
using vorlith_git::CapturedSnapshot;
using vorlith_git::GitSupervision;
using vorlith_git::ValidationCheckout;
using vorlith_git::ValidationEvidence;
using vorlith_testkit::git_in;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::TempDir;
using vorlith_testkit::write_file;

// The ref the tests expect a capture to write for run "r", fork "f0", attempt 1. The helpers below
// pass these same three values, so this name and those arguments must change together.
constexpr const char* kAnchor = "refs/vorlith/validation/r/f0/attempt-1/snapshot";
// The branch the worktree must be on for that identity. A capture from the main checkout, which is
// on "main", or with attempt 2 on this worktree is refused as an identity mismatch.
constexpr const char* kBranch = "vorlith/ensemble/r/f0/attempt-1";

// Folds a result into one string, so that a success and a failure message can be compared with the
// same EXPECT_EQ. The value of a success is dropped.
template <class T>
std::string outcome(const std::expected<T, std::string>& result) {
  return result ? "ok" : result.error();
}

// The cancel check for calls that are not about cancelling. With it the timeout is the one
// supervision limit left.
auto never = [] { return false; };

// Returns standard output alone. The exit status is not reported, and a shell that could not be
// run also gives "", so callers that need the script to have worked must check its effect.
std::string run_shell(const std::string& script) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.argv = {"sh", "-c", script};
  auto run = vorlith_testkit::run_fixture_process(spec);
  return run ? run->out : "";
}

// A source repository and the attempt worktree of fork f0 of run r beside
// it, on its attempt branch; every capture's private directory goes to a
// temporary directory of the test's own.
class Snapshot : public ::testing::Test {
 protected:
  // Kept to one call so that a derived fixture can build the same repository with other arguments
  // to "git init".
  void SetUp() override { prepare(); }

  // Builds the state in a fixed order: the base commit, its id, the worktree branched from it, and
  // then the resolved paths. `init` is appended to the "git init" arguments.
  void prepare(const std::vector<std::string>& init = {}) {
    fs::create_directories(repo_);
    std::vector<std::string> args{"init", "-q", "-b", "main"};
    args.insert(args.end(), init.begin(), init.end());
    git_in(repo_, args);
    git_in(repo_, {"config", "user.email", "t@example.com"});
    git_in(repo_, {"config", "user.name", "t"});
    write_file(repo_ + "/a.txt", "alpha\n");
    write_file(repo_ + "/keep.txt", "kept\n");
    write_file(repo_ + "/tool.sh", "#!/bin/sh\n");
    write_file(repo_ + "/sub/dir/file.txt", "deep\n");
    // This rule is why a "*.log" file in the worktree does not show up in a frozen tree.
    write_file(repo_ + "/.gitignore", "*.log\n");
    vorlith_testkit::commit_all(repo_, "base");
    base_ = trimmed(git_out(repo_, {"rev-parse", "HEAD"}));
    git_in(repo_, {"worktree", "add", "-q", "-b", kBranch, worktree_});
    // Resolved only now because fs::canonical fails on a path that does not exist, and "git
    // worktree add" is what creates this one. `common_` likewise needs the repository to be there.
    worktree_ = fs::canonical(worktree_).string();
    common_ = fs::canonical(repo_ + "/.git").string();
    fs::create_directories(tmp_);
  }

  // Passes the fixture's identity and the current `base_`. A test that commits a new base has to
  // update `base_` first, or the capture compares with the old one.
  std::expected<CapturedSnapshot, std::string> capture(std::string_view recipe = "git_integrity",
                                                       GitSupervision::CancelCheck cancelled = never,
                                                       std::chrono::steady_clock::duration timeout = 10min) {
    return vorlith_git::capture_validation_snapshot(worktree_, common_, "r", "f0", 1, recipe, base_,
                                                    std::move(cancelled), timeout);
  }

  // An empty `cwd` stands for the attempt worktree; a test passes another directory to provoke the
  // identity check.
  std::expected<void, std::string> pin(const std::string& oid, const std::string& cwd = "") {
    return vorlith_git::pin_validation_snapshot(cwd.empty() ? worktree_ : cwd, common_, "r", "f0", 1, oid, never,
                                                10min);
  }

  // Takes no worktree, just the common directory. `oid` is the value the anchor is expected to
  // hold: if the ref has moved to another object, the release fails.
  std::expected<void, std::string> release(const std::string& oid) {
    return vorlith_git::release_validation_anchor(common_, "r", "f0", 1, oid);
  }

  // The id the anchor holds, or "" if the ref is missing, since "--verify --quiet" prints nothing
  // for it. Tests compare with "" to show that no anchor was left.
  std::string anchor() {
    return trimmed(run_shell("git -C '" + repo_ + "' rev-parse --verify --quiet " + kAnchor));
  }

  // "mode path" per entry of a tree, by path.
  std::map<std::string, std::string> tree(const std::string& oid) {
    // With "-z" git quotes no name and ends each record with a NUL: "100644 blob <oid>", a tab,
    // then the path. The first tab is the separator because nothing before it can hold one, so a
    // path with a tab or newline of its own stays whole. The mode is the first six characters. A
    // submodule is one entry of mode 160000 and is not descended into.
    std::map<std::string, std::string> entries;
    auto listing = git_out(repo_, {"ls-tree", "-r", "-z", "--full-tree", oid});
    std::size_t at = 0;
    while (at < listing.size()) {
      auto end = listing.find('\0', at);
      auto record = listing.substr(at, end - at);
      auto tab = record.find('\t');
      entries[record.substr(tab + 1)] = record.substr(0, 6);
      at = end + 1;
    }
    return entries;
  }

  // For a symbolic link the blob is the text of its target, so this shows where a link points
  // without following it.
  std::string blob(const std::string& oid, const std::string& path) { return git_out(repo_, {"show", oid + ":" + path}); }

  // What the worktree shows to its own git.
  std::string worktree_state() {
    // A linked worktree has a file in place of a ".git" directory and keeps its index inside the
    // main repository, so git is asked for the place. The absolute form is needed because this
    // process reads the file from its own working directory.
    const auto index = trimmed(git_out(worktree_, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
    // Looking must not write: a plain status refreshes the index, and the
    // operands of one expression may run in any order.
    std::string state = read_whole(index);
    // HEAD is recorded both as a commit and, on the next line, as a branch name: a switch to
    // another branch at the same commit would change just the second.
    state += "|" + git_out(worktree_, {"rev-parse", "HEAD"});
    state += git_out(worktree_, {"symbolic-ref", "HEAD"});
    state += git_out(worktree_, {"--no-optional-locks", "status", "--porcelain"});
    return state;
  }

  // Tells whether the captures so far, failed ones included, removed their private directories.
  // fs::is_empty throws on a missing directory, so a test that deletes `tmp_` must create it
  // again.
  bool tmp_empty() { return fs::is_empty(tmp_); }

  // Members are initialised in the order they are declared: the paths below are built from `dir_`,
  // and `tmpdir_` from `tmp_`. Moving one above its source would read a member that is not
  // constructed yet.
  TempDir dir_{"vorlith-worktree-snapshot"};
  std::string repo_ = dir_ / "repo";
  std::string worktree_ = dir_ / "worktrees/r/f0/attempt-1";
  std::string tmp_ = dir_ / "tmp";
  ScopedEnv tmpdir_{"TMPDIR", tmp_};
  // Filled by prepare(). `base_` is reassigned by tests that commit a new base after it.
  std::string base_, common_;
};

TEST_F(Snapshot, AnUnchangedWorktreeIsTheBaseTree) {
  auto taken = capture();
  ASSERT_TRUE(taken) << taken.error();
  // Git names a tree by a hash of its entries, so equal ids prove equal names, modes and contents
  // without listing either tree.
  EXPECT_EQ(taken->snapshot_oid, trimmed(git_out(repo_, {"rev-parse", base_ + "^{tree}"})));
  EXPECT_EQ(taken->patch, "");
  const ValidationEvidence clean{std::string(vorlith_git::kSnapshotCheckCommand), true, 0, "", {}};
  EXPECT_EQ(taken->evidence, clean);
  EXPECT_EQ(anchor(), taken->snapshot_oid);
  EXPECT_TRUE(tmp_empty());

  // The empty-diff rule fails the evidence, not the call; the anchor stays.
  ASSERT_TRUE(release(taken->snapshot_oid));
  // The same unchanged worktree under the stricter recipe. The exit code stays 0 because the diff
  // check itself found nothing; `success` is false through the recipe's rule alone.
  auto strict = capture("git_integrity_no_empty_diff");
  ASSERT_TRUE(strict) << strict.error();
  EXPECT_FALSE(strict->evidence.success);
  EXPECT_EQ(strict->evidence.output, "validator requires a non-empty diff");
  EXPECT_EQ(strict->evidence.exit_code, 0);
  EXPECT_EQ(anchor(), strict->snapshot_oid);
}

TEST_F(Snapshot, TheTreeIsWhatTheDiskHoldsAndTheWorktreeIsUntouched) {
  write_file(worktree_ + "/new.txt", "untracked\n");
  // Entries are recorded in the index together: a name with a tab, a
  // newline and a leading quote must arrive whole.
  write_file(worktree_ + "/\"odd\tname\nx", "odd\n");
  // Matches the "*.log" rule of the base, so it must be missing from the expected tree below.
  write_file(worktree_ + "/debug.log", "ignored\n");
  write_file(worktree_ + "/a.txt", "alpha changed\n");
  fs::remove(worktree_ + "/sub/dir/file.txt");
  // The flag tells git that the file may be absent on disk. keep.txt is therefore expected in the
  // tree with its base content, while sub/dir/file.txt, removed without the flag, is expected to
  // be gone.
  git_in(worktree_, {"update-index", "--skip-worktree", "keep.txt"});
  fs::remove(worktree_ + "/keep.txt");
  // Only the mode changes here. tool.sh must still be listed as changed, with mode 100755 in the
  // tree.
  fs::permissions(worktree_ + "/tool.sh", fs::perms(0755));
  // One link has no target and the next leads out of the repository. Both are expected as entries
  // of mode 120000 holding the target's text, so neither target has to be readable.
  fs::create_symlink("missing-target", worktree_ + "/dangling");
  fs::create_symlink("/etc/hostname", worktree_ + "/outside");
  // a.txt now has three versions: "alpha" in the base, "alpha changed" in the index and, after the
  // next line, "alpha on disk". The last is the one to be frozen.
  git_in(worktree_, {"add", "a.txt"});  // staged bytes must not matter either
  write_file(worktree_ + "/a.txt", "alpha on disk\n");
  // Taken after the setup, because the "add" and "update-index" above change the index themselves.
  const auto before = worktree_state();

  auto taken = capture();
  ASSERT_TRUE(taken) << taken.error();
  const std::map<std::string, std::string> expected{
      {"\"odd\tname\nx", "100644"}, {".gitignore", "100644"}, {"a.txt", "100644"}, {"dangling", "120000"},
      {"keep.txt", "100644"},
      {"new.txt", "100644"},    {"outside", "120000"}, {"tool.sh", "100755"}};
  EXPECT_EQ(tree(taken->snapshot_oid), expected);
  EXPECT_EQ(blob(taken->snapshot_oid, "a.txt"), "alpha on disk\n");
  EXPECT_EQ(blob(taken->snapshot_oid, "keep.txt"), "kept\n");
  EXPECT_EQ(blob(taken->snapshot_oid, "\"odd\tname\nx"), "odd\n");
  EXPECT_EQ(blob(taken->snapshot_oid, "dangling"), "missing-target");
  EXPECT_EQ(blob(taken->snapshot_oid, "outside"), "/etc/hostname");
  // In byte order, so the name with the leading quote comes first. keep.txt is not listed although
  // it is missing on disk: its skip-worktree flag makes it count as unchanged.
  const std::vector<std::string> changed{"\"odd\tname\nx", "a.txt", "dangling", "new.txt", "outside", "sub/dir/file.txt", "tool.sh"};
  EXPECT_EQ(taken->evidence.changed_files, changed);
  EXPECT_TRUE(taken->evidence.success);
  // The patch is git's own binary diff between the two, byte for byte.
  EXPECT_EQ(taken->patch, git_out(repo_, {"diff", "--binary", "--src-prefix=a/", "--dst-prefix=b/", base_,
                                          taken->snapshot_oid}));
  EXPECT_EQ(worktree_state(), before);
  EXPECT_TRUE(tmp_empty());
}

// The worktree is checked out by git, which gives text files the line
// endings their attributes ask for: a file the agent never touched is not
// changed, whether its attributes come from a ".gitattributes", a macro or
// the repository's info/attributes, and a file it edits is taken as "git
// add" takes it. Bytes git does not convert stay as they are.
TEST_F(Snapshot, FilesAreTakenWithTheLineEndingsGitAddGivesThem) {
  // The stored form, with LF endings. Under each set of attributes below a checkout writes it as
  // "@rem run\r\n@rem two\r\n".
  const std::string bat = "@rem run\n@rem two\n";
  // The length is given because the text holds a NUL, where a plain C string would end. The CR LF
  // pair inside would shrink to LF if the file were wrongly converted as text.
  const std::string jar = std::string("PK\x03\x04\r\n\x00jar", 10);
  struct Case {
    const char* name;
    std::string gitattributes;
    std::string info_attributes;
  } cases[] = {
      {"the attributes gradle init writes", "/gradlew text eol=lf\n*.bat text eol=crlf\n*.jar binary\n", ""},
      {"a macro", "[attr]lf2crlf text eol=crlf\n*.bat lf2crlf\n*.jar -text\n", ""},
      {"the repository's info/attributes", "*.jar -text\n", "*.bat text eol=crlf\n"},
      {"a guess of text", "*.bat text=auto eol=crlf\n*.jar binary\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(repo_ + "/.gitattributes", c.gitattributes);
    write_file(repo_ + "/gradlew", "#!/bin/sh\n");
    write_file(repo_ + "/gradlew.bat", bat);
    write_file(repo_ + "/wrapper.jar", jar);
    vorlith_testkit::commit_all(repo_, c.name);
    // Rewritten in each round, also with an empty text, so that a rule set by one case does not
    // reach into the next.
    write_file(common_ + "/info/attributes", c.info_attributes);
    base_ = trimmed(git_out(repo_, {"rev-parse", "HEAD"}));
    git_in(worktree_, {"reset", "-q", "--hard", base_});
    // "reset --hard" rewrites just the files git sees as changed, and a new attribute alone does
    // not make a file one of them. Deleting the file forces a fresh checkout under the attributes
    // now in force.
    fs::remove(worktree_ + "/gradlew.bat");
    git_in(worktree_, {"checkout", "--", "gradlew.bat"});
    ASSERT_EQ(read_whole(worktree_ + "/gradlew.bat"), "@rem run\r\n@rem two\r\n") << "git converts on checkout";
    // The one real change of the first capture. gradlew.bat differs from its blob byte for byte on
    // disk, so its absence from the list is what shows the conversion was taken into account.
    write_file(worktree_ + "/greet.js", "module.exports = 1;\n");

    auto taken = capture();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->evidence.changed_files, std::vector<std::string>{"greet.js"});
    EXPECT_TRUE(taken->evidence.success) << taken->evidence.output;
    EXPECT_EQ(blob(taken->snapshot_oid, "gradlew.bat"), bat);
    ASSERT_TRUE(release(taken->snapshot_oid));

    // Edited with CRLF endings, the file is stored as git add stores it;
    // a new file the attributes convert too, one they do not as it is.
    write_file(worktree_ + "/gradlew.bat", "@rem run\r\n@rem three\r\n");
    // Three outcomes side by side: an edited tracked file and a new one that match a CRLF rule
    // lose their CR bytes in the blob, and new.jar, which the attributes exclude from conversion,
    // keeps "\r\n".
    write_file(worktree_ + "/new.bat", "@rem new\r\n");
    write_file(worktree_ + "/new.jar", "\r\n");
    auto edited = capture();
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(edited->evidence.changed_files,
              (std::vector<std::string>{"gradlew.bat", "greet.js", "new.bat", "new.jar"}));
    EXPECT_EQ(blob(edited->snapshot_oid, "gradlew.bat"), "@rem run\n@rem three\n");
    EXPECT_EQ(blob(edited->snapshot_oid, "new.bat"), "@rem new\n");
    EXPECT_EQ(blob(edited->snapshot_oid, "new.jar"), "\r\n");
    ASSERT_TRUE(release(edited->snapshot_oid));
    // "reset --hard" leaves untracked files alone, so without this the next round's first capture
    // would list them besides greet.js.
    for (const char* made : {"greet.js", "new.bat", "new.jar"}) fs::remove(worktree_ + "/" + made);
  }
  EXPECT_TRUE(tmp_empty());
}

// A guess of text leaves a file's CRLF alone where the blob it replaces
// holds CR bytes already, as git add does; a new file it converts.
TEST_F(Snapshot, AGuessOfTextKeepsTheCrOfAFileStoredWithIt) {
  // Committed before the attribute exists, so that the blob really holds CR bytes. Had both been
  // added together, git would have stored the file with LF endings and there would be nothing to
  // keep.
  write_file(repo_ + "/x.txt", "a\r\nb\r\n");
  vorlith_testkit::commit_all(repo_, "stored with CR");
  write_file(repo_ + "/.gitattributes", "*.txt text=auto\n");
  vorlith_testkit::commit_all(repo_, "attributes after");
  base_ = trimmed(git_out(repo_, {"rev-parse", "HEAD"}));
  git_in(worktree_, {"reset", "-q", "--hard", base_});
  auto untouched = capture();
  ASSERT_TRUE(untouched) << untouched.error();
  EXPECT_EQ(untouched->evidence.changed_files, std::vector<std::string>{});
  ASSERT_TRUE(release(untouched->snapshot_oid));

  // Both files match the same rule and end in CRLF on disk. x.txt replaces a blob with CR bytes
  // and keeps them; y.txt has no earlier blob and is stored as "n\n".
  write_file(worktree_ + "/x.txt", "a\r\nc\r\n");
  write_file(worktree_ + "/y.txt", "n\r\n");
  auto taken = capture();
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(blob(taken->snapshot_oid, "x.txt"), "a\r\nc\r\n");
  EXPECT_EQ(blob(taken->snapshot_oid, "y.txt"), "n\n");
}

// A configured filter is never run to take a file in: a file it would
// clean keeps its bytes as they are, whatever its line endings.
TEST_F(Snapshot, AFilteredFileKeepsItsBytes) {
  // The filter command creates this file as a side effect, so its absence at the end shows that
  // the command was not started.
  const std::string ran = dir_ / "filter-ran";
  // The rule asks for a line ending conversion as well as a filter. Without the filter "one\r\n"
  // would be stored as "one\n", so the unchanged blob shows that the filter attribute also
  // switches the conversion off.
  write_file(repo_ + "/.gitattributes", "*.dat text eol=crlf filter=mark\n");
  vorlith_testkit::commit_all(repo_, "filtered");
  git_in(repo_, {"config", "filter.mark.clean", "touch '" + ran + "'; cat"});
  base_ = trimmed(git_out(repo_, {"rev-parse", "HEAD"}));
  git_in(worktree_, {"reset", "-q", "--hard", base_});
  write_file(worktree_ + "/x.dat", "one\r\n");
  auto taken = capture();
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(blob(taken->snapshot_oid, "x.dat"), "one\r\n");
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(Snapshot, EntriesItCannotFreezeFailTheSnapshotAndLeaveNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string message;
  };
  const std::string escapes = "snapshot path escapes repository or has unsupported type";
  const std::vector<Case> cases{
      {"file below a linked directory",
       [&](const std::string& wt) {
         // Leaves the index listing linked/x.txt while "linked" on disk is a link to a directory
         // outside the worktree. Git refuses to add a path behind a link, so the file is staged
         // while "linked" is a real directory, and the link is put in place last.
         write_file(dir_ / "elsewhere/x.txt", "x\n");
         fs::create_symlink(dir_ / "elsewhere", wt + "/linked");
         git_in(wt, {"add", "-f", "linked"});
         git_in(wt, {"commit", "-q", "-m", "link"});
         fs::remove(wt + "/linked");
         fs::create_directories(wt + "/linked");
         write_file(wt + "/linked/x.txt", "x\n");
         git_in(wt, {"add", "linked/x.txt"});
         fs::remove_all(wt + "/linked");
         fs::create_symlink(dir_ / "elsewhere", wt + "/linked");
       },
       escapes},
      {"untracked nested repository",
       [&](const std::string& wt) {
         // Git reports an untracked repository inside another as a single directory entry and does
         // not list its files, so the snapshot meets an entry that is neither a file nor a link.
         vorlith_testkit::init_git_repo(wt + "/nested");
         write_file(wt + "/nested/n.txt", "n\n");
         vorlith_testkit::commit_all(wt + "/nested");
       },
       escapes},
      {"name that is not UTF-8", [&](const std::string& wt) { write_file(wt + "/bad\xff.txt", "x\n"); },
       "repository path is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(worktree_);
    const auto before = worktree_state();
    // The call itself fails here, unlike a failed check, which comes back as evidence. The lines
    // after it hold the rest of the contract: no anchor, an untouched worktree and no private
    // directory.
    EXPECT_EQ(outcome(capture()), c.message);
    EXPECT_EQ(anchor(), "");
    EXPECT_EQ(worktree_state(), before);
    EXPECT_TRUE(tmp_empty());
    // Also undoes the commit that the first case makes on the attempt branch, since the reset
    // moves the branch back to `base_`.
    git_in(worktree_, {"reset", "-q", "--hard", base_});
    git_in(worktree_, {"clean", "-qfdx"});
    // "git clean" with a single "-f" skips a directory that is a repository of its own, so this
    // one is removed by hand.
    fs::remove_all(worktree_ + "/nested");
  }
}

// Each entry is looked at from its directory, opened one name at a time
// without following a link; what that walk cannot reach (a linked or
// replaced directory, a path deeper than the directories it holds) is
// judged through its path: a parent that resolves inside the worktree is
// accepted, an entry that is gone is removed, and anything but a file or a
// link fails.
TEST_F(Snapshot, EntriesBehindLinksOrReplacedAreJudgedThroughTheirPaths) {
  const std::string escapes = "snapshot path escapes repository or has unsupported type";
  // What a capture froze, "path mode content" per entry, or its failure.
  auto frozen = [&]() -> std::string {
    auto taken = capture();
    if (!taken) return taken.error();
    std::string text;
    // The map is sorted by path, which gives the expected texts below a fixed order, from
    // ".gitignore" to "tool.sh".
    for (const auto& [path, mode] : tree(taken->snapshot_oid))
      text += path + " " + mode + " " + blob(taken->snapshot_oid, path) + "|";
    // Released inside the helper so that the loop can expect no anchor after a success as well as
    // after a failure.
    if (!release(taken->snapshot_oid)) return "release failed";
    return text;
  };
  // The path "d0/d1/.../d69/deep.txt": 70 directories but just 278 characters, so it is the depth
  // that is tested and not the length limit of a path.
  const std::string deep = [] {
    std::string path;
    for (int i = 0; i < 70; ++i) path += "d" + std::to_string(i) + "/";
    return path + "deep.txt";
  }();
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"file below a directory linked inside the worktree",
       [&](const std::string& wt) {
         // The index holds linked/x.txt with "staged", but on disk its parent is now a link to
         // "inner". The path stays in the tree with the content found through the link, "inner",
         // and the link itself gets no entry.
         write_file(wt + "/inner/x.txt", "inner\n");
         write_file(wt + "/linked/x.txt", "staged\n");
         git_in(wt, {"add", "linked/x.txt"});
         fs::remove_all(wt + "/linked");
         fs::create_symlink("inner", wt + "/linked");
       },
       ".gitignore 100644 *.log\n|a.txt 100644 alpha\n|inner/x.txt 100644 inner\n|keep.txt 100644 kept\n|"
       "linked/x.txt 100644 inner\n|sub/dir/file.txt 100644 deep\n|tool.sh 100644 #!/bin/sh\n|"},
      {"directory of the base replaced by a link to a directory inside",
       [&](const std::string& wt) {
         // The link's target is relative to "sub", so "../other" is the directory "other" at the
         // top of the worktree. The base's path is kept and takes the content "other" from there.
         write_file(wt + "/other/file.txt", "other\n");
         fs::remove_all(wt + "/sub/dir");
         fs::create_symlink("../other", wt + "/sub/dir");
       },
       ".gitignore 100644 *.log\n|a.txt 100644 alpha\n|keep.txt 100644 kept\n|other/file.txt 100644 other\n|"
       "sub/dir/file.txt 100644 other\n|tool.sh 100644 #!/bin/sh\n|"},
      {"directory of the base replaced by a file",
       [&](const std::string& wt) {
         // sub/dir/file.txt can no longer exist, because its parent is a file. It drops out as a
         // removed entry, and "sub/dir" comes in as a new file.
         fs::remove_all(wt + "/sub/dir");
         write_file(wt + "/sub/dir", "now a file\n");
       },
       ".gitignore 100644 *.log\n|a.txt 100644 alpha\n|keep.txt 100644 kept\n|sub/dir 100644 now a file\n|"
       "tool.sh 100644 #!/bin/sh\n|"},
      {"file of the base replaced by a directory",
       [&](const std::string& wt) {
         // The base's entry a.txt now names a directory. That is not taken as a removal: the path
         // still exists, with a type that cannot be stored under it, so the capture fails.
         fs::remove(wt + "/a.txt");
         write_file(wt + "/a.txt/inner.txt", "inner\n");
       },
       escapes},
      {"file of the base replaced by a FIFO",
       [&](const std::string& wt) {
         fs::remove(wt + "/a.txt");
         // A blocking open of a FIFO for reading waits for a writer, and there is none. Code that
         // opened the entry that way before looking at its type would hang here. The ASSERT can be
         // used because the lambda returns void.
         ASSERT_EQ(::mkfifo((wt + "/a.txt").c_str(), 0644), 0);
       },
       escapes},
      {"file deeper than the directories held",
       [&](const std::string& wt) { write_file(wt + "/" + deep, "deeper\n"); },
       ".gitignore 100644 *.log\n|a.txt 100644 alpha\n|" + deep +
           " 100644 deeper\n|keep.txt 100644 kept\n|sub/dir/file.txt 100644 deep\n|tool.sh 100644 #!/bin/sh\n|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(worktree_);
    const auto before = worktree_state();
    EXPECT_EQ(frozen(), c.expected);
    EXPECT_EQ(anchor(), "");
    EXPECT_EQ(worktree_state(), before);
    EXPECT_TRUE(tmp_empty());
    // Clears what the cases put down before git restores the base. fs::remove_all deletes a link
    // itself and not what it points to, so the order of the names does not matter.
    for (const auto* path : {"inner", "linked", "other", "sub", "a.txt", "d0"}) fs::remove_all(worktree_ + "/" + path);
    git_in(worktree_, {"reset", "-q", "--hard", base_});
    git_in(worktree_, {"clean", "-qfdx"});
  }
}

TEST_F(Snapshot, ASubmoduleOfTheBaseMustBeAsTheBaseHasIt) {
  const std::string lib = dir_ / "lib";
  vorlith_testkit::init_git_repo(lib);
  write_file(lib + "/l.txt", "one\n");
  vorlith_testkit::commit_all(lib, "one");
  // A second commit is needed so that "HEAD~1" exists when the submodule is moved back below.
  write_file(lib + "/l.txt", "two\n");
  vorlith_testkit::commit_all(lib, "two");
  // Git refuses by default to clone a submodule from a local path; the setting allows it for this
  // one command.
  git_in(worktree_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib, "lib"});
  git_in(worktree_, {"-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q", "-m", "sub"});
  // The commit was made in the worktree, so the new base is read from there; the main checkout's
  // HEAD is still the old one.
  base_ = trimmed(git_out(worktree_, {"rev-parse", "HEAD"}));

  auto unchanged = capture();
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(tree(unchanged->snapshot_oid).at("lib"), "160000");
  EXPECT_EQ(unchanged->snapshot_oid, trimmed(git_out(repo_, {"rev-parse", base_ + "^{tree}"})));
  ASSERT_TRUE(release(unchanged->snapshot_oid));

  // The submodule stays a valid repository, but at the first commit of "lib", while the base
  // records the second.
  git_in(worktree_ + "/lib", {"checkout", "-q", "HEAD~1"});
  EXPECT_EQ(outcome(capture()), "changed submodules are unsupported");
  EXPECT_EQ(anchor(), "");
}

TEST_F(Snapshot, AGitlinkOfTheFrozenTreeMayOnlyBeMissingOrEmptyInTheCheckout) {
  const std::string lib = dir_ / "lib";
  vorlith_testkit::init_git_repo(lib);
  write_file(lib + "/l.txt", "one\n");
  vorlith_testkit::commit_all(lib, "one");
  git_in(worktree_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib, "lib"});
  git_in(worktree_, {"-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q", "-m", "sub"});
  // A tree id and not a commit, as a frozen snapshot has it. The blocks below compare against this
  // value.
  const auto frozen = trimmed(git_out(worktree_, {"rev-parse", "HEAD^{tree}"}));
  ASSERT_EQ(tree(frozen).at("lib"), "160000");

  // No checkout is written from such a tree; the directory is written here
  // instead, its gitlink an empty directory as an archive gives it.
  auto supervision = supervision_for(10min);
  EXPECT_EQ(outcome(ValidationCheckout::create(dir_ / "checkouts", worktree_, common_, "r", "f0", 1, frozen,
                                               supervision)),
            "project validation is unsupported for frozen snapshots containing submodules");
  const std::string root = dir_ / "frozen";
  fs::create_directories(root);
  // run_shell does not report a failing pipeline, so the two assertions after it are what confirms
  // that the archive was unpacked and that "lib" came out empty.
  run_shell("git -C '" + worktree_ + "' archive " + frozen + " | tar -x -C '" + root + "'");
  ASSERT_TRUE(fs::is_directory(root + "/lib"));
  ASSERT_TRUE(fs::is_empty(root + "/lib"));
  // Wraps the directory without going through create(), which has just been shown to refuse this
  // tree. The root is resolved first, as fs::canonical gives it.
  auto checkout = ValidationCheckout::assume_for_tests(fs::canonical(root).string(), worktree_, frozen);
  auto freeze = [&] { return vorlith_git::capture_snapshot_excluding(checkout, {}, never, 10min); };

  const std::string changed = "changed submodules are unsupported";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string expected;
  };
  // `expected` is either the id of the frozen tree, meaning the gitlink was accepted as it was, or
  // an error message. Both are strings, so one comparison serves for either.
  const std::vector<Case> cases{
      {"empty directory", [] {}, frozen},
      {"missing", [&] { fs::remove(root + "/lib"); }, frozen},
      {"directory with a file", [&] { write_file(root + "/lib/l.txt", "one\n"); }, changed},
      {"file", [&] { fs::remove(root + "/lib"); write_file(root + "/lib", "a file\n"); }, changed},
      {"link to a directory", [&] { fs::remove(root + "/lib"); fs::create_symlink(lib, root + "/lib"); }, changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty "lib" directory. In the last case "lib" is a link, and only
    // the link is deleted, not the repository it leads to.
    fs::remove_all(root + "/lib");
    fs::create_directories(root + "/lib");
    c.make();
    auto taken = freeze();
    EXPECT_EQ(taken ? *taken : taken.error(), c.expected);
  }
  EXPECT_TRUE(tmp_empty());
}

TEST_F(Snapshot, FilesHashedTogetherOrOneByOneGiveOneSnapshotAndNoSwappedLinkIsFollowed) {
  // More files than one hashing git takes, an executable, a link, a name
  // with a newline; "0-victim.txt" (in the first batch) becomes a link to
  // a secret the moment a hashing git starts, after it was checked and
  // opened. A refusing spy reads its input to the end first, as a git
  // failing on it would: the runner reports a pipe closed before it wrote
  // everything ahead of the exit status, and a spy that refused at once
  // would race the writer thread. A batch is made small, so that the
  // entries fill two with a few files to hash one by one (at the real size
  // that took hundreds of gits, most of the test's time).
  constexpr std::size_t kBatch = 16;
  // Together with the base's files this has to stay above one batch and within two; the assertions
  // on `entries` below catch a change that breaks this.
  constexpr std::size_t kFiles = 20;
  vorlith_git::test_seams::set_snapshot_hash_batch(kBatch);
  // The batch size is set for the whole process. A destructor puts it back even when an ASSERT
  // returns early, so that later tests do not run with batches of 16.
  struct BatchReset {
    ~BatchReset() { vorlith_git::test_seams::reset_snapshot_hash_batch(); }
  } batch_reset;
  for (std::size_t i = 0; i < kFiles; ++i)
    write_file(worktree_ + "/many/" + std::to_string(i % 7) + "/f" + std::to_string(i), std::to_string(i) + "\n");
  fs::permissions(worktree_ + "/many/0/f0", fs::perms(0755));
  fs::create_symlink("../a.txt", worktree_ + "/many/link");
  write_file(worktree_ + "/new\nline.txt", "newline\n");
  const std::string victim = worktree_ + "/0-victim.txt";
  const std::string secret = dir_ / "secret.txt";
  write_file(secret, "secret\n");
  const std::string log = dir_ / "git.log";
  const std::string mode = dir_ / "mode";
  // Looked up before PATH is changed. Afterwards the name "git" would find the wrapper, which
  // would then start itself without end.
  const std::string real = trimmed(run_shell("command -v git"));
  // The mode file steers the wrapper: "ours" lets both kinds of hashing through, "single" refuses
  // the batches, and "none" refuses both. A batch is logged before the victim is swapped, and the
  // swap happens before git reads any input. The mode is written without a newline; "read" then
  // returns a failure status but still sets the variable, and the script goes on.
  write_file(dir_ / "bin/git", "#!/bin/sh\nread -r mode < '" + mode + "'\nfor a in \"$@\"; do\n" +
                                   "  if [ \"$a\" = --stdin-paths ]; then echo batch >> '" + log + "'\n" +
                                   "    rm -f '" + victim + "'; ln -s '" + secret + "' '" + victim + "'\n" +
                                   "    [ \"$mode\" = ours ] || { cat >/dev/null; exit 1; }; fi\n" +
                                   "  if [ \"$a\" = --stdin ]; then echo one >> '" + log + "'\n" +
                                   "    [ \"$mode\" = none ] && { cat >/dev/null; exit 1; }; fi\n" +
                                   "done\nexec '" + real +
                                   "' \"$@\"\n");
  fs::permissions(dir_ / "bin/git", fs::perms(0755));
  const char* path = ::getenv("PATH");
  ScopedEnv spy("PATH", (dir_ / "bin") + ":" + (path ? path : ""));

  auto capture_as = [&](const std::string& form) {
    write_file(mode, form);
    // A fresh log for each capture, so that the counts below belong to the latest one alone.
    fs::remove(log);
    // After an earlier run the victim is a link to the secret. It must be deleted before it is
    // written again, or the write would go through the link into the secret file.
    fs::remove(victim);
    write_file(victim, "checked\n");
    return capture();
  };
  auto count = [&](const std::string& line) {
    const auto text = read_whole(log);
    std::size_t n = 0;
    for (std::size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) ++n;
    return n;
  };
  // The base has 5 files; the 20 numbered ones, the victim, the link and the name with a newline
  // make 28 entries. 27 of them are files, which fill one batch of 16 and start a second with 11.
  const std::size_t entries = tree(base_).size() + kFiles + 3;
  ASSERT_GT(entries, kBatch);
  ASSERT_LE(entries, 2 * kBatch);

  auto batched = capture_as("ours");
  ASSERT_TRUE(batched) << batched.error();
  EXPECT_EQ(count("batch"), 2u);
  EXPECT_EQ(count("one"), 1u);  // the link's target
  // The victim was already a link to the secret when git hashed it. The old content and the plain
  // file mode show that the bytes came from the file opened before the swap.
  EXPECT_EQ(blob(batched->snapshot_oid, "0-victim.txt"), "checked\n");
  EXPECT_EQ(tree(batched->snapshot_oid).at("0-victim.txt"), "100644");
  EXPECT_EQ(tree(batched->snapshot_oid).at("many/0/f0"), "100755");
  EXPECT_EQ(blob(batched->snapshot_oid, "many/link"), "../a.txt");
  EXPECT_EQ(batched->evidence.changed_files.size(), kFiles + 3);
  ASSERT_TRUE(release(batched->snapshot_oid));

  // The batches refused, every file goes one by one: the same snapshot.
  auto single = capture_as("single");
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(count("batch"), 2u);
  // All 28 entries are now hashed one at a time: the 27 files and, as before, the link's target.
  EXPECT_EQ(count("one"), entries);
  // Compares the whole result, patch and evidence included, so the way of hashing may not show in
  // any of them.
  EXPECT_EQ(*single, *batched);
  ASSERT_TRUE(release(single->snapshot_oid));

  // A hash that fails reads as the one-by-one form reports it.
  EXPECT_EQ(outcome(capture_as("none")), "git hash-object failed");
  // One attempt is logged, so the capture stops at the first hash that fails and does not go on
  // through the other entries.
  EXPECT_EQ(count("one"), 1u);
  EXPECT_EQ(anchor(), "");
  EXPECT_TRUE(tmp_empty());
}

TEST_F(Snapshot, TheCheckReportsWhitespaceErrorsAsEvidence) {
  // A blank before the newline is what "git diff --check" reports, with exit code 2. The capture
  // still succeeds and keeps its anchor; the finding is carried by the evidence alone.
  write_file(worktree_ + "/a.txt", "alpha \n");
  auto taken = capture();
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_FALSE(taken->evidence.success);
  EXPECT_EQ(taken->evidence.exit_code, 2);
  EXPECT_EQ(taken->evidence.output, "a.txt:1: trailing whitespace.\n+alpha \n");
  EXPECT_EQ(taken->evidence.changed_files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(anchor(), taken->snapshot_oid);
}

TEST_F(Snapshot, APatchUpToFourMebibytesAndNotOneByteMore) {
  // The patch of one new file of a single line grows byte for byte with it.
  auto patch_of = [&](std::size_t line) {
    write_file(worktree_ + "/big.txt", std::string(line, 'x') + "\n");
    return capture();
  };
  auto probe = patch_of(1'000);
  ASSERT_TRUE(probe) << probe.error();
  // The patch is the line plus a constant overhead. If the probe's patch were 1,150 bytes, the
  // overhead would be 150, and a line of the cap minus 150 would give a patch of exactly the cap.
  const std::size_t fitting = 1'000 + vorlith_git::kSnapshotPatchCap - probe->patch.size();
  // The probe's anchor was not released. This capture replaces it, which the release below relies
  // on, as it names the second tree.
  auto exact = patch_of(fitting);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->patch.size(), vorlith_git::kSnapshotPatchCap);
  ASSERT_TRUE(release(exact->snapshot_oid));
  EXPECT_EQ(outcome(patch_of(fitting + 1)), "supervised patch exceeded 4 MiB");
  EXPECT_EQ(anchor(), "");
  EXPECT_TRUE(tmp_empty());
}

TEST_F(Snapshot, ChangedPathsBeyondTheirListingCapFail) {
  // Eighteen paths of about 3.8 KB each: more than 64 KiB of names.
  std::string deep;
  // A name of 250 characters is within the usual limit of 255 for one component, and 15 levels
  // keep the whole path below 4,096 bytes. With its NUL each listed path takes 3,767 or 3,768
  // bytes: 17 of them would still fit into 65,536, and 18 come to 67,814.
  for (int level = 0; level < 15; ++level) deep += "/" + std::string(250, static_cast<char>('a' + level));
  for (int i = 0; i < 18; ++i) write_file(worktree_ + deep + "/" + std::to_string(i), "x\n");
  EXPECT_EQ(outcome(capture()), "changed-file metadata exceeded 64 KiB");
  EXPECT_EQ(anchor(), "");
}

TEST_F(Snapshot, TheCheckOutputIsCutAtEightThousandCharacters) {
  // 40 three-byte characters and 8,000 ASCII ones on one line: within the
  // check's 8 KiB of output, but beyond 8,000 characters.
  std::string line;
  // The line is 8,121 bytes with its trailing blank, and git adds 32 bytes around it: 8,153 in
  // all, below 8,192. Counted in characters it is 8,073, so 73 are cut. Cutting at 8,000 bytes
  // instead would leave 80 characters fewer.
  for (int i = 0; i < 40; ++i) line += "\u20ac";
  line += std::string(8'000, 'x') + " ";
  write_file(worktree_ + "/a.txt", line + "\n");
  auto taken = capture();
  ASSERT_TRUE(taken) << taken.error();
  const std::string full = "a.txt:1: trailing whitespace.\n+" + line + "\n";
  EXPECT_EQ(taken->evidence.output, std::string(vorlith_core::utf8::first_chars(full, 8'000)));
  EXPECT_EQ(vorlith_core::utf8::count_chars(taken->evidence.output), 8'000u);
  EXPECT_EQ(taken->evidence.exit_code, 2);
}

TEST_F(Snapshot, ACheckoutIsFrozenWithoutItsDependencyDirectories) {
  write_file(worktree_ + "/a.txt", "worked on\n");
  auto taken = capture();
  ASSERT_TRUE(taken) << taken.error();
  const auto& frozen = taken->snapshot_oid;
  auto supervision = supervision_for(10min);
  auto checkout = ValidationCheckout::create(dir_ / "checkouts", worktree_, common_, "r", "f0", 1, frozen, supervision);
  ASSERT_TRUE(checkout) << checkout.error();
  auto freeze = [&](std::vector<std::string> exclusions) {
    return vorlith_git::capture_snapshot_excluding(*checkout, exclusions, never, 10min);
  };
  EXPECT_EQ(outcome(freeze({})), "ok");
  // Freezing a fresh checkout gives back the id it was made from; the comparisons further down
  // build on this.
  EXPECT_EQ(*freeze({}), frozen);

  const auto& root = checkout->root();
  // Two directories to leave out, at the top and one level down, and one whose name merely begins
  // like them and therefore has to stay in.
  write_file(root + "/node_modules/pkg/index.js", "module\n");
  write_file(root + "/node_modules_old/x.js", "old\n");
  write_file(root + "/web/node_modules/y.js", "y\n");
  // An exclusion may be relative to the checkout or an absolute path below its root; one of each
  // is given.
  auto without = freeze({"node_modules", root + "/web/node_modules"});
  ASSERT_TRUE(without) << without.error();
  auto entries = tree(*without);
  EXPECT_EQ(entries.count("node_modules/pkg/index.js"), 0u);
  EXPECT_EQ(entries.count("web/node_modules/y.js"), 0u);
  EXPECT_EQ(entries.at("node_modules_old/x.js"), "100644");
  EXPECT_EQ(entries.size(), tree(frozen).size() + 1);

  // A check that edits a source shows up as another tree.
  fs::remove_all(root + "/node_modules_old");
  // With the extra directory gone the id is the frozen one again, although both excluded
  // directories are still on disk. Here both exclusions are relative.
  EXPECT_EQ(*freeze({"node_modules", "web/node_modules"}), frozen);
  write_file(root + "/a.txt", "edited by a check\n");
  auto edited = freeze({"node_modules", "web/node_modules"});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_NE(*edited, frozen);
  EXPECT_EQ(blob(*edited, "a.txt"), "edited by a check\n");

  // The path made of `root` followed by "x" starts with the same characters as the checkout but is
  // a sibling directory, so a plain comparison of prefixes would wrongly let it in.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"src", "invalid dependency exclusion path"},
      {"", "invalid dependency exclusion path"},
      {"a/../node_modules", "invalid dependency exclusion path"},
      {"./node_modules", "invalid dependency exclusion path"},
      {root, "invalid dependency exclusion path"},
      {"/elsewhere/node_modules", "dependency exclusion is outside validation checkout"},
      {root + "x/node_modules", "dependency exclusion is outside validation checkout"},
      {"node_modules/\xff/node_modules", "dependency exclusion path is not UTF-8"},
  };
  for (const auto& [exclusion, message] : refused) EXPECT_EQ(outcome(freeze({exclusion})), message) << exclusion;
  EXPECT_TRUE(tmp_empty());
}

TEST_F(Snapshot, AnExclusionMayNotCoverTheFrozenTree) {
  // The file becomes part of the frozen tree. Leaving "node_modules" out of a later freeze would
  // hide a change to it, so the exclusion itself is refused.
  write_file(worktree_ + "/node_modules/vendored.js", "v\n");
  auto taken = capture();
  ASSERT_TRUE(taken) << taken.error();
  auto supervision = supervision_for(10min);
  auto checkout = ValidationCheckout::create(dir_ / "checkouts", worktree_, common_, "r", "f0", 1,
                                             taken->snapshot_oid, supervision);
  ASSERT_TRUE(checkout) << checkout.error();
  const std::vector<std::string> exclusions{"node_modules"};
  EXPECT_EQ(outcome(vorlith_git::capture_snapshot_excluding(*checkout, exclusions, never, 10min)),
            "dependency exclusion overlaps the frozen snapshot");
  EXPECT_TRUE(tmp_empty());
}

TEST_F(Snapshot, TheAnchorIsPinnedAndReleasedIdempotently) {
  write_file(worktree_ + "/new.txt", "n\n");
  auto taken = capture();
  ASSERT_TRUE(taken) << taken.error();
  const auto& oid = taken->snapshot_oid;
  // The ref names a tree directly; the capture makes no commit.
  EXPECT_EQ(trimmed(git_out(repo_, {"cat-file", "-t", kAnchor})), "tree");
  EXPECT_EQ(outcome(pin(oid)), "ok");
  EXPECT_EQ(outcome(pin(oid)), "ok");
  EXPECT_EQ(anchor(), oid);
  EXPECT_EQ(outcome(release(oid)), "ok");
  EXPECT_EQ(anchor(), "");
  // Releasing an anchor that is already gone counts as done, so a caller may repeat a release
  // without knowing whether the first one got through.
  EXPECT_EQ(outcome(release(oid)), "ok");

  // Pinning rewrites a missing anchor; one moved elsewhere is not released.
  ASSERT_EQ(outcome(pin(oid)), "ok");
  const auto base_tree = trimmed(git_out(repo_, {"rev-parse", base_ + "^{tree}"}));
  // Moves the ref to another tree behind the caller's back. The release must fail and leave the
  // ref as it is, because it may delete the anchor only while it still holds the id it was given.
  git_in(repo_, {"update-ref", kAnchor, base_tree});
  const auto moved = release(oid);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("git command failed: ")) << moved.error();
  EXPECT_EQ(anchor(), base_tree);

  // The common directory has to be the repository's ".git" itself. Neither the main checkout's top
  // directory nor the attempt worktree is accepted in its place, although git could find the
  // repository from both.
  EXPECT_EQ(outcome(vorlith_git::release_validation_anchor(repo_, "r", "f0", 1, oid)),
            "validation anchor repository identity mismatch");
  EXPECT_EQ(outcome(vorlith_git::release_validation_anchor(worktree_, "r", "f0", 1, oid)),
            "validation anchor repository identity mismatch");
  // The id is well formed and its object exists, but it is a blob. The form of the id alone is not
  // enough to pin it.
  EXPECT_EQ(outcome(pin(trimmed(git_out(repo_, {"rev-parse", base_ + ":a.txt"})))),
            "frozen snapshot object is not a tree");
  EXPECT_EQ(outcome(pin(oid, repo_)), "canonical repository or branch identity mismatch");
  EXPECT_EQ(outcome(vorlith_git::capture_validation_snapshot(repo_, common_, "r", "f0", 1, "git_integrity", base_,
                                                             never, 10min)),
            "canonical repository or branch identity mismatch");
}

TEST_F(Snapshot, BadInputIsRefusedBeforeAnyGitRun) {
  // Every git the code would run goes through a logging wrapper.
  const std::string log = dir_ / "git.log";
  const std::string real = trimmed(run_shell("command -v git"));
  // The wrapper writes its log line before it hands over to the real git, so a single start is
  // enough to create the log file.
  write_file(dir_ / "bin/git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\nexec '" + real + "' \"$@\"\n");
  fs::permissions(dir_ / "bin/git", fs::perms(0755));
  const char* path = ::getenv("PATH");
  // Null is replaced by "" because appending a null pointer to a string is undefined.
  ScopedEnv spy("PATH", (dir_ / "bin") + ":" + (path ? path : ""));

  const std::string tree(40, 'a');
  const std::string long_id(129, 'r');
  // Each call below changes one argument from a valid set, so the message tells which check
  // refused it.
  auto snap = [&](std::string_view recipe, std::string_view run, std::string_view fork, std::int64_t attempt,
                  std::string_view base) {
    return outcome(
        vorlith_git::capture_validation_snapshot(worktree_, common_, run, fork, attempt, recipe, base, never, 10min));
  };
  EXPECT_EQ(snap("git_check", "r", "f0", 1, base_), "unknown validator recipe");
  EXPECT_EQ(snap("git_integrity", long_id, "f0", 1, base_), "invalid run id");
  EXPECT_EQ(snap("git_integrity", "r.1", "f0", 1, base_), "invalid run id");
  EXPECT_EQ(snap("git_integrity", "r", "a/b", 1, base_), "invalid fork id");
  EXPECT_EQ(snap("git_integrity", "r", "f0", 0, base_), "invalid validation attempt");
  // Git would read a value with a leading dash as an option, so it is refused by its form before
  // it can reach a command line.
  EXPECT_EQ(snap("git_integrity", "r", "f0", 1, "--output=/tmp/x"), "invalid base object id");
  auto pinned = [&](std::string_view oid) {
    return outcome(vorlith_git::pin_validation_snapshot(worktree_, common_, "r", "f0", 1, oid, never, 10min));
  };
  // One digit short, and then 40 characters of which the last is no hexadecimal digit: both the
  // length and the alphabet are checked.
  EXPECT_EQ(pinned(std::string(39, 'a')), "invalid frozen snapshot object id");
  EXPECT_EQ(pinned(std::string(39, 'a') + "g"), "invalid frozen snapshot object id");
  // The id is well formed here, so the refusal can come from the attempt number 0 alone.
  EXPECT_EQ(outcome(vorlith_git::release_validation_anchor(common_, "r", "f0", 0, tree)),
            "invalid validation attempt");
  EXPECT_EQ(outcome(vorlith_git::release_validation_anchor(common_, "r", "f0", 1, std::string(65, 'a'))),
            "invalid frozen snapshot object id");
  // anchor() must not be called in this test before this line: it runs git through the same PATH
  // and would create the log itself.
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(Snapshot, SupervisionEndsTheSnapshotWithoutAnAnchor) {
  std::atomic<int> checks{0};
  // Cancelled after the listings, in the middle of the additions.
  for (int i = 0; i < 50; ++i) write_file(worktree_ + "/n/" + std::to_string(i), "x\n");
  // The check answers true from its 81st call on. Where that falls depends on how often the
  // capture asks, so a change in the number of its steps may need another number here.
  EXPECT_EQ(outcome(capture("git_integrity", [&] { return ++checks > 80; })), "supervised snapshot cancelled");
  EXPECT_EQ(anchor(), "");
  EXPECT_TRUE(tmp_empty());

  // A hash-object that never answers is killed at the deadline.
  const std::string real = trimmed(run_shell("command -v git"));
  // "exec" puts sleep in the shell's place, so the process that gets killed is the one that waits.
  // Other git commands pass through, which lets the capture reach its hashing first.
  write_file(dir_ / "bin/git",
             "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = hash-object ] && exec sleep 300; done\nexec '" + real +
                 "' \"$@\"\n");
  fs::permissions(dir_ / "bin/git", fs::perms(0755));
  const char* path = ::getenv("PATH");
  ScopedEnv spy("PATH", (dir_ / "bin") + ":" + (path ? path : ""));
  // The three seconds cover the whole capture, listings included, and are far below the 300 the
  // stuck command would take.
  EXPECT_EQ(outcome(capture("git_integrity", never, 3s)), "supervised snapshot timed out");
  EXPECT_EQ(anchor(), "");
  EXPECT_TRUE(tmp_empty());
}

TEST_F(Snapshot, ACaptureThatDiesAfterItsAnchorIsRedoneAndReleased) {
  write_file(worktree_ + "/new.txt", "n\n");
  // The capture is ended at the named point and does not return, so there is no result to look at.
  ASSERT_TRUE(crashes_at("git.snapshot.after_anchor", [&] { (void)capture(); }));
  const auto left = anchor();
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(trimmed(git_out(repo_, {"cat-file", "-t", left})), "tree");
  // The crashed capture's private directory is all it leaves.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);
  // Nothing else removes the leftover. The directory is created again at once because TMPDIR still
  // names it and the next capture needs it.
  fs::remove_all(tmp_);
  fs::create_directories(tmp_);

  auto again = capture();
  ASSERT_TRUE(again) << again.error();
  // The worktree has not changed, so the new tree has the id the old anchor already holds, and a
  // repeated capture can simply replace it.
  EXPECT_EQ(again->snapshot_oid, left);
  ASSERT_EQ(outcome(pin(left)), "ok");
  ASSERT_EQ(outcome(release(left)), "ok");
  EXPECT_EQ(anchor(), "");
  EXPECT_TRUE(tmp_empty());
}

class Sha256Snapshot : public Snapshot {
 protected:
  // Replaces the base's SetUp and does not add to it, so the repository is created once, with the
  // longer object ids from its first commit on.
  void SetUp() override { prepare({"--object-format=sha256"}); }
};

TEST_F(Sha256Snapshot, SixtyFourDigitIdsThroughCapturePinAndRelease) {
  write_file(worktree_ + "/new.txt", "n\n");
  auto taken = capture();
  ASSERT_TRUE(taken) << taken.error();
  // A SHA-256 id is 256 bits, four to a hexadecimal digit; SHA-1 ids have 40 digits. The pin and
  // the release below must accept the longer form too.
  EXPECT_EQ(taken->snapshot_oid.size(), 64u);
  EXPECT_EQ(taken->evidence.changed_files, std::vector<std::string>{"new.txt"});
  EXPECT_EQ(taken->patch, git_out(repo_, {"diff", "--binary", "--src-prefix=a/", "--dst-prefix=b/", base_,
                                          taken->snapshot_oid}));
  EXPECT_EQ(outcome(pin(taken->snapshot_oid)), "ok");
  EXPECT_EQ(outcome(release(taken->snapshot_oid)), "ok");
  EXPECT_EQ(anchor(), "");
}

// The whole cycle on an attempt worktree made as the launch job makes it.
class LaunchedWorktreeSnapshot : public worktree_test::WorktreeFixture {};

TEST_F(LaunchedWorktreeSnapshot, CapturePinAndRelease) {
  // The launch directory is "sub", so `cwd` is that directory inside the worktree and not its top.
  prepare("sub");
  auto created = create();
  ASSERT_TRUE(created) << created.error();
  write_file(created->cwd + "/dir/new.txt", "new\n");
  auto taken = vorlith_git::capture_validation_snapshot(created->cwd, recorded_.git_common_dir, "r", "f0", 1,
                                                        "git_integrity_no_empty_diff", base_, never, 10min);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(taken->evidence.success);
  // The file was written as dir/new.txt below `cwd`. The listing still names it from the top of
  // the repository, whichever directory the capture was started in.
  EXPECT_EQ(taken->evidence.changed_files, std::vector<std::string>{"sub/dir/new.txt"});
  EXPECT_EQ(outcome(vorlith_git::pin_validation_snapshot(created->cwd, recorded_.git_common_dir, "r", "f0", 1,
                                                         taken->snapshot_oid, never, 10min)),
            "ok");
  EXPECT_EQ(trimmed(git_out(repo_, {"rev-parse", kAnchor})), taken->snapshot_oid);
  EXPECT_EQ(outcome(vorlith_git::release_validation_anchor(recorded_.git_common_dir, "r", "f0", 1,
                                                           taken->snapshot_oid)),
            "ok");
  // The worktree belongs to attempt 1. The same directory with attempt 2 is refused because the
  // branch it is on does not match.
  EXPECT_EQ(outcome(vorlith_git::capture_validation_snapshot(created->cwd, recorded_.git_common_dir, "r", "f0", 2,
                                                             "git_integrity", base_, never, 10min)),
            "canonical repository or branch identity mismatch");
}

// ------------------------------------------------------------ the listings

TEST(SnapshotListings, InventoryAndChangedPathBounds) {
  std::string listing;
  for (int i = 0; i < 200'000; ++i) listing += "p" + std::to_string(i) + '\0';
  // The extra NUL adds an empty record. It is skipped and not counted, or the listing would be one
  // over its limit.
  auto all = vorlith_git::parse_path_inventory(listing + '\0');
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 200'000u);
  // The last record has no NUL after it and still counts, which makes it number 200,001.
  EXPECT_EQ(outcome(vorlith_git::parse_path_inventory(listing + "one-more")),
            "repository path inventory exceeded 200,000 files");
  // The length is passed because of the NUL in the middle: two bytes, the NUL, three bytes and the
  // invalid one make seven.
  EXPECT_EQ(outcome(vorlith_git::parse_path_inventory(std::string("ok\0bad\xff", 7))), "repository path is not UTF-8");

  std::string tagged;
  // Odd numbers get the tag "S", which "git ls-files -t" gives to skip-worktree entries, and even
  // ones "H". Half of the 200,000 are therefore returned, "p1" among them.
  for (int i = 0; i < 200'000; ++i) tagged += (i % 2 ? "S p" : "H p") + std::to_string(i) + '\0';
  auto skipped = vorlith_git::parse_skip_worktree(tagged);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->size(), 100'000u);
  EXPECT_TRUE(skipped->contains("p1"));
  // The added entry is not a skip-worktree one, so the limit applies to the records read and not
  // to the 100,000 kept.
  EXPECT_EQ(outcome(vorlith_git::parse_skip_worktree(tagged + "H x")),
            "repository path inventory exceeded 200,000 files");
  EXPECT_EQ(outcome(vorlith_git::parse_skip_worktree(std::string("S", 1))), "invalid tagged repository path");
  // A tag has to be followed by a blank; here the path would begin right after it.
  EXPECT_EQ(outcome(vorlith_git::parse_skip_worktree("Sxa")), "invalid tagged repository path");

  std::string changed;
  for (int i = 0; i < 1'000; ++i) changed += std::to_string(i) + '\0';
  ASSERT_TRUE(vorlith_git::parse_changed_paths(changed));
  EXPECT_EQ(outcome(vorlith_git::parse_changed_paths(changed + "x")), "changed-file metadata bounds exceeded");
  const std::string wide(32'766, 'w');  // a listing of exactly 64 KiB
  // Twice 32,766 characters, two NULs and the final "ab" make 65,536 bytes, which is still
  // accepted. The next check goes one byte over.
  EXPECT_EQ(outcome(vorlith_git::parse_changed_paths(wide + '\0' + wide + '\0' + "ab")), "ok");
  EXPECT_EQ(outcome(vorlith_git::parse_changed_paths(std::string(65'537, 'x'))),
            "changed-file metadata exceeded 64 KiB");
  // The first byte of a two-byte character with nothing after it.
  EXPECT_EQ(outcome(vorlith_git::parse_changed_paths("\xc3")), "changed path is not UTF-8");
}

TEST(SnapshotListings, ExclusionsMatchWholeComponents) {
  const std::set<std::string> exclusions{"node_modules", "web/node_modules"};
  EXPECT_TRUE(vorlith_git::excluded_by("node_modules", exclusions));
  EXPECT_TRUE(vorlith_git::excluded_by("node_modules/a/b.js", exclusions));
  EXPECT_TRUE(vorlith_git::excluded_by("web/node_modules/x", exclusions));
  EXPECT_FALSE(vorlith_git::excluded_by("node_modules_old/x", exclusions));
  EXPECT_FALSE(vorlith_git::excluded_by("web/node_modulesx", exclusions));
  // An exclusion is a path from the top of the tree and not a name looked for at any depth, so a
  // directory of the same name elsewhere is not matched.
  EXPECT_FALSE(vorlith_git::excluded_by("src/node_modules", exclusions));
}

// ------------------------------------------------------------ the evidence

TEST(ValidationEvidenceRecord, WrittenInKeyOrderAndReadLeniently) {
  // No exit code, as the name says for a check that was killed. It must be written as null and
  // read back as empty, not as 0.
  const ValidationEvidence killed{std::string(vorlith_git::kSnapshotCheckCommand), false, std::nullopt, "out",
                                  {"a.txt", "b/c"}};
  EXPECT_EQ(*killed.to_json_text(),
            R"({"changed_files":["a.txt","b/c"],"command":"private-index snapshot + git diff <base_oid> )"
            R"(<snapshot_oid> --check","exit_code":null,"output":"out","success":false})");
  auto back = ValidationEvidence::decode(*killed.to_json_text());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, killed);

  auto read = [](std::string_view text) {
    auto e = ValidationEvidence::decode(text);
    return e ? std::optional(*e) : std::nullopt;
  };
  auto refusal = [](std::string_view text) {
    auto e = ValidationEvidence::decode(text);
    return e ? std::string("read") : e.error().display();
  };
  const ValidationEvidence plain{"c", true, std::nullopt, "o", {}};
  EXPECT_EQ(read(R"({"command":"c","success":true,"output":"o","changed_files":[]})"), plain);
  // A missing exit code and an explicit null read alike, and an unknown key is ignored.
  EXPECT_EQ(read(R"({"command":"c","success":true,"exit_code":null,"output":"o","changed_files":[],"x":[1]})"),
            plain);
  // The positional form follows the order command, success, exit code, output, changed files,
  // which is not the alphabetical order the keys are written in.
  EXPECT_EQ(read(R"(["c",true,null,"o",[]])"), plain);
  const ValidationEvidence two{"c", false, 2, "o", {"f"}};
  EXPECT_EQ(read(R"(["c",false,2,"o",["f"]])"), two);
  // The lowest 32-bit value is read exactly. One above the highest, 2147483648, is refused further
  // down and not wrapped round.
  EXPECT_EQ(read(R"({"command":"c","success":false,"exit_code":-2147483648,"output":"o","changed_files":[]})")
                ->exit_code,
            std::numeric_limits<std::int32_t>::min());
  // Only the head of the message is compared, 23 characters up to and including the blank after
  // the field's name; what follows it is left open.
  EXPECT_EQ(refusal(R"({"command":"c","success":true,"changed_files":[]})").substr(0, 23),
            "missing field `output` ");
  EXPECT_EQ(refusal(R"({"command":"c","success":true,"output":"o","output":"p","changed_files":[]})").substr(0, 25),
            "duplicate field `output` ");
  EXPECT_NE(refusal(R"({"command":"c","success":true,"exit_code":2147483648,"output":"o","changed_files":[]})"),
            "read");
  EXPECT_NE(refusal(R"({"command":"c","success":true,"exit_code":1.5,"output":"o","changed_files":[]})"), "read");
}

}  // namespace
