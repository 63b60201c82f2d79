// vorlith-tests: one thread
// The one-run identity read against the value-by-value one, in real
// repositories: every directory gives the same identity or the same
// message, whether git answers at once or the read falls back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "vorlith_git/repository.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using vorlith_testkit::git_in;
using vorlith_testkit::write_file;

TEST(SourceIdentity, OneRunAnswersAsTheValueByValueRead) {
  vorlith_testkit::TempDir dir("vorlith-source-identity");
  const std::string repo = dir / "repo";
  vorlith_testkit::init_git_repo(repo);
  write_file(repo + "/sub/dir/a.txt", "one\n");
  vorlith_testkit::commit_all(repo, "one");
  git_in(repo, {"worktree", "add", "-q", "-b", "side", dir / "linked"});
  const std::string unborn = dir / "unborn";
  vorlith_testkit::init_git_repo(unborn);
  std::filesystem::create_directories(dir / "plain");
  // A line break in the top level splits git's one answer into more lines.
  const std::string broken = dir / "two\nlines";
  vorlith_testkit::init_git_repo(broken);
  vorlith_testkit::commit_all(broken, "one");

  const std::string cases[] = {
      repo,          repo + "/sub/dir", repo + "/sub/dir/", dir / "linked", dir / "linked/sub",      unborn,
      dir / "plain", dir / "missing",   repo + "/.git",     broken,         repo + "/sub/dir/a.txt",
  };
  for (const auto& source : cases) {
    const auto expected = vorlith_git::resolve_source_identity(source);
    const auto actual = vorlith_git::read_source_identity(source);
    EXPECT_EQ(actual, expected) << source << ": " << (expected ? expected->repo_root : expected.error()) << " / "
                                << (actual ? actual->repo_root : actual.error());
  }
  // The table covers both outcomes.
  EXPECT_TRUE(vorlith_git::read_source_identity(broken));
  EXPECT_FALSE(vorlith_git::read_source_identity(unborn));
}

// Only the line ending git adds is taken off what git prints: a folder
// whose name begins or ends in white space is the folder it names, through
// every way of reading an identity.
TEST(SourceIdentity, AFolderNameEndingInWhiteSpaceKeepsIt) {
  vorlith_testkit::TempDir dir("vorlith-source-identity");
  for (const std::string name : {"trailing ", " leading", "tab\t", "both \t "}) {
    const std::string repo = std::filesystem::canonical(dir.path()).string() + "/" + name;
    vorlith_testkit::init_git_repo(repo);
    write_file(repo + "/in dir /a.txt", "one\n");
    vorlith_testkit::commit_all(repo, "one");
    auto supervision = vorlith_git::GitSupervision::start([] { return false; }, std::chrono::minutes(5));
    ASSERT_TRUE(supervision);
    for (const std::string& source : {repo, repo + "/in dir "}) {
      auto plain = vorlith_git::resolve_source_identity(source);
      ASSERT_TRUE(plain) << "[" << source << "]: " << plain.error();
      EXPECT_EQ(plain->repo_root, repo);
      EXPECT_EQ(plain->source_cwd, source);
      EXPECT_EQ(plain->relative_cwd, source == repo ? "" : "in dir ");
      EXPECT_EQ(plain->git_common_dir, repo + "/.git");
      EXPECT_EQ(plain->head_oid.size(), 40u);
      EXPECT_EQ(vorlith_git::read_source_identity(source), plain) << "[" << source << "]";
      EXPECT_EQ(vorlith_git::resolve_source_identity(source, &*supervision), plain) << "[" << source << "]";
    }
  }
}

}  // namespace
