// vorlith-tests: one thread
// The names Claude Code 2.1.351 gave its project folders when it was run
// in these directories (the cli-agents tests run the pinned Claude Code to
// hold the rule against the program itself).
#include <gtest/gtest.h>

#include <string>

#include "vorlith_team/claude_projects.hpp"

namespace {

using vorlith_team::claude::project_folder_name;

TEST(ClaudeProjectFolder, EveryUnitThatIsNoAsciiLetterOrDigitBecomesADash) {
  struct Case {
    std::string directory;
    std::string folder;
  };
  const Case cases[] = {
      {"/w/run-toolu_rwfork1/attempt-1", "-w-run-toolu-rwfork1-attempt-1"},
      {"/tmp/h171exp/w/a_b.c", "-tmp-h171exp-w-a-b-c"},
      {"/tmp/h171exp/w/with space", "-tmp-h171exp-w-with-space"},
      {"/tmp/h171exp/w/Up.Case~x+y@z", "-tmp-h171exp-w-Up-Case-x-y-z"},
      // One dash a UTF-16 unit: two for a character beyond U+FFFF.
      {"/tmp/h171exp/w/\u00dcn\u00ef-c\u00f6d\u00e9", "-tmp-h171exp-w--n--c-d-"},
      {"/tmp/h171exp/w/emo\U0001F600ji", "-tmp-h171exp-w-emo--ji"},
      {"/", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(project_folder_name(c.directory), c.folder) << c.directory;
}

TEST(ClaudeProjectFolder, ANameOver200IsCutAndGetsTheHashOfThePath) {
  const std::string at_limit = "/tmp/h171exp/w/" + std::string(185, 'x');
  EXPECT_EQ(project_folder_name(at_limit), "-tmp-h171exp-w-" + std::string(185, 'x'));
  EXPECT_EQ(project_folder_name(at_limit + "y"), "-tmp-h171exp-w-" + std::string(185, 'x') + "-1bqg2d");

  std::string segments, dashed;
  for (int i = 0; i < 12; ++i) {
    segments += "seg_0123456789abcdef";
    dashed += "seg-0123456789abcdef";
  }
  EXPECT_EQ(project_folder_name("/tmp/h171exp/w/" + segments),
            ("-tmp-h171exp-w-" + dashed).substr(0, 200) + "-un215g");
  // The hash runs over UTF-16 units, as the cut does.
  EXPECT_EQ(project_folder_name("/tmp/h171exp/w/\U0001F600\u00e9" + std::string(200, 'z')),
            ("-tmp-h171exp-w----" + std::string(200, 'z')).substr(0, 200) + "-4nalci");
}

TEST(ClaudeProjectFolder, BytesThatAreNoUtf8AreOneDashASequence) {
  EXPECT_EQ(project_folder_name("/w/a\xff" "b\xc3"), "-w-a-b-");
}

}  // namespace
