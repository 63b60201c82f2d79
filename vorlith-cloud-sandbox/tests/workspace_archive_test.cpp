// vorlith-tests: one thread
// The workspace archive of real projects: git's list of a real repository,
// the directory walk of a plain directory, the size bounds on sparse files,
// and the bytes checked by listing them with the system's tar.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "vorlith_cloud_sandbox/workspace_archive.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/fixture_process.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_cloud_sandbox::cloud_pty;
using vorlith_testkit::commit_all;
using vorlith_testkit::write_file;

constexpr std::uintmax_t kMiB = 1024 * 1024;

// A file of `size` zero bytes that takes no room on disk.
void sparse_file(const std::string& path, std::uintmax_t size) {
  // The file has to exist before the resize, because resize_file changes the length of an existing
  // file and throws if there is none.
  write_file(path, "");
  fs::resize_file(path, size);
}

// The member names of gzip tar bytes, as the system's tar lists them.
std::vector<std::string> tar_members(const std::string& bytes, const vorlith_testkit::TempDir& scratch) {
  std::string path = scratch / "listed.tar.gz";
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
  // and the file closed before tar opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  vorlith_platform::ProcessSpec spec;
  spec.program = "tar";
  spec.search_path = true;
  spec.argv = {"tar", "-tzf", path};
  auto run = vorlith_testkit::run_fixture_process(spec);
  // This check doesn't end the helper: after a failed run the caller still gets a list, empty if
  // the process gave no result at all.
  EXPECT_TRUE(run && run->status == 0);
  std::vector<std::string> names;
  // The view borrows from run->out, so run must outlive the loop; the names are copied out as
  // strings.
  std::string_view rest = run ? std::string_view(run->out) : std::string_view();
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    names.emplace_back(rest.substr(0, nl));
    // For "README\nnew.txt\n" the first pass takes 6 characters and drops 7, newline included. The
    // final newline leaves nothing behind, so no empty name is added; a last line without one is
    // taken whole.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return names;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(WorkspaceArchive, ExcludedNamesAreTheTwelveExactly) {
  for (const char* name : {"out", ".git", "dist", "venv", ".next", "build", ".venv", "target", ".turbo", "coverage",
                           "__pycache__", "node_modules"})
    EXPECT_TRUE(is_excluded_upload_dir(name)) << name;
  // Near misses: a different case, a trailing space, an empty name, and names that merely begin
  // with an excluded one. The match must be on the exact, whole name.
  for (const char* name : {"Build", "node_modules ", "src", "", "outs", ".gitignore"})
    EXPECT_FALSE(is_excluded_upload_dir(name)) << name;
}

TEST(WorkspaceArchive, GitRepositorySendsTrackedAndUntrackedButNotIgnoredFiles) {
  vorlith_testkit::TempDir repo, scratch;
  vorlith_testkit::init_git_repo(repo.path().string());
  write_file(repo / "README", "hello\n");
  write_file(repo / "src/main.c", "int main(void) { return 0; }\n");
  write_file(repo / ".gitignore", "ignored.txt\n");
  // The excluded names except .git, which git refuses to track inside a work tree. These files are
  // committed below, so their absence shows that the exclusion also beats tracking, and at a depth
  // below the root.
  for (const char* name : {"out", "dist", "venv", ".next", "build", ".venv", "target", ".turbo", "coverage",
                           "__pycache__", "node_modules"})
    write_file(repo / (std::string("lib/") + name + "/f"), "x");
  // Committed too, yet absent from the expected members: two dots in a row inside a name are
  // enough to keep a file out.
  write_file(repo / "notes..txt", "dots");
  fs::create_symlink("README", repo / "link");
  commit_all(repo.path().string(), "first");
  write_file(repo / "new.txt", "untracked\n");
  write_file(repo / "ignored.txt", "ignored\n");
  // The worktrees directory is left out at the repository root only; the same path under sub/ is
  // sent.
  write_file(repo / ".claude/worktrees/w/file", "agent copy");
  write_file(repo / "sub/.claude/worktrees/x", "kept");

  auto archive = build_workspace_upload_archive(repo.path().string());
  // The outer level is failure, the inner one is whether there was anything to send, hence the
  // double dereference below.
  ASSERT_TRUE(archive.has_value()) << archive.error();
  ASSERT_TRUE(archive->has_value());
  // The comparison covers order as well: members come sorted by byte value, so '.' precedes
  // capitals and capitals precede small letters.
  EXPECT_EQ(tar_members(**archive, scratch),
            (std::vector<std::string>{".gitignore", "README", "new.txt", "src/main.c", "sub/.claude/worktrees/x"}));
}

// The list is git's as the user runs it: a file their own excludes file
// ignores is not sent.
TEST(WorkspaceArchive, FilesTheUsersOwnExcludesFileIgnoresAreNotSent) {
  vorlith_testkit::TempDir repo, scratch;
  vorlith_testkit::init_git_repo(repo.path().string());
  write_file(repo / "README", "hello\n");
  commit_all(repo.path().string(), "first");
  // Kept outside the repository, or the excludes file would itself be listed as untracked.
  write_file(scratch / "excludes", "private.env\n");
  vorlith_testkit::git_in(repo.path().string(), {"config", "core.excludesFile", scratch / "excludes"});
  write_file(repo / "private.env", "TOKEN=secret\n");
  write_file(repo / "new.txt", "untracked\n");

  auto archive = build_workspace_upload_archive(repo.path().string());
  ASSERT_TRUE(archive.has_value()) << archive.error();
  ASSERT_TRUE(archive->has_value());
  EXPECT_EQ(tar_members(**archive, scratch), (std::vector<std::string>{"README", "new.txt"}));
}

TEST(WorkspaceArchive, GitWayBoundsEachFileAndStopsAtTheTotal) {
  vorlith_testkit::TempDir repo;
  vorlith_testkit::init_git_repo(repo.path().string());
  sparse_file(repo / "a_exact", 8 * kMiB);
  // The bound is inclusive: 8388608 bytes pass, 8388609 do not, and an oversized file is skipped
  // without ending the list.
  sparse_file(repo / "b_over", 8 * kMiB + 1);
  write_file(repo / "c_small", "later files are still considered");
  EXPECT_EQ(workspace_upload_list(repo.path().string()), (std::vector<std::string>{"a_exact", "c_small"}));

  // 64 MiB exactly fits; the next file passes it, so it and every later
  // file (even an empty one) stay home.
  vorlith_testkit::TempDir full;
  vorlith_testkit::init_git_repo(full.path().string());
  for (int i = 0; i < 8; ++i) sparse_file(full / ("a/" + std::to_string(i)), 8 * kMiB);
  write_file(full / "b", "1");
  write_file(full / "c", "");
  auto list = workspace_upload_list(full.path().string());
  EXPECT_EQ(list.size(), 8u);
  EXPECT_FALSE(contains(list, "b"));
  EXPECT_FALSE(contains(list, "c"));
}

TEST(WorkspaceArchive, PlainDirectoryIsWalkedWithoutExcludedOrLinkedEntries) {
  vorlith_testkit::TempDir dir, scratch;
  write_file(dir / "a.txt", "a");
  write_file(dir / "deep/er/b.txt", "b");
  write_file(dir / "node_modules/x.js", "x");
  write_file(dir / ".git/config", "c");
  write_file(dir / "target/t", "t");
  // The excluded names apply to plain files in the walk as well, so this one is not expected in
  // the archive.
  write_file(dir / "build", "a file named like a build directory");
  write_file(dir / ".claude/worktrees/f", "f");
  write_file(dir / ".claude/keep", "k");
  // Unlike the git list, the walk drops .claude/worktrees at any depth tried here, not just at the
  // root.
  write_file(dir / "deep/.claude/worktrees/w/f", "f");
  fs::create_symlink("a.txt", dir / "link");
  // If the link were followed, b.txt would appear a second time as dirlink/er/b.txt.
  fs::create_directory_symlink(dir / "deep", dir / "dirlink");
  sparse_file(dir / "huge", 8 * kMiB + 1);

  auto archive = build_workspace_upload_archive(dir.path().string());
  ASSERT_TRUE(archive.has_value()) << archive.error();
  ASSERT_TRUE(archive->has_value());
  EXPECT_EQ(tar_members(**archive, scratch), (std::vector<std::string>{".claude/keep", "a.txt", "deep/er/b.txt"}));
}

TEST(WorkspaceArchive, WalkDropsOnlyTheRestOfTheDirectoryAtTheTotal) {
  vorlith_testkit::TempDir dir;
  for (int i = 0; i < 9; ++i) sparse_file(dir / ("a/" + std::to_string(i)), 8 * kMiB);
  write_file(dir / "b/later", "");
  auto list = workspace_upload_list(dir.path().string());
  // Nine files make 72 MiB, so one must go. The count is checked rather than the names, leaving
  // open which one is dropped.
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const std::string& p) { return p.starts_with("a/"); }), 8);
  // The empty file adds nothing to a total already at 64 MiB, so it still fits; the git list would
  // have stopped before it.
  EXPECT_TRUE(contains(list, "b/later"));
}

TEST(WorkspaceArchive, NothingToSendGivesNoArchiveAndNoTemporaryFiles) {
  vorlith_testkit::TempDir dir, tmp;
  vorlith_testkit::ScopedEnv env("TMPDIR", tmp.path().string());
  // The sole file sits in an excluded directory, so the list is empty, which counts as success
  // without an archive.
  write_file(dir / "node_modules/x", "x");
  auto archive = build_workspace_upload_archive(dir.path().string());
  ASSERT_TRUE(archive.has_value()) << archive.error();
  EXPECT_FALSE(archive->has_value());

  // With something to send, the manifest and archive are gone afterwards.
  write_file(dir / "a", "a");
  archive = build_workspace_upload_archive(dir.path().string());
  ASSERT_TRUE(archive.has_value() && archive->has_value());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(WorkspaceArchive, TarThatCannotStartIsReported) {
  vorlith_testkit::TempDir dir, tmp;
  write_file(dir / "a", "a");
  vorlith_testkit::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // The directory is empty, so no program can be found through PATH. A git looked up that way
  // would be missing too, yet the error expected is tar's.
  vorlith_testkit::ScopedEnv path("PATH", tmp.path().string());
  auto archive = build_workspace_upload_archive(dir.path().string());
  ASSERT_FALSE(archive.has_value());
  EXPECT_TRUE(archive.error().starts_with("tar spawn failed: ")) << archive.error();
  // The failure path must clean up after itself just as the successful one does.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
