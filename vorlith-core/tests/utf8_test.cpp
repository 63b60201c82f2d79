// vorlith-tests: one thread
// Strict UTF-8 decoding: what each sequence decodes to, and for a refused
// one how many bytes its maximal ill-formed subpart spans; and where the
// character cuts end.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_core/utf8.hpp"

namespace {

namespace utf8 = vorlith_core::utf8;

struct DecodeCase {
  std::string name;
  std::string bytes;
  std::optional<char32_t> value;  // none: refused
  std::size_t length;             // of the code point, or of the ill-formed subpart
};

TEST(Utf8, DecodesTheFirstCodePointOrMeasuresTheBadSequence) {
  const std::vector<DecodeCase> cases{
      {"NUL", std::string(1, '\0'), U'\0', 1},
      {"ASCII, rest ignored", "A\xFF", U'A', 1},
      {"smallest two-byte", "\xC2\x80", 0x80, 2},
      {"largest two-byte", "\xDF\xBF", 0x7FF, 2},
      {"smallest three-byte", "\xE0\xA0\x80", 0x800, 3},
      {"last before surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"first after surrogates", "\xEE\x80\x80", 0xE000, 3},
      {"largest three-byte", "\xEF\xBF\xBF", 0xFFFF, 3},
      {"smallest four-byte", "\xF0\x90\x80\x80", 0x10000, 4},
      {"largest scalar value", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"emoji then more", "\xF0\x9F\x98\x80x", 0x1F600, 4},
      // refused, measured by the bytes that could still have belonged
      {"lone continuation", "\x80", std::nullopt, 1},
      {"overlong two-byte lead C0", "\xC0\x80", std::nullopt, 1},
      {"overlong two-byte lead C1", "\xC1\xBF", std::nullopt, 1},
      {"overlong three-byte", "\xE0\x9F\xBF", std::nullopt, 1},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", std::nullopt, 1},
      {"high surrogate", "\xED\xA0\x80", std::nullopt, 1},
      {"low surrogate", "\xED\xBF\xBF", std::nullopt, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, 1},
      {"lead F5", "\xF5\x80\x80\x80", std::nullopt, 1},
      {"lead FF", "\xFF", std::nullopt, 1},
      {"two-byte cut short", "\xC3", std::nullopt, 1},
      {"three-byte cut short", "\xE2\x82", std::nullopt, 2},
      {"four-byte cut short", "\xF0\x9F\x98", std::nullopt, 3},
      {"second byte not a continuation", "\xE2(\xA1", std::nullopt, 1},
      {"third byte not a continuation", "\xE2\x82(", std::nullopt, 2},
      {"fourth byte not a continuation", "\xF0\x9F\x98(", std::nullopt, 3},
  };
  for (const auto& c : cases) {
    auto decoded = utf8::decode(c.bytes);
    ASSERT_EQ(decoded.has_value(), c.value.has_value()) << c.name;
    if (decoded) {
      EXPECT_EQ(decoded->value, *c.value) << c.name;
      EXPECT_EQ(decoded->length, c.length) << c.name;
    } else {
      EXPECT_EQ(decoded.error().length, c.length) << c.name;
    }
  }
}

TEST(Utf8, DecodesTheLastCodePointOnlyWhenItIsWhole) {
  const std::vector<std::pair<std::string, std::optional<char32_t>>> cases{
      {"", std::nullopt},
      {"ab", U'b'},
      {"a\xC2\xA0", 0xA0},
      {"\xE3\x80\x80", 0x3000},
      {"x\xF0\x9F\x98\x80", 0x1F600},
      {"a\x80", std::nullopt},              // continuation without a lead
      {"\xE3\x80", std::nullopt},           // cut short
      {"\xC2\x80\x80", std::nullopt},       // one continuation too many
      {"\x80\x80\x80\x80", std::nullopt},   // no lead within reach
      {"\xED\xA0\x80", std::nullopt},       // surrogate
      {"\xC0\x80", std::nullopt},           // overlong
  };
  for (const auto& [bytes, expected] : cases) {
    auto last = utf8::decode_last(bytes);
    EXPECT_EQ(last ? std::optional<char32_t>(last->value) : std::nullopt, expected) << bytes;
  }
  auto emoji = utf8::decode_last("x\xF0\x9F\x98\x80");
  ASSERT_TRUE(emoji);
  EXPECT_EQ(emoji->length, 4u);
}

TEST(Utf8, TextIsValidOnlyWhenEverySequenceIs) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"", true},
      {"plain ascii", true},
      {"b\xC3\xBC" "cher \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {std::string("nul\0inside", 10), true},
      {"ends cut \xE2\x82", false},
      {"\xED\xA0\x80 surrogate", false},
      {"overlong \xC0\xAF", false},
      {"stray \x80 continuation", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(utf8::is_valid(bytes), valid) << bytes;
}

TEST(Utf8, LossyDecodingReplacesEachIllFormedSubpart) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"b\xC3\xBC" "cher", "b\xC3\xBC" "cher"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // One replacement for a lead with its continuation, one per stray byte.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"end \xF0\x9F", "end \xEF\xBF\xBD"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8::decode_lossy(bytes), text) << bytes;
}

TEST(Utf8, TrimmingRemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {" \t\r\n", ""},
      {"\n value with inner  space \r\n", "value with inner  space"},
      // NO-BREAK SPACE, EN QUAD, IDEOGRAPHIC SPACE, NEXT LINE
      {"\xC2\xA0\xE2\x80\x80x\xE3\x80\x80\xC2\x85", "x"},
      // ZERO WIDTH SPACE is not White_Space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      // An invalid byte stops trimming from its side.
      {" \xFF x ", "\xFF x"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(utf8::trim_white_space(text), trimmed) << text;
}

struct CutCase {
  std::string name;
  std::string text;
  std::size_t chars;
  std::vector<std::pair<std::size_t, std::string>> first;   // n, first_chars
  std::vector<std::pair<std::size_t, std::string>> within;  // max_bytes, prefix_within_bytes
};

TEST(Utf8, CharacterCutsCountFirstCharactersAndBytePrefixes) {
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
  const std::vector<CutCase> cases{
      {"empty", "", 0, {{0, ""}, {3, ""}}, {{0, ""}, {3, ""}}},
      {"ASCII", "hello", 5, {{0, ""}, {3, "hel"}, {5, "hello"}, {9, "hello"}}, {{0, ""}, {4, "hell"}, {5, "hello"}}},
      {"two-byte",
       "\xC3\xA9\xC3\xA9",
       2,
       {{1, "\xC3\xA9"}, {2, "\xC3\xA9\xC3\xA9"}},
       {{1, ""}, {2, "\xC3\xA9"}, {3, "\xC3\xA9"}}},
      {"one to four bytes",
       mixed,
       4,
       {{0, ""}, {1, "a"}, {2, "a\xC3\xA9"}, {3, "a\xC3\xA9\xE2\x82\xAC"}, {4, mixed}, {5, mixed}},
       // inside the two-, three- and four-byte characters, then on their ends
       {{0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {5, "a\xC3\xA9"}, {6, "a\xC3\xA9\xE2\x82\xAC"},
        {9, "a\xC3\xA9\xE2\x82\xAC"}, {10, mixed}, {11, mixed}}},
      // A stray continuation byte stays with the character before it.
      {"stray continuation", "a\x80" "b", 2, {{1, "a\x80"}, {2, "a\x80" "b"}}, {{1, ""}, {2, "a\x80"}}},
      // Before the first character it belongs to none.
      {"leading continuations", "\x80\x80" "a", 1, {{0, "\x80\x80"}, {1, "\x80\x80" "a"}}, {{1, ""}, {2, "\x80\x80"}}},
      // Bytes that never start a valid sequence count one each.
      {"invalid leads", "\xFF\xC0x", 3, {{1, "\xFF"}, {2, "\xFF\xC0"}}, {{1, "\xFF"}, {2, "\xFF\xC0"}}},
      // A lead byte starts a character whether or not its sequence is whole.
      {"sequence cut short", "\xE2\x82" "a", 2, {{1, "\xE2\x82"}}, {{1, ""}, {2, "\xE2\x82"}, {3, "\xE2\x82" "a"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::count_chars(c.text), c.chars) << c.name;
    for (const auto& [n, prefix] : c.first) EXPECT_EQ(utf8::first_chars(c.text, n), prefix) << c.name << " n " << n;
    for (const auto& [max, prefix] : c.within)
      EXPECT_EQ(utf8::prefix_within_bytes(c.text, max), prefix) << c.name << " max " << max;
    // Where one function ends a character, so do the others.
    for (std::size_t n = 0; n <= c.chars + 1; ++n) {
      const std::string_view head = utf8::first_chars(c.text, n);
      EXPECT_EQ(utf8::count_chars(head), std::min(n, c.chars)) << c.name << " n " << n;
      EXPECT_EQ(utf8::prefix_within_bytes(c.text, head.size()), head) << c.name << " n " << n;
    }
  }
}

TEST(Utf8, PrefixWithinBytesNeverEndsInsideACharacter) {
  using vorlith_core::utf8::prefix_within_bytes;
  const std::string text = "ab\xC3\xA9\xE2\x82\xAC";  // "abé€": 2 + 2 + 3 bytes
  struct Case {
    std::size_t limit;
    std::string_view prefix;
  };
  for (const Case& c : {Case{0, ""}, Case{2, "ab"}, Case{3, "ab"}, Case{4, "ab\xC3\xA9"}, Case{5, "ab\xC3\xA9"},
                        Case{6, "ab\xC3\xA9"}, Case{7, text}, Case{100, text}})
    EXPECT_EQ(prefix_within_bytes(text, c.limit), c.prefix) << "limit " << c.limit;
}

}  // namespace
