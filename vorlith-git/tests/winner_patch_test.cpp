// The winner patch checks in a real repository: the changed-path bounds and
// forms, each transforming attribute set in the checkout, the application
// or the decided outcome, and the bounded artifact read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "vorlith_git/winner_patch.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "supervised_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using supervised_test::read_whole;
using vorlith_testkit::write_file;

std::string outcome(const std::expected<void, std::string>& result) { return result ? "ok" : result.error(); }

class WinnerPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    vorlith_testkit::init_git_repo(repo_);
    write_file(repo_ + "/a.txt", "one\n");
    write_file(repo_ + "/b.md", "bee\n");
    vorlith_testkit::commit_all(repo_, "base");
  }

  std::string check(const std::vector<std::string>& paths) {
    return outcome(vorlith_git::check_worktree_attributes(repo_, paths, ""));
  }

  vorlith_testkit::TempDir dir_{"vorlith-winner-patch"};
  std::string repo_ = dir_ / "source";
};

TEST_F(WinnerPatch, PathBounds) {
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) paths.push_back("dir/file-" + std::to_string(i));
  EXPECT_EQ(check(paths), "ok");
  paths.push_back("one-more");
  EXPECT_EQ(check(paths), "changed-file metadata bounds exceeded");

  // 16 paths of 4,096 bytes: 65,536 bytes of path text.
  std::vector<std::string> long_paths;
  for (char c = 'a'; c < 'a' + 16; ++c) long_paths.push_back(std::string(1, c) + "/" + std::string(4094, 'x'));
  EXPECT_EQ(check(long_paths), "ok");
  long_paths.back() += "x";
  EXPECT_EQ(check(long_paths), "changed-file metadata bounds exceeded");
  EXPECT_EQ(check({}), "ok");
}

TEST_F(WinnerPatch, OnlyPlainRelativePaths) {
  struct Case {
    std::string path;
    std::string outcome;
  } cases[] = {
      {"src/../etc/passwd", "unsafe changed path"}, {"/abs", "unsafe changed path"},
      {"./a", "unsafe changed path"},              {"..", "unsafe changed path"},
      {"", "unsafe changed path"},                 {std::string("a\0b", 3), "unsafe changed path"},
      {"a//b", "ok"},                              {"a/./b", "ok"},
      {"a.txt", "ok"},                             {"dir/", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(check({"b.md", c.path}), c.outcome) << c.path;
}

// What `change` does to the checkout, as the patch a snapshot records;
// the checkout is then put back as it was.
std::string patch_of(const std::string& repo, const std::function<void()>& change) {
  change();
  vorlith_testkit::git_in(repo, {"add", "-A"});
  std::string patch = supervised_test::git_out(repo, {"diff", "--cached", "--binary", "--no-renames", "HEAD"});
  vorlith_testkit::git_in(repo, {"reset", "-q", "--hard"});
  vorlith_testkit::git_in(repo, {"clean", "-fdq"});
  return patch;
}

// Attributes that transform contents refuse the apply only where the bytes
// that land would differ from the patched bytes: text conversion with LF
// endings changes no byte of a file without CR bytes.
TEST_F(WinnerPatch, TransformsAreRefusedWhereTheyWouldChangeBytes) {
  write_file(repo_ + "/c.txt", "one\ntwo\nthree\n");
  vorlith_testkit::commit_all(repo_, "three lines");
  auto refusal = [](const char* attribute) {
    return std::string("changed path uses unsupported Git worktree transform: a.txt (") + attribute + ")";
  };
  struct Case {
    std::string attributes;
    std::string content;  // a.txt as the patch leaves it
    std::string outcome;
  } cases[] = {
      {"* text=auto\n", "two\n", "ok"},
      {"*.txt text\n", "two\n", "ok"},
      {"*.txt eol=lf\n", "two\n", "ok"},
      {"*.txt text=auto eol=lf\n", "two\n", "ok"},
      {"*.txt crlf\n", "two\n", "ok"},
      {"*.txt crlf=input\n", "two\n", "ok"},
      {"* text=auto\n", "", "ok"},
      {"* text=auto\n", "two\r\n", refusal("text")},
      {"*.txt text\n", "a lone\rCR\n", refusal("text")},
      {"*.txt eol=lf\n", "two\r\n", refusal("eol")},
      {"*.txt crlf\n", "two\r\n", refusal("crlf")},
      {"* text=auto eol=crlf\n", "two\n", refusal("eol")},
      {"*.txt text eol=crlf\n", "two\n", refusal("eol")},
      // No conversion at all: the bytes land as they are, CR bytes too.
      {"*.txt -text\n", "two\n", "ok"},
      {"*.txt -crlf\n", "two\n", "ok"},
      {"*.txt binary\n", "two\r\n", "ok"},
      {"*.txt -text eol=crlf\n", "two\n", "ok"},
      {"*.txt text=other\n", "two\n", refusal("text")},
      {"*.txt filter=lfs\n", "two\n", refusal("filter")},
      {"* text=auto\n*.txt filter=lfs\n", "two\n", refusal("filter")},
      {"*.txt ident\n", "two\n", refusal("ident")},
      {"*.txt working-tree-encoding=UTF-16\n", "two\n", refusal("working-tree-encoding")},
      // An attribute that transforms nothing, and CR bytes git leaves alone.
      {"*.md text\n*.txt diff\n", "two\r\n", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes + " with " + c.content);
    // Made before the attributes exist, as a branch's snapshot is the
    // content it left, not a conversion of it.
    const std::string patch = patch_of(repo_, [&] { write_file(repo_ + "/a.txt", c.content); });
    ASSERT_FALSE(patch.empty());
    write_file(repo_ + "/.gitattributes", c.attributes);
    EXPECT_EQ(outcome(vorlith_git::check_worktree_attributes(repo_, std::vector<std::string>{"a.txt"}, patch)),
              c.outcome);
    fs::remove(repo_ + "/.gitattributes");
  }

  // The file the patch is laid on counts too: git would normalise its CR
  // bytes on the way in, and the lines the patch does not touch would land
  // without them.
  const std::string third = patch_of(repo_, [&] { write_file(repo_ + "/c.txt", "one\ntwo\nTHREE\n"); });
  const std::vector<std::string> c_txt{"c.txt"};
  write_file(repo_ + "/.gitattributes", "* text=auto\n");
  EXPECT_EQ(outcome(vorlith_git::check_worktree_attributes(repo_, c_txt, third)), "ok");
  write_file(repo_ + "/c.txt", "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(outcome(vorlith_git::check_worktree_attributes(repo_, c_txt, third)),
            "changed path uses unsupported Git worktree transform: c.txt (text)");
  write_file(repo_ + "/c.txt", "one\ntwo\nthree\n");

  // CRLF endings in the worktree are an exact round trip for a checkout's
  // file in that form: the patched lines land with CRLF, the others as they
  // were. A file in any other form, or a patch that brings a CR, is not.
  write_file(repo_ + "/.gitattributes", "c.txt text eol=crlf\n");
  struct CrlfCase {
    std::string checkout;
    std::string outcome;
  } crlf_cases[] = {
      {"one\r\ntwo\r\nthree\r\n", "ok"},
      {"one\r\ntwo\nthree\r\n", "changed path uses unsupported Git worktree transform: c.txt (eol)"},
      {"one\r\ntw\ro\r\nthree\r\n", "changed path uses unsupported Git worktree transform: c.txt (eol)"},
      {"one\ntwo\nthree\n", "changed path uses unsupported Git worktree transform: c.txt (eol)"},
  };
  for (const auto& c : crlf_cases) {
    SCOPED_TRACE(c.checkout);
    write_file(repo_ + "/c.txt", c.checkout);
    EXPECT_EQ(outcome(vorlith_git::check_worktree_attributes(repo_, c_txt, third)), c.outcome);
  }
  write_file(repo_ + "/c.txt", "one\r\ntwo\r\nthree\r\n");
  write_file(repo_ + "/.gitattributes", "c.txt text eol=crlf\n");
  EXPECT_EQ(outcome(vorlith_git::check_worktree_attributes(repo_, c_txt, third)), "ok");
  auto landed = vorlith_git::apply_patch(vorlith_git::PatchApplication{repo_, third});
  ASSERT_TRUE(landed) << landed.error();
  EXPECT_EQ(read_whole(repo_ + "/c.txt"), "one\r\ntwo\r\nTHREE\r\n");
  write_file(repo_ + "/.gitattributes", "* text=auto\n");
  write_file(repo_ + "/c.txt", "one\ntwo\nthree\n");

  // The repository's line endings for text decide as much as the attribute;
  // core.autocrlf is turned off for every git the apply runs.
  vorlith_testkit::git_in(repo_, {"config", "core.eol", "crlf"});
  EXPECT_EQ(outcome(vorlith_git::check_worktree_attributes(repo_, c_txt, third)),
            "changed path uses unsupported Git worktree transform: c.txt (text)");
  vorlith_testkit::git_in(repo_, {"config", "core.eol", "native"});
  EXPECT_EQ(outcome(vorlith_git::check_worktree_attributes(repo_, c_txt, third)), "ok");
  vorlith_testkit::git_in(repo_, {"config", "--unset", "core.eol"});
  vorlith_testkit::git_in(repo_, {"config", "core.autocrlf", "true"});
  EXPECT_EQ(outcome(vorlith_git::check_worktree_attributes(repo_, c_txt, third)), "ok");
  vorlith_testkit::git_in(repo_, {"config", "--unset", "core.autocrlf"});

  // Paths are names, not patterns: "*.txt" matches no other file's CR.
  write_file(repo_ + "/x.txt", "x\r\n");
  vorlith_testkit::commit_all(repo_, "a CR file beside");
  write_file(repo_ + "/.gitattributes", "* text=auto\n");
  const std::string star = patch_of(repo_, [&] { write_file(repo_ + "/*.txt", "star\n"); });
  EXPECT_EQ(outcome(vorlith_git::check_worktree_attributes(repo_, std::vector<std::string>{"*.txt"}, star)), "ok");
  fs::remove(repo_ + "/.gitattributes");

  // The user's own attribute file has no say, the checkout's does.
  write_file(repo_ + "/sub/.gitattributes", "x.txt ident\n");
  EXPECT_EQ(check({"a.txt", "sub/x.txt"}), "changed path uses unsupported Git worktree transform: sub/x.txt (ident)");

  const std::string plain = dir_ / "plain";
  fs::create_directories(plain);
  // Outside a repository git stops before it reads the paths: whether its
  // exit or the closed pipe is seen first depends on which of the two
  // processes runs first, and either way the check fails.
  const std::string outside =
      outcome(vorlith_git::check_worktree_attributes(plain, std::vector<std::string>{"a"}, ""));
  EXPECT_TRUE(outside == "failed to inspect Git worktree attributes" ||
              outside.starts_with("failed writing git input: "))
      << outside;
}

// A patch that brings its own ".gitattributes" is checked against the
// attributes it brings too, which the checkout does not have yet.
TEST_F(WinnerPatch, AttributesThePatchBringsAreCheckedToo) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> paths;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"a filter for the patch's own file",
       [&] {
         write_file(repo_ + "/.gitattributes", "*.txt filter=lfs\n");
         write_file(repo_ + "/a.txt", "two\n");
       },
       {".gitattributes", "a.txt"},
       "changed path uses unsupported Git worktree transform: a.txt (filter)"},
      {"line endings in a new folder",
       [&] {
         write_file(repo_ + "/sub/.gitattributes", "c.txt text eol=crlf\n");
         write_file(repo_ + "/sub/c.txt", "see\n");
       },
       {"sub/.gitattributes", "sub/c.txt"},
       "ok"},
      {"CRLF endings for a file the patch gives a CR byte",
       [&] {
         write_file(repo_ + "/sub/.gitattributes", "c.txt text eol=crlf\n");
         write_file(repo_ + "/sub/c.txt", "a lone\rCR\n");
       },
       {"sub/.gitattributes", "sub/c.txt"},
       "changed path uses unsupported Git worktree transform: sub/c.txt (eol)"},
      {"an attribute that transforms nothing",
       [&] {
         write_file(repo_ + "/.gitattributes", "*.md diff\n");
         write_file(repo_ + "/b.md", "bees\n");
       },
       {".gitattributes", "b.md"},
       "ok"},
      {"no attribute file", [&] { write_file(repo_ + "/a.txt", "three\n"); }, {"a.txt"}, "ok"},
      {"text for files without CR bytes",
       [&] {
         write_file(repo_ + "/.gitattributes", "* text=auto\n*.txt text\n");
         write_file(repo_ + "/a.txt", "two\n");
       },
       {".gitattributes", "a.txt"},
       "ok"},
      {"text for a file the patch gives a CR byte",
       [&] {
         write_file(repo_ + "/.gitattributes", "*.txt text\n");
         write_file(repo_ + "/a.txt", "a lone\rCR\n");
       },
       {".gitattributes", "a.txt"},
       "changed path uses unsupported Git worktree transform: a.txt (text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string patch = patch_of(repo_, c.change);
    ASSERT_FALSE(patch.empty());
    EXPECT_EQ(check(c.paths), "ok") << "the checkout as it is has none of them";
    EXPECT_EQ(outcome(vorlith_git::check_patched_attributes(repo_, c.paths, patch)), c.outcome);
  }
  // A patch that cannot be laid on HEAD is not passed unchecked.
  const std::vector<std::string> attributes{".gitattributes"}, escaping{"../.gitattributes"};
  EXPECT_EQ(outcome(vorlith_git::check_patched_attributes(repo_, attributes, "diff --git a/x b/x\nnonsense\n")),
            "failed to inspect Git worktree attributes");
  EXPECT_EQ(outcome(vorlith_git::check_patched_attributes(repo_, escaping, "")), "unsafe changed path");
}

// The links a patch makes or changes that lead outside the checkout, read
// from the patch as git writes it; links that stay inside, removed links
// and plain files are not listed.
TEST_F(WinnerPatch, LinksLeadingOutsideTheCheckoutAreFound) {
  fs::create_symlink("b.md", repo_ + "/old");
  fs::create_symlink("../../gone", repo_ + "/removed");
  vorlith_testkit::commit_all(repo_, "links");
  const std::string patch = patch_of(repo_, [&] {
    fs::create_directories(repo_ + "/a");
    fs::create_directories(repo_ + "/d e");
    fs::create_directories(repo_ + "/\xC3\xBC");
    fs::create_symlink("../b.md", repo_ + "/a/in");
    fs::create_symlink("../../x", repo_ + "/a/out");
    fs::create_symlink("/etc/passwd", repo_ + "/abs");
    fs::create_symlink("../../y", repo_ + "/d e/sp");
    fs::create_symlink("./../../z", repo_ + "/\xC3\xBC/l");
    fs::create_symlink("a/../../w", repo_ + "/deep");
    fs::create_symlink("a/./../b.md", repo_ + "/fine");
    fs::remove(repo_ + "/old");
    fs::create_symlink("../outside", repo_ + "/old");
    fs::remove(repo_ + "/removed");
    write_file(repo_ + "/plain", "../../not-a-link\n");
  });
  using Link = vorlith_git::OutsideLink;
  EXPECT_EQ(vorlith_git::outside_links(patch),
            (std::vector<Link>{{"a/out", "../../x"},
                               {"abs", "/etc/passwd"},
                               {"d e/sp", "../../y"},
                               {"deep", "a/../../w"},
                               {"old", "../outside"},
                               {"\xC3\xBC/l", "./../../z"}}))
      << patch;
  EXPECT_EQ(vorlith_git::outside_links(""), std::vector<Link>{});
}

TEST_F(WinnerPatch, ApplyOrPassTheDecidedOutcome) {
  // Decided outcomes run no git: the plan names no directory at all.
  EXPECT_EQ(vorlith_git::apply_patch(vorlith_git::ApplyOutcome::AlreadyApplied),
            vorlith_git::ApplyOutcome::AlreadyApplied);
  EXPECT_EQ(vorlith_git::apply_patch(vorlith_git::ApplyOutcome::Empty), vorlith_git::ApplyOutcome::Empty);

  const std::string patch =
      "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n";
  auto applied = vorlith_git::apply_patch(vorlith_git::PatchApplication{repo_, patch});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, vorlith_git::ApplyOutcome::Applied);
  EXPECT_EQ(read_whole(repo_ + "/a.txt"), "two\n");

  // Again it no longer applies: git's own words, untrimmed.
  auto refused = vorlith_git::apply_patch(vorlith_git::PatchApplication{repo_, patch});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("error: patch failed: a.txt:1\n")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with("error: a.txt: patch does not apply\n")) << refused.error();
  EXPECT_EQ(read_whole(repo_ + "/a.txt"), "two\n");
}

// The user's apply settings have no say in what lands: whitespace fixing
// would strip the validated trailing blanks (a branch may unset the
// whitespace attribute for its files), and loose matching would lay a hunk
// on lines that differ from the ones it was made from.
TEST_F(WinnerPatch, TheUsersApplySettingsDoNotReshapeThePatch) {
  vorlith_testkit::git_in(repo_, {"config", "apply.whitespace", "fix"});
  const std::string blanks =
      "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1,2 @@\n one\n+two  \n";
  auto applied = vorlith_git::apply_patch(vorlith_git::PatchApplication{repo_, blanks});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(read_whole(repo_ + "/a.txt"), "one\ntwo  \n");

  vorlith_testkit::git_in(repo_, {"config", "apply.ignoreWhitespace", "change"});
  write_file(repo_ + "/b.md", "a  bee\n");
  const std::string loose = "diff --git a/b.md b/b.md\n--- a/b.md\n+++ b/b.md\n@@ -1 +1 @@\n-a bee\n+bees\n";
  auto refused = vorlith_git::apply_patch(vorlith_git::PatchApplication{repo_, loose});
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_whole(repo_ + "/b.md"), "a  bee\n");
}

TEST(ArtifactRead, AllBytesUpToTheLimit) {
  vorlith_testkit::TempDir dir("vorlith-artifact-read");
  constexpr std::size_t kLimit = (4u << 20) + 1;
  std::string bytes(kLimit, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  write_file(dir / "patch", bytes);
  auto open = [&] { return vorlith_platform::UniqueFd(::open((dir / "patch").c_str(), O_RDONLY | O_CLOEXEC)); };

  auto whole = vorlith_git::read_artifact_bytes(open().get(), kLimit);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(*whole == bytes);
  // A limit one above the largest accepted size shows an oversized file.
  auto capped = vorlith_git::read_artifact_bytes(open().get(), kLimit - 1);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), kLimit - 1);
  auto roomy = vorlith_git::read_artifact_bytes(open().get(), 64u << 20);
  ASSERT_TRUE(roomy);
  EXPECT_EQ(roomy->size(), kLimit);
  // Read into one buffer sized for it: finding its end did not regrow it.
  EXPECT_LT(roomy->capacity(), kLimit + 64);

  // The rest of a file read from the middle; a pipe, which tells no size,
  // read to its end.
  auto moved = open();
  ASSERT_EQ(::lseek(moved.get(), 1000, SEEK_SET), 1000);
  auto rest = vorlith_git::read_artifact_bytes(moved.get(), kLimit);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(*rest == bytes.substr(1000));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  vorlith_platform::UniqueFd reader(ends[0]);
  {
    vorlith_platform::UniqueFd writer(ends[1]);
    ASSERT_EQ(::write(writer.get(), bytes.data(), 20'000), 20'000);
  }
  auto piped = vorlith_git::read_artifact_bytes(reader.get(), kLimit);
  ASSERT_TRUE(piped);
  EXPECT_TRUE(*piped == bytes.substr(0, 20'000));

  vorlith_platform::UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto failed = vorlith_git::read_artifact_bytes(directory.get(), kLimit);
  ASSERT_FALSE(failed);
  EXPECT_EQ(vorlith_git::artifact_read_error(failed.error()), "cannot read artifact: Is a directory");
}

}  // namespace
