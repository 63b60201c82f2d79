// vorlith-tests: one thread
#include "vorlith_cloud_sandbox/shell_quote.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

using vorlith_cloud_sandbox::cloud_pty::shell_single_quote;

TEST(ShellSingleQuote, QuotesOrRefuses) {
  struct Case {
    std::string text;
    std::optional<std::string> quoted;
  };
  // An apostrophe closes the quotes, adds an escaped one and reopens them, so it's becomes
  // 'it'\''s'. Line feed, carriage return and NUL are refused with nullopt. The NUL case passes
  // its length, or the string would end at "a".
  const Case cases[] = {
      {"", "''"},
      {"sk-abc", "'sk-abc'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$HOME `x` \\ \"", "'$HOME `x` \\ \"'"},
      {"a\nb", std::nullopt},
      {"a\rb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_single_quote(c.text), c.quoted) << c.text;
}

// The shell reads the word back as the text it was made from.
TEST(ShellSingleQuote, TheShellReadsBackTheText) {
  const std::string text = "a'b $X `id` \\n \"q\" ''";
  auto quoted = shell_single_quote(text);
  ASSERT_TRUE(quoted);
  // The %s format prints its argument without reading backslashes, so the backslash and n in the
  // text must come back as two characters.
  std::string command = "printf %s " + *quoted;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 256> chunk{};
  while (auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
  EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 0);
  EXPECT_EQ(out, text);
}

}  // namespace
