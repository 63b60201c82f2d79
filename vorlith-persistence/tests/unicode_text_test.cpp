// vorlith-tests: one thread
// The text rules that decode UTF-8: replacement of bad sequences in shown
// paths, White_Space trimming and template slugs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/profile_store.hpp"
#include "vorlith_persistence/unicode_text.hpp"

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(UnicodeText, LossyTextReplacesEachMaximalBadSubpart) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/plain/path", "/plain/path"},
      {"/b\xC3\xBC" "cher", "/b\xC3\xBC" "cher"},
      {"a\xFF" "b", "a" + kReplacement + "b"},
      {"a\xE2\x82" "b", "a" + kReplacement + "b"},              // cut short: one subpart
      {"a\xF0\x9F\x98", "a" + kReplacement},                     // cut short at the end
      {"\xC0\xAF", kReplacement + kReplacement},                 // overlong: each byte alone
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // surrogate
      {"\x80\x80", kReplacement + kReplacement},
  };
  for (const auto& [bytes, shown] : cases) {
    EXPECT_EQ(vorlith_persistence::profile::utf8_lossy(bytes), shown) << bytes;
    EXPECT_EQ(vorlith_persistence::profile::is_utf8(bytes), bytes == shown) << bytes;
  }
}

TEST(UnicodeText, TrimmingRemovesUnicodeWhiteSpaceAndStopsAtBadBytes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {" \t\n", ""},
      {"  name  ", "name"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},          // no-break and ideographic space
      {"\xE2\x80\xA8 in side \xC2\x85", "in side"},  // line separator, next line
      {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},      // zero width space is not White_Space
      {" \xFF name ", "\xFF name"},                  // a bad byte ends trimming
      {" name \x80 ", "name \x80"},
      {"\x85 name", "\x85 name"},                    // U+0085 only as two bytes
  };
  for (const auto& [text, trimmed] : cases)
    EXPECT_EQ(vorlith_persistence::unicode_text::trim_white_space(text), trimmed) << text;
}

TEST(UnicodeText, LowerCasingIsFullUnicodeWithoutLocaleRules) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"Main.RS", "main.rs"},
      {"\xC3\x9C" "BER", "\xC3\xBC" "ber"},                    // Ü
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                // ΣΑ: no final-sigma rule at the end of a word
      {"\xC4\xB0", "i\xCC\x87"},                             // İ becomes two code points
      {"I", "i"},                                             // no Turkish dotless i
      {"\xE1\xBA\x9E", "\xC3\x9F"},                           // capital sharp s
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(vorlith_persistence::unicode_text::to_lower(text), lower) << text;
}

TEST(UnicodeText, SlugsTreatBadSequencesAsSeparators) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"My Template", "my-template"},
      {"\xC3\x9C" "ber_Plan-2", "\xC3\xBC" "ber_plan-2"},
      {"a\xFF" "b", "a-b"},
      {"a\xE2\x82" "b", "a-b"},
      {"\xF0\x9F\x98\x80", "template"},
      {"x\xC0\xAF" "y", "x-y"},
  };
  for (const auto& [name, slug] : cases)
    EXPECT_EQ(vorlith_persistence::profile_store::derive_template_slug(name), slug) << name;
}

}  // namespace
