// vorlith-tests: one thread
// The recent text of a pane from the lines a capture answered: the last 200,
// joined by line breaks with none after the last.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlith_terminal/read.hpp"

namespace {

using vorlith_terminal::recent_pane_text;

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i <= to; ++i) lines.push_back(std::to_string(i));
  return lines;
}

std::string joined(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += (i > from ? "\n" : "") + std::to_string(i);
  return text;
}

TEST(RecentPaneText, KeepsTheLastTwoHundredLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no lines", {}, ""},
      {"one empty line", {""}, ""},
      {"exactly 200", numbered(1, 200), joined(1, 200)},
      {"201 drop the first", numbered(1, 201), joined(2, 201)},
      {"1,000", numbered(1, 1000), joined(801, 1000)},
      {"empty last line", {"a", "b", ""}, "a\nb\n"},
      {"empty lines between", {"a", "", "", "b"}, "a\n\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(recent_pane_text(c.lines), c.text) << c.name;
}

}  // namespace
