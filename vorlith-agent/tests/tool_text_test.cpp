// vorlith-tests: one thread
// The character counting get_diff does while the output streams past: it
// must agree with decoding the whole output at once, wherever the pieces
// are cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/builtin/text.hpp"
#include "vorlith_core/utf8.hpp"

namespace {

namespace text = vorlith_agent::tools::builtin::text;

TEST(ToolText, StreamedCountsMatchWholeDecoding) {
  const std::vector<std::string> samples = {
      "plain",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "a\xFF" "b\xE2\x82" "c\xF0\x9F\x98",
      "\xC0\xAF\xED\xA0\x80\x80\x80",
      "\xE0\x80\xE2\x82\xAC\xF4\x90\x80\x80",
  };
  for (const auto& sample : samples) {
    const std::size_t whole = vorlith_core::utf8::count_chars(vorlith_core::utf8::decode_lossy(sample));
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
      for (std::size_t cut2 = cut; cut2 <= sample.size(); ++cut2) {
        text::LossyCharCounter counter;
        counter.feed(std::string_view(sample).substr(0, cut));
        counter.feed(std::string_view(sample).substr(cut, cut2 - cut));
        counter.feed(std::string_view(sample).substr(cut2));
        EXPECT_EQ(counter.finish(), whole) << sample << " cut at " << cut << "," << cut2;
      }
    }
  }
}

TEST(ToolText, LinesAndCharacterPrefixes) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(text::split_lines(""), Lines{});
  EXPECT_EQ(text::split_lines("a\r\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(text::split_lines("a\n\nb\r"), (Lines{"a", "", "b\r"}));
  EXPECT_EQ(vorlith_core::utf8::first_chars("\xC3\xA9\xC3\xA9x", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(vorlith_core::utf8::first_chars("ab", 5), "ab");
}

}  // namespace
