// vorlith-tests: one thread
// Repository snapshots of real repositories: the archive of HEAD, the patch
// of the working tree, the user's index left alone, and nothing left behind
// in the temporary directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.hpp"
#include "vorlith_cloud_sandbox/snapshot.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/fixture_process.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_cloud_sandbox::e2b_burst;
using vorlith_testkit::commit_all;
using vorlith_testkit::git_in;
using vorlith_testkit::write_file;

// Binary mode keeps line endings and NUL bytes as they are. A file that cannot be opened reads as
// an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Throws when the command cannot be started or exits with a nonzero status, so a broken setup step
// ends the test there instead of giving it empty output to compare.
std::string run_ok(std::vector<std::string> argv, const std::string& cwd) {
  vorlith_platform::ProcessSpec spec;
  // Copied out before argv is moved from two lines down.
  spec.program = argv.front();
  spec.search_path = true;
  spec.argv = std::move(argv);
  spec.cwd = cwd;
  auto run = vorlith_testkit::run_fixture_process(spec);
  if (!run || run->status != 0) throw std::runtime_error("command failed: " + spec.program);
  return run->out;
}

// Each test gets a repository with one commit. Members are set up in declaration order before the
// constructor body: tmpdir_ needs the path of tmp_, and repo_ that of dir_. scratch_ is kept apart
// from tmp_ so that files a test writes for itself do not count as left behind.
class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() {
    vorlith_testkit::init_git_repo(repo_);
    write_file(repo_ + "/README", "hello\n");
    write_file(repo_ + "/src/main.c", "int main(void) { return 0; }\n");
    write_file(repo_ + "/.gitignore", "ignored.txt\n");
    commit_all(repo_, "first");
  }
  // Done here and not in the test that changes the cap, because a failed ASSERT returns early and
  // would leave the changed cap to later tests.
  ~SnapshotTest() override { test_seams::reset_snapshot_archive_cap(); }

  // The names the archive holds, listed by tar.
  std::string archive_listing(const RepositorySnapshot& snapshot) {
    auto bytes = vorlith_core::base64::decode(snapshot.archive);
    EXPECT_TRUE(bytes.has_value());
    // EXPECT_TRUE does not stop the function, so this guards the dereferences below.
    if (!bytes) return {};
    // 1F 8B are the two bytes every gzip stream begins with.
    EXPECT_TRUE(bytes->starts_with("\x1f\x8b"));
    write_file(scratch_ / "out.tar.gz", *bytes);
    return run_ok({"tar", "-tzf", scratch_ / "out.tar.gz"}, scratch_.path().string());
  }

  void expect_temp_dir_empty() { EXPECT_TRUE(fs::is_empty(tmp_.path())) << "left behind in " << tmp_.path(); }

  vorlith_testkit::TempDir dir_{"snapshot-repo"};
  vorlith_testkit::TempDir scratch_{"snapshot-scratch"};
  vorlith_testkit::TempDir tmp_{"snapshot-tmpdir"};
  vorlith_testkit::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  std::string repo_ = dir_ / "repo";
};

TEST_F(SnapshotTest, ACleanTreeGivesTheArchiveOfHeadAndNoPatch) {
  auto snapshot = snapshot_repository_for_cloud(repo_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  // A clean tree gives no patch at all rather than an empty one.
  EXPECT_FALSE(snapshot->patch.has_value());
  auto listing = archive_listing(*snapshot);
  EXPECT_NE(listing.find("README"), std::string::npos) << listing;
  EXPECT_NE(listing.find("src/main.c"), std::string::npos) << listing;
  expect_temp_dir_empty();
}

TEST_F(SnapshotTest, ThePatchCarriesEveryChangeButIgnoredFilesAndLeavesTheIndexAlone) {
  // One change of each kind follows: a tracked file edited, a new file staged, one untracked, one
  // ignored and one binary. Each needs its own check below, since a plain git diff would miss the
  // staged and the untracked file.
  write_file(repo_ + "/README", "hello again\n");
  write_file(repo_ + "/staged.txt", "staged\n");
  git_in(repo_, {"add", "staged.txt"});
  write_file(repo_ + "/untracked.txt", "untracked\n");
  write_file(repo_ + "/ignored.txt", "secret\n");
  // The content starts with a NUL, so the length is given; without it the string would be empty
  // and git would not see a binary file.
  write_file(repo_ + "/blob.bin", std::string("\0\x01\x02\xff binary\0", 13));
  const std::string index_before = slurp(repo_ + "/.git/index");
  const std::string status_before = run_ok({"git", "status", "--porcelain"}, repo_);

  auto snapshot = snapshot_repository_for_cloud(repo_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(snapshot->patch.has_value());
  const std::string& patch = *snapshot->patch;
  EXPECT_NE(patch.find("+hello again"), std::string::npos) << patch;
  EXPECT_NE(patch.find("b/staged.txt"), std::string::npos) << patch;
  EXPECT_NE(patch.find("b/untracked.txt"), std::string::npos) << patch;
  EXPECT_NE(patch.find("b/blob.bin"), std::string::npos) << patch;
  // This marker means the bytes themselves are in the patch. A plain diff only says that binary
  // files differ, and such a patch could not be applied.
  EXPECT_NE(patch.find("GIT binary patch"), std::string::npos) << patch;
  EXPECT_EQ(patch.find("b/ignored.txt"), std::string::npos) << patch;
  EXPECT_EQ(patch.find("secret"), std::string::npos) << patch;
  // HEAD only: the archive knows nothing of the changes.
  auto listing = archive_listing(*snapshot);
  EXPECT_EQ(listing.find("untracked.txt"), std::string::npos) << listing;

  // Comparing bytes is stricter than comparing the status: putting untracked.txt into the user's
  // own index would show in both, a rewritten entry perhaps only here.
  EXPECT_EQ(slurp(repo_ + "/.git/index"), index_before);
  EXPECT_EQ(run_ok({"git", "status", "--porcelain"}, repo_), status_before);
  expect_temp_dir_empty();
}

// Git runs as the user's own: a file their own excludes file ignores stays
// out of the patch, and the archive's files have the line endings their
// configuration checks files out with.
TEST_F(SnapshotTest, TheUsersOwnConfigurationShapesTheArchiveAndThePatch) {
  write_file(dir_ / "excludes", "private.env\n");
  git_in(repo_, {"config", "core.excludesFile", dir_ / "excludes"});
  // With this setting git turns LF into CRLF on checkout, and git archive converts in the same
  // way. The committed "hello\n" must therefore come out as "hello\r\n".
  git_in(repo_, {"config", "core.autocrlf", "true"});
  write_file(repo_ + "/private.env", "TOKEN=secret\n");
  write_file(repo_ + "/untracked.txt", "untracked\n");

  auto snapshot = snapshot_repository_for_cloud(repo_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(snapshot->patch.has_value());
  EXPECT_NE(snapshot->patch->find("b/untracked.txt"), std::string::npos) << *snapshot->patch;
  EXPECT_EQ(snapshot->patch->find("private.env"), std::string::npos) << *snapshot->patch;
  EXPECT_EQ(snapshot->patch->find("secret"), std::string::npos) << *snapshot->patch;

  auto bytes = vorlith_core::base64::decode(snapshot->archive);
  ASSERT_TRUE(bytes);
  write_file(scratch_ / "crlf.tar.gz", *bytes);
  const std::string unpacked = scratch_ / "unpacked";
  fs::create_directories(unpacked);
  run_ok({"tar", "-xzf", scratch_ / "crlf.tar.gz", "-C", unpacked}, scratch_.path().string());
  EXPECT_EQ(slurp(unpacked + "/README"), "hello\r\n");
  expect_temp_dir_empty();
}

// Git can be told to hand its diffs to other programs, whose output is no patch. Both ways are
// configured here with a tool that prints a lone x: diff.external for all files, and a textconv
// for *.bin through .gitattributes.
TEST_F(SnapshotTest, ConfiguredDiffToolsDoNotReplaceThePatch) {
  const std::string tool = scratch_ / "tool.sh";
  write_file(tool, "#!/bin/sh\necho x\n");
  fs::permissions(tool, fs::perms::owner_all);
  git_in(repo_, {"config", "diff.external", tool});
  git_in(repo_, {"config", "diff.conv.textconv", tool});
  write_file(repo_ + "/.gitattributes", "*.bin diff=conv\n");
  write_file(repo_ + "/README", "changed\n");
  write_file(repo_ + "/blob.bin", std::string("\0\x01\x02", 3));

  auto snapshot = snapshot_repository_for_cloud(repo_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(snapshot->patch.has_value());
  EXPECT_NE(snapshot->patch->find("+changed"), std::string::npos) << *snapshot->patch;
  EXPECT_NE(snapshot->patch->find("GIT binary patch"), std::string::npos) << *snapshot->patch;
  // A line ending in x would be the tool's output in place of git's.
  EXPECT_EQ(snapshot->patch->find("x\n"), std::string::npos) << *snapshot->patch;
}

TEST_F(SnapshotTest, ARepositoryWithoutCommitsFailsWithGitsMessage) {
  const std::string empty = vorlith_testkit::init_git_repo(dir_ / "empty");
  // The file exists but nothing is committed, so there is no HEAD to archive.
  write_file(empty + "/file", "x\n");
  auto snapshot = snapshot_repository_for_cloud(empty);
  ASSERT_FALSE(snapshot);
  EXPECT_TRUE(snapshot.error().starts_with("git archive create failed: fatal:")) << snapshot.error();
  // Git ends its message with a line feed, which must be trimmed from the error.
  EXPECT_FALSE(snapshot.error().ends_with("\n"));
  expect_temp_dir_empty();
}

TEST_F(SnapshotTest, TheCapAdmitsAnArchiveOfExactlyItsSize) {
  auto first = snapshot_repository_for_cloud(repo_);
  ASSERT_TRUE(first) << first.error();
  // The cap applies to the decoded archive. The base64 text is about a third longer, so measuring
  // that instead would refuse the snapshot at this cap.
  const std::size_t size = vorlith_core::base64::decode(first->archive)->size();

  test_seams::set_snapshot_archive_cap(size);
  auto at_cap = snapshot_repository_for_cloud(repo_);
  ASSERT_TRUE(at_cap) << at_cap.error();
  // The limit can be tested to the byte because two snapshots of the same commit give the same
  // archive.
  EXPECT_EQ(at_cap->archive, first->archive);

  // One byte less than the archive needs. The message names 6 MiB even though the cap in force is
  // far smaller.
  test_seams::set_snapshot_archive_cap(size - 1);
  auto over = snapshot_repository_for_cloud(repo_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "repository snapshot exceeds 6 MiB Cloud Burst transfer cap");
  expect_temp_dir_empty();
}

// git writes the archive and the index copy with the process's umask; the
// directory they are written into must keep other users out regardless.
TEST_F(SnapshotTest, TemporaryCopiesAreWrittenWhereOnlyTheUserCanLook) {
  // Looked up before PATH changes; afterwards the lookup would find the wrapper, which would then
  // exec itself without end.
  const std::string real_git = run_ok({"sh", "-c", "command -v git"}, repo_);
  const std::string bin = scratch_ / "bin";
  const std::string seen = scratch_ / "seen";
  write_file(bin + "/git",
             "#!/bin/sh\n"
             "for a in \"$@\"; do case \"$a\" in */vorlith-export-*) "
             "stat -c '%a %n' \"$(dirname \"$a\")\" >> '" + seen + "';; esac; done\n"
             "if [ -n \"$GIT_INDEX_FILE\" ]; then stat -c '%a %n' \"$(dirname \"$GIT_INDEX_FILE\")\" >> '" + seen +
             "'; fi\n"
             "exec " + real_git.substr(0, real_git.find('\n')) + " \"$@\"\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  const std::string path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  // Putting bin first makes a search for git find the wrapper, while the rest of PATH still serves
  // sh, stat and dirname.
  vorlith_testkit::ScopedEnv narrowed("PATH", bin + ":" + path);
  write_file(repo_ + "/README", "changed\n");
  // Shared like /tmp.
  fs::permissions(tmp_.path(), fs::perms::all | fs::perms::sticky_bit);

  auto snapshot = snapshot_repository_for_cloud(repo_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(snapshot->patch.has_value());
  std::istringstream lines(slurp(seen));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // The space after 700 makes the match exact. The shared directory itself would show as 1777.
    EXPECT_TRUE(line.starts_with("700 ")) << line;
    // The slash demands a directory below the temporary one, not that directory itself.
    EXPECT_TRUE(line.find(tmp_.path().string() + "/") != std::string::npos) << line;
  }
  EXPECT_EQ(count, 3);  // the archive, then git add and git diff with the index copy
  expect_temp_dir_empty();
}

}  // namespace
