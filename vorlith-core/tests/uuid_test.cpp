// vorlith-tests: one thread
// UUID text: the hyphenated form written and the forms read back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vorlith_core/uuid.hpp"

namespace {

namespace uuid = vorlith_core::uuid;

// Sixteen different bytes, so any swap shows in the text. The low ones need their leading zero
// kept, and the last four bring in hex letters for the upper- and lower-case forms.
const uuid::Bytes kSample{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                          0x08, 0x09, 0x0a, 0x0b, 0xcd, 0xef, 0xf0, 0xff};

TEST(Uuid, WritesLowerCaseEightFourFourFourTwelve) {
  EXPECT_EQ(uuid::format_hyphenated(kSample), "00010203-0405-0607-0809-0a0bcdeff0ff");
  auto fresh = uuid::new_v4();
  ASSERT_TRUE(fresh);
  auto text = uuid::format_hyphenated(*fresh);
  // Eight digits, a hyphen, four digits and another hyphen fill indexes 0 to 13, so index 14 is
  // the version digit. The other digits of a fresh UUID can't be predicted, so only the round trip
  // checks them.
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(uuid::parse(text), *fresh);
}

TEST(Uuid, ReadsEveryAcceptedForm) {
  // Many refused entries have an accepted length, so length alone can't reject them:
  // `0001020304050607-8090a0bcdeff0ff` has 32 characters, like the bare form, and fails on its
  // hyphen. The entry with a NUL passes its size of 36, since a plain literal would end after 28
  // characters.
  const std::vector<std::pair<std::string, std::optional<uuid::Bytes>>> cases{
      {"00010203-0405-0607-0809-0a0bcdeff0ff", kSample},
      {"00010203-0405-0607-0809-0A0BCDEFF0FF", kSample},
      {"000102030405060708090a0bcdeff0ff", kSample},
      {"{00010203-0405-0607-0809-0a0bcdeff0ff}", kSample},
      {"urn:uuid:00010203-0405-0607-0809-0a0bcdeff0ff", kSample},
      {"URN:UUID:00010203-0405-0607-0809-0a0bcdeff0ff", kSample},
      {"Urn:uUiD:00010203-0405-0607-0809-0A0BCDEFF0FF", kSample},
      {"urn:uuid;00010203-0405-0607-0809-0a0bcdeff0ff", std::nullopt},
      {"urm:uuid:00010203-0405-0607-0809-0a0bcdeff0ff", std::nullopt},
      {"00010203-0405-0607-0809_0a0bcdeff0ff", std::nullopt},
      {"00010203-0405-0607-0809-0a0bcdeff0fg", std::nullopt},
      {"00010203-0405-0607-0809-0a0bcdeff0f", std::nullopt},
      {"00010203-0405-0607-0809-0a0bcdeff0\xC3\xA9", std::nullopt},
      {"0001020304050607-8090a0bcdeff0ff", std::nullopt},
      {"00010203-0405-0607-0809-0a0bcdeff0ff-", std::nullopt},
      {"00010203+0405-0607-0809-0a0bcdeff0ff", std::nullopt},
      // A digit where a hyphen goes, a hyphen where a digit goes, and the
      // bytes either side of the digit and letter ranges.
      {"00010203-040500607-0809-0a0bcdeff0ff", std::nullopt},
      {"00010203-0405-06-7-0809-0a0bcdeff0ff", std::nullopt},
      {"00010203-0405-0607-0809-0a0bcdeff0f/", std::nullopt},
      {"0001:203-0405-0607-0809-0a0bcdeff0ff", std::nullopt},
      {"00010203-0405-06@7-0809-0a0bcdeff0ff", std::nullopt},
      {"00010203-0405-0607-08`9-0a0bcdeff0ff", std::nullopt},
      {"00010203-0405-0607-0809-0a0bGdeff0ff", std::nullopt},
      {std::string("00010203-0405-0607-0809-0a0b\0deff0ff", 36), std::nullopt},
      {"00010203-0405-0607-0809-0a0b\x80" "deff0ff", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(uuid::parse(text), expected) << text;
    // The yes-or-no check has to agree with the parser on every entry, accepted or refused.
    EXPECT_EQ(uuid::is_uuid(text), expected.has_value()) << text;
  }
}

}  // namespace
