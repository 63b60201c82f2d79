// Whether a patch that no longer applies is in the checkout already, on
// real repositories: the shapes where git's reverse check passes although
// the change never landed, and the true already-applied cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "supervised_test_support.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/patch_presence.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorlith_testkit::write_file;

// Four blocks alike but for their value: three lines of context either
// side of each value are the same in every block.
std::string blocks(const std::vector<std::string>& values) {
  std::string text;
  for (const auto& value : values) text += "[block]\na\nb\nc\nv=" + value + "\nd\ne\nf\n";
  return text;
}

class PatchPresence : public ::testing::Test {
 protected:
  void SetUp() override {
    vorlith_testkit::init_git_repo(repo_);
    write_file(repo_ + "/f.txt", blocks({"0", "1", "0", "0"}));
    write_file(repo_ + "/gone.txt", "gone\n");
    write_file(repo_ + "/data.bin", std::string("\x00\x01\x02", 3));
    vorlith_testkit::commit_all(repo_, "base");
  }

  // The patch `change` makes against HEAD, as a snapshot records it; the
  // checkout is put back.
  std::string patch_of(const std::function<void()>& change) {
    change();
    vorlith_testkit::git_in(repo_, {"add", "-A"});
    std::string patch = supervised_test::git_out(repo_, {"diff", "--cached", "--binary", "--no-renames", "HEAD"});
    vorlith_testkit::git_in(repo_, {"reset", "-q", "--hard"});
    vorlith_testkit::git_in(repo_, {"clean", "-fdq"});
    return patch;
  }

  bool checks(const std::string& patch, bool reverse) {
    auto command = vorlith_git::hardened_command(repo_).arg("apply").arg("--check");
    if (reverse) command.arg("--reverse");
    auto run = vorlith_git::run_supervised(command.arg("-"), 8192, vorlith_git::GitInput(patch));
    return run && run->status == 0;
  }
  bool applies(const std::string& patch) { return checks(patch, false); }
  bool reverse_applies(const std::string& patch) { return checks(patch, true); }

  std::string present(const std::string& patch, const std::string& where = "") {
    auto answer = vorlith_git::patch_already_present(vorlith_git::hardened_command(where.empty() ? repo_ : where),
                                                     patch);
    if (!answer) return answer.error();
    return *answer ? "present" : "absent";
  }

  vorlith_testkit::TempDir dir_{"vorlith-patch-presence"};
  std::string repo_ = dir_ / "source";
};

// Block 2's value goes from 1 to 2. The user changed it to 3 meanwhile
// and block 3 already reads 2: the patch does not apply, the reverse check
// finds the hunk's new lines at block 3 and passes, but the change is not
// there.
TEST_F(PatchPresence, TheHunksNewTextElsewhereInTheFileIsNotTheChange) {
  const std::string patch = patch_of([&] { write_file(repo_ + "/f.txt", blocks({"0", "2", "0", "0"})); });
  write_file(repo_ + "/f.txt", blocks({"0", "3", "2", "0"}));
  ASSERT_FALSE(applies(patch));
  ASSERT_TRUE(reverse_applies(patch)) << "the shape git's own check takes for applied";
  EXPECT_EQ(present(patch), "absent");
  EXPECT_EQ(supervised_test::read_whole(repo_ + "/f.txt"), blocks({"0", "3", "2", "0"}));
}

// A patch whose old lines never existed in the repository: its pre-image
// blob is none the repository holds, so nothing can show it landed.
TEST_F(PatchPresence, OldLinesThatNeverExistedProveNothing) {
  const std::string real = patch_of([&] { write_file(repo_ + "/f.txt", blocks({"0", "2", "0", "0"})); });
  std::string invented = real;
  const auto at = invented.find("-v=1");
  ASSERT_NE(at, std::string::npos);
  invented.replace(at, 4, "-v=9");
  const auto index = invented.find("index ");
  ASSERT_NE(index, std::string::npos);
  invented.replace(index + 6, 7, "1234567");
  write_file(repo_ + "/f.txt", blocks({"0", "0", "2", "0"}));
  ASSERT_FALSE(applies(invented));
  ASSERT_TRUE(reverse_applies(invented));
  EXPECT_EQ(present(invented), "absent");
  // Without "index" lines there is no pre-image to build from either.
  std::string bare;
  for (std::size_t from = 0; from < real.size();) {
    auto end = real.find('\n', from);
    auto line = real.substr(from, end - from + 1);
    if (!line.starts_with("index ")) bare += line;
    from = end + 1;
  }
  write_file(repo_ + "/f.txt", blocks({"0", "2", "0", "0"}));
  EXPECT_EQ(present(bare), "absent");
}

// The checkout holds the post-image of every file: changed, added,
// deleted and binary alike, and the modes too.
TEST_F(PatchPresence, EveryPostImageInPlaceIsPresent) {
  const std::string patch = patch_of([&] {
    write_file(repo_ + "/f.txt", blocks({"0", "2", "0", "0"}));
    write_file(repo_ + "/new.txt", "new\n");
    write_file(repo_ + "/data.bin", std::string("\x00\x01\x03\xFE", 4));
    fs::remove(repo_ + "/gone.txt");
  });
  auto applied = vorlith_git::run_supervised(vorlith_git::hardened_command(repo_).arg("apply").arg("-"), 8192,
                                             vorlith_git::GitInput(patch));
  ASSERT_TRUE(applied && applied->status == 0);
  EXPECT_EQ(present(patch), "present");
  EXPECT_EQ(present(patch, repo_ + "/.."), "absent") << "no repository there";

  struct Case {
    const char* name;
    std::function<void()> undo;
  } cases[] = {
      {"a deleted file back", [&] { write_file(repo_ + "/gone.txt", "gone\n"); }},
      {"an added file differing", [&] { write_file(repo_ + "/new.txt", "other\n"); }},
      {"an added file missing", [&] { fs::remove(repo_ + "/new.txt"); }},
      {"a binary file differing", [&] { write_file(repo_ + "/data.bin", std::string("\x00\x01\x03\xFF", 4)); }},
      {"a mode changed", [&] { fs::permissions(repo_ + "/new.txt", fs::perms::owner_exec, fs::perm_options::add); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved_new = supervised_test::read_whole(repo_ + "/new.txt");
    const std::string saved_bin = supervised_test::read_whole(repo_ + "/data.bin");
    c.undo();
    EXPECT_EQ(present(patch), "absent");
    fs::remove(repo_ + "/gone.txt");
    write_file(repo_ + "/new.txt", saved_new);
    fs::permissions(repo_ + "/new.txt", fs::perms::owner_exec, fs::perm_options::remove);
    write_file(repo_ + "/data.bin", saved_bin);
    ASSERT_EQ(present(patch), "present");
  }
}

// A file is compared as git reads it: CRLF endings that the checkout's
// attributes give a text file are the LF post-image.
TEST_F(PatchPresence, LineEndingsAreReadAsGitReadsThem) {
  write_file(repo_ + "/.gitattributes", "*.bat text eol=crlf\n");
  write_file(repo_ + "/run.bat", "@rem run\n");
  vorlith_testkit::commit_all(repo_, "bat");
  const std::string patch = patch_of([&] { write_file(repo_ + "/run.bat", "@rem run\n@rem again\n"); });
  write_file(repo_ + "/run.bat", "@rem run\r\n@rem again\r\n");
  EXPECT_EQ(present(patch), "present");
  write_file(repo_ + "/run.bat", "@rem run\r\n@rem other\r\n");
  EXPECT_EQ(present(patch), "absent");
}

}  // namespace
