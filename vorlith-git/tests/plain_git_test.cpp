// vorlith-tests: one thread
// The line split shared by the one-run reads of git's output: what counts as
// a whole answer and what each line keeps.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "plain_git.hpp"

namespace {

using Lines = std::optional<std::vector<std::string_view>>;

TEST(SplitTerminatedLines, KeepsEachLineAsPrintedAndRefusesAnUnendedOne) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    Lines expected;
  };
  const Case cases[] = {
      {""sv, std::vector<std::string_view>{}},
      {"\n"sv, std::vector<std::string_view>{""sv}},
      {"a\n"sv, std::vector<std::string_view>{"a"sv}},
      {"a\nb\nc\n"sv, std::vector<std::string_view>{"a"sv, "b"sv, "c"sv}},
      // An empty line in the middle or at the end is a line of its own.
      {"a\n\nb\n"sv, std::vector<std::string_view>{"a"sv, ""sv, "b"sv}},
      {"a\n\n"sv, std::vector<std::string_view>{"a"sv, ""sv}},
      // A carriage return and blanks are left for the caller to judge.
      {"a\r\nb\r\n"sv, std::vector<std::string_view>{"a\r"sv, "b\r"sv}},
      {" a \t\n"sv, std::vector<std::string_view>{" a \t"sv}},
      {"\r\n"sv, std::vector<std::string_view>{"\r"sv}},
      // A zero byte is no line end.
      {"a\0b\n"sv, std::vector<std::string_view>{"a\0b"sv}},
      // Output that stops inside a line is no answer at all.
      {"a"sv, std::nullopt},
      {"a\nb"sv, std::nullopt},
      {"a\n\r"sv, std::nullopt},
      {"a\r"sv, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(vorlith_git::split_terminated_lines(c.text), c.expected);
  }
}

}  // namespace
