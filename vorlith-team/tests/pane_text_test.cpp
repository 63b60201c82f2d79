// vorlith-tests: one thread
// Cleaning captured pane text and the helpers that name an agent's action.
#include <gtest/gtest.h>

#include <string>

#include "vorlith_team/pane_text.hpp"

namespace {

using vorlith_team::discovery::activity_file_name;
using vorlith_team::discovery::clean_capture_text;
using vorlith_team::discovery::command_after_prompt;
using vorlith_team::discovery::editing_label;
using vorlith_team::discovery::reading_label;
using vorlith_team::discovery::take_chars;

struct CleanCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(CleanCaptureText, DropsSequencesAndControlsAndKeepsText) {
  const std::string esc = "\x1b";
  const CleanCase cases[] = {
      {"plain text passes", "hello world\n", "hello world\n"},
      {"empty input", "", ""},
      {"word between colour sequences", esc + "[1;31mword" + esc + "[0m", "word"},
      {"cursor motion", "a" + esc + "[12;40Hb" + esc + "[2Jc", "abc"},
      {"private-mode sequence", esc + "[?25lshown" + esc + "[?25h", "shown"},
      {"window title ended by BEL", "x" + esc + "]0;my title\ay", "xy"},
      {"window title ended by ESC backslash", "x" + esc + "]2;my title" + esc + "\\y", "xy"},
      {"hyperlink with its text kept", esc + "]8;;http://e.x/\aLINK" + esc + "]8;;\a", "LINK"},
      {"OSC ended by C1 string terminator", "x" + esc + "]0;t\u009Cy", "xy"},
      {"device-control string", "a" + esc + "Pq#0;2;0;0;0\a still inside" + esc + "\\b", "ab"},
      {"start-of-string, privacy and application strings", "1" + esc + "Xs" + esc + "\\2" + esc + "^p\u009C3" + esc +
                                                               "_a" + esc + "\\4",
       "1234"},
      {"SS3 takes one more character", "a" + esc + "OPb", "ab"},
      {"charset designation", "a" + esc + "(Bb" + esc + "#8c", "abc"},
      {"other two-character escape", "a" + esc + "=b" + esc + "7c", "abc"},
      {"C1 single shifts take one character", "a\u008Exb\u008Fyc", "abc"},
      {"C1 control sequence", "a\u009B1;2mb", "ab"},
      {"C1 operating-system command", "a\u009D0;title\ab", "ab"},
      {"C1 strings", "a\u0090dcs\u009Cb\u0098sos\u009Cc\u009Epm\u009Cd\u009Fapc\u009Ce", "abcde"},
      {"other C1 controls dropped", "a\u0085b\u0080c\u009Ad", "abcd"},
      {"tab widens to four spaces", "a\tb", "a    b"},
      {"carriage return before line feed dropped", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"bare controls and DEL dropped", "a\x01\x08\x7f\x0b\x0c" "b\a", "ab"},
      {"non-ASCII text kept", "caf\u00e9 \u276F \U0001F600", "caf\u00e9 \u276F \U0001F600"},
      {"lone ESC at the end", "done" + esc, "done"},
      {"unterminated control sequence drops only itself", "kept" + esc + "[1;3", "kept"},
      {"unterminated title drops the rest", "kept" + esc + "]0;title never ends\nmore", "kept"},
      {"unterminated string drops the rest", "kept" + esc + "Pdata\u0007more", "kept"},
      {"unterminated C1 sequence", "kept\u009B12", "kept"},
      {"ESC inside a title does not end it", "x" + esc + "]0;a" + esc + "[b\ay", "xy"},
      {"plain runs meet every kind of break",
       "log 1\tok\r\n" + esc + "[32mgreen" + esc + "[0m caf\u00e9 ~\x7f!\n\u009B2Jend",
       "log 1    ok\ngreen caf\u00e9 ~!\nend"},
  };
  for (const auto& c : cases) {
    auto cleaned = clean_capture_text(c.input);
    ASSERT_TRUE(cleaned.has_value()) << c.name << ": " << cleaned.error();
    EXPECT_EQ(*cleaned, c.expected) << c.name;
  }
}

TEST(CleanCaptureText, RefusesBytesThatAreNotUtf8) {
  for (std::string bad : {std::string("ok\xff"), std::string("\xc3"), std::string("\xed\xa0\x80")}) {
    auto cleaned = clean_capture_text(bad);
    ASSERT_FALSE(cleaned.has_value());
    EXPECT_EQ(cleaned.error(), "tmux capture output is not UTF-8");
  }
}

TEST(TakeChars, CountsCharactersNotBytes) {
  EXPECT_EQ(take_chars("\u00e9\u00e8\u00ea", 3), "\u00e9\u00e8\u00ea");
  EXPECT_EQ(take_chars("\u00e9\u00e8\u00ea", 2), "\u00e9\u00e8");
  EXPECT_EQ(take_chars("\U0001F600x", 1), "\U0001F600");
  EXPECT_EQ(take_chars("abc", 0), "");
  EXPECT_EQ(take_chars("ab", 5), "ab");
}

TEST(ActivityFileName, FindsTheFirstPathLikeWord) {
  struct Case {
    const char* line;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Read(src/main.c)", "main.c"},
      {"\u23FA Update (src/main.c)", "main.c"},
      {"editing \"notes.txt\", then more", "notes.txt"},
      {"editing vorlith-team/src/pane_text.cpp now", "pane_text.cpp"},
      {"no file mentioned here", std::nullopt},
      {"  \t ", std::nullopt},
      {"first ... then real.md", "..."},  // dots are file-name characters, so the word stays
      {"src/ is a directory", ""},
      {"caf\u00e9.txt!", "caf\u00e9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(activity_file_name(c.line), c.expected) << c.line;

  std::string long_name(300, 'a');
  auto name = activity_file_name("dir/" + long_name + ".c");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, std::string(256, 'a'));
}

TEST(CommandAfterPrompt, RemovesEveryLeadingMarker) {
  EXPECT_EQ(command_after_prompt("$ $ make test"), "make test");
  EXPECT_EQ(command_after_prompt("$ ls"), "ls");
  EXPECT_EQ(command_after_prompt("echo $ value"), "echo $ value");
  EXPECT_EQ(command_after_prompt("$ $ "), "");
  EXPECT_EQ(command_after_prompt("$x"), "$x");
}

TEST(ActivityLabels, NameTheFile) {
  EXPECT_EQ(reading_label("a.c"), "reading: a.c");
  EXPECT_EQ(editing_label("b.h"), "editing: b.h");
}

}  // namespace
